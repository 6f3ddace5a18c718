#pragma once

#include <QApplication>
#include <QByteArray>

#include "bench_main.h"

// The main() of a benchmark that builds widgets: drawn offscreen, under a QApplication.
inline int runWidgetBenchmarks(int argc, char** argv, const std::function<void()>& atEnd = {}) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return bench_support::runRegistered(argc, argv, atEnd);
}
