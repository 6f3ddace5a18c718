#pragma once

#include <benchmark/benchmark.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "support/async.h"

namespace bench_support {

// Large collections take long to write.
constexpr int kTimeout = 600'000;

// A fresh HOME with an open guest profile; the database is closed again at the end.
class Profile {
public:
    Profile() {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        AppPathProvider::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        open();
    }
    ~Profile() { test_support::await(DatabaseService::close()); }
    void open() { test_support::await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), kTimeout); }

private:
    QTemporaryDir m_home;
};

// Times `work` alone, in a fresh profile per iteration; what it returns is kept from the optimiser.
template <typename F>
void timeInFreshProfile(benchmark::State& state, F work) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            Profile profile;
            state.ResumeTiming();
            const auto result = work();
            state.PauseTiming();
            benchmark::DoNotOptimize(result);
        }
        state.ResumeTiming();
    }
}

}  // namespace bench_support
