/*
 * Runs a review session: a queue of due cards is loaded, shuffled and walked with one index, and
 * every step on the way changes plain members and then calls rebuild(), which checks for the end
 * of the session and tells the views. A rating computes the new schedule and moves on without
 * waiting, while storing it goes on in a task that can outlive the screen. Speech and listen mode
 * are coroutines that hold a number taken at their start and give up after a wait once that number
 * is outdated. The recorder keeps the finished session's figures and tracks ratings still being
 * stored, so closing figures are read only after these have landed. Work must start with
 * initState() and end with dispose(); callbacks in between check m_mounted.
 */
#include "screens/review_screen.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QDebug>
#include <QGuiApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/fsrs_scheduler.h"
#include "screens/review_view.h"
#include "screens/statistics_cache.h"
#include "services/app_settings_service.h"
#include "services/math_typesetter.h"
#include "services/review_session_recorder.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/card_line_breaks.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_text.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"

namespace {

// Auto-speak waits this long after a queue is installed, a card is skipped or a card is rated.
// After a rating, storing the outcome waits along with it.
constexpr qint64 kAutoSpeakDelayMs = 500;

// Whether one of the next cards of a queue shows a formula; only the first few are looked at,
// so a large queue costs nothing.
bool queueStartsWithMath(const QList<FlashCard>& cards) {
    constexpr qsizetype kLookAhead = 20;
    for (qsizetype i = 0; i < std::min(cards.size(), kLookAhead); ++i) {
        const FlashCard& card = cards.at(i);
        // A formula on either side counts, since the back will be shown in the same session.
        for (const QString& text : {card.front(), card.back()}) {
            if (!card_markdown::extractMath(text).formulas.isEmpty()) return true;
        }
    }
    return false;
}

// Gives a plain function that has already done its work a completed task to return.
QCoro::Task<void> finished() { co_return; }

// The co_return is never reached, but it makes this a coroutine, so the error is thrown inside the
// task and reaches whoever handles that task, not the caller of this function.
QCoro::Task<void> failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

// The pauses of listen mode.
constexpr qint64 kListenAfterSideMs = 2000;
// Used only when both sides are read, between the end of the back and moving on.
constexpr qint64 kListenAfterBackMs = 1000;
// Silence per card adds up to 2000 + 2000 = 4000 ms when one side is read, and to 2000 + 1000 +
// 2000 = 5000 ms when both are.
constexpr qint64 kListenAfterAdvanceMs = 2000;

// A setting stored without waiting: the value is taken at once, a failed write is only logged.
void storeQuietly(QObject* context, QCoro::Task<void> store, const QString& what) {
    // The label is captured by value because the failure may arrive long after the caller has
    // returned.
    startTask(context, std::move(store), nullptr, [what](const QString& error) {
        qWarning().noquote() << QStringLiteral("[Review] Storing the %1 failed: ").arg(what) + error;
    });
}

}  // namespace

// ---- ReviewScreen ----

ReviewScreen::ReviewScreen(ReviewSessionRecorder* recorder, StatisticsCache* statisticsCache,
                           Notifier<int>* reviewTabNotifier, Notifier<std::optional<QString>>* reviewGroupNotifier,
                           Notifier<bool>* zenModeNotifier, QWidget* parent)
    : QWidget(parent),
      m_recorder(recorder ? recorder : new ReviewSessionRecorder(this)),
      m_statisticsCache(statisticsCache),
      m_reviewTabNotifier(reviewTabNotifier),
      m_reviewGroupNotifier(reviewGroupNotifier),
      m_zenModeNotifier(zenModeNotifier) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The state's constructor reads the recorder and the group notifier back from this widget, so
    // it has to come after the initializer list. By then a null recorder has been replaced by one
    // this widget owns.
    m_state = new ReviewScreenState(this);
    layout->addWidget(m_state->focusNode());
    auto* focusLayout = new QVBoxLayout(m_state->focusNode());
    focusLayout->setContentsMargins(0, 0, 0, 0);
    m_view = new ReviewView(m_state, m_state->focusNode());
    focusLayout->addWidget(m_view);
    // Started last, so that the focus node and the view are in place before loading begins.
    m_state->initState();
}

ReviewScreen::~ReviewScreen() {
    // Disposed while the screen is still whole, before QWidget deletes the children.
    m_state->dispose();
    // The state is built without a QObject parent, so it is deleted by hand. Its destructor calls
    // dispose() again, which returns at once because m_mounted is already false.
    delete m_state;
}

void ReviewScreen::setNotifiers(Notifier<int>* reviewTabNotifier,
                                Notifier<std::optional<QString>>* reviewGroupNotifier,
                                Notifier<bool>* zenModeNotifier) {
    // The old pointers are only compared in didUpdateWidget(), to find out which notifier was
    // exchanged. The zen mode notifier needs no such step, as it is read from the widget at each
    // use.
    Notifier<int>* oldTab = m_reviewTabNotifier;
    Notifier<std::optional<QString>>* oldGroup = m_reviewGroupNotifier;
    m_reviewTabNotifier = reviewTabNotifier;
    m_reviewGroupNotifier = reviewGroupNotifier;
    m_zenModeNotifier = zenModeNotifier;
    m_state->didUpdateWidget(oldTab, oldGroup);
}

// ---- ReviewScreenState: lifecycle ----

ReviewScreenState::ReviewScreenState(ReviewScreen* widget) : m_widget(widget), m_recorder(widget->recorder()) {
    m_focusNode = new QWidget(widget);
    m_focusNode->setObjectName(QStringLiteral("reviewFocus"));
    m_focusNode->setFocusPolicy(Qt::StrongFocus);
    // It takes the screen's keys: the review shortcuts.
    m_focusNode->setAccessibleName(LocalizationScope::instance().localizations().review());
    m_selectedGroup = widget->reviewGroupNotifier() ? widget->reviewGroupNotifier()->value() : std::nullopt;
    // Under a plain QCoreApplication the cast gives null and the member keeps its initial value.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_lifecycleState = app->applicationState();
    }
}

ReviewScreenState::~ReviewScreenState() { dispose(); }

