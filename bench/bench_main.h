#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <functional>

namespace bench_support {

// Runs the registered benchmarks; `atEnd` closes what they left open while the application
// still exists.
inline int runRegistered(int& argc, char** argv, const std::function<void()>& atEnd) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (atEnd) atEnd();
    return 0;
}

}  // namespace bench_support

// The main() of a benchmark of the core: under a QCoreApplication.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& atEnd = {}) {
    QCoreApplication app(argc, argv);
    return bench_support::runRegistered(argc, argv, atEnd);
}
