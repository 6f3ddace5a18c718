// A damaged database is never written at start-up: the file and its -wal and -shm stay as
// they were, and the failure names the file.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "models/flash_card.h"
#include "storage/database_service.h"
#include "storage/database_worker.h"
#include "storage/deferred_cards.h"
#include "storage/open_check.h"
#include "support/async.h"
#include "support/schema19.h"
#include "support/temp_home.h"

using test_support::await;

namespace {

QByteArray digest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "missing";
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Cards enough for more than 20 pages.
QList<FlashCard> manyPagesOfCards() {
    QList<FlashCard> cards;
    for (int i = 0; i < 600; ++i)
        cards.append(FlashCard({.front = QStringLiteral("front %1 ").arg(i) + QString(300, QLatin1Char('x')),
                                .back = QStringLiteral("back"),
                                .groupId = QString()}));
    return cards;
}

// Four pages in the middle of the file overwritten in place with noise.
bool overwriteMiddlePages(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    const qint64 pages = file.size() / 4096;
    if (pages <= 20) return false;
    for (qint64 page = pages / 2; page < pages / 2 + 4; ++page) {
        QByteArray noise(4096, '\0');
        for (char& c : noise) c = static_cast<char>(QRandomGenerator::global()->generate());
        file.seek(page * 4096);
        file.write(noise);
    }
    return true;
}

}  // namespace

TEST(DatabaseOpenCheck, DamagedMiddlePagesLeaveEveryFileAsItWas) {
    TempHome home;
    await(DatabaseService::init(QStringLiteral("00000000")));
    const QList<FlashCard> cards = manyPagesOfCards();
    await(DatabaseService::addCardsBulk(cards));
    // Most pages into the main file, a few more left in the -wal.
    await(DatabaseService::performDatabaseMaintenance());
    // The shrink itself went through the -wal; copied back, the damaged pages below are the
    // only copies of theirs.
    await(DatabaseService::run([](SqliteDatabase& db) {
        db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        return true;
    }));
    await(DatabaseService::addCardsBulk(cards.mid(0, 1)));
    await(DatabaseService::addCardsBulk({FlashCard({.front = QStringLiteral("in the log"), .back = QString(),
                                                    .groupId = QString()})}));
    const QString dir = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
    const QString path = dir + QStringLiteral("/quibbet.db");
    // The three files as a running program leaves them, copied while it holds them.
    const QString saved = home.path() + QStringLiteral("/saved");
    ASSERT_TRUE(QDir().mkpath(saved));
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::copy(path + suffix, saved + "/db" + suffix);
    await(DatabaseService::close());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile::remove(path + suffix);
        ASSERT_TRUE(QFile::copy(saved + "/db" + suffix, path + suffix)) << suffix;
    }

    // Pages in the middle of the main file overwritten with noise.
    ASSERT_TRUE(overwriteMiddlePages(path));

    QHash<QString, QByteArray> before;
    for (const char* suffix : {"", "-wal", "-shm"}) before.insert(suffix, digest(path + suffix));
    try {
        await(DatabaseService::init(QStringLiteral("00000000")));
        ADD_FAILURE() << "the damaged database opened";
    } catch (const DatabaseOpenError& e) {
        EXPECT_EQ(e.kind(), DatabaseOpenError::Kind::damaged);
        EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
    }
    EXPECT_FALSE(DatabaseService::isOpen());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(digest(path + suffix), before.value(suffix)) << suffix;
}

// After a clean close the next open does not read the whole file again; a file changed since,
// by as little as a few pages in place, is checked as before and refused when damaged.
TEST(DatabaseOpenCheck, FileChangedSinceACleanCloseIsCheckedAgain) {
    TempHome home;
    const QString path = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    const QString cache = home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly");
    const auto marked = [&cache] { return !QDir(cache).isEmpty(QDir::Files); };
    await(DatabaseService::init(QStringLiteral("00000000")));
    const QList<FlashCard> cards = manyPagesOfCards();
    await(DatabaseService::addCardsBulk(cards));
    await(DatabaseService::close());
    ASSERT_TRUE(marked());

    // Untouched: opens with every card; the open uses the mark up and the close writes it anew.
    await(DatabaseService::init(QStringLiteral("00000000")));
    EXPECT_FALSE(marked());
    EXPECT_EQ(await(DatabaseService::getTotalCardsCount()), 600);
    await(DatabaseService::close());
    ASSERT_TRUE(marked());

    // File times move in ticks of a few milliseconds: the damage comes a tick later.
    QThread::msleep(30);
    const qint64 size = QFileInfo(path).size();
    ASSERT_TRUE(overwriteMiddlePages(path));
    ASSERT_EQ(QFileInfo(path).size(), size);
    const QByteArray before = digest(path);
    try {
        await(DatabaseService::init(QStringLiteral("00000000")));
        ADD_FAILURE() << "the damaged database opened";
    } catch (const DatabaseOpenError& e) {
        EXPECT_EQ(e.kind(), DatabaseOpenError::Kind::damaged);
    }
    EXPECT_FALSE(DatabaseService::isOpen());
    EXPECT_EQ(digest(path), before);
}

