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
#include "screens/review_view.h"
#include "services/database_service.h"
#include "services/fsrs_scheduler.h"
#include "services/review_session_recorder.h"
#include "services/statistics_cache.h"
#include "services/sync_service.h"
#include "services/tts_service.h"
#include "utils/card_line_breaks.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"

namespace {

constexpr qint64 kAutoSpeakDelayMs = 500;

QCoro::Task<void> finished() { co_return; }

QCoro::Task<void> failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

// The pauses of listen mode.
constexpr qint64 kListenAfterSideMs = 2000;
constexpr qint64 kListenAfterBackMs = 1000;
constexpr qint64 kListenAfterAdvanceMs = 2000;

// A setting stored without waiting: the value is taken at once, a failed write is only logged.
QCoro::Task<void> storeQuietly(QCoro::Task<void> store, QString what) {
    try {
        co_await std::move(store);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[Review] Storing the %1 failed: ").arg(what) + errorText(e);
    }
}

// Reads that refresh a figure of the view: applied when they arrive and the state is still
// mounted, dropped otherwise.
template <typename T, typename Apply>
QCoro::Task<void> applyWhenMounted(QPointer<ReviewScreenState> self, QCoro::Task<T> read, Apply apply) {
    try {
        T value = co_await std::move(read);
        if (self && self->mounted()) apply(*self, std::move(value));
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[Review] Reading the session figures failed: ") + errorText(e);
    }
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
    m_state = new ReviewScreenState(this);
    layout->addWidget(m_state->_focusNode);
    auto* focusLayout = new QVBoxLayout(m_state->_focusNode);
    focusLayout->setContentsMargins(0, 0, 0, 0);
    m_view = new ReviewView(m_state, m_state->_focusNode);
    focusLayout->addWidget(m_view);
    m_state->initState();
}

ReviewScreen::~ReviewScreen() {
    // Disposed while the screen is still whole, before QWidget deletes the children.
    m_state->dispose();
    delete m_state;
}

void ReviewScreen::setNotifiers(Notifier<int>* reviewTabNotifier,
                                Notifier<std::optional<QString>>* reviewGroupNotifier,
                                Notifier<bool>* zenModeNotifier) {
    Notifier<int>* oldTab = m_reviewTabNotifier;
    Notifier<std::optional<QString>>* oldGroup = m_reviewGroupNotifier;
    m_reviewTabNotifier = reviewTabNotifier;
    m_reviewGroupNotifier = reviewGroupNotifier;
    m_zenModeNotifier = zenModeNotifier;
    m_state->didUpdateWidget(oldTab, oldGroup);
}

// ---- ReviewScreenState: lifecycle ----

ReviewScreenState::ReviewScreenState(ReviewScreen* widget) : m_widget(widget), m_recorder(widget->recorder()) {
    _focusNode = new QWidget(widget);
    _focusNode->setObjectName(QStringLiteral("reviewFocus"));
    _focusNode->setFocusPolicy(Qt::StrongFocus);
    _selectedGroup = widget->reviewGroupNotifier() ? widget->reviewGroupNotifier()->value() : std::nullopt;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        _lifecycleState = app->applicationState();
    }
}

ReviewScreenState::~ReviewScreenState() { dispose(); }

void ReviewScreenState::initState() {
    if (m_mounted) return;
    m_mounted = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_lifecycleConnection = connect(app, &QGuiApplication::applicationStateChanged, this,
                                        &ReviewScreenState::didChangeAppLifecycleState);
    }
    _selectedGroup = m_widget->reviewGroupNotifier() ? m_widget->reviewGroupNotifier()->value() : std::nullopt;
    _loadCards();
    TTSService::init();
    listenToNotifiers();
    m_listenConnection = connect(&AppSettings::instance().listenModeNotifier(), &ValueNotifier::changed, this,
                                 &ReviewScreenState::_handleListenModeChange);
    _updateTimerState();
    afterFrame([this] {
        if (!m_mounted) return;
        if (_isOnReviewTab() && _focusNode) _focusNode->setFocus(Qt::OtherFocusReason);
        if (m_recorder && !m_recorder->infoPanelDecided()) {
            m_recorder->decideInfoPanel(isWideSize(m_widget->window()->size()));
            rebuild();
        }
    });
}

void ReviewScreenState::dispose() {
    if (!m_mounted) return;
    m_mounted = false;
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    disconnect(m_lifecycleConnection);
    disconnect(m_listenConnection);
    _stopListenMode(true);
    delete _focusNode.data();  // and the page inside it
}

