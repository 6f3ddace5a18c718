#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>

// The main() of a benchmark that builds widgets: drawn offscreen, under a QApplication.
inline int runWidgetBenchmarks(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
