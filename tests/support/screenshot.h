#pragma once

#include <QString>

class QWidget;

// Renders `widget` and saves it as <QUIBBET_TEST_OUTPUT_DIR>/<name>.png (the build tree's
// test-output directory); returns the file's path. Fails the test when it cannot be saved.
QString saveScreenshot(QWidget* widget, const QString& name);