// Must run once before anything else is asked of the state; a second call while mounted does
// nothing, so no connection is made twice.
void ReviewScreenState::initState() {
    if (m_mounted) return;
    m_mounted = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_lifecycleConnection = connect(app, &QGuiApplication::applicationStateChanged, this,
                                        &ReviewScreenState::didChangeAppLifecycleState);
    }
    m_selectedGroup = m_widget->reviewGroupNotifier() ? m_widget->reviewGroupNotifier()->value() : std::nullopt;
    loadCards();
    TTSService::init();
    listenToNotifiers();
    m_listenConnection = connect(&AppSettings::instance().listenModeNotifier(), &ValueNotifier::changed, this,
                                 &ReviewScreenState::handleListenModeChange);
    // Has to follow listenToNotifiers(), because the check for the review tab looks at
    // m_tabNotifier.
    updateTimerState();
    // This runs within the screen's constructor, before the caller can have placed it in a window.
    // Focus and the window size are therefore looked at on the next turn of the event loop. The
    // info panel is decided only while the recorder holds no decision.
    afterFrame([this] {
        if (!m_mounted) return;
        if (isOnReviewTab() && m_focusNode) m_focusNode->setFocus(Qt::OtherFocusReason);
        if (m_recorder && !m_recorder->infoPanelDecided()) {
            m_recorder->decideInfoPanel(isWideSize(m_widget->window()->size()));
            rebuild();
        }
    });
}

// m_mounted falls first, so callbacks that still arrive turn back and rebuild() no longer signals
// views that are about to go. Calling it again has no effect.
void ReviewScreenState::dispose() {
    if (!m_mounted) return;
    m_mounted = false;
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    disconnect(m_lifecycleConnection);
    disconnect(m_listenConnection);
    stopListenMode(true);
    // The pointer is a guarded one: if the widget tree has already deleted the node it is null,
    // and deleting null does nothing.
    delete m_focusNode.data();  // and the page inside it
}

// Old connections are dropped first, so this can be called again for new notifiers without a
// change being handled twice. Either notifier may be null.
void ReviewScreenState::listenToNotifiers() {
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    m_tabNotifier = m_widget->reviewTabNotifier();
    m_groupNotifier = m_widget->reviewGroupNotifier();
    if (m_tabNotifier) {
        m_tabConnection = connect(m_tabNotifier, &ValueNotifier::changed, this, &ReviewScreenState::handleTabChange);
    }
    if (m_groupNotifier) {
        m_groupConnection = connect(m_groupNotifier, &ValueNotifier::changed, this,
                                    &ReviewScreenState::handleExternalGroupChange);
    }
}

// A new tab notifier is only connected. A new group notifier also loads a queue from the value it
// holds now, even if that names the group already selected.
void ReviewScreenState::didUpdateWidget(Notifier<int>* oldReviewTabNotifier,
                                         Notifier<std::optional<QString>>* oldReviewGroupNotifier) {
    if (!m_mounted) return;
    const bool groupMoved = oldReviewGroupNotifier != m_widget->reviewGroupNotifier();
    if (oldReviewTabNotifier != m_widget->reviewTabNotifier() || groupMoved) listenToNotifiers();
    if (groupMoved) handleExternalGroupChange();
}

void ReviewScreenState::didChangeAppLifecycleState(Qt::ApplicationState state) {
    if (!m_mounted || !m_widget->isVisible()) return;
    m_lifecycleState = state;
    if (state == Qt::ApplicationActive && isOnReviewTab()) {
        afterFrame([this] { ensureFocus(); });
    }
    updateTimerState();
}

// The one step that follows a change of state. The end of the session is checked before the
// signal, so a rating, a deletion or listening that moves past the last card needs no check of its
// own, and the views already find the celebration flag set.
void ReviewScreenState::rebuild() {
    if (!m_mounted) return;
    endSessionIfOver();
    emit changed();
}

void ReviewScreenState::endSessionIfOver() {
    // Each of these means there is no running session to end. The snapshot keeps a finished
    // session from being counted again after its celebration has been closed.
    if (m_isLoading || m_loadError || m_showCelebration || m_recorder->hasCompletedSnapshot()) return;
    if (m_currentIndex < m_cards.size()) return;
    m_sessionStopwatch.stop();
    // An empty queue also arrives here, with index 0 and size 0, but nothing was rated or skipped,
    // so there is no celebration. The flag is raised before saving, so a rebuild() reached from
    // there does not end the session a second time.
    if (m_reviewedCount >= 1 || m_skippedCount >= 1) {
        m_showCelebration = true;
        saveCompletedSnapshot();
    }
}

void ReviewScreenState::start(QCoro::Task<void> task) { startTask(this, std::move(task)); }

// A zero timer runs the callback on the next turn of the event loop, and not at all if this object
// has been deleted by then. A state that is disposed but not yet deleted still gets it, hence the
// m_mounted checks in the callbacks.
void ReviewScreenState::afterFrame(std::function<void()> callback) {
    QTimer::singleShot(0, this, std::move(callback));
}

// Past the end of the queue there is no card; syncCurrentCardToSidebar() then publishes the empty
// value.
std::optional<FlashCard> ReviewScreenState::currentCard() const {
    if (m_currentIndex < 0 || m_currentIndex >= m_cards.size()) return std::nullopt;
    return m_cards.at(m_currentIndex);
}

// ---- Queue and group ----

void ReviewScreenState::loadCards() {
    // Cleared at once, because endSessionIfOver() does nothing while a snapshot exists and the new
    // session could not end.
    m_recorder->clearCompletedSnapshot();
    m_showCelebration = false;
    m_celebrationFading = false;
    // m_isLoading is not raised again here, so a queue already on screen stays there until
    // installQueue() replaces it.
    startTask(
        this, loadQueue(m_selectedGroup),
        [this](LoadedQueue loaded) {
            if (!m_mounted) return;
            // Must be cleared before installQueue(), whose rebuild() would otherwise skip the
            // check for a finished queue.
            m_loadError.reset();
            m_planSnapshot = std::move(loaded.plan);
            m_dueCount = loaded.due;
            installQueue(std::move(loaded.cards));
        },
        [this](const QString& error) {
            qWarning().noquote() << QStringLiteral("[Review] Loading the queue failed: ") + error;
            if (!m_mounted) return;
            // A queue already shown stays, with the failure as a message; in place of the
            // progress indicator the failure is shown on the page.
            if (!m_isLoading && !m_loadError) {
                reportFailure(error);
                return;
            }
            // Reached by a first load, or by a retry after a failed one; in both cases there is no
            // queue to keep.
            m_isLoading = false;
            m_loadError = error;
            rebuild();
        });
}

