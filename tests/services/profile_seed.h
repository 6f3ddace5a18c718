/*
 * Builds the fixture on which service tests run. It replaces process-wide state for one test (the
 * time zone, the clock and the open database) and TearDown and the member destructors undo that.
 * Rows are written straight into the tables, so a test picks the exact column values. After adding
 * groups or cards, call reload() before testing code that reads the caches; setSetting() does its
 * own reloading.
 */
#pragma once

// Test-only seeding: a real guest profile in a temporary HOME whose cards, groups, logs and
// settings are written as rows with SQL, then loaded into the caches the way opening does.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <ctime>
#include <optional>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/clock.h"

namespace seed {

// Sets TZ for the life of the object; both Qt and SQLite's 'localtime' follow it after tzset().
class ScopedTimeZone {
public:
    // Both members are filled before the body runs, so the old value is read before qputenv
    // overwrites it.
    explicit ScopedTimeZone(const char* zone) : m_wasSet(qEnvironmentVariableIsSet("TZ")), m_saved(qgetenv("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_wasSet) {
            qputenv("TZ", m_saved);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore TZ a second time, at a moment when another zone may be wanted.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // Needed because qgetenv returns an empty array both for an unset TZ and for one set to
    // nothing.
    bool m_wasSet;
    QByteArray m_saved;
};

// A local wall-clock time in the current TZ, as milliseconds.
inline qint64 localMs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // The zone is read at the moment of the call: under Asia/Tokyo, localMs(1970, 1, 1, 9) is 0,
    // under UTC it is 32400000.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
}

struct Card {
    QString id;
    QString groupId = QStringLiteral("00000000000000000000000000000000");
    qint64 state = 0;
    qint64 reps = 0;
    qint64 nextReview = 0;
    qint64 createdAt = 0;
    double stability = 0;
    double difficulty = 2.5;
    std::optional<qint64> deletedAt{};
    bool synced = false;
};

struct Log {
    QString cardId;
    qint64 reviewedAt;
    qint64 rating = 2;
    bool isNewCard = false;
    qint64 duration = 10;
    bool synced = false;
};

// The open guest profile, with the clock fixed at `now` (changeable) and the zone fixed.
class Profile : public ::testing::Test {
protected:
    explicit Profile(const char* zone = "Asia/Tokyo") : m_zone(zone) {}

    void SetUp() override {
        // The lambda reads m_now at every call, so setNow() works without installing it again. It
        // holds `this`, so TearDown must remove it before the fixture dies.
        Clock::setForTesting([this] { return m_now; });
        test_support::await(DatabaseService::init(QStringLiteral("00000000")));
    }
    void TearDown() override {
        test_support::await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        Clock::setForTesting({});
    }

    void setNow(qint64 ms) { m_now = ms; }

    // Waits for the job and hands back its result, which is why the jobs below can capture locals
    // by reference.
    template <typename F>
    auto onDb(F job) {
        return test_support::await(DatabaseService::run(std::move(job)));
    }

    QString addGroup(const QString& name, std::optional<qint64> deletedAt = std::nullopt) {
        // Pads the counter with 'a' to 32 characters: the first id is 31 times 'a' then 1, the
        // tenth 30 times 'a' then 10.
        const QString id = QStringLiteral("%1").arg(++m_groups, 32, 10, QLatin1Char('a'));
        onDb([&](SqliteDatabase& db) {
            db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                      "VALUES (?, 0, ?, ?, 1, 0)"),
                       {id, name, deletedAt ? QVariant(*deletedAt) : QVariant()});
        });
        return id;
    }

    // Writes the list in one transaction. Front text is derived from the id ("c1" gives "front
    // c1"), and createdAt also fills updated_at.
    void addCards(const QList<Card>& cards) {
        onDb([&](SqliteDatabase& db) {
            db.transaction([&] {
                for (const Card& c : cards) {
                    db.execute(QStringLiteral("INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, "
                                              "difficulty, state, next_review, created_at, updated_at, deleted_at, "
                                              "synced) VALUES (?, '00000000', ?, 'b', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                               {c.id, QStringLiteral("front ") + c.id, c.groupId, c.reps, c.stability, c.difficulty,
                                c.state, c.nextReview, c.createdAt, c.createdAt,
                                c.deletedAt ? QVariant(*c.deletedAt) : QVariant(), c.synced ? 1 : 0});
                }
            });
        });
    }

    // Ids run on over several calls (log1, log2, ...) because the counter belongs to the fixture.
    // reviewedAt also fills updated_at.
    void addLogs(const QList<Log>& logs) {
        onDb([&](SqliteDatabase& db) {
            db.transaction([&] {
                for (const Log& l : logs) {
                    db.execute(QStringLiteral("INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                              "interval_before, interval_after, state, updated_at, duration, synced, "
                                              "is_new_card) VALUES (?, ?, '00000000', ?, ?, 0, 1, 2, ?, ?, ?, ?)"),
                               {QStringLiteral("log%1").arg(++m_logs), l.cardId, l.rating, l.reviewedAt, l.reviewedAt,
                                l.duration, l.synced ? 1 : 0, l.isNewCard ? 1 : 0});
                }
            });
        });
    }

    // Writes the setting's stored text and reloads the settings the way opening does.
    void setSetting(const QString& key, const QString& storedText) {
        // Replacing lets a test set one key repeatedly. The text is bound as given, so pass it in
        // its stored form.
        onDb([&](SqliteDatabase& db) {
            db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"), {key, storedText});
        });
        test_support::await(DatabaseService::loadSettingsFromDatabase());
        test_support::await(AppSettingsService::init(true, QStringLiteral("00000000")));
    }

    // Loads the group and card caches from the rows.
    void reload() { test_support::await(DatabaseService::loadCache()); }

    // Built before SetUp opens the database and destroyed after TearDown has closed it.
    TempHome home;

private:
    ScopedTimeZone m_zone;
    // Stays at the epoch until the test calls setNow().
    qint64 m_now = 0;
    int m_groups = 0;
    int m_logs = 0;
};

}  // namespace seed
