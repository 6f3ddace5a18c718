/*
 * Grabs a widget as a PNG; failed checks do not stop the test, so the path comes back even when
 * nothing was saved.
 */
#include "support/screenshot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

QString saveScreenshot(QWidget* widget, const QString& name) {
    QString dir = qEnvironmentVariable("QUIBBET_TEST_OUTPUT_DIR");
    if (dir.isEmpty()) dir = QDir::temp().filePath(QStringLiteral("quibbet-test-output"));
    QDir().mkpath(dir);
    // Lets pending layout and paint events run, so the picture is current.
    QCoreApplication::processEvents();
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    const QPixmap image = widget->grab();
    EXPECT_FALSE(image.isNull()) << "nothing rendered for " << name.toStdString();
    EXPECT_TRUE(image.save(path, "PNG")) << "cannot save " << path.toStdString();
    return path;
}
