#pragma once

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "support/async.h"
#include "utils/sqlite_database.h"

// A profile of 100,000 cards in 20 groups and 1,000,000 review logs spread over the last three
// years, written once per benchmark program.
namespace bench_support {

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;
constexpr qint64 kDayMs = 86'400'000;

inline void fill(const QString& dbPath) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    SqliteDatabase db(dbPath);
    db.transaction([&] {
        for (int g = 0; g < 20; ++g) {
            db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                      "VALUES (?, 0, ?, NULL, 1, 0)"),
                       {QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')), QStringLiteral("Group %1").arg(g)});
        }
        SqliteStatement card(db, QStringLiteral(
                                     "INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, "
                                     "difficulty, state, next_review, created_at, updated_at, last_review, synced) "
                                     "VALUES (?, '00000000', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)"));
        for (int i = 0; i < kCards; ++i) {
            const bool fresh = i % 5 == 0;
            // Next reviews from 30 days ago to 60 days ahead: about a third is due.
            const qint64 next = now + (i % 90 - 30) * kDayMs + i;
            card.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                          QStringLiteral("front of card %1 with some words").arg(i),
                          QStringLiteral("back of card %1, a longer answer").arg(i),
                          QStringLiteral("%1").arg(i % 20 + 1, 32, 10, QLatin1Char('0')), fresh ? 0 : 3,
                          fresh ? 0.0 : (i % 400) * 1.5, 1 + (i % 9), fresh ? 0 : 2 + i % 2, next, now - kDayMs * 900 + i,
                          now - kDayMs, now - kDayMs});
            card.step();
            card.reset();
        }
        SqliteStatement log(db, QStringLiteral(
                                    "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                    "interval_before, interval_after, state, updated_at, duration, synced, "
                                    "is_new_card) VALUES (?, ?, '00000000', ?, ?, 3, 8, 2, ?, 7, ?, ?)"));
        const qint64 span = 1095 * kDayMs;
        for (int i = 0; i < kLogs; ++i) {
            const qint64 at = now - span + span / kLogs * i;
            log.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                         QStringLiteral("%1").arg(i % kCards, 32, 16, QLatin1Char('0')), i % 4, at, at,
                         i % 10 == 0 ? 0 : 1, i % 7 == 0 ? 1 : 0});
            log.step();
            log.reset();
        }
    });
}

// One profile for every benchmark of the run.
class Collection {
public:
    static void ensure() {
        static Collection collection;
        (void)collection;
    }

private:
    Collection() {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        AppPathProvider::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        test_support::await(DatabaseService::init(QStringLiteral("00000000")), 600000);
        const QString dir = test_support::await(AppPathProvider::instance().getProfileDirectory(QStringLiteral("00000000")));
        test_support::await(DatabaseService::close());
        fill(dir + QStringLiteral("/quibbet.db"));
        test_support::await(DatabaseService::init(QStringLiteral("00000000")), 600000);
    }
    QTemporaryDir m_home;
};


}  // namespace bench_support