void ReviewScreenState::listenToNotifiers() {
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    m_tabNotifier = m_widget->reviewTabNotifier();
    m_groupNotifier = m_widget->reviewGroupNotifier();
    if (m_tabNotifier) {
        m_tabConnection = connect(m_tabNotifier, &ValueNotifier::changed, this, &ReviewScreenState::_handleTabChange);
    }
    if (m_groupNotifier) {
        m_groupConnection = connect(m_groupNotifier, &ValueNotifier::changed, this,
                                    &ReviewScreenState::_handleExternalGroupChange);
    }
}

void ReviewScreenState::didUpdateWidget(Notifier<int>* oldReviewTabNotifier,
                                         Notifier<std::optional<QString>>* oldReviewGroupNotifier) {
    if (!m_mounted) return;
    const bool groupMoved = oldReviewGroupNotifier != m_widget->reviewGroupNotifier();
    if (oldReviewTabNotifier != m_widget->reviewTabNotifier() || groupMoved) listenToNotifiers();
    if (groupMoved) _handleExternalGroupChange();
}

void ReviewScreenState::didChangeAppLifecycleState(Qt::ApplicationState state) {
    if (!m_mounted || !m_widget->isVisible()) return;
    _lifecycleState = state;
    if (state == Qt::ApplicationActive && _isOnReviewTab()) {
        afterFrame([this] { _ensureFocus(); });
    }
    _updateTimerState();
}

void ReviewScreenState::rebuild() {
    if (m_mounted) emit changed();
}

void ReviewScreenState::afterFrame(std::function<void()> callback) {
    QTimer::singleShot(0, this, std::move(callback));
}

std::optional<FlashCard> ReviewScreenState::currentCard() const {
    if (_currentIndex < 0 || _currentIndex >= _cards.size()) return std::nullopt;
    return _cards.at(_currentIndex);
}

// ---- Queue and group ----

QCoro::Task<void> ReviewScreenState::_loadCards() {
    m_recorder->clearCompletedSnapshot();
    _showCelebration = false;
    _celebrationFading = false;
    return loadQueue(QPointer<ReviewScreenState>(this), _selectedGroup);
}

QCoro::Task<void> ReviewScreenState::loadQueue(QPointer<ReviewScreenState> self, std::optional<QString> group) {
    try {
        QList<FlashCard> cards = co_await DatabaseService::getDueCards(group);
        if (!self || !self->mounted()) co_return;
        GroupPlanSnapshot plan = co_await DatabaseService::getGroupPlanSnapshot();
        if (!self || !self->mounted()) co_return;
        self->_planSnapshot = std::move(plan);
        const qint64 due = co_await DatabaseService::getDueCardsCount();
        if (!self || !self->mounted()) co_return;
        self->_dueCount = due;
        self->installQueue(std::move(cards));
    } catch (const std::exception& e) {
        // The screen keeps what it shows; at the first load that is the progress indicator.
        qDebug().noquote() << QStringLiteral("[Review] Loading the queue failed: ") + errorText(e);
    }
}

void ReviewScreenState::installQueue(QList<FlashCard> cards) {
    _isLoading = false;
    std::shuffle(cards.begin(), cards.end(), *QRandomGenerator::global());
    _cards = std::move(cards);
    _currentIndex = 0;
    _showBack = false;
    _reviewedCount = _againCount = _hardCount = _goodCount = _easyCount = 0;
    _skippedCount = _newCount = _recallCount = 0;
    _earliestNextReview.reset();
    _themeIndex = int(((Clock::nowMs() % 5) + 5) % 5);
    _sessionStopwatch.reset();
    _sessionStopwatch.start();
    _updateTimerState();
    // Views are rebuilt once the whole step is done, as they would be on the next frame: a
    // finished queue stops the session clock that was just started.
    rebuild();
    _scheduleSelectionSync();
    if (!m_firstLoadDone) {
        m_firstLoadDone = true;
        // Listen mode left on (last time, or by a sync) goes on where cards are due.
        if (!_cards.isEmpty() && AppSettings::instance().listenModeEnabled()) {
            afterFrame([this] {
                if (m_mounted && !_isListening) _startListenMode();
            });
        }
    }
    if (AppSettings::instance().autoSpeakEnabled() && !_cards.isEmpty()) {
        Timers::singleShot(kAutoSpeakDelayMs, this, [this] {
            if (m_mounted) _startAutoSpeak();
        });
    }
}

