#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPointer>
#include <QSet>
#include <QTest>

#include <memory>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "models/review_log.h"
#include "screens/review_plain_page.h"
#include "screens/review_screen.h"
#include "screens/statistics_screen.h"
#include "services/sync_service.h"
#include "services/database_service.h"
#include "services/fsrs_scheduler.h"
#include "support/async.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_icons.h"
#include "widgets/responsive_scaffold.h"

using test_support::await;

namespace {

constexpr qint64 kDayMs = 86'400'000;

// A seeded guest profile, a hand-driven clock and timers, and the four sections with the
// review screen in the second one.
class ReviewScreenTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        _ReviewScreenState::resetStaticsForTesting();
        AppSettings::setRandomSourceForTesting([] { return 0.5; });  // fuzz without a shift
        openProfile();
    }

    void TearDown() override {
        WidgetTest::TearDown();  // the window and every screen in it
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        AppSettings::setRandomSourceForTesting({});
        SyncService::setInstanceForTesting(nullptr);
        _ReviewScreenState::resetStaticsForTesting();
    }

    void openProfile() {
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettings::instance().init(true, QStringLiteral("00000000")));
    }

    // A new card, or a review card due a day ago that was last scheduled for `scheduledDays`.
    QString seedCard(const QString& front, bool review = false, const QString& groupId = kDefaultGroupId) {
        const qint64 now = timers.nowMs();
        FlashCard card({.front = front, .back = front + QStringLiteral(" back"), .groupId = groupId});
        if (review) {
            card = card.copyWith({.reps = 3, .stability = 6, .difficulty = 5, .elapsedDays = 4, .scheduledDays = 6,
                                  .state = 2, .nextReview = now - kDayMs, .lastReview = now - 7 * kDayMs});
        }
        await(DatabaseService::addCard(card));
        return card.id();
    }

    ResponsiveScaffold* showScaffold() {
        QList<NavigationSection> sections;
        const QStringList icons{AppIcons::statistics, AppIcons::review, AppIcons::cards, AppIcons::settings};
        for (int i = 0; i < 4; ++i) {
            sections.append({QStringLiteral("section %1").arg(i), icons[i], [this, i]() -> QWidget* {
                                 if (i != 1) return new QWidget;
                                 return new ReviewScreen(&reviewTab, &reviewGroup, &zen);
                             }});
        }
        scaffold = new ResponsiveScaffold(sections, &selected, &zen, [] {});
        window->setCentralWidget(scaffold);
        return scaffold;
    }

    // Opens the Review section and waits for its first queue.
    _ReviewScreenState* openReview() {
        if (!scaffold) showScaffold();
        selected.setValue(1);
        auto* screen = qobject_cast<ReviewScreen*>(scaffold->currentScreen());
        EXPECT_NE(screen, nullptr);
        if (!screen) return nullptr;
        _ReviewScreenState* state = screen->state();
        // A widget added to a shown window is shown on the next turn of the event loop.
        EXPECT_TRUE(QTest::qWaitFor([state, screen] { return !state->_isLoading && screen->isVisible(); }));
        return state;
    }

    void leaveReview() {
        selected.setValue(0);
        flushDeletes();
    }

    ReviewPlainPage* page() const { return scaffold->currentScreen()->findChild<ReviewPlainPage*>(); }

    std::optional<FlashCard> published() const { return scaffold->cardProvider()->card(); }

    // Waits until the provider shows `id` (none: no card).
    bool waitPublished(std::optional<QString> id) {
        return QTest::qWaitFor([&] {
            const auto card = published();
            return id ? (card && card->id() == *id) : !card;
        });
    }

    bool waitLogs(qsizetype count) {
        return QTest::qWaitFor([this, count] { return storedLogs().size() == count; });
    }

    // The rows as stored, not the caches.
    FlashCard storedCard(const QString& id) {
        const auto names = DatabaseService::groupUuidToName();
        const QList<FlashCard> rows = await(DatabaseService::run([id, names](SqliteDatabase& db) {
            return database_detail::readCards(db, QStringLiteral("id = ?"), {id}, names);
        }));
        EXPECT_EQ(rows.size(), 1);
        return rows.value(0, FlashCard({.front = QString(), .back = QString(), .groupId = QString()}));
    }
    QList<ReviewLog> storedLogs() {
        const QList<QVariantMap> rows = await(DatabaseService::run([](SqliteDatabase& db) {
            return db.query(QStringLiteral("SELECT * FROM cardsrecord ORDER BY reviewed_at, updated_at"));
        }));
        QList<ReviewLog> logs;
        for (const QVariantMap& row : rows) logs.append(ReviewLog::fromMap(row));
        return logs;
    }
    std::optional<ReviewLog> storedLogOf(const QString& cardId) {
        for (const ReviewLog& log : storedLogs()) {
            if (log.cardId() == cardId) return log;
        }
        return std::nullopt;
    }

    static void rate(_ReviewScreenState* state, Rating rating) { await(state->_onRating(rating)); }

    ManualTimers timers;
    Notifier<int> selected{0};
    Notifier<bool> zen{false};
    Notifier<int> reviewTab{0};
    Notifier<std::optional<QString>> reviewGroup{std::nullopt};
    ResponsiveScaffold* scaffold = nullptr;
};

