/*
 * Drives the review section of the app as a user would, through a real window, a real database and
 * stubbed speech commands, and checks what is shown, stored and spoken. The fixture opens a guest
 * profile, seeds cards, builds a four-section scaffold and hands each test the state object of a
 * freshly loaded review screen. Time moves only when a test advances the manual clock, while work
 * done by the database, processes and the event loop is waited for in real time. Notifiers, the
 * session recorder and the statistics cache live in the fixture, so they outlast a screen that is
 * left and opened again. Small helpers read rows straight from the database, so the checks do not
 * rest on what the screen believes it saved.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

#include <QPropertyAnimation>
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/fsrs_scheduler.h"
#include "models/review_log.h"
#include "review_state_access.h"
#include "screens/overlay_tooltip.h"
#include "screens/review_button.h"
#include "screens/review_end_views.h"
#include "screens/review_screen.h"
#include "screens/review_speech_row.h"
#include "screens/review_start_control.h"
#include "screens/review_view.h"
#include "screens/statistics_cache.h"
#include "screens/statistics_screen.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/math_typesetter.h"
#include "services/review_session_recorder.h"
#include "services/tts_service.h"
#include "services/tts_service_access.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/card_markdown_describe.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "support/widget_fixture.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/card_line_breaks.h"
#include "utils/command_runner.h"
#include "widgets/app_icons.h"
#include "widgets/app_style.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/firework_animation.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"
#include "widgets/rounded_button.h"

using test_support::await;

namespace {

// One day on the manual clock, 24 x 60 x 60 x 1000 ms. Seeded due times and last reviews are
// placed relative to the clock's present in multiples of it.
constexpr qint64 kDayMs = 86'400'000;

// A seeded guest profile, a hand-driven clock and timers, and the four sections with the
// review screen in the second one.
class ReviewScreenTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        AppSettings::setRandomSourceForTesting([] { return 0.5; });  // fuzz without a shift
        openProfile();
        FloatingSnackBarService::instance().setNavigator(host);
        // No real speech: eSpeak is a stand-in that records what it is given, and no
        // engine counts as found unless a test says so.
        TTSService::resetForTesting();
        speech.add(QStringLiteral("espeak"));
        speech.add(QStringLiteral("paplay"));
        speech.add(QStringLiteral("which"), {.exitCode = 1});
    }

    // The order matters: the screens go first so that none reacts to the resets, then running
    // speech is let go and waited for, and only then are the speech service and the database shut.
    // The random source, settings and sync instance are process-wide and would leak into the next
    // test if they stayed.
    void TearDown() override {
        FloatingSnackBarService::instance().setNavigator(nullptr);
        WidgetTest::TearDown();  // the window and every screen in it
        {
            QFile file(gate);  // stand-ins still speaking end
            (void)file.open(QIODevice::WriteOnly);
        }
        EXPECT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
        TTSService::resetForTesting();
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        AppSettings::setRandomSourceForTesting({});
        SyncService::setInstanceForTesting(nullptr);
    }

    // Opens the database and then the settings for the same profile id. Tests call it again after
    // closing the database to act out a restart of the program, and rows written earlier are found
    // again because the id is the same.
    void openProfile() {
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
    }

    // A new card, or a review card due a day ago that was last scheduled for `scheduledDays`.
    QString seedCard(const QString& front, bool review = false, const QString& groupId = kDefaultGroupId) {
        // Due times are counted from the manual clock and not from the system's, so that a card
        // stays due or not due however long the test runs. The back is the front plus a suffix,
        // which lets tests tell the two sides apart.
        const qint64 now = timers.nowMs();
        FlashCard card({.front = front, .back = front + QStringLiteral(" back"), .groupId = groupId});
        if (review) {
            // The dates fit each other: last reviewed seven days ago and due one day ago leaves
            // the six days given as scheduledDays. The rating test relies on that 6 as the
            // interval before the review, and the plan counts such a card as recall and not as
            // new.
            card = card.copyWith({.reps = 3, .stability = 6, .difficulty = 5, .elapsedDays = 4, .scheduledDays = 6,
                                  .state = 2, .nextReview = now - kDayMs, .lastReview = now - 7 * kDayMs});
        }
        await(DatabaseService::addCard(card));
        return card.id();
    }

    // Builds the window's content once for a test. The section factories capture the fixture, so
    // each visit to section 1 makes a new ReviewScreen around the same recorder, statistics, group
    // and zen notifiers, and replacing the recorder between visits takes effect on the next one.
    ResponsiveScaffold* showScaffold() {
        QList<NavigationSection> sections;
        const QStringList icons{AppIcons::statistics, AppIcons::review, AppIcons::cards, AppIcons::settings};
        for (int i = 0; i < 4; ++i) {
            sections.append({QStringLiteral("section %1").arg(i), icons[i], [this, i]() -> QWidget* {
                                 // Only index 1 is the review screen. The other sections are blank
                                 // widgets, which is all leaveReview() needs to have somewhere to
                                 // go.
                                 if (i != 1) return new QWidget;
                                 return new ReviewScreen(recorder.get(), &statistics, &reviewTab, &reviewGroup, &zen);
                             }});
        }
        scaffold = new ResponsiveScaffold(sections, &selected, &zen, [] {});
        window->setCentralWidget(scaffold);
        return scaffold;
    }

    // Opens the Review section and waits for its first queue.
    ReviewScreenState* openReview() {
        // The scaffold is made on the first call and reused afterwards, so a test that calls
        // leaveReview() and then this gets a new screen in the same window. State pointers from
        // before the visit was left are dangling by then and must be replaced by the returned one.
        if (!scaffold) showScaffold();
        selected.setValue(1);
        auto* screen = qobject_cast<ReviewScreen*>(scaffold->currentScreen());
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // pointer. The failure is therefore recorded here and null is returned, and callers assert
        // on the result before they touch it.
        EXPECT_NE(screen, nullptr);
        if (!screen) return nullptr;
        ReviewScreenState* state = screen->state();
        // A widget added to a shown window is shown on the next turn of the event loop.
        EXPECT_TRUE(QTest::qWaitFor([state, screen] { return !state->isLoading() && screen->isVisible(); }));
        return state;
    }

    // Selecting another section only schedules the old screen for deletion, so the pending deletes
    // are run here and the screen is really gone on return. A call before the first openReview()
    // does no harm, because the notifier already holds 0.
    void leaveReview() {
        selected.setValue(0);
        flushDeletes();
    }

    // Valid only while the review section is the current one, since the cast result is used
    // without a check. The view belongs to its screen, so tests ask for it anew after each visit
    // instead of keeping the pointer.
    ReviewView* page() const { return qobject_cast<ReviewScreen*>(scaffold->currentScreen())->view(); }

    // The card the scaffold passes on to the rest of the window, which is separate from the
    // state's own queue. It follows the queue with a delay, so tests go through waitPublished()
    // and do not compare at once.
    std::optional<FlashCard> published() const { return scaffold->cardProvider()->card(); }

    // Waits until the provider shows `id` (none: no card).
    bool waitPublished(std::optional<QString> id) {
        return QTest::qWaitFor([&] {
            const auto card = published();
            return id ? (card && card->id() == *id) : !card;
        });
    }

    // Counts rows in the database and not in the cache, and wants the exact number: one log too
    // many fails as surely as one too few. This is how a test learns that a rating has been
    // stored, because rate() returns before that.
    bool waitLogs(qsizetype count) {
        return QTest::qWaitFor([this, count] { return storedLogs().size() == count; });
    }

    // The rows as stored, not the caches.
    FlashCard storedCard(const QString& id) {
        // The group names are fetched first and copied into the job, which then needs nothing but
        // the database handle it is given. The row is looked up by id alone, without a filter on
        // due time or deletion in this query.
        const auto names = DatabaseService::groupUuidToName();
        const QList<FlashCard> rows = await(DatabaseService::run([id, names](SqliteDatabase& db) {
            return DatabaseService::readCards(db, QStringLiteral("id = ?"), {id}, names);
        }));
        // A missing card is reported as a failure, yet an empty card is returned so that the test
        // can go on to its other checks instead of reading past the end of the list.
        EXPECT_EQ(rows.size(), 1);
        return rows.value(0, FlashCard({.front = QString(), .back = QString(), .groupId = QString()}));
    }
    // Oldest review first, with the time of the update as the tie-break, since two ratings may
    // carry the same instant when the manual clock has not moved between them.
    QList<ReviewLog> storedLogs() {
        const QList<QVariantMap> rows = await(DatabaseService::run([](SqliteDatabase& db) {
            return db.query(QStringLiteral("SELECT * FROM cardsrecord ORDER BY reviewed_at, updated_at"));
        }));
        QList<ReviewLog> logs;
        for (const QVariantMap& row : rows) logs.append(ReviewLog::fromMap(row));
        return logs;
    }
    // Gives the oldest log of the card, and none if it was not rated. Tests look logs up by card
    // because the queue is shuffled and the order of the ratings says nothing about the order of
    // seeding.
    std::optional<ReviewLog> storedLogOf(const QString& cardId) {
        for (const ReviewLog& log : storedLogs()) {
            if (log.cardId() == cardId) return log;
        }
        return std::nullopt;
    }

    // Waits for the rating step only: counters and the current index are up to date afterwards,
    // while writing the card and its log goes on by itself. Follow it with waitLogs() before
    // reading the database.
    static void rate(ReviewScreenState* state, Rating rating) { await(state->onRating(rating)); }

    // Answers the delete question from the keyboard: Enter confirms, Escape cancels.
    void answerDeleteQuestion(bool confirm) {
        // Looks the panel up at each poll, since the dialog may not exist yet when the wait starts
        // and is gone when it ends. The object name makes sure that the delete question is open
        // and not some other dialog.
        auto question = [this]() -> QWidget* {
            QWidget* panel = host->topPanel();
            return panel ? panel->findChild<QWidget*>(QStringLiteral("deleteCardConfirm")) : nullptr;
        };
        // Waits until the focus is inside the panel and not just until the panel exists, for the
        // key below goes to whatever widget has the focus. A failed assertion returns from this
        // helper only, and the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QWidget* focus = QApplication::focusWidget();
            return question() && focus && host->topPanel()->isAncestorOf(focus);
        }));
        QTest::keyClick(QApplication::focusWidget(), confirm ? Qt::Key_Return : Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return host->dialogCount() == 0; }));
    }
    // Deletes the shown card, the question answered with Enter.
    void deleteShown(ReviewScreenState* state) {
        // The task is kept in a variable because the question has to be answered while the
        // deletion is suspended in it. Awaiting it at once would block, as nobody would be left to
        // press the key.
        QCoro::Task<void> task = state->deleteCurrentCard();  // runs up to the question
        answerDeleteQuestion(true);
        await(std::move(task));
    }

    // Plays the celebration to its end at once: the fireworks, then the fade.
    void finishCelebration() {
        ReviewCelebrationView* celebration = page()->celebration();
        ASSERT_TRUE(celebration);
        // Setting the progress to 1 counts as the end of the fireworks and starts the fade, which
        // the assertion confirms before the fade is moved on. Jumping to 500 ms then finishes the
        // fade, and the state switches to the completed page without real waiting.
        celebration->firework()->setProgress(1);
        ASSERT_EQ(celebration->fade()->state(), QAbstractAnimation::Running);
        celebration->fade()->setCurrentTime(500);
    }

    // eSpeak's stand-in speaks until the gate file exists (or until it is stopped).
    void gateSpeech() {
        speech.add(QStringLiteral("espeak"),
                   {.extraScript = QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done").arg(gate)});
    }
    void openGate() {
        QFile file(gate);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    void closeGate() { QFile::remove(gate); }

    // The texts eSpeak was given, oldest first.
    QStringList spoken() const {
        // The text is the argument right after the double dash: with the dash at position 2 it is
        // taken from position 3. The reading through value() yields an empty string when nothing
        // follows, so a call without text shows up as an empty entry.
        QStringList texts;
        for (const StubCommands::Call& call : speech.calls(QStringLiteral("espeak"))) {
            texts.append(call.args.value(call.args.indexOf(QStringLiteral("--")) + 1));
        }
        return texts;
    }
    bool waitSpoken(qsizetype count) {
        return QTest::qWaitFor([&] { return spoken().size() == count; });
    }
    // Steps the clock through a pause of `ms` once it has begun.
    bool pause(qint64 ms) {
        // The pending list holds the time each timer has left, so the wait ends once a timer with
        // exactly this rest exists. Advancing without waiting could move the clock before the
        // pause was started, and the pause would then never end.
        if (!QTest::qWaitFor([&] { return timers.pendingMs().contains(ms); })) return false;
        timers.advance(ms);
        return true;
    }
    // Asks first whether the setting has a stored value at all. Without that, a setting never
    // written could pass for one that was stored as false.
    static bool storedSetting(const char* key, bool value) {
        const QString name = QLatin1String(key);
        return QTest::qWaitFor([&] {
            return DatabaseService::getSettingValue(name).has_value() && DatabaseService::getSetting<bool>(name) == value;
        });
    }
    // Makes eSpeak count as found.
    void findEspeak() {
        speech.add(QStringLiteral("which"));
        await(TTSServiceTestAccess::resolveEspeakAvailability());
        ASSERT_TRUE(TTSService::espeakAvailable);
    }

    StubCommands speech;
    QTemporaryDir gateDir;
    // Built from gateDir, so it must stay declared after it: members are initialised in the order
    // of their declaration. The file itself does not exist at first, which means the gate starts
    // closed.
    QString gate = gateDir.filePath(QStringLiteral("gate"));
    ManualTimers timers;
    // The section shown, by index. Setting it is the only thing openReview() and leaveReview() do
    // to move between sections, as a tap on the navigation bar would.
    Notifier<int> selected{0};
    // Shared by the scaffold and the review screen: the screen switches it and the scaffold hides
    // its bottom bar in answer.
    Notifier<bool> zen{false};
    Notifier<int> reviewTab{0};
    // Holds the name of the chosen group, or none for all groups, and not the uuid that cards
    // carry. It works both ways: a change from outside loads another queue, and a choice on the
    // screen is written back to it.
    Notifier<std::optional<QString>> reviewGroup{std::nullopt};
    // What the shell keeps for the whole process; a test starts a fresh one as a new process would.
    std::unique_ptr<ReviewSessionRecorder> recorder = std::make_unique<ReviewSessionRecorder>();
    StatisticsCache statistics;
    // Owned by the window once it is the central widget, so the fixture never deletes it. Null
    // means that no scaffold was built yet, which openReview() checks.
    ResponsiveScaffold* scaffold = nullptr;
};

// Keeps the order of the list. Comparing two results as lists therefore also checks the order,
// while tests that allow for the shuffle compare them as sets.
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
    // New cards are due at once, so this one is moved three days ahead after seeding. Together
    // with the deleted card below it makes ten cards in the database of which eight belong in the
    // queue.
    await(DatabaseService::updateCard(
        (await(DatabaseService::getCard(later)))->copyWith({.nextReview = timers.nowMs() + 3 * kDayMs})));
    await(DatabaseService::deleteCard(seedCard(QStringLiteral("deleted"))));
    // Read before the screen opens, to have the unshuffled order for the comparison at the end.
    const QStringList storeOrder = idsOf(await(DatabaseService::getDueCards()));

    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    const QStringList loaded = idsOf(state->cards());
    // Compared as sets because the queue is shuffled. A set hides duplicates, so the size check
    // that follows is needed to show that no card is queued twice.
    EXPECT_EQ(QSet<QString>(loaded.begin(), loaded.end()), QSet<QString>(due.begin(), due.end()));
    EXPECT_EQ(state->cards().size(), 8);
    EXPECT_EQ(state->currentIndex(), 0);
    for (int counter : {state->reviewedCount(), state->againCount(), state->hardCount(), state->goodCount(),
                        state->easyCount(), state->skippedCount(), state->newCount(), state->recallCount()}) {
        EXPECT_EQ(counter, 0);
    }
    EXPECT_FALSE(state->earliestNextReview());
    EXPECT_EQ(state->dueCount(), 8);
    ASSERT_TRUE(state->planSnapshot());
    // Four new cards and four recall cards, in this order of arguments. The future card and the
    // deleted one are in neither figure.
    EXPECT_EQ(state->planSnapshot()->totals, GroupPlanCounts(4, 4));
    // The theme is picked from the clock as a number from 0 to 4. With the manual clock standing
    // still the same value can be worked out here.
    EXPECT_EQ(state->themeIndex(), timers.nowMs() % 5);
    EXPECT_TRUE(state->sessionStopwatch().isRunning());
    EXPECT_TRUE(state->cardStopwatch().isRunning());
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::card);
    EXPECT_EQ(page()->shownText(), state->cards().first().front());
    EXPECT_TRUE(waitPublished(state->cards().first().id()));

    // Every visit shuffles anew: ten loads of eight cards all in the store's order would be
    // a missing shuffle, not chance.
    bool reordered = idsOf(state->cards()) != storeOrder;
    // An even shuffle of eight cards hits the store's order once in 8! = 40,320 loads, so one
    // matching load is possible and a whole run of them is not. The loop stops at the first load
    // that differs.
    for (int i = 0; i < 10 && !reordered; ++i) {
        leaveReview();
        state = openReview();
        ASSERT_TRUE(state);
        reordered = idsOf(state->cards()) != storeOrder;
    }
    EXPECT_TRUE(reordered);
}

// The math engine is not loaded at start-up: a session whose cards show formulas loads it as
// it begins, and its first formula is drawn; a session without formulas leaves it unloaded.
TEST_F(ReviewScreenTest, OnlyASessionWithFormulasLoadsTheMathEngine) {
    // Looks only at an instance that already exists, and counts none as not loaded.
    auto engineLoaded = [] {
        const MathTypesetter* typesetter = MathTypesetter::existingInstance();
        return typesetter && typesetter->warmedUp();
    };
    seedCard(QStringLiteral("plain words"));
    ASSERT_TRUE(openReview());
    EXPECT_FALSE(engineLoaded());
    leaveReview();

    // The queue must hold nothing but the formula card on the second visit. Only one card exists
    // at this point, so the first one in the cache is the plain one.
    await(DatabaseService::deleteCard(DatabaseService::cardsCache().first().id()));
    seedCard(QStringLiteral("area $\\pi r^2$"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // The engine is ready by the time the queue is, without a wait here, so the first card does
    // not have to start loading it.
    EXPECT_TRUE(engineLoaded());
    QStringList shown;
    // Every markdown view below the page is read, each after its formulas are done. A formula
    // reads back as its TeX source in braces, with T for one inside a line, so finding that text
    // proves it was typeset and not left as dollar signs.
    for (const CardMarkdownView* view : page()->findChildren<CardMarkdownView*>()) {
        card_markdown_describe::waitForMath(*view);
        shown << card_markdown_describe::describe(*view);
    }
    EXPECT_TRUE(shown.join(u'|').contains(QStringLiteral("area {T:\\pi r^2}"))) << shown.join(u'|').toStdString();
}

// With nothing loaded the index 0 equals the queue's size, which is also how a finished session
// looks. What sets the two apart is that nothing was done: no celebration, no running stopwatch
// and no snapshot in the recorder.
TEST_F(ReviewScreenTest, AnEmptyQueueShowsTheFinishedPageAndSavesNoFigures) {
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->cards().isEmpty());
    EXPECT_EQ(state->currentIndex(), 0);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    EXPECT_FALSE(state->sessionStopwatch().isRunning());
    EXPECT_FALSE(recorder->hasCompletedSnapshot());
    EXPECT_FALSE(state->showCelebration());
    EXPECT_TRUE(waitPublished(std::nullopt));
    // Nothing to rate or skip.
    rate(state, Rating::good);
    state->onSkip();
    // Neither counter can be negative, so a sum of zero shows that both calls were ignored.
    EXPECT_EQ(state->reviewedCount() + state->skippedCount(), 0);
}

// Each card is rated after its own tracked time; the stored card carries exactly the
// scheduler's fields and the log what the rating saw.
TEST_F(ReviewScreenTest, RatingStoresTheSchedulersCardAndALogOfTheRating) {
    const QString newId = seedCard(QStringLiteral("a new card"));
    const QString reviewId = seedCard(QStringLiteral("a review card"), true);
    // Stands in for the sync service and only counts how often a sync is asked for. It must be
    // installed before the ratings, since each stored rating asks for one.
    struct CountingSync : SyncService {
        void triggerSync() override { ++triggers; }
        int triggers = 0;
    } sync;
    SyncService::setInstanceForTesting(&sync);
    const quint64 statisticsGeneration = statistics.generation();
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);

    // One rating with the time spent on the card and the seconds expected in its log. The log
    // keeps whole seconds and cuts the rest: 1900 ms gives 1, and 12,999 ms gives 12 and not 13.
    struct Step {
        Rating rating;
        qint64 trackedMs;
        qint64 loggedSeconds;
    };
    // 1.9 s of tracked time logs 1; time while the application is not active does not count.
    const Step steps[] = {{Rating::good, 1900, 1}, {Rating::hard, 12'999, 12}};
    qsizetype logs = 0;
    for (const Step& step : steps) {
        const FlashCard before = state->cards().at(state->currentIndex());
        // The queue is shuffled, so either step may meet either card. Whether it was the new one
        // decides below which interval the log must show as the one before.
        const bool wasNew = before.id() == newId;
        // Half the time passes before the application goes inactive and the other half after it
        // returns, with a minute in between that must not be counted. Had the stopwatch kept
        // running, the first log would show 61 seconds instead of 1.
        timers.advance(step.trackedMs / 2);
        state->didChangeAppLifecycleState(Qt::ApplicationInactive);
        EXPECT_FALSE(state->cardStopwatch().isRunning());
        timers.advance(60'000);
        state->didChangeAppLifecycleState(Qt::ApplicationActive);
        EXPECT_TRUE(state->cardStopwatch().isRunning());
        // Taking the first half away, instead of halving again, keeps the sum exact for odd
        // numbers: 12,999 splits into 6499 and 6500.
        timers.advance(step.trackedMs - step.trackedMs / 2);

        // The scheduler's input is copied from the card as it was before the rating. It has to be
        // taken now, because the queue replaces the card by its updated copy once it is rated.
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
        // The expected result comes from the real scheduler, run with the same settings at the
        // same instant. That works only because the clock stands still until the rating and the
        // random source always gives 0.5, so both runs choose the same interval.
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
        // The one schedule field that keeps its old value: the stored card does not take over
        // elapsed days from the scheduler's result.
        EXPECT_EQ(stored.elapsedDays(), before.elapsedDays());
        EXPECT_EQ(stored.front(), before.front());
        EXPECT_FALSE(stored.synced());
        EXPECT_EQ(stored.updatedAt(), timers.nowMs());

        const std::optional<ReviewLog> log = storedLogOf(before.id());
        ASSERT_TRUE(log);
        EXPECT_EQ(log->rating(), RatingUtil::index(step.rating));
        EXPECT_EQ(log->isNewCard(), wasNew);
        // A new card had no interval, so 0. The seeded review card was last scheduled for six
        // days.
        EXPECT_EQ(log->intervalBefore(), wasNew ? 0 : 6);
        EXPECT_EQ(log->intervalAfter(), expected.scheduledDays);
        EXPECT_EQ(log->duration(), step.loggedSeconds);
        EXPECT_EQ(log->reviewedAt(), *expected.lastReview);
        // The log's state is 0 for the new card and the review card alike, so it cannot be used to
        // tell them apart. The flag for a new card does that.
        EXPECT_EQ(log->state(), 0);
        EXPECT_FALSE(log->synced());
        EXPECT_EQ(log->ownerId(), std::nullopt);
        // The queue keeps the rated card as its updated copy.
        EXPECT_EQ(state->cards().at(state->currentIndex() - 1).nextReview(), expected.due);
    }
    EXPECT_EQ(state->reviewedCount(), 2);
    EXPECT_EQ(state->goodCount(), 1);
    EXPECT_EQ(state->hardCount(), 1);
    // One card of each kind was seeded, so whatever order they came in, one rating counts as new
    // and one as recall.
    EXPECT_EQ(state->newCount(), 1);
    EXPECT_EQ(state->recallCount(), 1);
    // The last button pressed stays on record after the rating is done, even though nothing is
    // being processed any more.
    EXPECT_EQ(state->pressedRating(), Rating::hard);
    EXPECT_FALSE(state->isProcessingRating());
    // The nearest of the two new due times, read from the queue's updated copies.
    EXPECT_EQ(*state->earliestNextReview(), std::min(state->cards()[0].nextReview(), state->cards()[1].nextReview()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sync.triggers == 2; }));
    // The generation grows by one for each stored rating, which is how the statistics screen can
    // tell that its figures are out of date.
    EXPECT_EQ(statistics.generation(), statisticsGeneration + 2);
    Q_UNUSED(reviewId);
}

// Skipping counts and moves on for every card but the last. The card's stopwatch is not restarted
// by it, so the time spent on a skipped card ends up in the log of the next card that is rated.
TEST_F(ReviewScreenTest, SkipPassesMiddleCardsOnlyAndItsTimeCountsForTheNextRating) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(2000);
    // The back is turned up first so that the skip has something to reset: the next card must open
    // on its front.
    state->toggleShowBack();
    EXPECT_EQ(page()->shownText(), state->cards().at(0).back());
    state->onSkip();
    EXPECT_EQ(state->currentIndex(), 1);
    EXPECT_EQ(state->skippedCount(), 1);
    EXPECT_FALSE(state->showBack());
    EXPECT_EQ(page()->shownText(), state->cards().at(1).front());
    EXPECT_TRUE(waitPublished(state->cards().at(1).id()));

    timers.advance(1500);
    const QString rated = state->cards().at(1).id();
    rate(state, Rating::easy);
    ASSERT_TRUE(waitLogs(1));
    // The two stretches add up to 3500 ms, which the log cuts to whole seconds.
    EXPECT_EQ(storedLogOf(rated)->duration(), 3);  // 2 s skipped + 1.5 s

    // The last card stays.
    ASSERT_EQ(state->currentIndex(), 2);
    // Pressed through the real button this time. On the last card it changes neither the index nor
    // the counter, so a session cannot be ended by skipping with it.
    QTest::mouseClick(page()->toolButton(ReviewView::Tool::skip), Qt::LeftButton);
    EXPECT_EQ(state->currentIndex(), 2);
    EXPECT_EQ(state->skippedCount(), 1);
    EXPECT_EQ(storedLogs().size(), 1);
}

// Auto-speak holds each store back for 500 ms, so the last rating is surely not stored yet
// when the session ends.
TEST_F(ReviewScreenTest, RatingTheLastCardEndsTheSessionAndSavesItsFiguresOnce) {
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"));
    await(AppSettingsService::setAutoSpeakEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(3000);
    rate(state, Rating::again);
    // Ends the pause behind the first rating, so that its outcome is out of the way and the second
    // one can be watched alone.
    timers.advance(500);
    // The first outcome is wholly done (its plan refresh is its last step).
    ASSERT_TRUE(QTest::qWaitFor([state] { return state->planSnapshot()->totals == GroupPlanCounts(1, 0); }));
    // The session has now run 3000 + 500 + 3500 = 7000 ms, the figure expected in the snapshot.
    // The pause that follows the last rating is not part of it, because the stopwatch stops with
    // the rating.
    timers.advance(3500);
    QTest::mouseClick(page()->ratingButton(RatingUtil::index(Rating::good)), Qt::LeftButton);

    // The index one past the last card is what marks the session as finished. All this holds right
    // after the click, while the last rating is still waiting to be stored.
    EXPECT_EQ(state->currentIndex(), state->cards().size());
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::celebration);
    EXPECT_FALSE(state->sessionStopwatch().isRunning());
    EXPECT_TRUE(state->showCelebration());
    EXPECT_TRUE(recorder->hasCompletedSnapshot());
    EXPECT_EQ(recorder->snapshot().reviewed, 2);
    EXPECT_EQ(recorder->snapshot().again, 1);
    EXPECT_EQ(recorder->snapshot().good, 1);
    // Both cards were new when rated, so the first one counts as new although it was rated again.
    EXPECT_EQ(recorder->snapshot().newCount, 2);
    EXPECT_EQ(recorder->snapshot().recall, 0);
    EXPECT_EQ(recorder->snapshot().skipped, 0);
    EXPECT_EQ(recorder->snapshot().elapsed, 7000);
    EXPECT_EQ(recorder->snapshot().themeIndex, state->themeIndex());
    EXPECT_EQ(recorder->snapshot().earliestNextReview, state->earliestNextReview());

    // The due count and the streak are read once the last rating is stored, so they count it.
    QTest::qWait(50);
    EXPECT_EQ(state->dueCount(), 2);  // still the figure of the load
    // Releases the second store. Only after it do the due count fall to 0, the streak become 1 and
    // the plan become empty, so each of them is waited for separately.
    timers.advance(500);
    ASSERT_TRUE(waitLogs(2));
    EXPECT_TRUE(waitPublished(std::nullopt));
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->dueCount() == 0; }));
    EXPECT_TRUE(QTest::qWaitFor([this] { return recorder->snapshot().streak == 1; }));
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->planSnapshot()->totals == GroupPlanCounts(0, 0); }));

    // Later rebuilds do not save the figures again.
    CompletedSessionSnapshot changed = recorder->snapshot();
    // A value that no session of two cards can produce. If a rebuild saved the figures a second
    // time it would be overwritten by 2, so finding 99 at the end proves that it did not.
    changed.reviewed = 99;
    recorder->saveSnapshot(changed);
    emit state->changed();
    timers.advance(1000);
    emit state->changed();
    EXPECT_EQ(recorder->snapshot().reviewed, 99);
    EXPECT_EQ(recorder->snapshot().elapsed, 7000);
}

// With auto-speak on, storing waits 500 ms behind each rating; neither a second rating in
// that time nor leaving the section loses a rating.
TEST_F(ReviewScreenTest, FastRatingsAndALeftSectionStillStoreEveryOutcome) {
    for (int i = 0; i < 4; ++i) seedCard(QStringLiteral("card %1").arg(i));
    await(AppSettingsService::setAutoSpeakEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(500);  // the load's delayed auto-speak

    const QString a = state->cards().at(0).id();
    const QString b = state->cards().at(1).id();
    rate(state, Rating::good);
    timers.advance(200);
    rate(state, Rating::easy);
    EXPECT_EQ(state->currentIndex(), 2);
    // The first rating has waited 200 of its 500 ms and has 300 left, the second has just begun
    // its own pause. Two entries show that the second rating did not replace the first one's
    // timer.
    EXPECT_EQ(timers.pendingMs(), (QList<qint64>{300, 500}));
    QTest::qWait(20);
    EXPECT_TRUE(storedLogs().isEmpty());
    // Long enough for both pauses at once, the one with 300 ms left and the one with 500.
    timers.advance(500);
    ASSERT_TRUE(waitLogs(2));
    EXPECT_EQ(storedCard(a).reps(), 1);
    EXPECT_EQ(storedCard(b).reps(), 1);
    EXPECT_TRUE(storedLogOf(a) && storedLogOf(b));

    // Left during the pause: the screen is gone before storing starts.
    const QString c = state->cards().at(2).id();
    rate(state, Rating::good);
    // A QPointer turns null when its widget is destroyed. This shows that the store after the
    // pause cannot be the screen's own work, because the screen no longer exists.
    QPointer<QWidget> screen = scaffold->currentScreen();
    leaveReview();
    EXPECT_TRUE(screen.isNull());
    timers.advance(500);
    ASSERT_TRUE(waitLogs(3));
    EXPECT_EQ(storedCard(c).reps(), 1);

    // Left while storing: the database answers after the screen is gone.
    await(AppSettingsService::setAutoSpeakEnabled(false));
    state = openReview();
    ASSERT_TRUE(state);
    // Three of the four cards are rated and scheduled ahead by now, so a single one is still due.
    ASSERT_EQ(state->cards().size(), 1);
    const QString d = state->cards().at(0).id();
    // With auto-speak off there is no pause, and storing starts with the rating itself. Leaving
    // straight away puts the end of the screen between the start of the write and its answer.
    rate(state, Rating::hard);
    leaveReview();
    ASSERT_TRUE(waitLogs(4));
    EXPECT_EQ(storedCard(d).reps(), 1);
}

TEST_F(ReviewScreenTest, AFailedCardWriteStoresNoLogAndTheSessionGoesOn) {
    // Both sides empty: the store refuses the card when it is written back.
    const QString broken = FlashCard::generateId();
    // Written with plain SQL, since the check on the text would refuse such a card on the ordinary
    // way in. The due time is 0, so the card is due at once.
    await(DatabaseService::run([broken](SqliteDatabase& db) {
        db.execute(QStringLiteral("INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, difficulty, "
                                  "state, next_review, created_at, updated_at, synced) "
                                  "VALUES (?, '00000000', '', '', ?, 0, 0, 2.5, 0, 0, 0, 0, 0)"),
                   {broken, kDefaultGroupId});
    }));
    await(DatabaseService::loadCache());
    // The cache is loaded again after the insert because a direct write does not pass through it.
    // Without that the screen would not see the card in its queue.
    ASSERT_EQ(DatabaseService::cardsCache().size(), 1);
    const QString fine = seedCard(QStringLiteral("fine"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);

    // A message handler is a plain function pointer, so the lambda below may capture nothing and
    // can only reach a static list. Being static it outlives the test, hence it is emptied before
    // use.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    // One of the two ratings cannot be stored, and the shuffle decides which. The session must
    // treat both alike and reach its end.
    rate(state, Rating::good);
    rate(state, Rating::good);
    EXPECT_EQ(state->reviewedCount(), 2);
    EXPECT_EQ(state->currentIndex(), 2);
    EXPECT_FALSE(state->isProcessingRating());
    // The failure arrives after the section was left, and is still shown.
    leaveReview();
    // The result is kept in a variable and judged only after the former handler is back in place.
    // An assertion here would leave the test's handler installed for the tests that follow.
    const bool logged = QTest::qWaitFor([] {
        return messages.contains(QStringLiteral("Persist review outcome failed: Card must have at least front text"));
    });
    qInstallMessageHandler(previous);
    EXPECT_TRUE(logged) << messages.join('\n').toStdString();
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(),
              QStringLiteral("Error: Card must have at least front text"));
    ASSERT_TRUE(waitLogs(1));
    const QList<ReviewLog> logs = storedLogs();
    ASSERT_EQ(logs.size(), 1);
    // The card that failed has no log either: a log without its card's new schedule would count a
    // review that had no effect.
    EXPECT_EQ(logs.first().cardId(), fine);
    // The broken card keeps its stored schedule and is due again. The log is in the file a
    // moment before the cache takes the rated card's schedule.
    EXPECT_EQ(storedCard(broken).reps(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&fine] {
        const QList<FlashCard>& cards = DatabaseService::cardsCache();
        return std::any_of(cards.cbegin(), cards.cend(), [&fine](const FlashCard& card) {
            return card.id() == fine && card.reps() > 0;
        });
    }));
    state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(idsOf(state->cards()), QStringList{broken});
}

// Closes and reopens the profile to show that the ratings are in the file and not just in the
// caches, and that the new due times keep the rated cards out of the next queue.
TEST_F(ReviewScreenTest, RatingsSurviveAReopenAndAreNotQueuedAgainToday) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    seedCard(QStringLiteral("review"), true);
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // Three of the four cards will be rated, in queue order, so the fourth is the one that must be
    // left over.
    const QString kept = state->cards().at(3).id();
    const Rating ratings[] = {Rating::again, Rating::good, Rating::easy};
    for (Rating rating : ratings) {
        timers.advance(1000);
        rate(state, rating);
    }
    ASSERT_TRUE(waitLogs(3));
    // The queue holds updated copies of rated cards, so this is what the session believed it
    // stored. The rows read after the reopen are compared against it.
    const QList<FlashCard> rated = state->cards().mid(0, 3);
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
    // A minute later even the card rated again is not due yet, so only the card that was never
    // rated comes back.
    timers.advance(60'000);
    state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(idsOf(state->cards()), QStringList{kept});
}

TEST_F(ReviewScreenTest, TheGroupNotifierChoosesTheQueue) {
    // Groups have a uuid, which cards carry, and a name, which the notifier and the menu use. The
    // uuid is needed here for seeding and the name for choosing.
    const QString groupB = await(DatabaseService::resolveGroupUuid(QStringLiteral("B")));
    const QString inDefault = seedCard(QStringLiteral("default card"));
    const QString inB = seedCard(QStringLiteral("b card"), false, groupB);
    reviewGroup.setValue(QStringLiteral("B"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->selectedGroup(), QStringLiteral("B"));
    EXPECT_EQ(idsOf(state->cards()), QStringList{inB});

    // Chosen from outside while shown: all groups, then one group again.
    reviewGroup.setValue(std::nullopt);
    // The chosen group changes at once while its queue is loaded afterwards, so the group is
    // checked directly and the cards are waited for.
    EXPECT_EQ(state->selectedGroup(), std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->cards().size() == 2; }));
    reviewGroup.setValue(QString(DatabaseService::kDefaultGroupName));
    EXPECT_TRUE(QTest::qWaitFor([&] { return idsOf(state->cards()) == QStringList{inDefault}; }));

    // Picked on the screen: written to the notifier; "all" means all groups.
    state->selectReviewGroup(QStringLiteral("all"));
    EXPECT_EQ(reviewGroup.value(), std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->cards().size() == 2; }));
}

// The panel's first state is decided from the window's shape and then kept in the recorder, not in
// the screen. A fresh recorder makes the decision again, and an old one passes it on to later
// screens.
TEST_F(ReviewScreenTest, TheInfoPanelStartsVisibleOnWideWindowsOncePerProcess) {
    seedCard(QStringLiteral("card"));
    struct Case {
        QSize size;
        bool visible;
    };
    // A window of 880 counts as wide when it is wider than tall, and not when it is taller. From
    // 900 on the height no longer matters, and 899 with a height of 1000 falls just short.
    const Case cases[] = {{{880, 700}, true}, {{880, 900}, false}, {{900, 1000}, true}, {{899, 1000}, false}};
    for (const Case& c : cases) {
        window->resize(c.size);
        // The old screen has to go before the recorder is replaced, because it was given a bare
        // pointer to it.
        leaveReview();
        recorder = std::make_unique<ReviewSessionRecorder>();
        ASSERT_TRUE(openReview());
        EXPECT_TRUE(QTest::qWaitFor([this] { return recorder->infoPanelDecided(); }));
        EXPECT_EQ(recorder->infoPanelVisible(), c.visible) << c.size.width() << "x" << c.size.height();
    }
    // Decided: a narrow window later keeps it.
    window->resize(600, 900);
    leaveReview();
    ASSERT_TRUE(openReview());
    QTest::qWait(20);
    EXPECT_FALSE(recorder->infoPanelVisible());
}


// ---- The view: display text, keys, card actions, layout, start control ----

// Stored sides to what the card shows, and how the formulas among them render.
TEST_F(ReviewScreenTest, DisplayTextDecodesBreaksClozeAndKeepsTexCommands) {
    // Six horizontal line characters, which stand between the solved cloze text and the card's
    // back when both are shown.
    const QString rule(6, QChar(0x2500));
    // Each row gives the stored sides and the text expected from them. In stored text a line break
    // is a backslash followed by n, which has to be told from the start of a TeX command: in plain
    // text the pair in see\nabla becomes a break, whereas between dollar signs \nabla stays whole.
    // Code spans keep the pair as well.
    const struct {
        const char* front;
        // On a cloze card a back that has text is added below the solved front, after the rule,
        // and an empty one adds nothing. On a plain card the back replaces the front.
        const char* back;
        // With the front shown, a cloze deletion turns into its hint in brackets or into dots when
        // it has none. With the back shown it turns into the answer in bold, and the hint is
        // dropped. An empty hint gives empty brackets.
        bool showBack;
        // Tags for line breaks are decoded in lower case only, with or without the slash. The
        // upper-case tag and the one with a blank before the closing bracket and no slash stay as
        // they are.
        QString shown;
        const char* rendered;  // as the card view reads it back; empty: not checked
    } cases[] = {
        {"Capital of {{c1::France::country}} is {{c2::Paris}}", "Europe", false, "Capital of [country] is [...]", ""},
        {"Capital of {{c1::France::country}} is {{c2::Paris}}", "Europe", true,
         "Capital of **France** is **Paris**\n\n" + rule + "\n\nEurope", ""},
        {"{{c1::a}}", "", true, "**a**", ""},
        {"{{c1::a::}}", "", false, "[]", ""},
        {"{{c1::a\\nb}}", "x", false, "{{c1::a\nb}}", ""},  // a deletion never spans lines
        {"plain front", "the back", true, "the back", ""},
        {"line1\\nline2", "", false, "line1\nline2", ""},
        {"line1<br />line2", "", false, "line1\nline2", ""},
        {"line1<br/>line2<br>line3", "", false, "line1\nline2\nline3", ""},
        {"a<BR>b<br >c", "", false, "a<BR>b<br >c", ""},
        {"see\\nabla", "", false, "see\nabla", ""},
        {"$\\nabla f$", "", false, "$\\nabla f$", "P[{T:\\nabla f}]"},
        {"$a \\neq b$", "", false, "$a \\neq b$", "P[{T:a \\neq b}]"},
        {"\\(\\nu\\)", "", false, "\\(\\nu\\)", "P[{T:\\nu}]"},
        {"$$\\n\\nabla f\\n$$", "", false, "$$\n\\nabla f\n$$", "P[{D:\\nabla f}]"},
        {"$$\\nx^2\\n$$", "", false, "$$\nx^2\n$$", "P[{D:x^2}]"},
        {"`a\\nb`", "", false, "`a\\nb`", "P[a\\nb]"},
    };
    for (const auto& c : cases) {
        const QString shown =
            ReviewScreenState::displayText(QString::fromUtf8(c.front), QString::fromUtf8(c.back), c.showBack);
        EXPECT_EQ(shown, c.shown) << c.front;
        if (*c.rendered) {
            // A view is built just for the rows that say how they should render, because waiting
            // for formulas is the slow part. In the read-back T marks a formula within a line and
            // D one set off between double dollar signs.
            CardMarkdownView view(shown);
            card_markdown_describe::waitForMath(view);
            EXPECT_EQ(card_markdown_describe::describe(view), QString::fromUtf8(c.rendered)) << c.front;
        }
    }
}

// Keys go to the review view's focus node as a user types them.
TEST_F(ReviewScreenTest, ReviewKeysActOnTheShownCard) {
    // Eight cards are just enough for the keys below: five ratings and one skip lead to index 6,
    // that card is deleted, and the card at index 7 must still be there to take its place.
    for (int i = 0; i < 8; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    QWidget* focus = state->focusNode();
    // The keys act only while this widget has the focus, and it gets it after the screen is shown,
    // so the test waits before it types.
    ASSERT_TRUE(QTest::qWaitFor([focus] { return focus->hasFocus(); }));
    auto key = [focus](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(focus, k, modifiers);
    };

    // A click on the card's text turns it, and the keys stay with the review view.
    QTest::mouseClick(page()->cardView(), Qt::LeftButton);
    EXPECT_TRUE(state->showBack());
    EXPECT_TRUE(focus->hasFocus());
    key(Qt::Key_Space);
    EXPECT_FALSE(state->showBack());
    key(Qt::Key_Space);
    EXPECT_TRUE(state->showBack());
    // A held key acts once.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    // The last argument of the event marks it as an auto-repeat, as a held key sends it. The back
    // must stay up: had the repeat been taken for a new press, the card would have turned to its
    // front.
    QCoreApplication::sendEvent(focus, &repeat);
    EXPECT_TRUE(state->showBack());

    // Two of the keys come with Shift or Ctrl to show that the modifiers make no difference to a
    // rating.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Rating rating;
    } ratings[] = {{Qt::Key_Z, Qt::ShiftModifier, Rating::again},
                   {Qt::Key_X, Qt::NoModifier, Rating::hard},
                   {Qt::Key_C, Qt::ControlModifier, Rating::good},
                   {Qt::Key_V, Qt::NoModifier, Rating::easy}};
    for (const auto& r : ratings) {
        const int before = state->currentIndex();
        key(r.key, r.modifiers);
        EXPECT_EQ(state->currentIndex(), before + 1);
        EXPECT_EQ(state->pressedRating(), r.rating);
    }
    EXPECT_EQ(state->reviewedCount(), 4);

    // A click on a button leaves the keys with the review view.
    QTest::mouseClick(page()->toolButton(ReviewView::Tool::larger), Qt::LeftButton);
    EXPECT_TRUE(focus->hasFocus());
    key(Qt::Key_C);
    EXPECT_EQ(state->reviewedCount(), 5);

    key(Qt::Key_S);
    EXPECT_EQ(state->skippedCount(), 1);
    // D asks first: Escape keeps the card, Enter deletes it and the next card is shown.
    const QString deleted = state->cards().at(state->currentIndex()).id();
    const QString next = state->cards().at(state->currentIndex() + 1).id();
    const qsizetype queued = state->cards().size();
    const AppLocalizations en = AppLocalizations::of();
    // Reads the text of the start control, which contains the number of cards to review. It is
    // computed anew at each call, so it can be polled.
    const auto header = [&] { return page()->startControl()->startLabel(en); };
    const auto storedNew = [] { return await(DatabaseService::getGroupPlanSnapshot()).totals.newCount(); };
    const auto shownNew = [state] { return state->planSnapshot()->totals.newCount(); };
    // All five ratings must be stored and their plan refreshes done before the header is read. A
    // late refresh would otherwise change the number by itself, and the check after the deletion
    // would pass without the deletion having any effect.
    ASSERT_TRUE(waitLogs(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownNew() == storedNew(); }));
    const QString countBefore = header();
    key(Qt::Key_D);
    answerDeleteQuestion(false);
    // The focus returns to the review view after the question is cancelled. If it did not, the
    // second press of the key would go nowhere.
    EXPECT_TRUE(focus->hasFocus());
    EXPECT_EQ(state->cards().size(), queued);
    EXPECT_EQ(state->cards().at(state->currentIndex()).id(), deleted);
    EXPECT_TRUE(await(DatabaseService::getCard(deleted)).has_value());
    key(Qt::Key_D);
    answerDeleteQuestion(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->cards().at(state->currentIndex()).id() == next; }));
    EXPECT_EQ(state->cards().size(), queued - 1);
    // The header counts one card fewer at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return header() != countBefore && shownNew() == storedNew(); }))
        << header().toStdString();
    // Either form counts as deleted: the card is not found any more, or it is found with its time
    // of deletion set.
    EXPECT_TRUE(await(DatabaseService::getCard(deleted)) == std::nullopt ||
                (await(DatabaseService::getCard(deleted)))->deletedAt());
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), AppLocalizations::of().deletedCard());

    const bool panel = recorder->infoPanelVisible();
    key(Qt::Key_Q);
    // Compared with the state before the key and not with a fixed value, because the panel's first
    // state depends on the size of the window.
    EXPECT_NE(recorder->infoPanelVisible(), panel);

    key(Qt::Key_W);
    EXPECT_TRUE(state->zenMode());
    EXPECT_TRUE(zen.value());
    EXPECT_FALSE(page()->startControl()->isVisible());
    // The bar is hidden by the scaffold in answer to the shared notifier, so it is waited for,
    // while the start control belongs to the review view and is checked at once.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !scaffold->bottomBar()->isVisible(); }));
    key(Qt::Key_W);
    EXPECT_FALSE(zen.value());
    EXPECT_TRUE(page()->startControl()->isVisible());

    await(AppSettingsService::setReviewFontSize(12));
    key(Qt::Key_Minus);
    // At 12 the key for a smaller font changes nothing, so this is the lower end. The size 47 is
    // set next so that one step up gives 48.
    EXPECT_EQ(AppSettings::instance().reviewFontSize(), 12);
    await(AppSettingsService::setReviewFontSize(47));
    key(Qt::Key_Equal);
    EXPECT_EQ(AppSettings::instance().reviewFontSize(), 48);
    EXPECT_EQ(page()->fontSizeLabel()->text(), QStringLiteral("48"));
    // The setting in memory and the label change with the key press, and the stored value follows
    // a little later.
    EXPECT_TRUE(QTest::qWaitFor([] { return DatabaseService::getSetting<double>(QStringLiteral("review_font_size")) == 48; }));

    key(Qt::Key_R);
    EXPECT_TRUE(AppSettings::instance().autoSpeakEnabled());
    key(Qt::Key_R);
    EXPECT_FALSE(AppSettings::instance().autoSpeakEnabled());

    // Keys that are not review keys pass on.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
    EXPECT_FALSE(state->handleKeyEvent(other));
}

// Keys are ignored whenever no card is on show. The loading page is forced by setting the flag,
// and the completed page is reached by playing a session of one card to its end.
TEST_F(ReviewScreenTest, LoadingAndEndViewsTakeNoKeys) {
    seedCard(QStringLiteral("only"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // The loading page, as while the first queue loads.
    ReviewScreenStateTestAccess(state).setLoading(true);
    // The view follows the state through this signal. Setting the flag by way of the test access
    // only changes the field, so the test has to announce it.
    emit state->changed();
    ASSERT_EQ(page()->shownPage(), ReviewView::Page::loading);
    QTest::keyClick(state->focusNode(), Qt::Key_W);
    EXPECT_FALSE(state->zenMode());
    ReviewScreenStateTestAccess(state).setLoading(false);
    emit state->changed();

    rate(state, Rating::good);
    finishCelebration();
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    for (Qt::Key k : {Qt::Key_W, Qt::Key_Q, Qt::Key_Equal}) QTest::keyClick(state->focusNode(), k);
    EXPECT_FALSE(state->zenMode());
    // The size the settings start with, so the key for a larger font had no effect either.
    EXPECT_EQ(AppSettings::instance().reviewFontSize(), 28);
}

// Deleting the entry at the end finishes the session; a done card never comes back.
TEST_F(ReviewScreenTest, DeletingTheLastEntryFinishesTheSession) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    rate(state, Rating::good);
    rate(state, Rating::good);
    deleteShown(state);
    EXPECT_EQ(state->cards().size(), 2);
    // The deleted card was at index 2 of three, so the index now equals the size of two and the
    // session is over. Two cards had been rated, which is why it ends with the celebration.
    EXPECT_EQ(state->currentIndex(), 2);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::celebration);
    EXPECT_EQ(recorder->snapshot().reviewed, 2);
    finishCelebration();
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);

    leaveReview();
    // Removes the snapshot of the session just finished. Otherwise the check for no snapshot at
    // the end would look at the old figures.
    recorder = std::make_unique<ReviewSessionRecorder>();
    const QString only = seedCard(QStringLiteral("only"));
    state = openReview();
    ASSERT_TRUE(state);
    ASSERT_EQ(idsOf(state->cards()), QStringList{only});
    deleteShown(state);
    // The same deletion in a queue where nothing was rated: the completed page appears directly
    // and no figures are saved.
    EXPECT_TRUE(state->cards().isEmpty());
    EXPECT_EQ(state->currentIndex(), 0);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    EXPECT_FALSE(recorder->hasCompletedSnapshot());
}

// Opens the question in both themes and looks at real pixels. The focus ring is drawn beside the
// button and not by it, so a ring that reports itself visible could still be hidden behind
// something or have the wrong colour.
TEST_F(ReviewScreenTest, TheDeleteQuestionShowsItsFocusedButton) {
    seedCard(QStringLiteral("kept"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        window->resize(1100, 720);
        QTest::keyClick(state->focusNode(), Qt::Key_D);
        ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 1; }));
        QCoreApplication::processEvents();
        auto* confirm = host->topPanel()->findChild<QPushButton*>(QStringLiteral("questionConfirm"));
        ASSERT_TRUE(confirm);
        EXPECT_TRUE(QTest::qWaitFor([confirm] { return QApplication::focusWidget() == confirm; }))
            << (QApplication::focusWidget()
                    ? QApplication::focusWidget()->metaObject()->className() + std::string(" ") +
                          QApplication::focusWidget()->objectName().toStdString()
                    : "none")
            << " dark " << dark;
        // One ring serves whichever dialog button has the focus. It is asked for its target here,
        // and after the dialog is closed there must be none.
        DialogFocusRing* ring = DialogFocusRing::shown();
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->target(), confirm);
        EXPECT_TRUE(ring->isVisible());
        // The ring lies just outside the button, in the focus colour, left and right of it.
        const QImage image = window->grab().toImage();
        // The picture is in device pixels while widget positions are in logical ones, so each
        // coordinate is multiplied by this ratio before a pixel is read. At a ratio of 2 the
        // logical column 100 is found at 200.
        const qreal dpr = image.devicePixelRatio();
        const QPoint centre = confirm->mapTo(window.get(), confirm->rect().center());
        // Three pixels to the left of the button's first column. The one below lies three pixels
        // to the right of its last column, which is at the width minus one.
        const int left = confirm->mapTo(window.get(), QPoint(0, 0)).x() - 3;
        const int right = confirm->mapTo(window.get(), QPoint(confirm->width() - 1, 0)).x() + 3;
        const QColor expected = AppTheme::focusRingColor(AppTheme::current().surface);
        for (int x : {left, right}) {
            const QColor seen = image.pixelColor(int(x * dpr), int(centre.y() * dpr));
            // Adds up the differences of the three colour channels and allows less than 60 in
            // total. Edges are blended with the surface behind them, so an exact match cannot be
            // asked for.
            EXPECT_LT(std::abs(seen.red() - expected.red()) + std::abs(seen.green() - expected.green()) +
                          std::abs(seen.blue() - expected.blue()),
                      60)
                << seen.name().toStdString() << " at " << x;
        }
        saveScreenshot(window.get(),
                       QStringLiteral("review_delete_question_focus_") + (dark ? "dark" : "light"));
        // Cancelled, so that the card is still there for the second theme and for the check of the
        // queue at the end.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 0; }));
        EXPECT_FALSE(DialogFocusRing::shown());
    }
    EXPECT_EQ(state->cards().size(), 1);
}

TEST_F(ReviewScreenTest, AFailedDeleteOrEditLeavesTheCardAndSaysSo) {
    const QString id = seedCard(QStringLiteral("kept"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // With the database closed every write fails with a known message. The queue is in memory by
    // now, so the screen can still be worked with.
    await(DatabaseService::close());
    // The question is still asked and confirmed, and the failure comes only afterwards. It must
    // reach the user as a message and leave the card in the queue.
    deleteShown(state);
    EXPECT_EQ(idsOf(state->cards()), QStringList{id});
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(),
              QStringLiteral("Error: Database not initialized. Call DatabaseService.init() first."));
    FloatingSnackBarService::instance().setNavigator(nullptr);
    FloatingSnackBarService::instance().setNavigator(host);
    // The failure is dealt with inside the call and does not reach this await. The copy in the
    // queue keeps its old text, because showing the new one would claim a change that was never
    // stored.
    await(ReviewScreenStateTestAccess(state).storeEditedSides(id, QStringLiteral("changed"), QStringLiteral("too")));
    EXPECT_EQ(state->cards().at(0).front(), QStringLiteral("kept"));
    EXPECT_TRUE(FloatingSnackBarService::instance().currentMessage().has_value());
    openProfile();
}

// A queue that cannot be read shows why in place of the progress indicator; the next load
// that works replaces the message with the queue.
TEST_F(ReviewScreenTest, AFailedQueueLoadShowsTheErrorInsteadOfSpinning) {
    const QString id = seedCard(QStringLiteral("a"));
    await(DatabaseService::close());
    const QString reason = QStringLiteral("Database not initialized. Call DatabaseService.init() first.");
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        window->resize(900, 600);
        // Each theme gets a new screen, which has no queue to fall back on and so must show the
        // failure page again.
        leaveReview();
        ReviewScreenState* state = openReview();
        ASSERT_TRUE(state);
        EXPECT_EQ(page()->shownPage(), ReviewView::Page::failed);
        EXPECT_EQ(state->loadError(), reason);
        EXPECT_TRUE(state->cards().isEmpty());
        EXPECT_EQ(page()->loadFailureLabel()->text(), QStringLiteral("Error: ") + reason);
        EXPECT_TRUE(page()->loadFailureLabel()->isVisible());
        // The review keys have nothing to act on.
        QTest::keyClick(state->focusNode(), Qt::Key_W);
        EXPECT_FALSE(state->zenMode());
        saveScreenshot(window.get(), QStringLiteral("review_load_failed") + (dark ? "_dark" : "_light"));
    }
    AppTheme::apply(false);

    // The pointer from the loop has gone out of scope, while the last screen it opened is still
    // shown. Its state is fetched again from the scaffold.
    ReviewScreenState* state = page() ? qobject_cast<ReviewScreen*>(scaffold->currentScreen())->state() : nullptr;
    ASSERT_TRUE(state);
    // A second failure keeps the message; the database back, a group change loads the queue.
    state->selectReviewGroup(QStringLiteral("all"));
    QTest::qWait(20);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::failed);
    openProfile();
    // All groups are already chosen at this point. Choosing them once more still loads the queue,
    // which makes it a way to try again after a failure.
    state->selectReviewGroup(QStringLiteral("all"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return page()->shownPage() == ReviewView::Page::card; }));
    EXPECT_FALSE(state->loadError());
    EXPECT_EQ(idsOf(state->cards()), QStringList{id});

    // A reload that fails while a queue is shown keeps the queue and says why.
    await(DatabaseService::close());
    state->selectReviewGroup(QStringLiteral("all"));
    EXPECT_TRUE(QTest::qWaitFor([] { return FloatingSnackBarService::instance().currentMessage().has_value(); }));
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), QStringLiteral("Error: ") + reason);
    // A failure with cards on screen is reported by the snack bar alone. The failure page and
    // loadError() are kept for a screen that has nothing else to show, so both stay out of it
    // here.
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::card);
    EXPECT_EQ(idsOf(state->cards()), QStringList{id});
    EXPECT_FALSE(state->loadError());
}

// The edit stores line breaks as backslash-n, and only a real change.
TEST_F(ReviewScreenTest, EditedSidesAreStoredOnlyWhenChanged) {
    const QString pairs = seedCard(QStringLiteral("one\\ntwo $\\nabla f$"));
    // This card is stored with a real line break, unlike the one above, which already uses the
    // backslash pair. The two show the two sides of the comparison with the stored text.
    FlashCard real({.front = QStringLiteral("real\nbreaks"), .back = QStringLiteral("b"), .groupId = kDefaultGroupId});
    await(DatabaseService::addCard(real));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // Finds a card in the shuffled queue by id. The first card is the fallback, so that a missing
    // id fails a comparison instead of ending the test run.
    auto sides = [state](const QString& id) {
        for (const FlashCard& c : state->cards()) {
            if (c.id() == id) return c;
        }
        return state->cards().first();
    };
    const FlashCard before = storedCard(pairs);
    // The clock moves so that any store from here on would leave a later time of update on the
    // card. That is what makes the unchanged time below mean that nothing was written.
    timers.advance(5000);
    // Saved as the editor received it: nothing changes.
    await(ReviewScreenStateTestAccess(state).storeEditedSides(pairs, card_text::decodeLineBreaks(before.front()),
                                   card_text::decodeLineBreaks(before.back())));
    EXPECT_EQ(storedCard(pairs).updatedAt(), before.updatedAt());

    // The text passed in equals the text on the card, but in its stored form it has a backslash
    // pair where the row has a real line break. That counts as a change, so the card is rewritten
    // in the usual form.
    await(ReviewScreenStateTestAccess(state).storeEditedSides(real.id(), QStringLiteral("real\nbreaks"), QStringLiteral("b")));
    EXPECT_EQ(storedCard(real.id()).front(), QStringLiteral("real\\nbreaks"));
    EXPECT_EQ(sides(real.id()).front(), QStringLiteral("real\\nbreaks"));
    EXPECT_FALSE(state->showBack());
}

TEST_F(ReviewScreenTest, LayoutFollowsTheWindowThePanelAndZen) {
    seedCard(QStringLiteral("card"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ReviewView* view = page();
    // The same rule as for the first state of the panel, here for the size of the view: 860 is
    // wide when the height is 700 and not when it is 900, and from 900 on the height does not
    // matter.
    const struct {
        QSize size;
        bool wide;
    } sizes[] = {{{899, 1000}, false}, {{860, 700}, true}, {{860, 900}, false}, {{900, 1200}, true}};
    for (const auto& c : sizes) {
        // The view is resized by itself and not through the window, so the numbers below do not
        // depend on the navigation around it.
        view->resize(c.size);
        recorder->setInfoPanelVisible(false);
        emit state->changed();
        EXPECT_EQ(view->wideLayout(), c.wide) << c.size.width() << "x" << c.size.height();
        // Measured with the panel hidden, as the base for the differences below. What the panel
        // takes away is checked, and the card's own margins need not be known here.
        const QRect cardAlone = view->cardPanel()->geometry();
        const int startAlone = view->startControl()->width();
        recorder->setInfoPanelVisible(true);
        emit state->changed();
        const QRect panel = view->infoPanel()->geometry();
        const QRect card = view->cardPanel()->geometry();
        if (c.wide) {
            // Beside the card the panel takes 290 for itself and 10 as a gap, which is the 300
            // that the card and the start control lose. The right edge of a QRect is its last
            // column, so one is added before it is compared with the margin of 10.
            EXPECT_EQ(panel.width(), 290);
            EXPECT_EQ(panel.right() + 1, c.size.width() - 10);
            EXPECT_EQ(card.width(), cardAlone.width() - 300);
            EXPECT_EQ(view->startControl()->width(), startAlone - 300);
        } else {
            // Below the card the panel begins 160 above the view's bottom edge and costs the card
            // the same height. It keeps 10 free on either side, so it is 20 narrower than the
            // view, and the start control keeps its full width.
            EXPECT_EQ(panel.top(), c.size.height() - 160);
            EXPECT_EQ(card.height(), cardAlone.height() - 160);
            EXPECT_EQ(panel.width(), c.size.width() - 20);
            EXPECT_EQ(view->startControl()->width(), startAlone);
        }
    }
    state->toggleZenMode();
    EXPECT_FALSE(view->startControl()->isVisible());
    // With the start control hidden the card panel moves up and begins 8 below the top of the
    // view.
    EXPECT_EQ(view->cardPanel()->geometry().top(), 8);
}

TEST_F(ReviewScreenTest, StartControlNamesTheGroupAndRestartsTheQueue) {
    const QString groupB = await(DatabaseService::resolveGroupUuid(QStringLiteral("B")));
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("new %1").arg(i));
    for (int i = 0; i < 4; ++i) seedCard(QStringLiteral("review %1").arg(i), true, groupB);
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ReviewStartControl* control = page()->startControl();
    const AppLocalizations en = AppLocalizations::of();
    EXPECT_EQ(control->startLabel(en), QStringLiteral("All groups · 7 cards to review"));
    // Without a plan the number of cards is unknown, and the label leaves it out instead of
    // showing zero. The real plan is put back below, as the menu takes its counts from it.
    ReviewScreenStateTestAccess(state).setPlanSnapshot(std::nullopt);
    EXPECT_EQ(control->startLabel(en), QStringLiteral("All groups"));

    ReviewScreenStateTestAccess(state).setPlanSnapshot(await(DatabaseService::getGroupPlanSnapshot()));

    // The menu: all groups first and highlighted, then the groups with their counts.
    QTest::mousePress(control->menuButton(), Qt::LeftButton, {}, QPoint(20, 20));
    QMenu* menu = control->groupMenu();
    ASSERT_TRUE(menu);
    QList<GroupMenuRow*> rows = menu->findChildren<GroupMenuRow*>();
    // One row for all groups and one for each of the two groups. The first row adds up the others:
    // 3 new cards from the default group and 4 recall cards from B.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->name(), QStringLiteral("All groups"));
    EXPECT_TRUE(rows[0]->isCurrent());
    EXPECT_FALSE(rows[1]->isCurrent());
    EXPECT_EQ(rows[0]->counts(), QStringLiteral("New: 3, Recall: 4"));
    EXPECT_EQ(rows[1]->value(), QStringLiteral("B"));
    EXPECT_EQ(rows[1]->counts(), QStringLiteral("New: 0, Recall: 4"));
    // The value of a row is the group's stored name, which is what a choice passes on. The name
    // shown can be a translation of it, as for the default group.
    EXPECT_EQ(rows[2]->value(), QStringLiteral("Default"));
    EXPECT_EQ(rows[2]->name(), en.defaultGroupLabel());
    EXPECT_EQ(rows[2]->counts(), QStringLiteral("New: 3, Recall: 0"));
    EXPECT_EQ(rows[0]->width(), control->width());
    // The menu is placed 4 below a point 40 down from the top of the menu button, in window
    // coordinates.
    EXPECT_EQ(control->groupMenuAnchorTop(0), control->menuButton()->mapTo(window.get(), QPoint(0, 40)).y() + 4);
    menu->close();

    // Restarting goes back to the first card; the counters keep counting.
    rate(state, Rating::good);
    // After one rating and one skip the queue stands at index 2 with the back turned up below, so
    // the restart has an index and a side to reset.
    state->onSkip();
    state->toggleShowBack();
    QTest::mouseClick(control->startPart(), Qt::LeftButton);
    EXPECT_EQ(state->currentIndex(), 0);
    EXPECT_FALSE(state->showBack());
    EXPECT_EQ(state->reviewedCount(), 1);
    EXPECT_EQ(state->skippedCount(), 1);

    // A choice in the menu loads that group's queue.
    QTest::mousePress(control->menuButton(), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(control->groupMenu());
    // The rows are collected again from the menu now open. Those found before belong to the menu
    // that was closed.
    rows = control->groupMenu()->findChildren<GroupMenuRow*>();
    ASSERT_EQ(rows.size(), 3);
    QTest::mouseClick(rows[1], Qt::LeftButton);
    EXPECT_EQ(state->selectedGroup(), QStringLiteral("B"));
    // Loading another group's queue starts the counters at zero, unlike the restart above. That
    // makes the zeros a sign that the new queue is in place.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->reviewedCount() == 0 && state->skippedCount() == 0 && !state->cards().isEmpty(); }));
    for (const FlashCard& card : state->cards()) EXPECT_EQ(card.groupId(), groupB);
    // Worked out from the plan and not fixed at 4: the queue was shuffled, so the card rated
    // earlier may have been one of group B, which then has 3 left.
    const GroupPlanCounts b = state->planSnapshot()->countsFor(QStringLiteral("B"));
    EXPECT_EQ(control->startLabel(en),
              QStringLiteral("B · %1 cards to review").arg(b.newCount() + b.reviewCount()));
}

// With nothing to review the way to another group must stay open, so only the part that starts a
// session is disabled. It shows no hover either, since that would promise a click that does
// nothing.
TEST_F(ReviewScreenTest, AnEmptyQueueDisablesTheStartPartButNotTheMenu) {
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // The completed page has a start control of its own, apart from the one above the card.
    ReviewStartControl* control = page()->completedStartControl();
    ASSERT_TRUE(control->isVisible());
    EXPECT_FALSE(control->startPart()->takesClicks());
    QTest::mouseClick(control->startPart(), Qt::LeftButton);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(control->startPart(), &enter);
    EXPECT_FALSE(control->startPart()->showsHover());
    QTest::mousePress(control->menuButton(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(control->groupMenu());
    // All groups and the default group, which exists without any cards.
    EXPECT_EQ(control->groupMenu()->findChildren<GroupMenuRow*>().size(), 2);
    control->groupMenu()->close();
}

TEST_F(ReviewScreenTest, BusyRatingButtonsAndTooltipsBehave) {
    seedCard(QStringLiteral("a"));
    seedCard(QStringLiteral("b"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ReviewView* view = page();
    // Holds the screen in the short moment between a press and its result, which is too brief to
    // catch otherwise. Clicks must be ignored in it, or a double click would rate the next card as
    // well.
    ReviewScreenStateTestAccess(state).setProcessingRating(true);
    emit state->changed();
    // Rating buttons are addressed by their index from again at 0 to easy at 3.
    ReviewButton* easy = view->ratingButton(3);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(easy, &enter);
    EXPECT_FALSE(easy->showsHover());
    QTest::mouseClick(easy, Qt::LeftButton);
    EXPECT_EQ(state->currentIndex(), 0);
    ReviewScreenStateTestAccess(state).setProcessingRating(false);
    emit state->changed();
    QCoreApplication::sendEvent(easy, &enter);
    EXPECT_TRUE(easy->showsHover());

    // Entered twice: one bubble, to the left of the info button; gone with the screen.
    ReviewButton* info = view->toolButton(ReviewView::Tool::info);
    QCoreApplication::sendEvent(info, &enter);
    QCoreApplication::sendEvent(info, &enter);
    // Searched from the window, because the bubble is not inside the button it belongs to. That is
    // also why it could stay behind when the screen goes, which the end of the test checks.
    EXPECT_EQ(window->findChildren<QLabel*>(QStringLiteral("overlayTooltip")).size(), 1);
    QLabel* bubble = view->tooltipOf(ReviewView::Tool::info)->bubble();
    ASSERT_TRUE(bubble);
    EXPECT_EQ(bubble->text(), QStringLiteral("FSRS Panel"));
    // The bubble's right edge lies 8 to the left of the button. One is added because the right
    // edge of a QRect is the last column inside it.
    EXPECT_EQ(bubble->geometry().right() + 1, info->mapTo(window.get(), QPoint(0, 0)).x() - 8);
    leaveReview();
    EXPECT_TRUE(window->findChildren<QLabel*>(QStringLiteral("overlayTooltip")).isEmpty());
}

// Each button keeps its own hover look: a rebuild of the screen neither drops nor invents it,
// and leaving restores the plain look.
TEST_F(ReviewScreenTest, HoverLooksStayWithTheButtonAcrossRebuilds) {
    seedCard(QStringLiteral("a"));
    seedCard(QStringLiteral("b"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    // The panel is hidden so that the info button starts with its plain look. While the panel is
    // shown the button is green by itself, and its hover could not be seen.
    recorder->setInfoPanelVisible(false);
    emit state->changed();
    ReviewView* view = page();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    using Tool = ReviewView::Tool;
    ReviewButton* edit = view->toolButton(Tool::edit);
    ReviewButton* info = view->toolButton(Tool::info);
    ReviewButton* good = view->ratingButton(2);
    // The looks are copied as values before anything is hovered, so that later states can be
    // compared with them as a whole.
    const ReviewButtonLook plainTool = edit->look();
    const ReviewButtonLook plainInfo = info->look();
    const ReviewButtonLook plainGood = good->look();
    for (ReviewButton* button : {edit, info, good}) QCoreApplication::sendEvent(button, &enter);
    const ReviewButtonLook hoveredTool = edit->look();
    EXPECT_NE(hoveredTool, plainTool);
    EXPECT_NEAR(info->look().fill.alphaF(), 0.5, 0.01);  // half green while the panel is hidden
    EXPECT_GT(good->look().scale, 1.0);
    // The skip button was never entered and must still look plain, which shows that the hover
    // state is kept for each button and not for the toolbar.
    EXPECT_EQ(view->toolButton(Tool::skip)->look(), plainTool);
    emit state->changed();
    EXPECT_EQ(edit->look(), hoveredTool);
    EXPECT_GT(good->look().scale, 1.0);
    // The panel shown: the info button is green whether hovered or not.
    QCoreApplication::sendEvent(info, &leave);
    EXPECT_EQ(info->look(), plainInfo);
    state->toggleInfoPanel();
    // The colour of a button switched on equals that of a hovered tool, although the pointer has
    // left this one.
    EXPECT_EQ(info->look(), hoveredTool);
    for (ReviewButton* button : {edit, good}) QCoreApplication::sendEvent(button, &leave);
    EXPECT_EQ(edit->look(), plainTool);
    EXPECT_EQ(good->look(), plainGood);
}


// The edit dialog stores only a Save with a change, line breaks as backslash-n.
TEST_F(ReviewScreenTest, EditDialogStoresOnlyASavedChange) {
    const QString id = seedCard(QStringLiteral("one\\ntwo"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    QWidget* focus = state->focusNode();
    ASSERT_TRUE(QTest::qWaitFor([focus] { return focus->hasFocus(); }));
    const FlashCard before = storedCard(id);
    timers.advance(5000);

    // Opens the dialog by its key and returns the editor, or null when no dialog appears in time.
    // The editor is looked up at each opening because each dialog builds its own.
    auto openEditor = [&]() -> FastPasteEditor* {
        QTest::keyClick(focus, Qt::Key_E);
        if (!QTest::qWaitFor([this] { return host->dialogCount() == 1; })) return nullptr;
        return host->topPanel()->findChild<FastPasteEditor*>();
    };
    // Three ways to close the dialog without saving. Each finds its target only when it is called,
    // because the dialog it acts on does not exist yet when the list is built.
    const std::pair<const char*, std::function<void()>> dismissals[] = {
        {"close button",
         [this] {
             QTest::mouseClick(host->topPanel()->findChild<QToolButton*>(QStringLiteral("dialogCloseButton")),
                               Qt::LeftButton);
         }},
        {"escape", [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"outside", [this] {
             // The panel's parent covers the whole window. A point 8 from its lower left corner
             // lies on it but outside the panel, so this is a click beside the dialog.
             QWidget* layer = host->topPanel()->parentWidget();
             QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(8, layer->height() - 8));
         }},
    };
    for (const auto& [way, dismiss] : dismissals) {
        FastPasteEditor* editor = openEditor();
        ASSERT_TRUE(editor) << way;
        // Both sides are edited as one text, with the front on top. The front has two lines, so
        // lines one and two are the front and the rest is the back. The text typed further down
        // follows the same split: new and front make the front, and new back is the back.
        EXPECT_EQ(editor->text(), QStringLiteral("one\ntwo\none\ntwo back")) << way;
        editor->replaceText(QStringLiteral("typed\nbut\nnot saved"));
        dismiss();
        ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 0; })) << way;
        // Gives a store that should not happen the time to reach the database, so that the
        // unchanged time of update is worth something.
        QTest::qWait(20);
        EXPECT_EQ(storedCard(id).updatedAt(), before.updatedAt()) << way;
        EXPECT_TRUE(focus->hasFocus()) << way;
    }

    // Saved as it came: nothing to store.
    FastPasteEditor* editor = openEditor();
    ASSERT_TRUE(editor);
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 0; }));
    QTest::qWait(20);
    EXPECT_EQ(storedCard(id).updatedAt(), before.updatedAt());

    // A change: the front's two lines and the new back, stored with backslash-n.
    editor = openEditor();
    ASSERT_TRUE(editor);
    editor->replaceText(QStringLiteral("new\nfront\nnew back"));
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedCard(id).front() == QStringLiteral("new\\nfront"); }));
    EXPECT_EQ(storedCard(id).back(), QStringLiteral("new back"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->cards().at(0).front() == QStringLiteral("new\\nfront"); }));
    // Stored with the backslash pair and shown with a real line break: the card on the screen
    // takes the change without a new load.
    EXPECT_EQ(page()->shownText(), QStringLiteral("new\nfront"));
}

// What a user sees, light and dark.
TEST_F(ReviewScreenTest, AOneLineCardSitsInTheMiddleOfItsPanel) {
    seedCard(QStringLiteral("Hello"));
    window->resize(1100, 720);
    ASSERT_TRUE(openReview());
    QTest::qWait(50);
    CardMarkdownView* view = page()->cardView();
    ASSERT_TRUE(view);
    QScrollArea* scroll = nullptr;
    // Climbs from the text to the nearest scroll area around it, whose viewport is the room the
    // text is centred in.
    for (QWidget* w = view->parentWidget(); w && !scroll; w = w->parentWidget()) scroll = qobject_cast<QScrollArea*>(w);
    ASSERT_TRUE(scroll);
    // The text's middle is the middle of the room the card text has.
    const QRect room(scroll->viewport()->mapTo(window.get(), QPoint(0, 0)), scroll->viewport()->size());
    const QRect text(view->mapTo(window.get(), QPoint(0, 0)), view->size());
    // Both middles are compared in window coordinates. A few pixels are allowed, since halving an
    // odd height rounds.
    EXPECT_LE(std::abs(text.center().y() - room.center().y()), 3) << "text " << text.y() << "+" << text.height()
                                                                  << " room " << room.y() << "+" << room.height();
    // Makes sure that the check above says something: a text view stretched over the whole room
    // would have the same middle wherever its one line was drawn.
    EXPECT_LT(text.height(), room.height() / 2);
}

// Checks the text column against every toolbar button at a narrow, a medium and a wide window. The
// text is long enough to fill the panel from top to bottom, so a column that ran under a button
// would have words hidden there.
TEST_F(ReviewScreenTest, ALongCardKeepsClearOfTheToolbarsAtEveryWidth) {
    QString text;
    while (text.size() < 3000) text += QStringLiteral("Mitochondria convert nutrients into usable energy. ");
    // The loop stops only after passing 3000 characters, so the surplus is cut to make the length
    // exact.
    text.truncate(3000);
    seedCard(text);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        for (int width : {600, 1024, 1600}) {
            window->resize(width, 720);
            // Hidden before the screen is opened, so that the panel takes none of the width and
            // the window alone decides it.
            recorder->setInfoPanelVisible(false);
            leaveReview();
            ASSERT_TRUE(openReview());
            QTest::qWait(50);
            CardMarkdownView* view = page()->cardView();
            ASSERT_TRUE(view);
            QWidget* panel = page()->cardPanel();
            const QRect textRect(view->mapTo(panel, QPoint(0, 0)), view->size());
            // A text without width would keep clear of every button, so the comparisons below
            // would pass for nothing.
            ASSERT_GT(textRect.width(), 100) << width;
            for (ReviewView::Tool tool : {ReviewView::Tool::edit, ReviewView::Tool::skip, ReviewView::Tool::remove,
                                          ReviewView::Tool::keyboard, ReviewView::Tool::info, ReviewView::Tool::zen,
                                          ReviewView::Tool::larger, ReviewView::Tool::smaller}) {
                const QRect toolRect = page()->toolButton(tool)->geometry();
                // Side by side: no column of the text lies under a toolbar button.
                EXPECT_TRUE(textRect.right() < toolRect.left() || textRect.left() > toolRect.right())
                    << width << " tool " << int(tool) << " text " << textRect.x() << "+" << textRect.width();
            }
            // The toolbars keep their places at the card's edges.
            EXPECT_EQ(page()->toolButton(ReviewView::Tool::edit)->geometry().topLeft(), QPoint(8, 8));
            // The right edge is the last column, so width minus 9 leaves 8 free columns, the same
            // margin as on the left.
            EXPECT_EQ(page()->toolButton(ReviewView::Tool::info)->geometry().right(), panel->width() - 9);
            saveScreenshot(window.get(), QStringLiteral("review_long_card_%1_%2").arg(width).arg(dark ? "dark" : "light"));
        }
    }
}

// The speech row lies above the text and the keyboard help opens over the card. The text must give
// way to both, and it must take its former place when the help closes.
TEST_F(ReviewScreenTest, ALongCardKeepsClearOfTheSpeechRowAndTheKeyboardHelp) {
    QString text;
    while (text.size() < 3000) text += QStringLiteral("Mitochondria convert nutrients into usable energy. ");
    seedCard(text);
    findEspeak();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        for (int width : {600, 1280}) {
            window->resize(width, 720);
            recorder->setInfoPanelVisible(false);
            leaveReview();
            ASSERT_TRUE(openReview());
            QTest::qWait(50);
            QWidget* panel = page()->cardPanel();
            ASSERT_TRUE(page()->cardView());
            QScrollArea* scroll = nullptr;
            for (QWidget* w = page()->cardView()->parentWidget(); w && !scroll; w = w->parentWidget()) {
                scroll = qobject_cast<QScrollArea*>(w);
            }
            ASSERT_TRUE(scroll);
            // Takes the viewport and not the text itself, because the long text is taller than its
            // room and scrolls in it. Mapping to the panel puts it in the same coordinates as the
            // speech row.
            auto textRect = [&] {
                return QRect(scroll->viewport()->mapTo(panel, QPoint(0, 0)), scroll->viewport()->size());
            };
            ReviewSpeechRow* row = page()->speechRow();
            ASSERT_TRUE(row->isVisible());
            const QRect plain = textRect();
            EXPECT_FALSE(plain.intersects(row->geometry())) << width << " text top " << plain.top();
            // Keeps the text from avoiding the row simply by shrinking to almost nothing.
            EXPECT_GT(plain.height(), 300) << width;

            QWidget* keyboard = page()->toolButton(ReviewView::Tool::keyboard);
            QCoreApplication::sendEvent(keyboard, &enter);
            QLabel* tip = page()->tooltipOf(ReviewView::Tool::keyboard)->bubble();
            ASSERT_TRUE(tip);
            // The bubble's position is relative to its own parent and not to the card panel, so it
            // has to be converted before the two rectangles can be compared.
            const QRect tipRect(panel->mapFrom(tip->parentWidget(), tip->geometry().topLeft()), tip->size());
            const QRect moved = textRect();
            EXPECT_FALSE(moved.intersects(tipRect)) << width << " tip " << tipRect.x() << "," << tipRect.y()
                                                    << " " << tipRect.width() << "x" << tipRect.height();
            EXPECT_FALSE(moved.intersects(row->geometry())) << width;
            // An empty rectangle intersects nothing, so this shows that the text still has room
            // beside the help.
            EXPECT_GT(moved.width() * moved.height(), 0) << width;
            QTest::qWait(50);
            saveScreenshot(
                window.get(),
                QStringLiteral("review_long_card_speech_tip_%1_%2").arg(width).arg(dark ? "dark" : "light"));
            QCoreApplication::sendEvent(keyboard, &leave);
            EXPECT_FALSE(page()->tooltipOf(ReviewView::Tool::keyboard)->bubble());
            EXPECT_EQ(textRect(), plain) << width;  // back once the help has gone
        }
    }
}

// When a row is too narrow, text can be cut short. With a short group name neither part may lose
// anything, so the texts as drawn are compared with the full ones.
TEST_F(ReviewScreenTest, TheGroupMenuShowsWholeCountsBesideAShortName) {
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"), true);
    window->resize(700, 720);
    ASSERT_TRUE(openReview());
    QTest::mousePress(page()->startControl()->menuButton(), Qt::LeftButton, {}, QPoint(20, 20));
    QMenu* menu = page()->startControl()->groupMenu();
    ASSERT_TRUE(menu);
    const QList<GroupMenuRow*> rows = menu->findChildren<GroupMenuRow*>();
    ASSERT_FALSE(rows.isEmpty());
    for (GroupMenuRow* row : rows) {
        EXPECT_EQ(row->shownCounts(), row->counts()) << row->name().toStdString();
        EXPECT_EQ(row->shownName(), row->name());
        EXPECT_TRUE(row->counts().contains(LocalizationScope::instance().localizations().recallCards()));
    }
    menu->close();
}

// Walks through the main states of the screen in both themes and saves a picture of each. The
// checks here only make sure that the state wanted is really on screen, and the pictures are for
// the eye.
TEST_F(ReviewScreenTest, Screenshots) {
    const QString groupB =
        await(DatabaseService::resolveGroupUuid(QStringLiteral("Biology and a very long group name that cannot fit")));
    FlashCard card({.front = QStringLiteral("**Photosynthesis**\\nWhat does $\\nabla \\cdot E$ produce?"),
                    .back = QStringLiteral("Glucose and oxygen\\n$$\\nC_6H_{12}O_6\\n$$"),
                    .groupId = groupB});
    await(DatabaseService::addCard(card));
    ReviewScreenState* state = nullptr;
    // Lets colour changes run out and formulas finish before a picture is taken. Loading the math
    // engine for the first time can take a while, hence the limit of 20 seconds.
    auto settle = [&] {
        QTest::qWait(200);  // colour animations
        CardMarkdownView* view = page()->cardView();
        if (view) EXPECT_TRUE(QTest::qWaitFor([view] { return !view->waitingForMath(); }, 20000));
    };
    auto shoot = [&](const QString& name) {
        settle();
        saveScreenshot(window.get(), QStringLiteral("review_") + name);
    };
    for (bool dark : {false, true}) {
        const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        AppTheme::apply(dark);
        window->resize(1100, 720);
        // Each round starts from a new screen with the panel hidden, because the round before left
        // the panel open.
        recorder->setInfoPanelVisible(false);
        leaveReview();
        state = openReview();
        ASSERT_TRUE(state);
        shoot(QStringLiteral("front") + theme);
        state->toggleShowBack();
        shoot(QStringLiteral("back") + theme);
        // Back to the front before the panel pictures, so that the next names match what they
        // show.
        state->toggleShowBack();
        state->toggleInfoPanel();
        shoot(QStringLiteral("wide_panel") + theme);
        window->resize(700, 900);
        shoot(QStringLiteral("narrow_panel") + theme);
        state->toggleZenMode();
        shoot(QStringLiteral("zen") + theme);
        state->toggleZenMode();
        window->resize(1100, 720);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(page()->toolButton(ReviewView::Tool::keyboard), &enter);
        QCoreApplication::sendEvent(page()->ratingButton(2), &enter);
        shoot(QStringLiteral("tooltip") + theme);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(page()->toolButton(ReviewView::Tool::keyboard), &leave);
        window->resize(700, 720);  // the menu on the screen
        QTest::mousePress(page()->startControl()->menuButton(), Qt::LeftButton, {}, QPoint(20, 20));
        ASSERT_TRUE(page()->startControl()->groupMenu());
        QTest::qWait(100);
        saveScreenshot(page()->startControl()->groupMenu(), QStringLiteral("review_group_menu") + theme);
        page()->startControl()->groupMenu()->close();
        window->resize(1100, 720);
        QTest::keyClick(state->focusNode(), Qt::Key_E);
        ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 1; }));
        shoot(QStringLiteral("edit_dialog") + theme);
        // Closes the dialog without saving, so the card is the same in the second theme.
        host->dismissTop();
        ASSERT_TRUE(QTest::qWaitFor([this] { return host->dialogCount() == 0; }));
    }
    AppTheme::apply(false);

    // A cloze card, an Arabic card, and the Japanese catalogue with a long group name.
    const QStringList fronts{QStringLiteral("Capital of {{c1::France::country}} is {{c2::Paris}}"),
                             QStringLiteral("ما هي عاصمة فرنسا؟\\nاختر الإجابة الصحيحة")};
    for (const QString& front : fronts) {
        await(DatabaseService::addCard(
            FlashCard({.front = front, .back = QStringLiteral("باريس"), .groupId = kDefaultGroupId})));
    }
    // Limits the queue to the two cards just added. The card with the long group name stays out of
    // it until the end.
    reviewGroup.setValue(QString(DatabaseService::kDefaultGroupName));
    leaveReview();
    state = openReview();
    ASSERT_TRUE(state);
    recorder->setInfoPanelVisible(false);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        for (int i = 0; i < state->cards().size(); ++i) {
            // Jumps to a card without rating or skipping, so nothing is stored and each card can
            // be shown in both themes. The index is only a field here, which is why the signal
            // follows.
            ReviewScreenStateTestAccess(state).setCurrentIndex(i);
            emit state->changed();
            // The order is shuffled, so the picture is named by what the card contains and not by
            // its index.
            const bool cloze = state->cards().at(i).front().contains(QStringLiteral("{{c1"));
            shoot((cloze ? QStringLiteral("cloze_front") : QStringLiteral("arabic")) + theme);
            if (cloze) {
                state->toggleShowBack();
                shoot(QStringLiteral("cloze_back") + theme);
                state->toggleShowBack();
            }
        }
    }
    AppTheme::apply(false);
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("ja"));
    reviewGroup.setValue(QStringLiteral("Biology and a very long group name that cannot fit"));
    window->resize(520, 720);
    // The queue shrinks from the two cards of the default group to the single one of the
    // long-named group, which tells that the new queue has arrived.
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->cards().size() == 1; }));
    shoot(QStringLiteral("ja_long_group"));
    // The language is held by an object shared across the process, so it is set back for the tests
    // that follow.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
}


// ---- Session end ----

QString completedText(ReviewView* view, const QString& name) {
    // A label that is absent gives the same empty text as one without content. Tests use it to
    // show that a message is not there.
    auto* label = view->completedView()->findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

// The value texts of the figures card, then of the outlook card.
QStringList completedValues(ReviewView* view) {
    QStringList values;
    for (const QString& card : {QStringLiteral("completedFigures"), QStringLiteral("completedOutlook")}) {
        auto* box = view->completedView()->findChild<QWidget*>(card);
        // A card that is absent adds nothing. The list is then shorter than expected and the
        // comparison fails, instead of the test ending on a null pointer.
        if (!box) continue;
        for (auto* value : box->findChildren<AutoTooltipText*>(QStringLiteral("value"))) values.append(value->text());
    }
    return values;
}

// Gives the recorder the figures of a finished session without playing one. It starts from the
// snapshot already there, so the streak, times and other fields survive, and the reviewed count is
// the sum of the four ratings so that the figures agree.
void setSnapshot(ReviewSessionRecorder& recorder, int again, int hard, int good, int easy, int skipped) {
    CompletedSessionSnapshot snapshot = recorder.snapshot();
    snapshot.again = again;
    snapshot.hard = hard;
    snapshot.good = good;
    snapshot.easy = easy;
    snapshot.reviewed = again + hard + good + easy;
    snapshot.skipped = skipped;
    recorder.saveSnapshot(snapshot);
}

// Starts with an empty profile, which leads straight to the completed page, and then puts one set
// of figures after another into the recorder. The page reads them at each rebuild.
TEST_F(ReviewScreenTest, CompletedViewShowsMessageBarAndFiguresOfTheLastSession) {
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ASSERT_EQ(page()->shownPage(), ReviewView::Page::completed);
    // Nothing finished yet in this process: no message, no bar, empty figures.
    EXPECT_TRUE(completedText(page(), QStringLiteral("completedMessage")).isEmpty());
    EXPECT_FALSE(page()->completedView()->findChild<QWidget*>(QStringLiteral("ratingBar")));
    EXPECT_EQ(completedValues(page()), (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                                                    QStringLiteral("0s"), QStringLiteral("0.0s"), QStringLiteral("0%"),
                                                    QStringLiteral("0"), QStringLiteral("--"), QStringLiteral("0")}));
    EXPECT_EQ(completedText(page(), QStringLiteral("completedAllDone")), QStringLiteral("All done for now!"));

    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    struct Case {
        // Good and easy make up 2 of 4, 169 of 200, 119 of 200 and 3 of 3 ratings in these rows,
        // that is 50, 84.5, 59.5 and 100 percent. They go with the low, high, middle and high
        // message.
        std::array<int, 5> counts;  // again, hard, good, easy, skipped
        QString message;
        QColor color;
        // Skipped cards are named only when there are some, and they lower the share completed: 3
        // reviewed and 1 skipped give 3 of 4, or 75 percent. Ratings of again do not lower it.
        QString summaryEnd;
    };
    const Case cases[] = {
        // Orange and green in the shade that reads on the light surface.
        {{1, 1, 1, 1, 0}, l10n.reviewMsgLow(), AppTheme::readableText(QColor(0xFB, 0x8C, 0x00), AppTheme::current().surface),
         QStringLiteral("Reviewed 4 · 100% completed")},
        {{31, 0, 100, 69, 0}, l10n.reviewMsgHigh(), AppTheme::readableText(QColor(0x43, 0xA0, 0x47), AppTheme::current().surface),
         QStringLiteral("Reviewed 200 · 100% completed")},
        {{81, 0, 119, 0, 0}, l10n.reviewMsgMid(), AppTheme::current().onSurface, QStringLiteral("Reviewed 200 · 100% completed")},
        {{0, 0, 3, 0, 1}, l10n.reviewMsgHigh(), AppTheme::readableText(QColor(0x43, 0xA0, 0x47), AppTheme::current().surface),
         QStringLiteral("Reviewed 3 · Skip 1 · 75% completed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summaryEnd.toStdString());
        setSnapshot(*recorder, c.counts[0], c.counts[1], c.counts[2], c.counts[3], c.counts[4]);
        emit state->changed();
        EXPECT_EQ(completedText(page(), QStringLiteral("completedMessage")), c.message);
        auto* message = page()->completedView()->findChild<QLabel*>(QStringLiteral("completedMessage"));
        ASSERT_TRUE(message);
        // The label is coloured through its palette, so this is the colour its text is drawn in.
        EXPECT_EQ(message->palette().color(QPalette::WindowText), c.color);
        EXPECT_EQ(completedText(page(), QStringLiteral("completedSummary")), c.summaryEnd);
        EXPECT_TRUE(page()->completedView()->findChild<QWidget*>(QStringLiteral("ratingBar")));
    }

    // One of each: four legend parts of the same width.
    setSnapshot(*recorder, 1, 1, 1, 1, 0);
    emit state->changed();
    QApplication::processEvents();
    QList<int> widths;
    for (int i = 0; i < 4; ++i) {
        auto* part = page()->completedView()->findChild<QWidget*>(QStringLiteral("legend%1").arg(i));
        ASSERT_TRUE(part);
        widths.append(part->width());
    }
    // A width that cannot be split evenly into four leaves parts that differ by one pixel, so that
    // much is allowed. Events are processed beforehand so that the new layout has its final sizes.
    EXPECT_LE(*std::max_element(widths.begin(), widths.end()) - *std::min_element(widths.begin(), widths.end()), 1);

    // Blanks leave the legend but not the rating buttons.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("es"));
    auto* legendText = page()->completedView()->findChild<QWidget*>(QStringLiteral("legend0"))->findChild<QLabel*>(QStringLiteral("legendText"));
    EXPECT_EQ(legendText->text(), QStringLiteral("Otravez"));
    EXPECT_EQ(page()->ratingButton(0)->text(), QStringLiteral("Otra vez"));
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
}

// Follows the celebration from its start over the fade to the summary. The state keeps changing
// while it plays, and none of the rebuilds may start it again or cut it off.
TEST_F(ReviewScreenTest, TheLastRatingCelebratesOnceThenShowsTheSummary) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    for (int i = 0; i < 3; ++i) rate(state, Rating::good);
    ASSERT_EQ(page()->shownPage(), ReviewView::Page::celebration);
    ReviewCelebrationView* celebration = page()->celebration();
    ASSERT_TRUE(celebration);
    EXPECT_EQ(celebration->title(), QStringLiteral("Well Done!"));
    EXPECT_EQ(celebration->subtitle(), QStringLiteral("Reviewed 3 cards"));
    // Watched through a QPointer to learn two things: that rebuilds keep the same object, and that
    // it is destroyed once the completed page has taken over.
    QPointer<FireworkAnimation> firework = celebration->firework();
    firework->setProgress(0.5);
    // The streak, the due count and the plan arrive while it plays: the same play goes on.
    EXPECT_TRUE(QTest::qWaitFor([this] { return recorder->snapshot().streak == 1; }));
    // Changes the group as a bare field, without loading its queue, so that the title for a
    // finished group can be checked while the same fireworks go on.
    ReviewScreenStateTestAccess(state).setSelectedGroup(QStringLiteral("x"));
    emit state->changed();
    EXPECT_EQ(page()->celebration(), celebration);
    EXPECT_EQ(celebration->firework(), firework);
    // At least the value set above and not exactly it, because the animation may have moved on in
    // the meantime. A restart would have fallen back to the beginning.
    EXPECT_GE(firework->progress(), 0.5);
    EXPECT_EQ(celebration->title(), QStringLiteral("Group Complete!"));
    ReviewScreenStateTestAccess(state).setSelectedGroup(std::nullopt);
    emit state->changed();

    firework->setProgress(1);
    EXPECT_TRUE(state->celebrationFading());
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::celebration);
    // A rebuild during the fade must not disturb it either. The page stays the celebration until
    // the fade is at its end.
    emit state->changed();
    celebration->fade()->setCurrentTime(500);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    EXPECT_FALSE(state->showCelebration());
    const QString summary = completedText(page(), QStringLiteral("completedSummary"));
    EXPECT_EQ(summary, QStringLiteral("Reviewed 3 · 100% completed"));
    EXPECT_EQ(completedText(page(), QStringLiteral("completedMessage")), LocalizationScope::instance().localizations().reviewMsgHigh());
    flushDeletes();
    EXPECT_FALSE(firework);

    // Back later with nothing due: the same figures, all done.
    leaveReview();
    state = openReview();
    ASSERT_TRUE(state);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    EXPECT_EQ(completedText(page(), QStringLiteral("completedSummary")), summary);
    EXPECT_EQ(completedText(page(), QStringLiteral("completedAllDone")), QStringLiteral("All done for now!"));
    // The first value on the figures card is the number of cards reviewed. The new screen has no
    // session of its own, so the 3 can only come from the recorder.
    EXPECT_EQ(completedValues(page()).value(0), QStringLiteral("3"));
}

// The figures are saved when the last card is rated and not when the celebration ends, so leaving
// in the middle loses nothing. The fireworks must go with the screen.
TEST_F(ReviewScreenTest, LeavingDuringTheCelebrationEndsItSilently) {
    seedCard(QStringLiteral("only"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    rate(state, Rating::again);
    ASSERT_TRUE(page()->celebration());
    QPointer<FireworkAnimation> firework = page()->celebration()->firework();
    leaveReview();
    EXPECT_FALSE(firework);
    EXPECT_TRUE(recorder->hasCompletedSnapshot());
}

// Uses made-up figures so that the pictures show filled bars and long texts. Three languages, two
// themes and two widths give twelve pictures of the summary, followed by two of the celebration.
TEST_F(ReviewScreenTest, ScreenshotsOfTheSessionEnd) {
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    setSnapshot(*recorder, 3, 5, 20, 12, 2);
    CompletedSessionSnapshot snapshot = recorder->snapshot();
    // Chosen to fit the ratings set above: 3 + 5 + 20 + 12 = 40 reviewed cards, split into 15 new
    // ones and 25 recalled.
    snapshot.newCount = 15;
    snapshot.recall = 25;
    // In milliseconds, 12 minutes and 34 seconds.
    snapshot.elapsed = 754'000;
    snapshot.earliestNextReview = timers.nowMs() + 5 * 3'600'000;
    snapshot.streak = 12;
    snapshot.themeIndex = 2;
    recorder->saveSnapshot(snapshot);
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("ru")}) {
        LocalizationScope::instance().setLocaleSetting(locale);
        for (bool dark : {false, true}) {
            AppTheme::apply(dark);
            for (QSize size : {QSize(1024, 720), QSize(420, 720)}) {
                window->resize(size);
                emit state->changed();
                QApplication::processEvents();
                saveScreenshot(window.get(), QStringLiteral("completed_%1_%2_%3")
                                                 .arg(locale, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                                 .arg(size.width()));
            }
        }
    }
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
    AppTheme::apply(false);
    window->resize(1024, 720);

    // Switches the celebration on without a session, which an empty queue could not reach by
    // itself. Half progress then gives a picture from the middle of the fireworks.
    ReviewScreenStateTestAccess(state).setShowCelebration(true);
    emit state->changed();
    ASSERT_TRUE(page()->celebration());
    page()->celebration()->firework()->setProgress(0.5);
    saveScreenshot(window.get(), QStringLiteral("celebration_half"));
    AppTheme::apply(true);
    emit state->changed();
    QApplication::processEvents();
    saveScreenshot(window.get(), QStringLiteral("celebration_half_dark"));
    AppTheme::apply(false);
}

// ---- Speech ----

TEST_F(ReviewScreenTest, ListeningToFrontsSkipsEachCardFourSecondsApartThenCelebrates) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    // Range 0 reads fronts only, 1 reads backs only and 2 reads both. It is set here because both
    // is what the other listening test finds without setting anything.
    await(AppSettingsService::setListenReadRange(0));
    await(AppSettingsService::setAutoSpeakEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    QTest::keyClick(state->focusNode(), Qt::Key_L);
    EXPECT_TRUE(state->isListening());
    // Listen mode and auto-speak exclude each other.
    EXPECT_FALSE(AppSettings::instance().autoSpeakEnabled());
    EXPECT_TRUE(storedSetting("tts_auto_read", false));
    EXPECT_TRUE(storedSetting("tts_listen_mode", true));

    // Times are taken from the manual clock, which moves only in pause(). The distances between
    // them are therefore exact, however long the processes really take.
    QList<qint64> spokenAt;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waitSpoken(i + 1));
        spokenAt.append(timers.nowMs());
        EXPECT_EQ(spoken().at(i), state->cards().at(i).front());
        EXPECT_FALSE(state->showBack());
        // Two pauses of 2000 ms belong to each card: one after speaking, before the queue moves
        // on, and one on the next card before it is spoken. Together they are the 4000 ms between
        // two utterances.
        ASSERT_TRUE(pause(2000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->currentIndex() == i + 1; }));
        // In this range each card passed counts as skipped. That is why the session has something
        // to show at its end and closes with the celebration.
        EXPECT_EQ(state->skippedCount(), i + 1);
        if (i < 2) EXPECT_TRUE(waitPublished(state->cards().at(i + 1).id()));
        ASSERT_TRUE(pause(2000));
    }
    EXPECT_EQ(spokenAt, (QList<qint64>{spokenAt[0], spokenAt[0] + 4000, spokenAt[0] + 8000}));
    ASSERT_TRUE(QTest::qWaitFor([state] { return !state->isListening(); }));
    EXPECT_TRUE(storedSetting("tts_listen_mode", false));
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::celebration);
    EXPECT_EQ(recorder->snapshot().skipped, 3);
    // Nothing was rated or stored, and the pending auto-speak of the load stayed silent.
    EXPECT_EQ(spoken().size(), 3);
    EXPECT_TRUE(storedLogs().isEmpty());
    EXPECT_EQ(state->reviewedCount(), 0);
}

// With both sides read, a card takes 5 seconds of pauses: 2000 ms between front and back, 1000
// after the back and 2000 on the next card. It has been heard in full, so it is not counted as
// skipped, and with no card reviewed or skipped the completed page comes without a celebration.
TEST_F(ReviewScreenTest, ListeningToBothSidesTurnsEachCardAndCountsNoSkip) {
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    state->startListenMode();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const FlashCard card = state->cards().at(i);
        // Two utterances for each card, so the front of card i is number 2i + 1 and its back
        // number 2i + 2. For the last card these are 5 and 6.
        ASSERT_TRUE(waitSpoken(2 * i + 1));
        EXPECT_EQ(spoken().last(), card.front());
        // The card turns after the front is spoken, before the pause and not after it, so the
        // listener sees the back for a while before it is read.
        EXPECT_TRUE(QTest::qWaitFor([state] { return state->showBack(); }));
        ASSERT_TRUE(pause(2000));
        ASSERT_TRUE(waitSpoken(2 * i + 2));
        EXPECT_EQ(spoken().last(), card.back());
        ASSERT_TRUE(pause(1000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->currentIndex() == i + 1; }));
        EXPECT_FALSE(state->showBack());
        ASSERT_TRUE(pause(2000));
    }
    ASSERT_TRUE(QTest::qWaitFor([state] { return !state->isListening(); }));
    EXPECT_EQ(state->skippedCount(), 0);
    EXPECT_EQ(page()->shownPage(), ReviewView::Page::completed);
    EXPECT_FALSE(state->showCelebration());
}

// Sets the stop button against a rating or a skip. Stopping cuts off what is being said and leaves
// the loop running, while the user acting on a card takes over and ends the loop.
TEST_F(ReviewScreenTest, StopEndsOnlyTheUtteranceWhileARatingOrSkipEndsListening) {
    gateSpeech();
    for (int i = 0; i < 4; ++i) seedCard(QStringLiteral("card %1").arg(i));
    await(AppSettingsService::setListenReadRange(0));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    state->startListenMode();
    ASSERT_TRUE(waitSpoken(1));
    // The call may be on record before the service holds a running process, and only a running one
    // can be stopped. The wait makes sure that stopSpeak() has something to end.
    ASSERT_TRUE(QTest::qWaitFor([] {
        CommandProcess* process = TTSServiceTestAccess::currentProcess();
        return process && process->running();
    }));
    // Stop: the utterance ends, the loop pauses and goes on with the next card.
    state->stopSpeak();
    EXPECT_TRUE(state->isListening());
    // The loop treats a stopped utterance like a finished one, so the usual two pauses follow
    // before the next card is spoken.
    ASSERT_TRUE(pause(2000));
    ASSERT_TRUE(pause(2000));
    ASSERT_TRUE(waitSpoken(2));
    EXPECT_EQ(spoken().last(), state->cards().at(1).front());

    // A rating while a card is spoken ends listen mode and its speech; the rating is stored.
    const QString rated = state->cards().at(1).id();
    QTest::keyClick(state->focusNode(), Qt::Key_C);
    EXPECT_FALSE(state->isListening());
    EXPECT_TRUE(storedSetting("tts_listen_mode", false));
    ASSERT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    ASSERT_TRUE(waitLogs(1));
    EXPECT_EQ(storedLogs().first().cardId(), rated);
    // Far beyond every pause of the loop. If one had survived the rating it would fire now and a
    // third text would be spoken, for which the short real wait leaves time.
    timers.advance(10'000);
    QTest::qWait(50);
    EXPECT_EQ(spoken().size(), 2);
    EXPECT_EQ(state->currentIndex(), 2);

    // So does a skip.
    QTest::keyClick(state->focusNode(), Qt::Key_L);
    ASSERT_TRUE(waitSpoken(3));
    QTest::keyClick(state->focusNode(), Qt::Key_S);
    EXPECT_FALSE(state->isListening());
    EXPECT_EQ(state->currentIndex(), 3);
    // One skip was counted by the loop when it passed the first card, and one comes from the key.
    // The second card was rated and is not among them.
    EXPECT_EQ(state->skippedCount(), 2);
    ASSERT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    timers.advance(10'000);
    QTest::qWait(50);
    EXPECT_EQ(spoken().size(), 3);
}

// The setting is the switch: the screen starts and stops listening when it changes, whoever
// changed it. Leaving the screen switches it off as well, so coming back does not start to speak
// by itself.
TEST_F(ReviewScreenTest, ListenModeFollowsItsSettingAndLeavingSilencesEverything) {
    gateSpeech();
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"));
    // Left on: the screen starts listening once its cards are loaded.
    await(AppSettingsService::setListenModeEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ASSERT_TRUE(QTest::qWaitFor([state] { return state->isListening(); }));
    ASSERT_TRUE(waitSpoken(1));
    // Turned off and on elsewhere (a settings reload).
    await(AppSettingsService::setListenModeEnabled(false));
    EXPECT_FALSE(state->isListening());
    ASSERT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    await(AppSettingsService::setListenModeEnabled(true));
    EXPECT_TRUE(state->isListening());
    // Starting again begins with the card on show, so a second utterance appears without the clock
    // having moved.
    ASSERT_TRUE(waitSpoken(2));

    // Leaving the section silences it at once and stores listen mode as off.
    leaveReview();
    EXPECT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    // Silence alone could be a gap between two utterances. No current process shows that the
    // running one was ended and not merely forgotten.
    EXPECT_EQ(TTSServiceTestAccess::currentProcess(), nullptr);
    EXPECT_TRUE(storedSetting("tts_listen_mode", false));
    timers.advance(10'000);
    QTest::qWait(50);
    EXPECT_EQ(spoken().size(), 2);

    // A slow Piper synthesis started before leaving never plays afterwards.
    QTemporaryDir models;
    // Called with one argument at most it prints its version and exits at once, which answers the
    // check for availability. Called with more it takes two seconds and then creates the file
    // named after -f, as a slow synthesis would. That leaves time to leave the screen in between.
    speech.add(QStringLiteral("piper"),
               {.stdoutText = "1.2.0\n",
                .readStdin = true,
                .extraScript = QStringLiteral("[ $# -gt 1 ] || exit 0\nsleep 2\n"
                                              "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; prev=\"$a\"; done\n"
                                              ": > \"$out\"")});
    TTSService::piperCommandPath = QStringLiteral("piper");
    TTSService::piperModelDir = models.path();
    TTSService::currentVoice = QStringLiteral("/m/a.onnx");
    // The command, the folder and the voice are set before this, because the lookup depends on
    // what is configured at the time it runs.
    await(TTSServiceTestAccess::resolvePiperAvailability());
    ASSERT_TRUE(TTSService::piperAvailable);
    state = openReview();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->isListening());  // the setting is off now
    QTest::keyClick(state->focusNode(), Qt::Key_A);
    EXPECT_TRUE(state->isSpeaking());
    // The first call was the check for availability, so the second is the synthesis. Leaving
    // before it had begun would not test what happens to a running one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return speech.calls(QStringLiteral("piper")).size() == 2; }));
    leaveReview();
    EXPECT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    QTest::qWait(50);
    // The playing command was never started, so the sound of the synthesis was dropped, and eSpeak
    // was not used in its place either.
    EXPECT_TRUE(speech.calls(QStringLiteral("paplay")).isEmpty());
    EXPECT_EQ(spoken().size(), 2);
}

// Goes through the ways the two modes replace each other by key. Each change must be seen both in
// memory at once and in the database a little later.
TEST_F(ReviewScreenTest, AutoSpeakKeyStartsSpeakingAndEndsListening) {
    for (int i = 0; i < 2; ++i) seedCard(QStringLiteral("card %1").arg(i));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    QWidget* focus = state->focusNode();
    QTest::keyClick(focus, Qt::Key_L);
    ASSERT_TRUE(waitSpoken(1));
    // R on: listen mode stops and the card is spoken at once, front then back (range Both).
    QTest::keyClick(focus, Qt::Key_R);
    EXPECT_TRUE(AppSettings::instance().autoSpeakEnabled());
    EXPECT_FALSE(state->isListening());
    EXPECT_TRUE(storedSetting("tts_listen_mode", false));
    EXPECT_TRUE(storedSetting("tts_auto_read", true));
    const FlashCard card = state->cards().at(0);
    // One utterance from listening and two from auto-speak, which reads front and back in a row.
    // The first is left out of the comparison below.
    ASSERT_TRUE(waitSpoken(3));
    EXPECT_EQ(spoken().mid(1), (QStringList{card.front(), card.back()}));
    EXPECT_TRUE(QTest::qWaitFor([state] { return !state->isSpeaking(); }));

    // A speaks the side shown.
    state->toggleShowBack();
    // The key for speaking once follows the side on show, whatever range is set for auto-speak.
    QTest::keyClick(focus, Qt::Key_A);
    ASSERT_TRUE(waitSpoken(4));
    EXPECT_EQ(spoken().last(), card.back());

    // R off, then L: starting listen mode stores auto-speak as off.
    QTest::keyClick(focus, Qt::Key_R);
    EXPECT_FALSE(AppSettings::instance().autoSpeakEnabled());
    QTest::keyClick(focus, Qt::Key_R);
    // Starts listening while auto-speak is on, so switching the one on has to switch the other off
    // without a further key.
    QTest::keyClick(focus, Qt::Key_L);
    EXPECT_TRUE(state->isListening());
    EXPECT_FALSE(AppSettings::instance().autoSpeakEnabled());
    EXPECT_TRUE(storedSetting("tts_auto_read", false));
    QTest::keyClick(focus, Qt::Key_L);
    EXPECT_FALSE(state->isListening());
}

// With only the back read aloud, the text must not be seen before it has been heard. The gate
// holds each utterance open, so the time during and the time after it can be told apart.
TEST_F(ReviewScreenTest, AutoSpeakOfTheBackSpeaksTheNextCardThenShowsIt) {
    gateSpeech();
    for (int i = 0; i < 3; ++i) seedCard(QStringLiteral("card %1").arg(i));
    // Range 1 reads backs only. This is the range of auto-speak, which is set apart from the one
    // for listen mode.
    await(AppSettingsService::setReadRange(1));
    await(AppSettingsService::setAutoSpeakEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    timers.advance(500);  // the load's pause
    ASSERT_TRUE(waitSpoken(1));
    EXPECT_EQ(spoken().last(), state->cards().at(0).back());
    EXPECT_TRUE(state->isSpeaking());
    EXPECT_FALSE(state->showBack());

    // Rated while it is spoken: the next card's back follows the pause, then it is shown.
    rate(state, Rating::good);
    // The rating ends the utterance of the card before. That end must not count as the end of
    // speaking for the new card, or its back would be turned up unheard.
    EXPECT_FALSE(state->showBack());
    // One step ends two pauses of the same length, the one before the rating is stored and the one
    // before the next card is spoken.
    timers.advance(500);
    ASSERT_TRUE(waitSpoken(2));
    EXPECT_EQ(spoken().last(), state->cards().at(1).back());
    // The gate is still closed, so the utterance runs on and the back has to stay hidden during
    // this wait.
    QTest::qWait(50);
    EXPECT_FALSE(state->showBack());
    openGate();
    EXPECT_TRUE(QTest::qWaitFor([state] { return state->showBack() && !state->isSpeaking(); }));
    EXPECT_EQ(state->currentIndex(), 1);
    ASSERT_TRUE(waitLogs(1));
}

// The manual clock does not move before the profile is closed, so the rating is still in its pause
// when the program quits. Only the recorder outlives the screen and can write it.
TEST_F(ReviewScreenTest, ARatingInTheAutoSpeakPauseIsStoredWhenTheProgramQuits) {
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"));
    await(AppSettingsService::setAutoSpeakEnabled(true));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    const QString id = state->cards().at(0).id();
    rate(state, Rating::good);
    // Quit within the pause: the window goes, pending ratings are stored, the profile closes.
    leaveReview();
    // Stores what is pending at once instead of waiting for the pauses. It has to come before the
    // database is closed, since nothing could be written afterwards.
    await(recorder->settlePendingOutcomes());
    await(DatabaseService::close());

    openProfile();
    EXPECT_EQ(storedCard(id).reps(), 1);
    ASSERT_EQ(storedLogs().size(), 1);
    EXPECT_EQ(storedLogs().first().cardId(), id);
    // The pause that ends afterwards does not store it a second time.
    timers.advance(500);
    QTest::qWait(50);
    EXPECT_EQ(storedLogs().size(), 1);
}

// Checks the row of speech buttons in each of its states: hidden without an engine, idle, hovered,
// listening and with a range menu open. Colours and icons are compared because they are what tells
// the user which mode is on.
TEST_F(ReviewScreenTest, SpeechRowShowsWithAnEngineAndTellsItsState) {
    gateSpeech();
    seedCard(QStringLiteral("What is the capital of France?"));
    seedCard(QStringLiteral("two"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    ReviewSpeechRow* row = page()->speechRow();
    EXPECT_FALSE(row->isVisible());  // no engine found
    findEspeak();
    ASSERT_TRUE(row->isVisible());
    // The row is centred in the card panel, with one pixel allowed for halving odd widths.
    EXPECT_NEAR(row->x() + row->width() / 2, page()->cardPanel()->width() / 2, 1);
    EXPECT_EQ(row->y(), 8);

    using Control = ReviewSpeechRow::Control;
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const ColorRoles& roles = AppTheme::current();
    // The plain fill is the theme's surface colour at 80 percent, so the card shows through a
    // little. It is worked out before any change of theme and is compared only while the light
    // theme is on.
    QColor surface = roles.surface;
    surface.setAlphaF(0.8f);
    const QColor green(0x4C, 0xAF, 0x50);
    // Both look at the button at the moment of the call, so the same line can be used before and
    // after a change.
    auto fill = [row](Control c) { return row->control(c)->look().fill; };
    auto tip = [row](Control c) { return row->control(c)->toolTip(); };
    EXPECT_EQ(tip(Control::listen), l10n.enableListenMode());
    EXPECT_EQ(tip(Control::listenRange), l10n.listenRange());
    EXPECT_EQ(tip(Control::speak), l10n.speak());
    EXPECT_EQ(tip(Control::autoSpeak), l10n.enableAutoSpeak());
    EXPECT_EQ(tip(Control::autoSpeakRange), l10n.speakRange());
    for (Control c : {Control::listen, Control::listenRange, Control::speak, Control::autoSpeak, Control::autoSpeakRange}) {
        EXPECT_EQ(fill(c), surface);
    }
    EXPECT_EQ(row->control(Control::speak)->iconName(), "volume-2");
    EXPECT_EQ(row->control(Control::listen)->secondIconName(), "rows-2");  // range Both
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row->control(Control::speak), &enter);
    EXPECT_TRUE(row->control(Control::speak)->showsHover());
    QColor halfGreen = green;
    halfGreen.setAlphaF(0.5f);
    EXPECT_EQ(fill(Control::speak), halfGreen);
    QCoreApplication::sendEvent(row->control(Control::speak), &leave);
    EXPECT_FALSE(row->control(Control::speak)->showsHover());
    QCoreApplication::sendEvent(row->control(Control::autoSpeakRange), &enter);
    EXPECT_TRUE(row->control(Control::autoSpeakRange)->showsHover());
    EXPECT_EQ(fill(Control::autoSpeakRange), green);
    // The range tab and the button beside it form a pair, yet hovering the one must not colour the
    // other.
    EXPECT_EQ(fill(Control::autoSpeak), surface);
    QCoreApplication::sendEvent(row->control(Control::autoSpeakRange), &leave);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        QTest::qWait(20);
        saveScreenshot(window.get(), QStringLiteral("review_speech_idle") + (dark ? "_dark" : "_light"));
    }
    AppTheme::apply(false);

    // Listening.
    QTest::mouseClick(row->control(Control::listen), Qt::LeftButton);
    EXPECT_TRUE(state->isListening());
    ASSERT_TRUE(waitSpoken(1));
    // The buttons under a white icon take a green dark enough for it; the range tab keeps its own.
    const QColor darkGreen = AppTheme::readableBehind(green, Qt::white, AppTheme::kLargeContrast);
    EXPECT_GE(AppTheme::contrast(Qt::white, darkGreen), AppTheme::kLargeContrast);
    EXPECT_EQ(fill(Control::listen), darkGreen);
    EXPECT_EQ(fill(Control::listenRange), green);
    EXPECT_EQ(fill(Control::speak), darkGreen);
    EXPECT_EQ(row->control(Control::speak)->iconName(), "circle-stop");
    EXPECT_EQ(tip(Control::listen), l10n.disableListenMode());
    EXPECT_EQ(tip(Control::speak), l10n.stop());
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        QTest::qWait(200);  // colour changes take 150 ms
        saveScreenshot(window.get(), QStringLiteral("review_speech_listening") + (dark ? "_dark" : "_light"));
    }
    AppTheme::apply(false);
    // The speak button now stops the utterance only.
    QTest::mouseClick(row->control(Control::speak), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return !TTSService::speaking(); }));
    // The button ends only what is being said. Listen mode remains on until its own button is
    // pressed below.
    EXPECT_TRUE(state->isListening());
    QTest::mouseClick(row->control(Control::listen), Qt::LeftButton);
    EXPECT_FALSE(state->isListening());
    EXPECT_EQ(tip(Control::speak), l10n.speak());

    // The listen range menu: the current range stands out; a choice is stored.
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        QTest::qWait(200);
        QTest::mouseClick(row->control(Control::listenRange), Qt::LeftButton);
        // The menu is asked from the row, which holds the one now open. Opening it is checked by
        // the assertion before anything in it is touched.
        SpeechRangeMenu* menu = row->openMenu();
        ASSERT_TRUE(menu);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        EXPECT_GE(menu->width(), 72);
        EXPECT_EQ(menu->row(0)->height(), 28);
        // Rows are in the order of the range values, so row 2 is both and row 0 is the front. Both
        // is the current range, hence the bold one in the primary colour.
        auto* both = qobject_cast<QLabel*>(menu->row(2));
        auto* front = qobject_cast<QLabel*>(menu->row(0));
        ASSERT_TRUE(both && front);
        EXPECT_TRUE(both->font().bold());
        EXPECT_FALSE(front->font().bold());
        EXPECT_EQ(both->palette().color(QPalette::WindowText), AppTheme::current().primary);
        EXPECT_EQ(front->text(), l10n.front());
        // The menu is a window of its own: drawn over the main window where it opened.
        QPixmap shot = window->grab();
        {
            // The painter lives in a block of its own so that it is finished with the pixmap
            // before the pixmap is handed on.
            QPainter painter(&shot);
            painter.drawPixmap(window->mapFromGlobal(menu->pos()), menu->grab());
        }
        // Screenshots are taken of widgets, so the composed picture is put into a label of its own
        // size.
        QLabel composite;
        composite.setPixmap(shot);
        composite.resize(shot.size());
        saveScreenshot(&composite, QStringLiteral("review_speech_menu") + (dark ? "_dark" : "_light"));
        menu->close();
    }
    AppTheme::apply(false);
    QTest::mouseClick(row->control(Control::listenRange), Qt::LeftButton);
    ASSERT_TRUE(row->openMenu());
    // Chooses the front as the listening range. The icon on the listen button changes with it, and
    // the stored value follows.
    row->openMenu()->choose(0);
    EXPECT_EQ(AppSettings::instance().listenReadRange(), 0);
    EXPECT_EQ(row->control(Control::listen)->secondIconName(), "panel-top");
    EXPECT_TRUE(QTest::qWaitFor([] { return DatabaseService::getSetting<int>(QStringLiteral("tts_listen_read_range")) == 0; }));

    // The auto-speak button turns it on and off without speaking.
    const qsizetype before = spoken().size();
    // Unlike its key, which speaks the card at once, the button only changes the setting. The
    // count of utterances taken before is compared at the end to show that nothing was said.
    QTest::mouseClick(row->control(Control::autoSpeak), Qt::LeftButton);
    EXPECT_TRUE(AppSettings::instance().autoSpeakEnabled());
    EXPECT_EQ(fill(Control::autoSpeakRange), green);
    EXPECT_EQ(tip(Control::autoSpeak), l10n.disableAutoSpeak());
    QTest::mouseClick(row->control(Control::autoSpeakRange), Qt::LeftButton);
    ASSERT_TRUE(row->openMenu());
    // The choice in this menu changes the range of auto-speak and the icon on its button, not the
    // one for listening chosen above.
    row->openMenu()->choose(1);
    EXPECT_EQ(AppSettings::instance().readRange(), 1);
    EXPECT_EQ(row->control(Control::autoSpeak)->secondIconName(), "panel-bottom");
    QTest::mouseClick(row->control(Control::autoSpeak), Qt::LeftButton);
    EXPECT_FALSE(AppSettings::instance().autoSpeakEnabled());
    QTest::qWait(50);
    EXPECT_EQ(spoken().size(), before);
}

}  // namespace

// Listen mode belongs to its device: a sync that brings it on from another device speaks
// nothing on this one's open review screen, while the settings that do follow arrive.
TEST_F(ReviewScreenTest, ListenModeSyncedFromAnotherDeviceSpeaksNothingHere) {
    // An engine is found and the screen is open, so speech would really start if listen mode came
    // on. Without that the silence at the end would prove nothing.
    findEspeak();
    seedCard(QStringLiteral("one"));
    seedCard(QStringLiteral("two"));
    ReviewScreenState* state = openReview();
    ASSERT_TRUE(state);
    FakeCloudService cloud;
    ASSERT_TRUE(cloud.start());
    const qint64 uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
    // The account carries two settings. One belongs to the device and must stay behind, and the
    // other follows the user and shows that the settings of this sync were applied at all.
    cloud.user(uid)->settingsUi = QStringLiteral(R"({"tts_listen_mode":true,"tts_listen_read_range":0})");
    ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
    AuthService::setSessionToken(cloud.issueToken(uid));
    AuthService::setUser(QString::number(uid));
    {
        // The sync service lives only in this block, so it is gone before the address and the
        // session are reset.
        SyncService engine;
        EXPECT_TRUE(await(engine.requestSync(SyncReason::manual)));
    }
    ApiClientFactory::setBaseUrlForTesting({});
    AuthService::resetForTesting();
    // The range started as both, so a 0 here can only have come from the account.
    EXPECT_EQ(AppSettings::instance().listenReadRange(), 0);
    QTest::qWait(100);
    EXPECT_FALSE(state->isListening());
    EXPECT_TRUE(spoken().isEmpty());
    // With false as the default, this passes when the setting was never stored and when it was
    // stored as off, and fails only if the synced value was written.
    EXPECT_FALSE(DatabaseService::getSetting<bool>(QStringLiteral("tts_listen_mode"), false));
}
