#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

#include "models/flash_card.h"
#include "services/card_rescheduler.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"

using test_support::await;

namespace {

const char* const kChildHome = "QUIBBET_RESCHEDULE_CHILD_HOME";
// Enough for the whole-table rewrite, whose indexes are dropped and built again inside it.
constexpr int kCards = 6000;
constexpr qint64 kDay = 86'400'000;

QStringList cardIndexes(SqliteDatabase& db) {
    QStringList out;
    db.forEach(
        QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cards' ORDER BY name"),
        {}, [&out](const SqliteStatement& row) { out.append(row.text(0)); });
    return out;
}

}  // namespace

// Not a test of its own: the process that the crash test below starts and kills. It
// reschedules a collection of cards in review over and over.
TEST(RescheduleCrash, ChildReschedulesUntilKilled) {
    const QByteArray home = qgetenv(kChildHome);
    if (home.isEmpty())
        GTEST_SKIP() << "started only by RescheduleCrash.KillNineLeavesEveryRowAndIndexOfOneRun";
    qputenv("HOME", home);
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    await(DatabaseService::init(QStringLiteral("00000000")));
    if (await(DatabaseService::getAllCards()).isEmpty()) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<FlashCard> cards;
        for (int i = 0; i < kCards; ++i) {
            cards.append(FlashCard({.id = FlashCard::generateId(),
                                    .front = QStringLiteral("front %1").arg(i),
                                    .back = QStringLiteral("back"),
                                    .groupId = kDefaultGroupId,
                                    .reps = 3,
                                    .stability = 5.0 + i % 40,
                                    .difficulty = 5,
                                    .scheduledDays = 4,
                                    .state = 2,
                                    .nextReview = now,
                                    .lastReview = now - 4 * kDay}));
        }
        await(DatabaseService::addCardsBulk(cards));
    }
    std::fputs("rescheduling\n", stdout);
    std::fflush(stdout);
    for (;;) await(CardRescheduler::rescheduleAll());
}

// Killed at any moment while the whole collection is rescheduled, a profile keeps every row
// of one run or of the one before, never a mix, and every index of the cards, matching them.
TEST(RescheduleCrash, KillNineLeavesEveryRowAndIndexOfOneRun) {
    TempHome home;
    const QString db = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    QStringList indexes;
    qint64 nextReviews = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildHome), home.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=RescheduleCrash.ChildReschedulesUntilKilled")});
        ASSERT_TRUE(child.waitForStarted(10000));
        while (!child.readAllStandardOutput().contains("rescheduling")) {
            ASSERT_TRUE(child.waitForReadyRead(60000)) << child.readAllStandardError().toStdString();
        }
        QThread::msleep(QRandomGenerator::global()->bounded(20, 400));
        test_support::killHard(child);
        ASSERT_TRUE(child.waitForFinished(10000));

        SqliteDatabase sqlite(db);
        EXPECT_EQ(sqlite.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong(), kCards);
        // Each run moves every card's change time to the same moment.
        EXPECT_EQ(sqlite.scalar(QStringLiteral("SELECT count(DISTINCT updated_at) FROM cards")).toLongLong(),
                  1);
        if (round == 0) indexes = cardIndexes(sqlite);
        EXPECT_EQ(cardIndexes(sqlite), indexes);
        EXPECT_TRUE(indexes.contains(QStringLiteral("idx_cards_next_review")));
        EXPECT_EQ(sqlite.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        nextReviews =
            sqlite.scalar(QStringLiteral("SELECT count(DISTINCT next_review) FROM cards")).toLongLong();
    }
    // The cards were stored due at one moment; a run spreads them over the days ahead.
    EXPECT_GT(nextReviews, 1) << "the child never finished a run";
}