// Nothing of the state is touched here. If one of the three reads throws, the whole result is
// dropped, so cards, plan and due count are replaced together or not at all. Only the cards are
// limited to the group.
QCoro::Task<ReviewScreenState::LoadedQueue> ReviewScreenState::loadQueue(std::optional<QString> group) {
    LoadedQueue loaded;
    loaded.cards = co_await DatabaseService::getDueCards(group);
    loaded.plan = co_await DatabaseService::getGroupPlanSnapshot();
    loaded.due = co_await DatabaseService::getDueCardsCount();
    co_return loaded;
}

// Begins a new session: order, index, counts and session clock all start afresh, before the first
// rebuild() can look at them.
void ReviewScreenState::installQueue(QList<FlashCard> cards) {
    m_isLoading = false;
    std::shuffle(cards.begin(), cards.end(), *QRandomGenerator::global());
    m_cards = std::move(cards);
    m_currentIndex = 0;
    m_showBack = false;
    m_reviewedCount = m_againCount = m_hardCount = m_goodCount = m_easyCount = 0;
    m_skippedCount = m_newCount = m_recallCount = 0;
    m_earliestNextReview.reset();
    // Gives 0 to 4 even for a negative clock value: -3 % 5 is -3 in C++, then -3 + 5 = 2 and 2 % 5
    // = 2. A positive 1003 gives 3, then 8, then 3.
    m_themeIndex = int(((Clock::nowMs() % 5) + 5) % 5);
    m_sessionStopwatch.reset();
    m_sessionStopwatch.start();
    updateTimerState();
    // Views are rebuilt once the whole step is done, as they would be on the next frame: a
    // finished queue stops the session clock that was just started.
    rebuild();
    // The math engine is loaded when first needed: as a session with formulas begins, so that
    // a later card with math does not wait for it.
    if (queueStartsWithMath(m_cards)) MathTypesetter::instance().warmUp();
    scheduleSelectionSync();
    // Only the first successful load resumes listen mode. Later ones follow a choice of group,
    // which has just stopped it.
    if (!m_firstLoadDone) {
        m_firstLoadDone = true;
        // Listen mode left on (last time, or by a sync) goes on where cards are due.
        if (!m_cards.isEmpty() && AppSettings::instance().listenModeEnabled()) {
            // Checked again when the callback runs, since listening may have been started by other
            // means in the meantime.
            afterFrame([this] {
                if (m_mounted && !m_isListening) start(startListenMode());
            });
        }
    }
    if (AppSettings::instance().autoSpeakEnabled() && !m_cards.isEmpty()) {
        Timers::singleShot(kAutoSpeakDelayMs, this, [this] {
            if (m_mounted) start(startAutoSpeak());
        });
    }
}

// The text "all" stands for no group and becomes an empty optional, which is what loadQueue()
// hands to the database. With fromNotifier set the value came from the notifier and is not written
// back to it.
void ReviewScreenState::selectReviewGroup(const QString& group, bool fromNotifier) {
    stopListenMode();
    const std::optional<QString> selected =
        group == QLatin1String("all") ? std::nullopt : std::optional<QString>(group);
    m_selectedGroup = selected;
    // Until the new queue arrives, the old one is shown from its first card.
    m_currentIndex = 0;
    m_reviewedCount = 0;
    m_showBack = false;
    rebuild();
    // The notifier tells its listeners at once, so a change loads through
    // handleExternalGroupChange before this call goes on.
    if (!fromNotifier && m_groupNotifier) m_groupNotifier->setValue(selected);
    if (!m_mounted) return;
    loadCards();
}

// The flag stops a change that is signalled while one is being handled from starting another
// round. An empty value or a missing notifier is passed on as "all", which selectReviewGroup()
// turns back into an empty optional.
void ReviewScreenState::handleExternalGroupChange() {
    if (m_handlingGroupChange || !m_mounted) return;
    m_handlingGroupChange = true;
    const std::optional<QString> group = m_groupNotifier ? m_groupNotifier->value() : std::nullopt;
    selectReviewGroup(group.value_or(QStringLiteral("all")), true);
    m_handlingGroupChange = false;
}

void ReviewScreenState::handleTabChange() {
    updateTimerState();
    if (isOnReviewTab()) afterFrame([this] { ensureFocus(); });
}

// ---- Publishing the current card ----

void ReviewScreenState::scheduleSelectionSync() {
    // Several requests within one turn of the event loop end in a single publication.
    if (m_selectionSyncScheduled) return;
    m_selectionSyncScheduled = true;
    afterFrame([this] {
        // Lowered before the call, so a request made from inside it is scheduled again and not
        // lost.
        m_selectionSyncScheduled = false;
        if (m_mounted) syncCurrentCardToSidebar();
    });
}

void ReviewScreenState::syncCurrentCardToSidebar() {
    // The card is read when the callback runs, not when it was asked for, so after two quick steps
    // the card then current is the one published.
    afterFrame([this] {
        if (!m_mounted) return;
        CurrentCardProvider* provider = CurrentCardScope::of(m_widget);
        if (!provider) return;
        // Whatever else changes the provider's card redraws the screen too.
        connect(provider, &CurrentCardProvider::changed, this, &ReviewScreenState::rebuild, Qt::UniqueConnection);
        provider->select(currentCard());
    });
}

// ---- Time and focus ----

bool ReviewScreenState::isOnReviewTab() const {
    // Without a notifier the screen counts as being on the review tab.
    return !m_tabNotifier || m_tabNotifier->value() == 0;
}

bool ReviewScreenState::shouldTrackTimers() const {
    return isOnReviewTab() && m_lifecycleState == Qt::ApplicationActive;
}

// Pauses and resumes the card clock without resetting it, so time spent on another tab or in
// another application stays out of the duration that onRating() logs.
void ReviewScreenState::updateTimerState() {
    if (shouldTrackTimers()) {
        m_cardStopwatch.start();
    } else {
        m_cardStopwatch.stop();
    }
}

// The shortcuts arrive through the focus node, and a click or a dialog can take the focus away, so
// the actions call this to get it back.
void ReviewScreenState::ensureFocus() {
    if (m_mounted && m_focusNode && !m_focusNode->hasFocus()) m_focusNode->setFocus(Qt::OtherFocusReason);
}

// ---- Rating ----