QStringList idsOf(const QList<FlashCard>& cards) {
    QStringList ids;
    for (const FlashCard& card : cards) ids.append(card.id());
    return ids;
}

TEST_F(ReviewScreenTest, EnteringReviewLoadsAllDueCardsShuffledWithFreshCounters) {
    QStringList due;
    for (int i = 0; i < 4; ++i) due.append(seedCard(QStringLiteral("new %1").arg(i)));
    for (int i = 0; i < 4; ++i) due.append(seedCard(QStringLiteral("review %1").arg(i), true));
    // Neither due nor live: not in the queue.
    const QString later = seedCard(QStringLiteral("later"));
    await(DatabaseService::updateCard(
        (await(DatabaseService::getCard(later)))->copyWith({.nextReview = timers.nowMs() + 3 * kDayMs})));
    await(DatabaseService::deleteCard(seedCard(QStringLiteral("deleted"))));
    const QStringList storeOrder = idsOf(await(DatabaseService::getDueCards()));

    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    const QStringList loaded = idsOf(state->_cards);
    EXPECT_EQ(QSet<QString>(loaded.begin(), loaded.end()), QSet<QString>(due.begin(), due.end()));
    EXPECT_EQ(state->_cards.size(), 8);
    EXPECT_EQ(state->_currentIndex, 0);
    for (int counter : {state->_reviewedCount, state->_againCount, state->_hardCount, state->_goodCount,
                        state->_easyCount, state->_skippedCount, state->_newCount, state->_recallCount}) {
        EXPECT_EQ(counter, 0);
    }
    EXPECT_FALSE(state->_earliestNextReview);
    EXPECT_EQ(state->_dueCount, 8);
    ASSERT_TRUE(state->_planSnapshot);
    EXPECT_EQ(state->_planSnapshot->totals, GroupPlanCounts(4, 4));
    EXPECT_EQ(state->_themeIndex, timers.nowMs() % 5);
    EXPECT_TRUE(state->_sessionStopwatch.isRunning());
    EXPECT_TRUE(state->_cardStopwatch.isRunning());
    EXPECT_EQ(page()->shownPage(), 1);
    EXPECT_EQ(page()->shownText(), state->_cards.first().front());
    EXPECT_TRUE(waitPublished(state->_cards.first().id()));

    // Every visit shuffles anew: ten loads of eight cards all in the store's order would be
    // a missing shuffle, not chance.
    bool reordered = idsOf(state->_cards) != storeOrder;
    for (int i = 0; i < 10 && !reordered; ++i) {
        leaveReview();
        state = openReview();
        ASSERT_TRUE(state);
        reordered = idsOf(state->_cards) != storeOrder;
    }
    EXPECT_TRUE(reordered);
}

