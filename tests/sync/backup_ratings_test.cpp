// Ratings made while a backup shrinks and packs a large profile are all stored.

#include <QElapsedTimer>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include "backup_fixture.h"
#include "utils/clock.h"

TEST_F(BackupTest, RatingsDuringABackupAreAllStored) {
    constexpr int kCards = 100'000;
    constexpr int kRatings = 50;
    QList<FlashCard> cards;
    cards.reserve(kCards);
    for (int i = 0; i < kCards; ++i) {
        cards.append(FlashCard({.id = QStringLiteral("k%1").arg(i), .front = QStringLiteral("front %1").arg(i),
                                .back = QStringLiteral("back"), .groupId = QString(kDefaultGroupId)}));
    }
    test_support::await(DB::bulkUpsertCards(cards), 120000);
    cards.clear();
    test_support::await(DB::init(signedIn.user()), 120000);

    // The loop keeps turning: a timer of the window counts its ticks while the backup runs.
    int ticks = 0;
    // Runs on real time, unlike the manual clock in `timers`; the ticks stay at zero if the event
    // loop is blocked throughout.
    QTimer window;
    QObject::connect(&window, &QTimer::timeout, [&ticks] { ++ticks; });
    window.start(5);

    struct Outcome {
        bool backedUp = false;
        int ratedWhileBackingUp = 0;
        QStringList failures;
    };
    // Kept in a named variable because the coroutine reaches `this` through the lambda object,
    // which must outlive it.
    auto work = [this]() -> QCoro::Task<Outcome> {
        Outcome out;
        // The task starts running here and is awaited only after the ratings, so the two can
        // overlap.
        QCoro::Task<bool> backupTask = engine.exportAndUploadBackup();
        // Once the lock is taken the shrink is already queued on the database worker.
        for (int i = 0; i < 10'000 && engine.lockState() != TaskLockState::backingUp; ++i) {
            // The wait is bounded: if the lock is never seen, the ratings go ahead and the count
            // of overlapping ones fails the test.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < kRatings; ++i) {
            // Strides of 997 spread the ratings over the profile: i = 49 gives k48853, still below
            // kCards, and no card is rated twice.
            const QString id = QStringLiteral("k%1").arg(i * 997);
            try {
                std::optional<FlashCard> card = co_await DB::getCard(id);
                if (!card) throw StateError(QStringLiteral("no card ") + id);
                if (engine.lockState() == TaskLockState::backingUp) ++out.ratedWhileBackingUp;
                const ReviewLog log({.id = QStringLiteral("rating-%1").arg(i), .cardId = id, .rating = 3,
                                     .reviewedAt = Clock::nowMs(), .intervalBefore = 0, .intervalAfter = 1, .duration = 4,
                                     .isNewCard = true});
                co_await DB::storeReviewOutcome(card->copyWith({.reps = card->reps() + 1}), log, *card);
            } catch (const std::exception& e) {
                // Collected rather than thrown on, so that the other ratings still run and the
                // backup is awaited.
                out.failures << errorText(e);
            }
        }
        out.backedUp = co_await std::move(backupTask);
        co_return out;
    };
    const Outcome outcome = cloud_test::runAdvancing(work(), timers, nullptr, 300000, kMaxStepMs);
    window.stop();

    EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join('\n').toStdString();
    EXPECT_TRUE(outcome.backedUp);
    EXPECT_GT(outcome.ratedWhileBackingUp, 0);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE id LIKE 'rating-%'")), kRatings);
    // Each rating raises a different card's reps by one, so a rating whose card update was lost
    // leaves this below 50 even if its log was stored.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM cards WHERE reps = 1")), kRatings);
    EXPECT_EQ(uploads(), 1);
    EXPECT_FALSE(hasLineStarting(QStringLiteral("[SyncService] _vacuumDatabase failed")));
}