namespace {

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) spin(10);
    return done();
}

// One settings row written through the worker; the outcome is recorded when it ends.
QCoro::Task<void> writeSetting(QString key, std::shared_ptr<std::optional<bool>> outcome) {
    try {
        co_await DatabaseService::run([key](SqliteDatabase& db) {
            return db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, 'x')"),
                              {key});
        });
        *outcome = true;
    } catch (...) {
        *outcome = false;
    }
}

// Whether the file holds the row, seen through a connection of its own.
bool fileHasSetting(const QString& path, const QString& key) {
    SqliteDatabase reader(path, SqliteDatabase::Access::readOnly);
    return reader.scalar(QStringLiteral("SELECT 1 FROM settings WHERE key = ?"), {key}).isValid();
}

// A profile of many pages closed cleanly, its mark then dropped as a copy or a crash leaves it.
QString profileWithoutCleanMark(const TempHome& home) {
    await(DatabaseService::init(QStringLiteral("00000000")));
    await(DatabaseService::addCardsBulk(manyPagesOfCards()));
    await(DatabaseService::close());
    QDir(home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).removeRecursively();
    return home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
}

struct HeldCheck {
    HeldCheck() { OpenCheck::holdForTesting(true); }
    ~HeldCheck() { release(); }
    void release() { OpenCheck::holdForTesting(false); }
};

}  // namespace