TEST_F(ReviewScreenTest, AnEmptyQueueShowsTheFinishedPageAndSavesNoFigures) {
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->_cards.isEmpty());
    EXPECT_EQ(state->_currentIndex, 0);
    EXPECT_EQ(page()->shownPage(), 2);
    EXPECT_FALSE(state->_sessionStopwatch.isRunning());
    EXPECT_FALSE(_ReviewScreenState::_hasCompletedSnapshot);
    EXPECT_FALSE(state->_showCelebration);
    EXPECT_TRUE(waitPublished(std::nullopt));
    // Nothing to rate or skip.
    rate(state, Rating::good);
    state->_onSkip();
    EXPECT_EQ(state->_reviewedCount + state->_skippedCount, 0);
}

// Each card is rated after its own tracked time; the stored card carries exactly the
// scheduler's fields and the log what the rating saw.
TEST_F(ReviewScreenTest, RatingStoresTheSchedulersCardAndALogOfTheRating) {
    const QString newId = seedCard(QStringLiteral("a new card"));
    const QString reviewId = seedCard(QStringLiteral("a review card"), true);
    struct CountingSync : SyncService {
        void triggerSync() override { ++triggers; }
        int triggers = 0;
    } sync;
    SyncService::setInstanceForTesting(&sync);
    const quint64 statisticsGeneration = StatisticsScreen::cacheGeneration();
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);

    struct Step {
        Rating rating;
        qint64 trackedMs;
        qint64 loggedSeconds;
    };
    // 1.9 s of tracked time logs 1; time while the application is not active does not count.
    const Step steps[] = {{Rating::good, 1900, 1}, {Rating::hard, 12'999, 12}};
    qsizetype logs = 0;
    for (const Step& step : steps) {
        const FlashCard before = state->_cards.at(state->_currentIndex);
        const bool wasNew = before.id() == newId;
        timers.advance(step.trackedMs / 2);
        state->didChangeAppLifecycleState(Qt::ApplicationInactive);
        EXPECT_FALSE(state->_cardStopwatch.isRunning());
        timers.advance(60'000);
        state->didChangeAppLifecycleState(Qt::ApplicationActive);
        EXPECT_TRUE(state->_cardStopwatch.isRunning());
        timers.advance(step.trackedMs - step.trackedMs / 2);

        Card input;
        input.difficulty = before.difficulty();
        input.stability = before.stability();
        input.reps = int(before.reps());
        input.lapses = int(before.lapses());
        input.state = int(before.state());
        input.elapsedDays = int(before.elapsedDays());
        input.scheduledDays = int(before.scheduledDays());
        input.lastReview = before.lastReview();
        input.due = before.nextReview();
        const Card expected = FSRSScheduler::fromSettings().processWithSettings(input, step.rating);

        rate(state, step.rating);
        ASSERT_TRUE(waitLogs(++logs));
        const FlashCard stored = storedCard(before.id());
        EXPECT_EQ(stored.reps(), expected.reps);
        EXPECT_DOUBLE_EQ(stored.stability(), expected.stability);
        EXPECT_DOUBLE_EQ(stored.difficulty(), expected.difficulty);
        EXPECT_EQ(stored.state(), expected.state);
        EXPECT_EQ(stored.lapses(), expected.lapses);
        EXPECT_EQ(stored.scheduledDays(), expected.scheduledDays);
        EXPECT_EQ(stored.nextReview(), expected.due);
        EXPECT_EQ(stored.lastReview(), expected.lastReview);
        EXPECT_EQ(stored.elapsedDays(), before.elapsedDays());
        EXPECT_EQ(stored.front(), before.front());
        EXPECT_FALSE(stored.synced());
        EXPECT_EQ(stored.updatedAt(), timers.nowMs());

        const std::optional<ReviewLog> log = storedLogOf(before.id());
        ASSERT_TRUE(log);
        EXPECT_EQ(log->rating(), RatingUtil::index(step.rating));
        EXPECT_EQ(log->isNewCard(), wasNew);
        EXPECT_EQ(log->intervalBefore(), wasNew ? 0 : 6);
        EXPECT_EQ(log->intervalAfter(), expected.scheduledDays);
        EXPECT_EQ(log->duration(), step.loggedSeconds);
        EXPECT_EQ(log->reviewedAt(), *expected.lastReview);
        EXPECT_EQ(log->state(), 0);
        EXPECT_FALSE(log->synced());
        EXPECT_EQ(log->ownerId(), std::nullopt);
        // The queue keeps the rated card as its updated copy.
        EXPECT_EQ(state->_cards.at(state->_currentIndex - 1).nextReview(), expected.due);
    }
    EXPECT_EQ(state->_reviewedCount, 2);
    EXPECT_EQ(state->_goodCount, 1);
    EXPECT_EQ(state->_hardCount, 1);
    EXPECT_EQ(state->_newCount, 1);
    EXPECT_EQ(state->_recallCount, 1);
    EXPECT_EQ(state->_pressedRating, Rating::hard);
    EXPECT_FALSE(state->_isProcessingRating);
    EXPECT_EQ(*state->_earliestNextReview, std::min(state->_cards[0].nextReview(), state->_cards[1].nextReview()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sync.triggers == 2; }));
    EXPECT_EQ(StatisticsScreen::cacheGeneration(), statisticsGeneration + 2);
    Q_UNUSED(reviewId);
}

TEST_F(ReviewScreenTest, SkipPassesMiddleCardsOnlyAndItsTimeCountsForTheNextRating) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(2000);
    state->_toggleShowBack();
    EXPECT_EQ(page()->shownText(), state->_cards.at(0).back());
    state->_onSkip();
    EXPECT_EQ(state->_currentIndex, 1);
    EXPECT_EQ(state->_skippedCount, 1);
    EXPECT_FALSE(state->_showBack);
    EXPECT_EQ(page()->shownText(), state->_cards.at(1).front());
    EXPECT_TRUE(waitPublished(state->_cards.at(1).id()));

    timers.advance(1500);
    const QString rated = state->_cards.at(1).id();
    rate(state, Rating::easy);
    ASSERT_TRUE(waitLogs(1));
    EXPECT_EQ(storedLogOf(rated)->duration(), 3);  // 2 s skipped + 1.5 s

    // The last card stays.
    ASSERT_EQ(state->_currentIndex, 2);
    QTest::mouseClick(page()->skipButton(), Qt::LeftButton);
    EXPECT_EQ(state->_currentIndex, 2);
    EXPECT_EQ(state->_skippedCount, 1);
    EXPECT_EQ(storedLogs().size(), 1);
}