void ReviewScreenState::_selectReviewGroup(const QString& group, bool fromNotifier) {
    _stopListenMode();
    const std::optional<QString> selected =
        group == QLatin1String("all") ? std::nullopt : std::optional<QString>(group);
    _selectedGroup = selected;
    _currentIndex = 0;
    _reviewedCount = 0;
    _showBack = false;
    rebuild();
    // The notifier tells its listeners at once, so a change loads through
    // _handleExternalGroupChange before this call goes on.
    if (!fromNotifier && m_groupNotifier) m_groupNotifier->setValue(selected);
    if (!m_mounted) return;
    _loadCards();
}

void ReviewScreenState::_handleExternalGroupChange() {
    if (_handlingGroupChange || !m_mounted) return;
    _handlingGroupChange = true;
    const std::optional<QString> group = m_groupNotifier ? m_groupNotifier->value() : std::nullopt;
    _selectReviewGroup(group.value_or(QStringLiteral("all")), true);
    _handlingGroupChange = false;
}

void ReviewScreenState::_handleTabChange() {
    _updateTimerState();
    if (_isOnReviewTab()) afterFrame([this] { _ensureFocus(); });
}

// ---- Publishing the current card ----

void ReviewScreenState::_scheduleSelectionSync() {
    if (_selectionSyncScheduled) return;
    _selectionSyncScheduled = true;
    afterFrame([this] {
        _selectionSyncScheduled = false;
        if (m_mounted) _syncCurrentCardToSidebar();
    });
}

void ReviewScreenState::_syncCurrentCardToSidebar() {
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

bool ReviewScreenState::_isOnReviewTab() const {
    return !m_tabNotifier || m_tabNotifier->value() == 0;
}

bool ReviewScreenState::_shouldTrackTimers() const {
    return _isOnReviewTab() && _lifecycleState == Qt::ApplicationActive;
}

void ReviewScreenState::_updateTimerState() {
    if (_shouldTrackTimers()) {
        _cardStopwatch.start();
    } else {
        _cardStopwatch.stop();
    }
}

void ReviewScreenState::_ensureFocus() {
    if (m_mounted && _focusNode && !_focusNode->hasFocus()) _focusNode->setFocus(Qt::OtherFocusReason);
}

// ---- Rating ----

QCoro::Task<void> ReviewScreenState::_onRating(Rating rating) {
    if (_currentIndex >= _cards.size() || _isProcessingRating) return finished();
    _stopListenMode();
    _isProcessingRating = true;
    _pressedRating = rating;

    // Everything up to moving on runs without a wait, so no other rating, skip or key comes
    // between.
    std::optional<FlashCard> updated;
    std::optional<FlashCard> before;
    std::optional<ReviewLog> log;
    try {
        _ensureFocus();
        const FlashCard current = _cards.at(_currentIndex);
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

        _cardStopwatch.stop();
        const qint64 seconds = _cardStopwatch.elapsedMs() / 1000;
        const bool isNew = current.state() == 0 && current.reps() == 0;
        switch (rating) {
            case Rating::again: ++_againCount; break;
            case Rating::hard: ++_hardCount; break;
            case Rating::good: ++_goodCount; break;
            case Rating::easy: ++_easyCount; break;
        }
        if (isNew) {
            ++_newCount;
        } else {
            ++_recallCount;
        }
        if (!_earliestNextReview || result.due < *_earliestNextReview) _earliestNextReview = result.due;

        log.emplace(ReviewLog::Fields{.cardId = current.id(),
                                      .rating = RatingUtil::index(rating),
                                      .reviewedAt = result.lastReview.value_or(Clock::nowMs()),
                                      .intervalBefore = current.scheduledDays(),
                                      .intervalAfter = result.scheduledDays,
                                      .duration = seconds,
                                      .isNewCard = isNew});

        _cards.replace(_currentIndex, *updated);
        ++_reviewedCount;
        ++_currentIndex;
        _showBack = false;
        _isProcessingRating = false;
        _cardStopwatch.reset();
        _updateTimerState();
        // Counted before the rebuild: a view that finds the session over reads its figures
        // only once this rating is stored.
        m_recorder->beginOutcome();
        rebuild();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        _isProcessingRating = false;
        _pressedRating.reset();
        rebuild();
        qDebug().noquote() << QStringLiteral("[Review] Rating failed: ") + errorText(error);
        return failed(error);
    }

    // Publishing, the statistics cache and storing follow at once, or after the auto-speak
    // pause. They do not hang on this object: a rating is stored even when the screen is
    // gone by then.
    QPointer<ReviewScreenState> self(this);
    QPointer<ReviewSessionRecorder> recorder = m_recorder;
    QPointer<StatisticsCache> statistics = m_widget->statisticsCache();
    auto moveOn = [self, recorder, statistics, card = *updated, base = *before, entry = *log] {
        if (self && self->mounted()) self->_syncCurrentCardToSidebar();
        if (statistics) statistics->invalidate();
        _persistReviewOutcome(self, recorder, card, base, entry);
    };
    if (AppSettings::instance().autoSpeakEnabled()) {
        const quint64 key = recorder->addPendingOutcome(moveOn);
        Timers::singleShot(kAutoSpeakDelayMs, QCoreApplication::instance(), [self, recorder, key] {
            if (!recorder) return;
            const std::function<void()> pending = recorder->takePendingOutcome(key);
            if (!pending) return;  // already run at quit
            if (self && self->mounted()) self->_startAutoSpeak();
            pending();
        });
    } else {
        moveOn();
    }
    return finished();
}

QCoro::Task<void> ReviewScreenState::_persistReviewOutcome(QPointer<ReviewScreenState> self,
                                                           QPointer<ReviewSessionRecorder> recorder, FlashCard card,
                                                           FlashCard base, ReviewLog log) {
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
        SyncService::instance().triggerSync();
        if (!self || !self->mounted()) co_return;
        GroupPlanSnapshot plan = co_await DatabaseService::getGroupPlanSnapshot();
        if (!self || !self->mounted()) co_return;
        self->_planSnapshot = std::move(plan);
        self->rebuild();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Persist review outcome failed: ") + errorText(e);
        // Shown even when the screen is gone: the card keeps its stored schedule and comes
        // back at the next load.
        reportFailure(errorText(e));
    }
}