// Start-up opens a profile without the mark at once: reads go on while the whole-file check
// runs, a write waits for it and is stored once it has passed, and the next clean close marks
// the file again.
TEST(DatabaseOpenCheck, StartUpOpensBesideTheCheckAndAWriteWaitsForIt) {
    TempHome home;
    const QString path = profileWithoutCleanMark(home);
    HeldCheck held;
    await(DeferredCards::openWithoutCards(QStringLiteral("00000000")));
    OpenCheck::endStartUpWrites();
    ASSERT_TRUE(DatabaseService::isOpen());
    EXPECT_TRUE(OpenCheck::pending());
    EXPECT_EQ(await(DatabaseService::run([](SqliteDatabase& db) {
                  return db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toInt();
              })),
              600);

    auto outcome = std::make_shared<std::optional<bool>>();
    auto write = writeSetting(QStringLiteral("during-check"), outcome);
    spin(300);
    EXPECT_FALSE(outcome->has_value()) << "the write did not wait";
    EXPECT_FALSE(fileHasSetting(path, QStringLiteral("during-check")));

    held.release();
    ASSERT_TRUE(waitFor([&] { return outcome->has_value(); }, 20'000));
    EXPECT_TRUE(outcome->value());
    EXPECT_FALSE(OpenCheck::pending());
    await(OpenCheck::verdict());
    EXPECT_TRUE(fileHasSetting(path, QStringLiteral("during-check")));
    await(DeferredCards::load());
    EXPECT_EQ(await(DatabaseService::getTotalCardsCount()), 600);
    await(DatabaseService::close());
    EXPECT_FALSE(
        QDir(home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).isEmpty(QDir::Files));
}

// A damaged file found by the check beside start-up: the write that waited fails, the profile
// is closed with the open's error, and neither the file nor its log is written or marked.
TEST(DatabaseOpenCheck, StartUpCheckThatFailsClosesTheProfileUnwritten) {
    TempHome home;
    const QString path = profileWithoutCleanMark(home);
    ASSERT_TRUE(overwriteMiddlePages(path));
    QHash<QString, QByteArray> before;
    for (const char* suffix : {"", "-wal"}) before.insert(suffix, digest(path + suffix));

    HeldCheck held;
    await(DeferredCards::openWithoutCards(QStringLiteral("00000000")));
    OpenCheck::endStartUpWrites();
    ASSERT_TRUE(OpenCheck::pending());
    auto outcome = std::make_shared<std::optional<bool>>();
    auto write = writeSetting(QStringLiteral("during-check"), outcome);
    spin(200);
    EXPECT_FALSE(outcome->has_value());

    held.release();
    try {
        await(OpenCheck::verdict(), 20'000);
        ADD_FAILURE() << "the damaged file passed";
    } catch (const DatabaseOpenError& e) {
        EXPECT_EQ(e.kind(), DatabaseOpenError::Kind::damaged);
        EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
    }
    ASSERT_TRUE(waitFor([&] { return outcome->has_value() && !DatabaseService::isOpen(); }, 20'000));
    EXPECT_FALSE(outcome->value()) << "the write went into the damaged file";
    for (const char* suffix : {"", "-wal"}) EXPECT_EQ(digest(path + suffix), before.value(suffix)) << suffix;
    EXPECT_TRUE(
        QDir(home.path() + QStringLiteral("/.cache/app.quibbet/closed-cleanly")).isEmpty(QDir::Files));

    // The next open refuses the file as before.
    EXPECT_THROW(await(DatabaseService::init(QStringLiteral("00000000"))), DatabaseOpenError);
}

namespace {

// A profile as a version before the full-text index left it (schema 19, write-ahead log), never
// opened by this one: no clean-close mark. Its logs fill the middle of the file, enough of them
// that the open leaves their indexes for later and does not read those pages.
QString olderProfileWithoutMark(const TempHome& home) {
    const QString dir = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/quibbet.db");
    SqliteDatabase db(path);
    db.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    db.transaction([&] {
        db.exec(QString::fromLatin1(test_support::kSchema19Tables));
        db.exec(QStringLiteral(
            "INSERT INTO groups VALUES ('00000000000000000000000000000000', 0, 'Default', NULL, 1, 0);"
            "INSERT INTO cards (id, owner_id, front, back, group_id, next_review, created_at, updated_at) "
            "VALUES "
            "('c1', '00000000', 'front', 'back', '00000000000000000000000000000000', 0, 1, 1);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
            "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, interval_before, "
            "interval_after, "
            "updated_at) SELECT 'log' || i || printf('%.60c', 'x'), 'c1', '00000000', 3, i, 0, 1, i FROM n;"
            "PRAGMA user_version = 19;"));
    });
    return path;
}

int storedVersion() {
    return await(DatabaseService::run([](SqliteDatabase& db) {
        return static_cast<int>(db.scalar(QStringLiteral("PRAGMA user_version")).toLongLong());
    }));
}

}  // namespace

// The first start on an older profile upgrades it without waiting for the check: what it
// writes goes to the log alone until the window is drawn. The file itself is written only once
// the check has passed; a file the check refuses is left with exactly what it had, log and all.
TEST(DatabaseOpenCheck, OlderProfileUpgradesBesideTheCheckAndARefusedOneIsLeftAsFound) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        TempHome home;
        const QString path = olderProfileWithoutMark(home);
        if (damaged) ASSERT_TRUE(overwriteMiddlePages(path));
        const QByteArray found = digest(path);
        ASSERT_EQ(digest(path + QStringLiteral("-wal")), QByteArray("missing"));

        HeldCheck held;
        // With the check held, an open that waited for it would never end. The upgrade may
        // itself read a damaged page: the open then fails as the check would.
        try {
            await(DeferredCards::openWithoutCards(QStringLiteral("00000000")), 20'000);
        } catch (const DatabaseOpenError& e) {
            ASSERT_TRUE(damaged) << e.message().toStdString();
            EXPECT_EQ(e.kind(), DatabaseOpenError::Kind::damaged);
            EXPECT_FALSE(DatabaseService::isOpen());
            EXPECT_EQ(digest(path), found);
            EXPECT_EQ(digest(path + QStringLiteral("-wal")), QByteArray("missing"));
            continue;
        }
        OpenCheck::endStartUpWrites();
        ASSERT_TRUE(OpenCheck::pending());
        EXPECT_EQ(storedVersion(), DatabaseService::kSchemaVersion);
        EXPECT_EQ(digest(path), found) << "the file was written before its check";

        // After the first frame, writes wait for the verdict again.
        auto outcome = std::make_shared<std::optional<bool>>();
        auto write = writeSetting(QStringLiteral("during-check"), outcome);
        spin(200);
        EXPECT_FALSE(outcome->has_value()) << "the write did not wait";

        held.release();
        if (!damaged) {
            await(OpenCheck::verdict(), 20'000);
            ASSERT_TRUE(waitFor([&] { return outcome->has_value(); }, 20'000));
            EXPECT_TRUE(outcome->value());
            await(DatabaseService::close());
            await(DatabaseService::init(QStringLiteral("00000000")));
            EXPECT_EQ(storedVersion(), DatabaseService::kSchemaVersion);
            EXPECT_EQ(await(DatabaseService::getTotalCardsCount()), 1);
            await(DatabaseService::close());
            continue;
        }
        EXPECT_THROW(await(OpenCheck::verdict(), 20'000), DatabaseOpenError);
        ASSERT_TRUE(waitFor([&] { return outcome->has_value() && !DatabaseService::isOpen(); }, 20'000));
        EXPECT_FALSE(outcome->value());
        // The close that the refusal started ends on the worker.
        await(DatabaseWorker::instance().run([] {}));
        EXPECT_EQ(digest(path), found);
        EXPECT_EQ(digest(path + QStringLiteral("-wal")), QByteArray("missing"))
            << "the upgrade stayed in the log";
        EXPECT_THROW(await(DatabaseService::init(QStringLiteral("00000000"))), DatabaseOpenError);
    }
}
