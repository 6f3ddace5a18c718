/*
 * Checks that a stored rating survives a hard kill whole or not at all. The parent test starts
 * this same binary as a child that rates cards in an endless loop, kills it after a random delay,
 * then opens the database file itself and compares each card's reps with its number of log rows.
 * Both processes share one temporary home, passed through an environment variable, and the profile
 * in it carries over from round to round.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <cstdio>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"

using test_support::await;

namespace {

const char* const kChildHome = "QUIBBET_RATING_CHILD_HOME";
constexpr int kCards = 20;

}  // namespace

// Not a test of its own: the process that the crash test below starts and kills. It rates
// cards without pause, as fast ratings on the review screen would.
TEST(RatingCrash, ChildRatesUntilKilled) {
    const QByteArray home = qgetenv(kChildHome);
    // An ordinary run of the whole suite leaves the variable unset; without this skip the endless
    // loop below would hang it.
    if (home.isEmpty()) GTEST_SKIP() << "started only by RatingCrash.KillNineKeepsEveryCardsRepsEqualToItsLogs";
    qputenv("HOME", home);
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    await(DatabaseService::init(QStringLiteral("00000000")));
    // Cards are added only while the profile has none, so later rounds go on from the reps and
    // logs that earlier kills left behind.
    if (await(DatabaseService::getAllCards()).isEmpty()) {
        QList<FlashCard> cards;
        for (int i = 0; i < kCards; ++i) {
            cards.append(FlashCard({.id = QStringLiteral("card%1").arg(i), .front = QStringLiteral("front %1").arg(i),
                                    .back = QStringLiteral("back"), .groupId = kDefaultGroupId}));
        }
        await(DatabaseService::addCardsBulk(cards));
    }
    std::fputs("rating\n", stdout);
    // Standard output is a pipe here and therefore buffered; without the flush the parent would
    // not see the line that tells it the cards are in place.
    std::fflush(stdout);
    for (qint64 n = 0;; ++n) {
        // The card is read afresh each time, so every stored rating raises the saved reps by one
        // and adds one log. With 20 cards, n = 23 rates card3.
        const FlashCard card = *await(DatabaseService::getCard(QStringLiteral("card%1").arg(n % kCards)));
        const ReviewLog log({.cardId = card.id(), .rating = 2, .reviewedAt = 1'700'000'000'000 + n,
                             .intervalBefore = card.scheduledDays(), .intervalAfter = card.scheduledDays() + 1,
                             .duration = 1, .isNewCard = card.reps() == 0});
        await(DatabaseService::storeReviewOutcome(
            card.copyWith({.reps = card.reps() + 1, .scheduledDays = card.scheduledDays() + 1}), log));
    }
}

// Killed at any moment while ratings are stored, a profile never keeps a card's new schedule
// without its log, nor a log without the schedule.
TEST(RatingCrash, KillNineKeepsEveryCardsRepsEqualToItsLogs) {
    TempHome home;
    const QString db = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.db");
    qint64 logs = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildHome), home.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=RatingCrash.ChildRatesUntilKilled")});
        ASSERT_TRUE(child.waitForStarted(10000));
        // The match is case-sensitive, so the test name that gtest prints does not count as the
        // signal.
        while (!child.readAllStandardOutput().contains("rating")) {
            ASSERT_TRUE(child.waitForReadyRead(30000)) << child.readAllStandardError().toStdString();
        }
        QThread::msleep(QRandomGenerator::global()->bounded(20, 200));
        test_support::killHard(child);
        ASSERT_TRUE(child.waitForFinished(10000));

        SqliteDatabase sqlite(db);
        // Counts the cards that disagree: one with 3 reps and 2 logs adds 1.
        EXPECT_EQ(sqlite.scalar(QStringLiteral(
                                    "SELECT count(*) FROM cards c WHERE c.reps != "
                                    "(SELECT count(*) FROM cardsrecord l WHERE l.card_id = c.id)"))
                      .toLongLong(),
                  0);
        logs = sqlite.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong();
    }
    // Without this, rounds in which nothing was ever rated would pass, as 0 reps equal 0 logs.
    EXPECT_GT(logs, 0) << "the child never stored a rating";
}