// ---- Skip, flip, finished session ----

void ReviewScreenState::_onSkip() {
    _stopListenMode();
    _ensureFocus();
    // The last card cannot be skipped (nor can an empty queue).
    if (_currentIndex >= _cards.size() - 1) return;
    ++_currentIndex;
    ++_skippedCount;
    _showBack = false;
    rebuild();
    _syncCurrentCardToSidebar();
    if (AppSettings::instance().autoSpeakEnabled()) {
        Timers::singleShot(kAutoSpeakDelayMs, this, [this] {
            if (m_mounted) _startAutoSpeak();
        });
    }
}

void ReviewScreenState::_toggleShowBack() {
    _ensureFocus();
    _cardStopwatch.start();
    _showBack = !_showBack;
    rebuild();
}

void ReviewScreenState::_saveCompletedSnapshot() {
    m_recorder->saveSnapshot({.reviewed = _reviewedCount,
                              .again = _againCount,
                              .hard = _hardCount,
                              .good = _goodCount,
                              .easy = _easyCount,
                              .newCount = _newCount,
                              .recall = _recallCount,
                              .skipped = _skippedCount,
                              .earliestNextReview = _earliestNextReview,
                              .themeIndex = _themeIndex,
                              .elapsed = _sessionStopwatch.elapsedMs(),
                              .streak = m_recorder->snapshot().streak});

    // The last rating is still being stored when the view finds the queue finished; read
    // before it lands, the due count and the streak would leave it out.
    const QPointer<ReviewScreenState> self(this);
    m_recorder->whenOutcomesSettled([self] { readFinishedFigures(self); });
}

void ReviewScreenState::readFinishedFigures(QPointer<ReviewScreenState> self) {
    if (!self || !self->mounted()) return;
    applyWhenMounted(self, DatabaseService::getDueCardsCount(), [](ReviewScreenState& s, qint64 count) {
        s._dueCount = count;
        s.rebuild();
    });
    applyWhenMounted(self, DatabaseService::getConsecutiveReviewStreak(), [](ReviewScreenState& s, qint64 streak) {
        s.m_recorder->setSnapshotStreak(streak);
        s.rebuild();
    });
    applyWhenMounted(self, DatabaseService::getGroupPlanSnapshot(), [](ReviewScreenState& s, GroupPlanSnapshot plan) {
        s._planSnapshot = std::move(plan);
        s.rebuild();
    });
}

