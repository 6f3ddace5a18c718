// A damaged database is never written at start-up: the file and its -wal and -shm stay as
// they were, and the failure names the file.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include "models/flash_card.h"
#include "services/database_service.h"
#include "support/async.h"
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