QCoro::Task<void> ReviewScreenState::onRating(Rating rating) {
    // This function has no wait of its own: its body runs within the call, and finished() or
    // failed() wraps the outcome in a task. Past the end of the queue, or inside a rating, it does
    // nothing.
    if (m_currentIndex >= m_cards.size() || m_isProcessingRating) return finished();
    stopListenMode();
    m_isProcessingRating = true;
    m_pressedRating = rating;

    // Everything up to moving on runs without a wait, so no other rating, skip or key comes
    // between.
    std::optional<FlashCard> updated;
    // Filled inside the try block and read after it. The catch block returns, so behind it all
    // three hold a value.
    std::optional<FlashCard> before;
    std::optional<ReviewLog> log;
    try {
        ensureFocus();
        const FlashCard current = m_cards.at(m_currentIndex);
        // Kept as the base for storing, which needs the card as it was before the rating to tell
        // what the rating changed.
        before = current;
        Card card;
        card.difficulty = current.difficulty();
        card.stability = current.stability();
        card.reps = int(current.reps());
        card.lapses = int(current.lapses());
        card.state = int(current.state());
        card.elapsedDays = int(current.elapsedDays());
        card.scheduledDays = int(current.scheduledDays());
        card.lastReview = current.lastReview();
        card.due = current.nextReview();
        const Card result = FSRSScheduler::fromSettings().processWithSettings(card, rating);

        // Elapsed days stay as stored: a rating does not change them.
        updated = current.copyWith({.reps = result.reps,
                                    .stability = result.stability,
                                    .difficulty = result.difficulty,
                                    .scheduledDays = result.scheduledDays,
                                    .lapses = result.lapses,
                                    .state = result.state,
                                    .nextReview = result.due,
                                    .lastReview = result.lastReview});

        m_cardStopwatch.stop();
        // Whole seconds, cut off and not rounded: 8700 ms is logged as 8.
        const qint64 seconds = m_cardStopwatch.elapsedMs() / 1000;
        // Taken from the card before the rating, and both conditions must hold: a card in state 0
        // that already has repetitions counts as a recall.
        const bool isNew = current.state() == 0 && current.reps() == 0;
        switch (rating) {
            case Rating::again: ++m_againCount; break;
            case Rating::hard: ++m_hardCount; break;
            case Rating::good: ++m_goodCount; break;
            case Rating::easy: ++m_easyCount; break;
        }
        if (isNew) {
            ++m_newCount;
        } else {
            ++m_recallCount;
        }
        // The minimum over the session; installQueue() clears it and the snapshot carries it to
        // the summary.
        if (!m_earliestNextReview || result.due < *m_earliestNextReview) m_earliestNextReview = result.due;

        // The log takes its time from the scheduler's result, so it agrees with the last review
        // stored on the card; the clock is used only if the result has none.
        log.emplace(ReviewLog::Fields{.cardId = current.id(),
                                      .rating = RatingUtil::index(rating),
                                      .reviewedAt = result.lastReview.value_or(Clock::nowMs()),
                                      .intervalBefore = current.scheduledDays(),
                                      .intervalAfter = result.scheduledDays,
                                      .duration = seconds,
                                      .isNewCard = isNew});

        // The queue keeps the rated version, so a later edit of this card starts from its new
        // schedule.
        m_cards.replace(m_currentIndex, *updated);
        ++m_reviewedCount;
        ++m_currentIndex;
        m_showBack = false;
        m_isProcessingRating = false;
        // Reset before the timer state is updated, so the next card starts at zero and its clock
        // runs only if the tab and the application are active.
        m_cardStopwatch.reset();
        updateTimerState();
        // Counted before the rebuild: a view that finds the session over reads its figures
        // only once this rating is stored.
        m_recorder->beginOutcome();
        rebuild();
    } catch (...) {
        // If the scheduler throws, index, counts and queue are still untouched, as they change
        // only after it. The same card stays up and can be rated again, because the processing
        // flag is lowered.
        const std::exception_ptr error = std::current_exception();
        m_isProcessingRating = false;
        m_pressedRating.reset();
        rebuild();
        return failed(error);
    }

    // Publishing, the statistics cache and storing follow at once, or after the auto-speak
    // pause. They do not hang on this object: a rating is stored even when the screen is
    // gone by then.
    QPointer<ReviewScreenState> self(this);
    QPointer<ReviewSessionRecorder> recorder = m_recorder;
    QPointer<StatisticsCache> statistics = m_widget->statisticsCache();
    // Everything needed later is copied into the closure. With auto-speak on it runs 500 ms from
    // now, when the queue may have been replaced or the screen closed.
    auto moveOn = [self, recorder, statistics, card = *updated, base = *before, entry = *log] {
        if (self && self->mounted()) self->syncCurrentCardToSidebar();
        if (statistics) statistics->invalidate();
        // Not tied to this object: it stores also once the screen is gone.
        QObject* context = recorder ? static_cast<QObject*>(recorder.data()) : QCoreApplication::instance();
        startTask(context, persistReviewOutcome(self, recorder, card, base, entry));
    };
    if (AppSettings::instance().autoSpeakEnabled()) {
        // The outcome is left with the recorder under a key and handed out once. Whoever takes it
        // first, this timer or the quit, runs it; the other finds nothing, so a rating is not
        // stored twice.
        const quint64 key = recorder->addPendingOutcome(moveOn);
        Timers::singleShot(kAutoSpeakDelayMs, QCoreApplication::instance(), [self, recorder, key] {
            if (!recorder) return;
            const std::function<void()> pending = recorder->takePendingOutcome(key);
            if (!pending) return;  // already run at quit
            if (self && self->mounted()) self->start(self->startAutoSpeak());
            pending();
        });
    } else {
        moveOn();
    }
    return finished();
}