// ---- Speech ----

void ReviewScreenState::endUtterances() {
    ++m_utterance;
    TTSService::stop();
}

QCoro::Task<void> ReviewScreenState::_speak() {
    _ensureFocus();
    if (_currentIndex >= _cards.size()) co_return;
    const FlashCard& card = _cards.at(_currentIndex);
    const QString text = _showBack ? card.back() : card.front();
    const quint64 utterance = ++m_utterance;
    const QPointer<ReviewScreenState> self(this);
    _isSpeaking = true;
    rebuild();
    co_await TTSService::speak(text);
    // A newer utterance or a stop owns the flag by now.
    if (!self || !m_mounted || utterance != m_utterance) co_return;
    _isSpeaking = false;
    rebuild();
}

void ReviewScreenState::_stopSpeak() {
    endUtterances();
    _isSpeaking = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::_startAutoSpeak() {
    if (!AppSettings::instance().autoSpeakEnabled() || _currentIndex >= _cards.size()) co_return;
    _ensureFocus();
    const FlashCard card = _cards.at(_currentIndex);
    const int range = AppSettings::instance().readRange();
    const quint64 utterance = ++m_utterance;
    const QPointer<ReviewScreenState> self(this);
    // Stopped, overtaken or gone: the rest of the sequence must not speak or change the
    // screen, which may show another card by now.
    const auto ended = [&] { return !self || !m_mounted || utterance != m_utterance; };
    _isSpeaking = true;
    rebuild();
    if (range == 0) {
        co_await TTSService::speak(card.front());
        if (ended()) co_return;
        _showBack = false;
    } else if (range == 1) {
        co_await TTSService::speak(card.back());
        if (ended()) co_return;
        _showBack = true;  // the back is shown once it was heard
    } else {
        co_await TTSService::speak(card.front());
        if (ended()) co_return;
        co_await TTSService::speak(card.back());
        if (ended()) co_return;
    }
    _isSpeaking = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::_startListenMode() {
    if (_cards.isEmpty()) co_return;
    const QPointer<ReviewScreenState> self(this);
    // Auto-speak and listen mode exclude each other; an auto-speak still running ends too.
    storeQuietly(AppSettings::instance().setAutoSpeakEnabled(false), QStringLiteral("auto-speak"));
    ++m_utterance;
    _isSpeaking = false;
    _isListening = true;
    const quint64 run = ++m_listenRun;
    rebuild();
    try {
        co_await AppSettings::instance().setListenModeEnabled(true);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[Review] Storing the listen mode failed: ") + errorText(e);
    }
    if (!self || !m_mounted || !_isListening || run != m_listenRun) co_return;
    co_await _playNextCardInListenMode();
}

void ReviewScreenState::advanceListening(bool countSkip) {
    ++_currentIndex;
    _showBack = false;
    if (countSkip) ++_skippedCount;
    rebuild();
    _syncCurrentCardToSidebar();
}

QCoro::Task<void> ReviewScreenState::_playNextCardInListenMode() {
    const quint64 run = m_listenRun;
    const QPointer<ReviewScreenState> self(this);
    // After every wait: stopped, restarted or gone ends this loop where it stands.
    const auto going = [&] { return self && m_mounted && _isListening && run == m_listenRun; };
    while (going()) {
        if (_currentIndex >= _cards.size()) {
            _stopListenMode();
            co_return;
        }
        const FlashCard card = _cards.at(_currentIndex);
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
            _showBack = true;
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

void ReviewScreenState::_stopListenMode(bool fromDispose) {
    TTSService::stop();
    ++m_utterance;
    ++m_listenRun;
    const bool wasListening = std::exchange(_isListening, false);
    // Every stop is mirrored in the setting; with nothing to change there is nothing to write.
    if (wasListening || AppSettings::instance().listenModeEnabled()) {
        storeQuietly(AppSettings::instance().setListenModeEnabled(false), QStringLiteral("listen mode"));
    }
    if (fromDispose || !m_mounted) return;
    _isSpeaking = false;
    rebuild();
}

void ReviewScreenState::_handleListenModeChange() {
    if (!m_mounted) return;
    const bool on = AppSettings::instance().listenModeEnabled();
    if (on && !_isListening && !_cards.isEmpty()) {
        _startListenMode();
    } else if (!on && _isListening) {
        _stopListenMode();
    }
}

void ReviewScreenState::_toggleAutoSpeak() {
    const bool on = !AppSettings::instance().autoSpeakEnabled();
    if (on) _stopListenMode();
    storeQuietly(AppSettings::instance().setAutoSpeakEnabled(on), QStringLiteral("auto-speak"));
    rebuild();
}

void ReviewScreenState::_toggleAutoSpeakByKey() {
    const bool on = !AppSettings::instance().autoSpeakEnabled();
    if (on) {
        _stopListenMode();
    } else {
        _stopSpeak();
    }
    storeQuietly(AppSettings::instance().setAutoSpeakEnabled(on), QStringLiteral("auto-speak"));
    rebuild();
    if (on) _startAutoSpeak();
}

void ReviewScreenState::_setListenReadRange(int range) {
    storeQuietly(AppSettings::instance().setListenReadRange(range), QStringLiteral("listen range"));
    rebuild();
}

void ReviewScreenState::_setReadRange(int range) {
    storeQuietly(AppSettings::instance().setReadRange(range), QStringLiteral("speak range"));
    rebuild();
}

// ---- Card actions ----

void ReviewScreenState::reportFailure(const QString& error) {
    FloatingSnackBarService::instance().showSnackBar(
        LocalizationScope::instance().localizations().errorWithDetails(error), std::nullopt, true,
        SnackBarType::error);
}

void ReviewScreenState::_toggleInfoPanel() {
    m_recorder->setInfoPanelVisible(!m_recorder->infoPanelVisible());
    rebuild();
}

void ReviewScreenState::_toggleZenMode() {
    _zenMode = !_zenMode;
    rebuild();
    if (m_widget && m_widget->zenModeNotifier()) m_widget->zenModeNotifier()->setValue(_zenMode);
}

void ReviewScreenState::_changeFontSize(int delta) {
    const double size = std::clamp(AppSettings::instance().reviewFontSize() + delta, 12.0, 48.0);
    // The setting takes the new size at once; storing it runs on.
    AppSettings::instance().setReviewFontSize(size);
    rebuild();
}

void ReviewScreenState::_restartQueue() {
    _showBack = false;
    _currentIndex = 0;
    m_recorder->clearCompletedSnapshot();
    _celebrationFading = false;
    rebuild();
    _scheduleSelectionSync();
}

void ReviewScreenState::_endCelebration() {
    if (!_showCelebration) return;
    _showCelebration = false;
    _celebrationFading = false;
    rebuild();
}

QCoro::Task<void> ReviewScreenState::_editCurrentCard() {
    if (_currentIndex >= _cards.size()) co_return;
    DialogHost* host = DialogHost::of(m_widget);
    if (!host) co_return;
    const FlashCard card = _cards.at(_currentIndex);
    const QPointer<ReviewScreenState> self(this);
    // "<br>" forms stay as typed; backslash-n pairs become the editor's lines.
    const QString front = card_text::decodeLineBreaks(card.front());
    const QString back = card_text::decodeLineBreaks(card.back());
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
    fields.initialSplitIndex = int(front.split(QLatin1Char('\n')).size());
    fields.onSubmit = [dialog = QPointer<QWidget>(content)] {
        if (dialog) DialogHost::close(dialog, true);
    };
    body->addWidget(new FastPasteEditor(fields));
    column->addLayout(body, 1);

    DialogOptions options;
    options.maxWidth = std::numeric_limits<qreal>::max();
    options.widthFactor = 0.9;
    options.maxHeightFactor = 0.85;
    options.fillHeight = true;
    options.radius = 16;
    const std::optional<QVariant> saved = co_await host->show(content, options);
    if (!self || !self->m_mounted) co_return;
    _ensureFocus();
    if (!saved || !saved->toBool()) co_return;
    co_await _storeEditedSides(card.id(), frontController.value(), backController.value());
}

QCoro::Task<void> ReviewScreenState::_storeEditedSides(QString cardId, QString frontText, QString backText) {
    const auto at = std::find_if(_cards.cbegin(), _cards.cend(), [&](const FlashCard& c) { return c.id() == cardId; });
    if (at == _cards.cend()) co_return;
    const FlashCard card = *at;
    const QString front = card_text::encodeLineBreaks(frontText);
    const QString back = card_text::encodeLineBreaks(backText);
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
    for (qsizetype i = 0; i < _cards.size(); ++i) {
        if (_cards.at(i).id() == cardId) _cards.replace(i, stored);
    }
    _showBack = false;
    rebuild();
    _syncCurrentCardToSidebar();
}

QCoro::Task<void> ReviewScreenState::_deleteCurrentCard() {
    _stopListenMode();
    _ensureFocus();
    if (_currentIndex >= _cards.size()) co_return;
    const QString id = _cards.at(_currentIndex).id();
    const QPointer<ReviewScreenState> self(this);
    try {
        co_await DatabaseService::deleteCard(id);
    } catch (const std::exception& e) {
        reportFailure(errorText(e));
        co_return;
    }
    if (!self || !self->m_mounted) co_return;
    const auto at = std::find_if(_cards.cbegin(), _cards.cend(), [&](const FlashCard& c) { return c.id() == id; });
    if (at == _cards.cend()) co_return;
    const qsizetype position = at - _cards.cbegin();
    _cards.removeAt(position);
    // The card after it takes its place; at the end of the queue the index equals the new
    // length, so the session is finished and no done card comes back.
    if (position < _currentIndex) --_currentIndex;
    _showBack = false;
    rebuild();
    _scheduleSelectionSync();
}

// ---- Display text ----

const QRegularExpression& ReviewScreenState::_clozeRegex() {
    static const QRegularExpression re(QStringLiteral(R"(\{\{c\d+::(.*?)(?:::(.*?))?\}\})"));
    return re;
}

QString ReviewScreenState::_processCloze(const QString& front, bool reveal) {
    QString out;
    qsizetype last = 0;
    auto it = _clozeRegex().globalMatch(front);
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
    out += QStringView(front).mid(last);
    return out;
}

QString ReviewScreenState::_convertBrToNewline(const QString& text) { return card_text::convertBrToNewline(text); }

QString ReviewScreenState::displayText(const QString& front, const QString& back, bool showBack) {
    const QString shownFront = _convertBrToNewline(card_text::decodeLineBreaks(front));
    const QString shownBack = _convertBrToNewline(card_text::decodeLineBreaks(back));
    if (!_clozeRegex().match(shownFront).hasMatch()) return showBack ? shownBack : shownFront;
    if (!showBack) return _processCloze(shownFront, false);
    QString text = _processCloze(shownFront, true);
    if (!shownBack.isEmpty()) text += QStringLiteral("\n\n") + QString(6, QChar(0x2500)) + QStringLiteral("\n\n") + shownBack;
    return text;
}

// ---- Keyboard ----

bool ReviewScreenState::isReviewKey(int key) {
    switch (key) {
        case Qt::Key_Space: case Qt::Key_A: case Qt::Key_P: case Qt::Key_S: case Qt::Key_D: case Qt::Key_E:
        case Qt::Key_Q: case Qt::Key_W: case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_Z: case Qt::Key_X:
        case Qt::Key_C: case Qt::Key_V: case Qt::Key_R: case Qt::Key_L:
            return true;
        default:
            return false;
    }
}

bool ReviewScreenState::_handleKeyEvent(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress || !isReviewKey(event.key())) return false;
    if (event.isAutoRepeat()) return true;  // holding a key does not repeat its action
    switch (event.key()) {
        case Qt::Key_Space: _toggleShowBack(); break;
        case Qt::Key_A:
        case Qt::Key_P: _speak(); break;
        case Qt::Key_S: _onSkip(); break;
        case Qt::Key_D: _deleteCurrentCard(); break;
        case Qt::Key_E: _editCurrentCard(); break;
        case Qt::Key_Q: _toggleInfoPanel(); break;
        case Qt::Key_W: _toggleZenMode(); break;
        case Qt::Key_Minus: _changeFontSize(-2); break;
        case Qt::Key_Equal: _changeFontSize(2); break;
        case Qt::Key_Z: _onRating(Rating::again); break;
        case Qt::Key_X: _onRating(Rating::hard); break;
        case Qt::Key_C: _onRating(Rating::good); break;
        case Qt::Key_V: _onRating(Rating::easy); break;
        case Qt::Key_R: _toggleAutoSpeakByKey(); break;
        case Qt::Key_L:
            if (_isListening) {
                _stopListenMode();
            } else {
                _startListenMode();
            }
            break;
    }
    return true;
}

bool ReviewScreenState::isWideSize(const QSize& size) {
    return size.width() >= 900 || (size.width() >= 850 && size.width() > size.height());
}