// Auto-speak holds each store back for 500 ms, so the last rating is surely not stored yet
// when the session ends.
TEST_F(ReviewScreenTest, RatingTheLastCardEndsTheSessionAndSavesItsFiguresOnce) {
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"));
    await(AppSettings::instance().setAutoSpeakEnabled(true));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(3000);
    rate(state, Rating::again);
    timers.advance(500);
    // The first outcome is wholly done (its plan refresh is its last step).
    ASSERT_TRUE(QTest::qWaitFor([state] { return state->_planSnapshot->totals == GroupPlanCounts(1, 0); }));
    timers.advance(3500);
    QTest::mouseClick(page()->ratingButton(RatingUtil::index(Rating::good)), Qt::LeftButton);

    EXPECT_EQ(state->_currentIndex, state->_cards.size());
    EXPECT_EQ(page()->shownPage(), 2);
    EXPECT_FALSE(state->_sessionStopwatch.isRunning());
    EXPECT_TRUE(state->_showCelebration);
    EXPECT_TRUE(_ReviewScreenState::_hasCompletedSnapshot);
    EXPECT_EQ(_ReviewScreenState::_snapshotReviewed, 2);
    EXPECT_EQ(_ReviewScreenState::_snapshotAgain, 1);
    EXPECT_EQ(_ReviewScreenState::_snapshotGood, 1);
    EXPECT_EQ(_ReviewScreenState::_snapshotNew, 2);
    EXPECT_EQ(_ReviewScreenState::_snapshotRecall, 0);
    EXPECT_EQ(_ReviewScreenState::_snapshotSkipped, 0);
    EXPECT_EQ(_ReviewScreenState::_snapshotElapsed, 7000);
    EXPECT_EQ(_ReviewScreenState::_snapshotThemeIndex, state->_themeIndex);
    EXPECT_EQ(_ReviewScreenState::_snapshotEarliestNextReview, state->_earliestNextReview);

    // The due count and the streak are read once the last rating is stored, so they count it.
    QTest::qWait(50);
    EXPECT_EQ(state->_dueCount, 2);  // still the figure of the load
    timers.advance(500);
    ASSERT_TRUE(waitLogs(2));
    EXPECT_TRUE(waitPublished(std::nullopt));
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->_dueCount == 0; }));
    EXPECT_TRUE(QTest::qWaitFor([] { return _ReviewScreenState::_snapshotStreak == 1; }));
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->_planSnapshot->totals == GroupPlanCounts(0, 0); }));

    // Later rebuilds do not save the figures again.
    _ReviewScreenState::_snapshotReviewed = 99;
    emit state->changed();
    timers.advance(1000);
    emit state->changed();
    EXPECT_EQ(_ReviewScreenState::_snapshotReviewed, 99);
    EXPECT_EQ(_ReviewScreenState::_snapshotElapsed, 7000);
}