// All arguments are held by value because the coroutine can outlast the screen that started it.
// The screen is looked at again after each wait; without it only the storing and the sync take
// place.
QCoro::Task<void> ReviewScreenState::persistReviewOutcome(QPointer<ReviewScreenState> self,
                                                           QPointer<ReviewSessionRecorder> recorder, FlashCard card,
                                                           FlashCard base, ReviewLog log) {
    // The destructor reports the outcome as settled on every way out, early return and exception
    // included. Without that, the figures awaited through whenOutcomesSettled() would never be
    // read.
    struct Settle {
        QPointer<ReviewSessionRecorder> recorder;
        ~Settle() {
            if (recorder) recorder->settleOutcome();
        }
    } settle{recorder};
    try {
        // Card and log in one write: a crash or failure never keeps one without the other.
        // Only the rating's fields are written, so an edit stored since the queue was loaded
        // (through the local API) survives.
        co_await DatabaseService::storeReviewOutcome(card, log, base);
        // Only reached once the write has succeeded, so a failed rating starts no sync.
        SyncService::instance().triggerSync();
        if (!self || !self->mounted()) co_return;
        GroupPlanSnapshot plan = co_await DatabaseService::getGroupPlanSnapshot();
        if (!self || !self->mounted()) co_return;
        self->m_planSnapshot = std::move(plan);
        self->rebuild();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Persist review outcome failed: ") + errorText(e);
        // Shown even when the screen is gone: the card keeps its stored schedule and comes
        // back at the next load.
        reportFailure(errorText(e));
    }
}

// ---- Skip, flip, finished session ----

void ReviewScreenState::onSkip() {
    // Listening and speech stop even if the skip itself is then refused.
    stopListenMode();
    ensureFocus();
    // The last card cannot be skipped (nor can an empty queue).
    if (m_currentIndex >= m_cards.size() - 1) return;
    // The size is signed, so the check above also holds for an empty queue: 0 >= -1 returns. With
    // five cards, index 4 >= 4 returns too. Nothing is stored for a skipped card, so its schedule
    // stays as it is.
    ++m_currentIndex;
    ++m_skippedCount;
    m_showBack = false;
    rebuild();
    syncCurrentCardToSidebar();
    if (AppSettings::instance().autoSpeakEnabled()) {
        Timers::singleShot(kAutoSpeakDelayMs, this, [this] {
            if (m_mounted) start(startAutoSpeak());
        });
    }
}

void ReviewScreenState::toggleShowBack() {
    ensureFocus();
    m_cardStopwatch.start();
    m_showBack = !m_showBack;
    rebuild();
}

void ReviewScreenState::saveCompletedSnapshot() {
    // The session clock was stopped by endSessionIfOver(), so the elapsed time is final. The
    // streak is carried over from the recorder's present snapshot until readFinishedFigures()
    // brings the new one.
    m_recorder->saveSnapshot({.reviewed = m_reviewedCount,
                              .again = m_againCount,
                              .hard = m_hardCount,
                              .good = m_goodCount,
                              .easy = m_easyCount,
                              .newCount = m_newCount,
                              .recall = m_recallCount,
                              .skipped = m_skippedCount,
                              .earliestNextReview = m_earliestNextReview,
                              .themeIndex = m_themeIndex,
                              .elapsed = m_sessionStopwatch.elapsedMs(),
                              .streak = m_recorder->snapshot().streak});

    // The last rating is still being stored when the view finds the queue finished; read
    // before it lands, the due count and the streak would leave it out.
    const QPointer<ReviewScreenState> self(this);
    m_recorder->whenOutcomesSettled([self] { readFinishedFigures(self); });
}

// Two independent reads; each is applied and drawn when it arrives, in whichever order that
// happens.
void ReviewScreenState::refreshCounts() {
    startTask(this, DatabaseService::getDueCardsCount(), [this](qint64 count) {
        if (!m_mounted) return;
        m_dueCount = count;
        rebuild();
    });
    startTask(this, DatabaseService::getGroupPlanSnapshot(), [this](GroupPlanSnapshot plan) {
        if (!m_mounted) return;
        m_planSnapshot = std::move(plan);
        rebuild();
    });
}

// Takes a guarded pointer because it is called back once the outcomes have settled, and the screen
// may be gone by then.
void ReviewScreenState::readFinishedFigures(QPointer<ReviewScreenState> self) {
    if (!self || !self->mounted()) return;
    // Applied when they arrive while the state is still mounted; a failure is only logged.
    ReviewScreenState* state = self;
    state->refreshCounts();
    startTask(state, DatabaseService::getConsecutiveReviewStreak(), [state](qint64 streak) {
        if (!state->m_mounted) return;
        state->m_recorder->setSnapshotStreak(streak);
        state->rebuild();
    });
}

// ---- Speech ----

void ReviewScreenState::endUtterances() {
    // Raised first, so a speak() that goes on because of the stop finds its number outdated. The
    // speaking flag is left to the caller.
    ++m_utterance;
    TTSService::stop();
}

QCoro::Task<void> ReviewScreenState::speak() {
    ensureFocus();
    if (m_currentIndex >= m_cards.size()) co_return;
    const FlashCard& card = m_cards.at(m_currentIndex);
    // The text is copied before the wait, during which the queue may be replaced.
    const QString text = m_showBack ? card.back() : card.front();
    // The number tells who owns the speaking flag. If the first call takes 7 and a second one 8,
    // the first finds 7 != 8 when its wait ends and leaves the flag to the second.
    const quint64 utterance = ++m_utterance;
    const QPointer<ReviewScreenState> self(this);
    m_isSpeaking = true;
    rebuild();
    co_await TTSService::speak(text);
    // A newer utterance or a stop owns the flag by now.
    if (!self || !m_mounted || utterance != m_utterance) co_return;
    m_isSpeaking = false;
    rebuild();
}

