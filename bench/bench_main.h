#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <functional>
#include <limits>

#include "storage/fts_backfill.h"
#include "utils/openssl_exit.h"

namespace bench_support {

// Runs the registered benchmarks; `atEnd` closes what they left open while the application
// still exists.
inline int runRegistered(int& argc, char** argv, const std::function<void()>& atEnd) {
    leaveOpenSslCleanUpToThreads();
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
    // Profiles built for a benchmark get their full-text rows as written, so that what is
    // measured afterwards does not share the worker with the index's catch-up. Benchmarks of
    // large writes put the program's own size back.
    FtsBackfill::setDeferredWriteSizeForTesting(std::numeric_limits<qsizetype>::max());
    return bench_support::runRegistered(argc, argv, atEnd);
}