// With auto-speak on, storing waits 500 ms behind each rating; neither a second rating in
// that time nor leaving the section loses a rating.
TEST_F(ReviewScreenTest, FastRatingsAndALeftSectionStillStoreEveryOutcome) {
    for (int i = 0; i < 4; ++i) seedCard(QStringLiteral("card %1").arg(i));
    await(AppSettings::instance().setAutoSpeakEnabled(true));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(500);  // the load's delayed auto-speak

    const QString a = state->_cards.at(0).id();
    const QString b = state->_cards.at(1).id();
    rate(state, Rating::good);
    timers.advance(200);
    rate(state, Rating::easy);
    EXPECT_EQ(state->_currentIndex, 2);
    EXPECT_EQ(timers.pendingMs(), (QList<qint64>{300, 500}));
    QTest::qWait(20);
    EXPECT_TRUE(storedLogs().isEmpty());
    timers.advance(500);
    ASSERT_TRUE(waitLogs(2));
    EXPECT_EQ(storedCard(a).reps(), 1);
    EXPECT_EQ(storedCard(b).reps(), 1);
    EXPECT_TRUE(storedLogOf(a) && storedLogOf(b));

    // Left during the pause: the screen is gone before storing starts.
    const QString c = state->_cards.at(2).id();
    rate(state, Rating::good);
    QPointer<QWidget> screen = scaffold->currentScreen();
    leaveReview();
    EXPECT_TRUE(screen.isNull());
    timers.advance(500);
    ASSERT_TRUE(waitLogs(3));
    EXPECT_EQ(storedCard(c).reps(), 1);

    // Left while storing: the database answers after the screen is gone.
    await(AppSettings::instance().setAutoSpeakEnabled(false));
    state = openReview();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->_cards.size(), 1);
    const QString d = state->_cards.at(0).id();
    rate(state, Rating::hard);
    leaveReview();
    ASSERT_TRUE(waitLogs(4));
    EXPECT_EQ(storedCard(d).reps(), 1);
}

TEST_F(ReviewScreenTest, AFailedCardWriteStoresNoLogAndTheSessionGoesOn) {
    // Both sides empty: the store refuses the card when it is written back.
    const QString broken = FlashCard::generateId();
    await(DatabaseService::run([broken](SqliteDatabase& db) {
        db.execute(QStringLiteral("INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, difficulty, "
                                  "state, next_review, created_at, updated_at, synced) "
                                  "VALUES (?, '00000000', '', '', ?, 0, 0, 2.5, 0, 0, 0, 0, 0)"),
                   {broken, kDefaultGroupId});
    }));
    await(DatabaseService::loadCache());
    ASSERT_EQ(DatabaseService::cardsCache().size(), 1);
    const QString fine = seedCard(QStringLiteral("fine"));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);

    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    rate(state, Rating::good);
    rate(state, Rating::good);
    const bool logged = QTest::qWaitFor([] {
        return messages.contains(QStringLiteral("Persist review outcome failed: Card must have at least front text"));
    });
    qInstallMessageHandler(previous);
    EXPECT_TRUE(logged) << messages.join('\n').toStdString();
    ASSERT_TRUE(waitLogs(1));
    const QList<ReviewLog> logs = storedLogs();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().cardId(), fine);
    EXPECT_EQ(state->_reviewedCount, 2);
    EXPECT_EQ(state->_currentIndex, 2);
    EXPECT_FALSE(state->_isProcessingRating);
}