void ReviewScreenState::stopSpeak() {
    endUtterances();
    m_isSpeaking = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::startAutoSpeak() {
    // The setting is read again here because the call often comes from a timer, and auto-speak may
    // have been turned off while it ran.
    if (!AppSettings::instance().autoSpeakEnabled() || m_currentIndex >= m_cards.size()) co_return;
    ensureFocus();
    // A copy and not a reference, since the back is read after a wait in which the queue can
    // change.
    const FlashCard card = m_cards.at(m_currentIndex);
    const int range = AppSettings::instance().readRange();
    const quint64 utterance = ++m_utterance;
    const QPointer<ReviewScreenState> self(this);
    // Stopped, overtaken or gone: the rest of the sequence must not speak or change the
    // screen, which may show another card by now.
    const auto ended = [&] { return !self || !m_mounted || utterance != m_utterance; };
    m_isSpeaking = true;
    rebuild();
    // Range 0 reads the front, 1 the back, and any other value reads the front and then the back
    // without turning the card.
    if (range == 0) {
        co_await TTSService::speak(card.front());
        if (ended()) co_return;
        m_showBack = false;
    } else if (range == 1) {
        co_await TTSService::speak(card.back());
        if (ended()) co_return;
        m_showBack = true;  // the back is shown once it was heard
    } else {
        co_await TTSService::speak(card.front());
        if (ended()) co_return;
        co_await TTSService::speak(card.back());
        if (ended()) co_return;
    }
    m_isSpeaking = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::startListenMode() {
    if (m_cards.isEmpty()) co_return;
    const QPointer<ReviewScreenState> self(this);
    // Auto-speak and listen mode exclude each other; an auto-speak still running ends too.
    storeQuietly(this, AppSettingsService::setAutoSpeakEnabled(false), QStringLiteral("auto-speak"));
    // Outdates a running speak() or startAutoSpeak(), which then leaves the flags alone when its
    // wait ends.
    ++m_utterance;
    m_isSpeaking = false;
    // Set before the setting is written: the change of the setting calls handleListenModeChange(),
    // which must find listening already on, or it would start a second run.
    m_isListening = true;
    const quint64 run = ++m_listenRun;
    rebuild();
    try {
        // A failed write is logged and listening goes on; only the stored setting is affected.
        co_await AppSettingsService::setListenModeEnabled(true);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[Review] Storing the listen mode failed: ") + errorText(e);
    }
    // While the setting was being stored, listening may have been stopped, or stopped and started
    // again. In the second case m_isListening is true once more, and only the run number shows
    // that this call is outdated.
    if (!self || !m_mounted || !m_isListening || run != m_listenRun) co_return;
    co_await playNextCardInListenMode();
}

// Unlike onSkip() this may step past the last card, and rebuild() then ends the session. A card of
// which one side was read counts as skipped; one heard on both sides does not.
void ReviewScreenState::advanceListening(bool countSkip) {
    ++m_currentIndex;
    m_showBack = false;
    if (countSkip) ++m_skippedCount;
    rebuild();
    syncCurrentCardToSidebar();
}

QCoro::Task<void> ReviewScreenState::playNextCardInListenMode() {
    const quint64 run = m_listenRun;
    const QPointer<ReviewScreenState> self(this);
    // After every wait: stopped, restarted or gone ends this loop where it stands.
    const auto going = [&] { return self && m_mounted && m_isListening && run == m_listenRun; };
    // The condition also serves as the check after the wait at the end of the loop body.
    while (going()) {
        if (m_currentIndex >= m_cards.size()) {
            stopListenMode();
            co_return;
        }
        // Copied, because the card is used across several waits in which the queue may be edited
        // or replaced.
        const FlashCard card = m_cards.at(m_currentIndex);
        // Read for every card: a change in the menu applies from the next one.
        const int range = AppSettings::instance().listenReadRange();
        if (range == 0 || range == 1) {
            co_await TTSService::speak(range == 0 ? card.front() : card.back());
            if (!going()) co_return;
            co_await Timers::wait(kListenAfterSideMs, this);
            if (!going()) co_return;
            advanceListening(true);
        } else {
            co_await TTSService::speak(card.front());
            if (!going()) co_return;
            // The back is shown before it is read, which leaves two seconds to look at the answer.
            m_showBack = true;
            rebuild();
            co_await Timers::wait(kListenAfterSideMs, this);
            if (!going()) co_return;
            co_await TTSService::speak(card.back());
            if (!going()) co_return;
            co_await Timers::wait(kListenAfterBackMs, this);
            if (!going()) co_return;
            advanceListening(false);
        }
        co_await Timers::wait(kListenAfterAdvanceMs, this);
    }
}

// Also serves to silence other speech, so it is called when listening may not be on. Raising both
// numbers ends any coroutine that is waiting now as soon as its wait is over.
void ReviewScreenState::stopListenMode(bool fromDispose) {
    TTSService::stop();
    ++m_utterance;
    ++m_listenRun;
    // Lowered before the setting is written, so the change signalled by that write finds nothing
    // left to stop in handleListenModeChange().
    const bool wasListening = std::exchange(m_isListening, false);
    // Every stop is mirrored in the setting; with nothing to change there is nothing to write.
    if (wasListening || AppSettings::instance().listenModeEnabled()) {
        storeQuietly(this, AppSettingsService::setListenModeEnabled(false), QStringLiteral("listen mode"));
    }
    if (fromDispose || !m_mounted) return;
    m_isSpeaking = false;
    rebuild();
}

// Acts on changes of the setting made elsewhere. The state's own writes pass through both branches
// without effect, because m_isListening is changed before the setting. With an empty queue,
// turning it on starts nothing.
void ReviewScreenState::handleListenModeChange() {
    if (!m_mounted) return;
    const bool on = AppSettings::instance().listenModeEnabled();
    if (on && !m_isListening && !m_cards.isEmpty()) {
        start(startListenMode());
    } else if (!on && m_isListening) {
        stopListenMode();
    }
}

// Changes the setting only: turned on, it speaks from the next card, and turned off, it lets a
// running utterance finish. The key variant below acts on the current card at once.
void ReviewScreenState::toggleAutoSpeak() {
    const bool on = !AppSettings::instance().autoSpeakEnabled();
    if (on) stopListenMode();
    storeQuietly(this, AppSettingsService::setAutoSpeakEnabled(on), QStringLiteral("auto-speak"));
    rebuild();
}

void ReviewScreenState::toggleAutoSpeakByKey() {
    const bool on = !AppSettings::instance().autoSpeakEnabled();
    if (on) {
        stopListenMode();
    } else {
        stopSpeak();
    }
    // Must come before startAutoSpeak(), which reads the setting and returns if it is still off.
    storeQuietly(this, AppSettingsService::setAutoSpeakEnabled(on), QStringLiteral("auto-speak"));
    rebuild();
    if (on) start(startAutoSpeak());
}

void ReviewScreenState::setListenReadRange(int range) {
    storeQuietly(this, AppSettingsService::setListenReadRange(range), QStringLiteral("listen range"));
    rebuild();
}

// startAutoSpeak() reads the range once as it begins, so a change applies from the next time it
// runs.
void ReviewScreenState::setReadRange(int range) {
    storeQuietly(this, AppSettingsService::setReadRange(range), QStringLiteral("speak range"));
    rebuild();
}

// ---- Card actions ----

void ReviewScreenState::reportFailure(const QString& error) {
    // Uses nothing of the state, so persistReviewOutcome() can report a failure after the screen
    // has gone.
    FloatingSnackBarService::instance().showSnackBar(
        LocalizationScope::instance().localizations().errorWithDetails(error), std::nullopt, true,
        SnackBarType::error);
}

void ReviewScreenState::toggleInfoPanel() {
    m_recorder->setInfoPanelVisible(!m_recorder->infoPanelVisible());
    rebuild();
}

void ReviewScreenState::toggleZenMode() {
    m_zenMode = !m_zenMode;
    rebuild();
    if (m_widget && m_widget->zenModeNotifier()) m_widget->zenModeNotifier()->setValue(m_zenMode);
}

void ReviewScreenState::changeFontSize(int delta) {
    // At the limits the step is cut short: 47 + 2 gives 48, and 12 - 2 stays 12.
    const double size = std::clamp(AppSettings::instance().reviewFontSize() + delta, 12.0, 48.0);
    // The setting takes the new size at once; storing it runs on.
    storeQuietly(this, AppSettingsService::setReviewFontSize(size), QStringLiteral("font size"));
    rebuild();
}

// Shows the cards already loaded again in the same order, without asking the database.
void ReviewScreenState::restartQueue() {
    m_showBack = false;
    m_currentIndex = 0;
    m_recorder->clearCompletedSnapshot();
    m_celebrationFading = false;
    rebuild();
    scheduleSelectionSync();
}

// Answers true once per celebration, so a caller asking repeatedly starts only one fade.
// endCelebration() clears both flags.
bool ReviewScreenState::beginCelebrationFade() {
    if (!m_mounted || !m_showCelebration || m_celebrationFading) return false;
    m_celebrationFading = true;
    return true;
}

// The snapshot stays with the recorder, so the rebuild() here does not begin the celebration
// again.
void ReviewScreenState::endCelebration() {
    if (!m_showCelebration) return;
    m_showCelebration = false;
    m_celebrationFading = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::editCurrentCard() {
    if (m_currentIndex >= m_cards.size()) co_return;
    DialogHost* host = DialogHost::of(m_widget);
    if (!host) co_return;
    const FlashCard card = m_cards.at(m_currentIndex);
    const QPointer<ReviewScreenState> self(this);
    // "<br>" forms stay as typed; backslash-n pairs become the editor's lines.
    const QString front = card_text::decodeLineBreaks(card.front());
    const QString back = card_text::decodeLineBreaks(card.back());
    // The editor works on these through plain pointers. They live in the coroutine's frame and so
    // last through the wait for the dialog, after which the edited texts are read from them.
    Notifier<QString> frontController(front);
    Notifier<QString> backController(back);

    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    auto* content = new QFrame;
    content->setObjectName(QStringLiteral("reviewEditDialog"));
    content->setStyleSheet(QStringLiteral("QFrame#reviewEditDialog { background: %1; border-radius: 16px; }")
                               .arg(roles.surface.name()));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    auto* icon = new QLabel;
    auto* titleText = new QLabel(l10n.edit());
    titleText->setTextFormat(Qt::PlainText);
    titleRow->addWidget(icon);
    titleRow->addWidget(titleText);
    const QColor headerFill = roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
    const QColor headerText = roles.onPrimaryContainer.isValid() ? roles.onPrimaryContainer : roles.onPrimary;
    auto* header = new DialogTitleBar(title, headerFill, headerText);
    // The header is built around the title row but also supplies the icon, so the picture can be
    // set only now.
    icon->setPixmap(header->titleIcon(QStringLiteral("square-pen")));
    column->addWidget(header);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(10, 10, 10, 10);
    FastPasteEditor::Fields fields;
    fields.frontController = &frontController;
    fields.backController = &backController;
    fields.hint = QStringLiteral("Enter content...\nDrag slider to adjust split");
    fields.submitLabel = l10n.save();
    fields.initialText = front + QLatin1Char('\n') + back;
    // The number of lines that belong to the front. "a\nb" gives 2, so the back begins at the
    // third line of the text; an empty front gives 1, for its one empty line.
    fields.initialSplitIndex = int(front.split(QLatin1Char('\n')).size());
    fields.onSubmit = [dialog = QPointer<QWidget>(content)] {
        if (dialog) DialogHost::close(dialog, true);
    };
    body->addWidget(new FastPasteEditor(fields));
    column->addLayout(body, 1);

    DialogOptions options;
    // Sets no width limit in pixels, so that the factor below decides.
    options.maxWidth = std::numeric_limits<qreal>::max();
    options.widthFactor = 0.9;
    options.maxHeightFactor = 0.85;
    options.fillHeight = true;
    options.radius = 16;
    const std::optional<QVariant> saved = co_await host->show(content, options);
    if (!self || !self->m_mounted) co_return;
    ensureFocus();
    // Any ending other than a submit drops the typed texts.
    if (!saved || !saved->toBool()) co_return;
    // The id is passed and not the index, since the queue may have moved on while the dialog was
    // open.
    co_await storeEditedSides(card.id(), frontController.value(), backController.value());
}

QCoro::Task<void> ReviewScreenState::storeEditedSides(QString cardId, QString frontText, QString backText) {
    // If the card has left the queue by now, nothing is stored. Otherwise the queue's present
    // version is the base, not the one from when the dialog opened.
    const auto at = std::find_if(m_cards.cbegin(), m_cards.cend(), [&](const FlashCard& c) { return c.id() == cardId; });
    if (at == m_cards.cend()) co_return;
    const FlashCard card = *at;
    const QString front = card_text::encodeLineBreaks(frontText);
    const QString back = card_text::encodeLineBreaks(backText);
    // Compared in the stored form, after encoding, so saving without a change causes neither a
    // write nor a sync.
    if (front == card.front() && back == card.back()) co_return;
    const QPointer<ReviewScreenState> self(this);
    FlashCard stored = card;
    try {
        stored = co_await DatabaseService::updateCard(card.copyWith({.front = front, .back = back}));
    } catch (const std::exception& e) {
        reportFailure(errorText(e));
        co_return;
    }
    SyncService::instance().triggerSync();
    if (!self || !self->m_mounted) co_return;
    // Searched anew by id, because positions may have shifted during the write.
    for (qsizetype i = 0; i < m_cards.size(); ++i) {
        if (m_cards.at(i).id() == cardId) m_cards.replace(i, stored);
    }
    m_showBack = false;
    rebuild();
    syncCurrentCardToSidebar();
}

QCoro::Task<void> ReviewScreenState::deleteCurrentCard() {
    // Stopped before the question is asked, so listening does not move through the queue behind
    // the dialog. The id fixes which card is meant.
    stopListenMode();
    ensureFocus();
    if (m_currentIndex >= m_cards.size()) co_return;
    const QString id = m_cards.at(m_currentIndex).id();
    const QPointer<ReviewScreenState> self(this);
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    // A stray key must not cost a card: the same question as in the card list.
    const bool confirmed = co_await confirmCardDeletion(
        DialogHost::forWidget(m_widget),
        {.title = l10n.delete_(), .message = l10n.deleteCardConfirm(), .objectName = QStringLiteral("deleteCardConfirm")});
    if (!self || !self->m_mounted) co_return;
    ensureFocus();
    if (!confirmed) co_return;
    try {
        co_await DatabaseService::deleteCard(id);
    } catch (const std::exception& e) {
        reportFailure(errorText(e));
        co_return;
    }
    if (!self || !self->m_mounted) co_return;
    FloatingSnackBarService::instance().showSnackBar(l10n.deletedCard());
    refreshCounts();
    const auto at = std::find_if(m_cards.cbegin(), m_cards.cend(), [&](const FlashCard& c) { return c.id() == id; });
    if (at == m_cards.cend()) co_return;
    // The position is looked up after the waits. If a card before the current one goes, the index
    // follows: position 1 with index 3 makes it 2, and the same card stays current.
    const qsizetype position = at - m_cards.cbegin();
    m_cards.removeAt(position);
    // The card after it takes its place; at the end of the queue the index equals the new
    // length, so the session is finished and no done card comes back.
    if (position < m_currentIndex) --m_currentIndex;
    m_showBack = false;
    rebuild();
    scheduleSelectionSync();
}

// ---- Display text ----

const QRegularExpression& ReviewScreenState::clozeRegex() {
    // Matches {{c1::Paris::city}} with "Paris" as group 1 and "city" as group 2; the second part
    // is optional. The lazy groups keep two gaps in one line apart. The dot does not match a line
    // break, so a gap has to stand on one line.
    static const QRegularExpression re(QStringLiteral(R"(\{\{c\d+::(.*?)(?:::(.*?))?\}\})"));
    return re;
}

// Copies the text and replaces each gap. "In {{c1::Paris::city}}." becomes "In **Paris**." when
// revealed and "In [city]." when hidden; without a hint the hidden form is "[...]".
QString ReviewScreenState::processCloze(const QString& front, bool reveal) {
    QString out;
    qsizetype last = 0;
    auto it = clozeRegex().globalMatch(front);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(front).mid(last, m.capturedStart() - last);
        if (reveal) {
            out += QStringLiteral("**") + m.captured(1) + QStringLiteral("**");
        } else {
            out += m.hasCaptured(2) ? QLatin1Char('[') + m.captured(2) + QLatin1Char(']') : QStringLiteral("[...]");
        }
        last = m.capturedEnd();
    }
    // The rest after the last gap, or the whole text if there was none.
    out += QStringView(front).mid(last);
    return out;
}

QString ReviewScreenState::convertBrToNewline(const QString& text) { return card_text::convertBrToNewline(text); }

QString ReviewScreenState::displayText(const QString& front, const QString& back, bool showBack) {
    // Line breaks are converted before gaps are looked for, so the pattern sees the text as it
    // will be shown.
    const QString shownFront = convertBrToNewline(card_text::decodeLineBreaks(front));
    const QString shownBack = convertBrToNewline(card_text::decodeLineBreaks(back));
    if (!clozeRegex().match(shownFront).hasMatch()) return showBack ? shownBack : shownFront;
    if (!showBack) return processCloze(shownFront, false);
    QString text = processCloze(shownFront, true);
    // For a card with gaps, the answer side is the filled-in front, with the back under a rule of
    // six line characters. An empty back leaves the rule out.
    if (!shownBack.isEmpty()) text += QStringLiteral("\n\n") + QString(6, QChar(0x2500)) + QStringLiteral("\n\n") + shownBack;
    return text;
}

// ---- Keyboard ----

bool ReviewScreenState::isReviewKey(int key) {
    switch (key) {
        // Has to name the same keys as the switch in handleKeyEvent(): a key missing here never
        // reaches its action, and one listed only here would be swallowed without effect.
        case Qt::Key_Space: case Qt::Key_A: case Qt::Key_P: case Qt::Key_S: case Qt::Key_D: case Qt::Key_E:
        case Qt::Key_Q: case Qt::Key_W: case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_Z: case Qt::Key_X:
        case Qt::Key_C: case Qt::Key_V: case Qt::Key_R: case Qt::Key_L:
            return true;
        default:
            return false;
    }
}

// The result tells the caller whether the key was used; false leaves it to others. Actions that
// return a task are handed to start(), so this does not wait for them.
bool ReviewScreenState::handleKeyEvent(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress || !isReviewKey(event.key())) return false;
    if (event.isAutoRepeat()) return true;  // holding a key does not repeat its action
    switch (event.key()) {
        case Qt::Key_Space: toggleShowBack(); break;
        case Qt::Key_A:
        case Qt::Key_P: start(speak()); break;
        case Qt::Key_S: onSkip(); break;
        case Qt::Key_D: start(deleteCurrentCard()); break;
        case Qt::Key_E: start(editCurrentCard()); break;
        case Qt::Key_Q: toggleInfoPanel(); break;
        case Qt::Key_W: toggleZenMode(); break;
        case Qt::Key_Minus: changeFontSize(-2); break;
        case Qt::Key_Equal: changeFontSize(2); break;
        case Qt::Key_Z: start(onRating(Rating::again)); break;
        case Qt::Key_X: start(onRating(Rating::hard)); break;
        case Qt::Key_C: start(onRating(Rating::good)); break;
        case Qt::Key_V: start(onRating(Rating::easy)); break;
        case Qt::Key_R: toggleAutoSpeakByKey(); break;
        case Qt::Key_L:
            if (m_isListening) {
                stopListenMode();
            } else {
                start(startListenMode());
            }
            break;
    }
    return true;
}

bool ReviewScreenState::isWideSize(const QSize& size) {
    // From 900 on the width alone decides; between 850 and 899 it must also exceed the height. So
    // 860 x 800 is wide, 860 x 1000 is not, and 840 x 500 is not.
    return size.width() >= 900 || (size.width() >= 850 && size.width() > size.height());
}
