#pragma once

#include <QFile>
#include <QTemporaryDir>

#include "bench_profile.h"
#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "support/async.h"

namespace bench_support {

// One profile of 100,000 cards in 20 groups and 1,000,000 review logs over the last three
// years, written once per benchmark program.
class Collection {
public:
    static constexpr int kCards = 100'000;
    static constexpr int kLogs = 1'000'000;

    static void ensure() {
        static Collection collection;
        (void)collection;
    }

private:
    Collection() {
        using test_support::await;
        qputenv("HOME", QFile::encodeName(m_home.path()));
        AppPathProvider::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        await(DatabaseService::init(QStringLiteral("00000000")), 600000);
        const QString dir = await(AppPathProvider::instance().getProfileDirectory(QStringLiteral("00000000")));
        await(DatabaseService::close());
        fillCollection(dir + QStringLiteral("/quibbet.db"), kCards, kLogs);
        settleOnDisk();
        await(DatabaseService::init(QStringLiteral("00000000")), 600000);
    }
    QTemporaryDir m_home;
};

}  // namespace bench_support
