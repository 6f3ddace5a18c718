#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "support/widget_fixture.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/settings_dialog_frame.h"

namespace {

// Content of a fixed height, with a button that asks for a rebuild.
QWidget* block(int height, const DialogRebuild& rebuild = {}) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    content->setFixedHeight(height);
    if (rebuild) {
        auto* button = new QPushButton(QStringLiteral("again"), content);
        button->setObjectName(QStringLiteral("rebuild"));
        QObject::connect(button, &QPushButton::clicked, button, [rebuild] { rebuild(); });
    }
    return content;
}

class SettingsDialogFrameTest : public WidgetTest {
public:
    QWidget* panel() const { return host->topPanel(); }
    // Opens a framed dialog whose content is `height` high.
    void open(int height, const QString& title = QStringLiteral("Title")) {
        showCenteredDialog(window.get(), [height, title](QWidget* context, const DialogRebuild&) {
            return buildDialogFrame(block(height), context, title);
        });
        QCoreApplication::processEvents();
    }
    void resizeWindow(QSize size) {
        window->resize(size);
        QCoreApplication::processEvents();
    }
};

TEST_F(SettingsDialogFrameTest, LimitsAndAlignmentFollowTheWindowSizeAtOpening) {
    struct Case {
        QSize window;
        QSizeF limit;
        qreal alignment;
    };
    for (const Case& c : {Case{{1600, 1000}, {600, 750}, -0.056}, Case{{500, 800}, {450, 600}, -0.07}}) {
        const DialogOptions options = centeredDialogOptions(c.window);
        EXPECT_EQ(*options.fixedMaxSize, c.limit);
        EXPECT_DOUBLE_EQ(options.verticalAlignment, c.alignment);
        EXPECT_TRUE(options.dismissible);
        EXPECT_EQ(options.radius, 16);

        resizeWindow(c.window);
        open(5000);
        // Taller content makes the dialog as high as the limit, title strip included.
        EXPECT_EQ(panel()->size(), c.limit.toSize());
        // Centred across, lifted by the alignment: the free height split (1 + a) : (1 - a).
        const int free = c.window.height() - panel()->height();
        EXPECT_EQ(panel()->x(), (c.window.width() - panel()->width()) / 2);
        EXPECT_EQ(panel()->y(), int(free * (1 + c.alignment) / 2));
        EXPECT_LT(panel()->y(), free / 2);
        host->dismissTop();
        flushDeletes();
    }
}

TEST_F(SettingsDialogFrameTest, ShortContentSetsTheHeightAndResizingKeepsTheLimits) {
    resizeWindow({1000, 800});
    open(100);
    EXPECT_EQ(panel()->height(), DialogTitleBar::kHeight + 100);
    EXPECT_EQ(panel()->width(), 600);
    host->dismissTop();
    flushDeletes();

    open(5000);
    EXPECT_EQ(panel()->height(), 600);
    resizeWindow({1400, 1000});
    EXPECT_EQ(panel()->size(), QSize(600, 600));
    // A smaller window still holds the whole dialog.
    resizeWindow({500, 400});
    EXPECT_EQ(panel()->size(), QSize(500, 400));
}

TEST_F(SettingsDialogFrameTest, TitleWidgetCloseButtonBackdropAndRebuild) {
    // A title widget stands in for an empty title text.
    auto* custom = new QLabel(QStringLiteral("Custom"));
    custom->setTextFormat(Qt::PlainText);
    QPointer<QLabel> titleWidget(custom);
    int builds = 0;
    showCenteredDialog(window.get(), [&builds, titleWidget](QWidget* context, const DialogRebuild& rebuild) {
        ++builds;
        DialogFrameOptions options;
        if (builds == 1) options.titleWidget = titleWidget;
        options.appBarForegroundColor = QColor(Qt::darkGreen);
        return buildDialogFrame(block(80, rebuild), context, QString(), options);
    });
    auto* bar = panel()->findChild<DialogTitleBar*>();
    EXPECT_EQ(bar->title(), custom);
    EXPECT_EQ(bar->foregroundColor(), QColor(Qt::darkGreen));
    EXPECT_EQ(bar->height(), DialogTitleBar::kHeight);

    // The rebuild function builds new content in the same dialog.
    QTest::mouseClick(panel()->findChild<QPushButton*>("rebuild"), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(panel()->findChildren<DialogTitleBar*>().size(), 1);
    EXPECT_TRUE(titleWidget.isNull());

    QTest::mouseClick(panel()->findChild<QToolButton*>("dialogCloseButton"), Qt::LeftButton);
    EXPECT_EQ(host->dialogCount(), 0);

    // A click beside the dialog closes it too.
    open(80);
    QWidget* layer = panel()->parentWidget();
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(4, layer->height() - 4));
    EXPECT_EQ(host->dialogCount(), 0);
}

}  // namespace