TEST_F(ReviewScreenTest, RatingsSurviveAReopenAndAreNotQueuedAgainToday) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    seedCard(QStringLiteral("review"), true);
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    const QString kept = state->_cards.at(3).id();
    const Rating ratings[] = {Rating::again, Rating::good, Rating::easy};
    for (Rating rating : ratings) {
        timers.advance(1000);
        rate(state, rating);
    }
    ASSERT_TRUE(waitLogs(3));
    const QList<FlashCard> rated = state->_cards.mid(0, 3);
    leaveReview();

    await(DatabaseService::close());
    openProfile();
    EXPECT_EQ(storedLogs().size(), 3);
    EXPECT_EQ(await(DatabaseService::getAllLogs()).size(), 3);
    for (const FlashCard& card : rated) {
        const FlashCard stored = storedCard(card.id());
        EXPECT_EQ(stored.reps(), card.reps());
        EXPECT_EQ(stored.nextReview(), card.nextReview());
        EXPECT_GT(stored.nextReview(), timers.nowMs());
    }
    timers.advance(60'000);
    state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(idsOf(state->_cards), QStringList{kept});
}

TEST_F(ReviewScreenTest, TheGroupNotifierChoosesTheQueue) {
    const QString groupB = await(DatabaseService::resolveGroupUuid(QStringLiteral("B")));
    const QString inDefault = seedCard(QStringLiteral("default card"));
    const QString inB = seedCard(QStringLiteral("b card"), false, groupB);
    reviewGroup.setValue(QStringLiteral("B"));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->_selectedGroup, QStringLiteral("B"));
    EXPECT_EQ(idsOf(state->_cards), QStringList{inB});

    // Chosen from outside while shown: all groups, then one group again.
    reviewGroup.setValue(std::nullopt);
    EXPECT_EQ(state->_selectedGroup, std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->_cards.size() == 2; }));
    reviewGroup.setValue(QString(DatabaseService::kDefaultGroupName));
    EXPECT_TRUE(QTest::qWaitFor([&] { return idsOf(state->_cards) == QStringList{inDefault}; }));

    // Picked on the screen: written to the notifier; "all" means all groups.
    state->_selectReviewGroup(QStringLiteral("all"));
    EXPECT_EQ(reviewGroup.value(), std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->_cards.size() == 2; }));
}

TEST_F(ReviewScreenTest, TheInfoPanelStartsVisibleOnWideWindowsOncePerProcess) {
    seedCard(QStringLiteral("card"));
    struct Case {
        QSize size;
        bool visible;
    };
    const Case cases[] = {{{880, 700}, true}, {{880, 900}, false}, {{900, 1000}, true}, {{899, 1000}, false}};
    for (const Case& c : cases) {
        _ReviewScreenState::resetStaticsForTesting();
        window->resize(c.size);
        leaveReview();
        ASSERT_TRUE(openReview());
        EXPECT_TRUE(QTest::qWaitFor([] { return _ReviewScreenState::_infoPanelDecided; }));
        EXPECT_EQ(_ReviewScreenState::_infoPanelVisible, c.visible) << c.size.width() << "x" << c.size.height();
    }
    // Decided: a narrow window later keeps it.
    window->resize(600, 900);
    leaveReview();
    ASSERT_TRUE(openReview());
    QTest::qWait(20);
    EXPECT_FALSE(_ReviewScreenState::_infoPanelVisible);
}

TEST_F(ReviewScreenTest, PlainPageScreenshot) {
    FlashCard card({.front = QStringLiteral("**Photosynthesis**\\nWhat does it produce?"),
                    .back = QStringLiteral("Glucose and oxygen"),
                    .groupId = kDefaultGroupId});
    await(DatabaseService::addCard(card));
    _ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(page()->shownText(), QStringLiteral("**Photosynthesis**\nWhat does it produce?"));
    saveScreenshot(window.get(), QStringLiteral("review_plain_page_front"));
    QTest::mouseClick(page()->cardPanel(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(state->_showBack);
    saveScreenshot(window.get(), QStringLiteral("review_plain_page_back"));
}

}  // namespace
