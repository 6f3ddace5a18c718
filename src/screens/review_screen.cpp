#include "screens/review_screen.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <utility>

#include "models/app_settings.h"
#include "screens/review_plain_page.h"
#include "screens/statistics_screen.h"
#include "services/database_service.h"
#include "services/fsrs_scheduler.h"
#include "services/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/timers.h"
#include "widgets/responsive_scaffold.h"

namespace {

constexpr qint64 kAutoSpeakDelayMs = 500;

QCoro::Task<void> finished() { co_return; }

QCoro::Task<void> failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

// Ratings made but not yet stored (or failed), and what waits for them to settle. Figures
// read once a session is over wait for these, so the last rating is counted in them.
int& unsettledOutcomes() {
    static int count = 0;
    return count;
}

QList<std::function<void()>>& whenOutcomesSettled() {
    static QList<std::function<void()>> waiting;
    return waiting;
}

void settleOutcome() {
    if (--unsettledOutcomes() > 0) return;
    const QList<std::function<void()>> waiting = std::exchange(whenOutcomesSettled(), {});
    for (const auto& callback : waiting) callback();
}

// A window counts as wide from 900 pixels, or from 850 when it is wider than high.
bool isWide(const QSize& size) {
    return size.width() >= 900 || (size.width() >= 850 && size.width() > size.height());
}

// Reads that refresh a figure of the view: applied when they arrive and the state is still
// mounted, dropped otherwise.
template <typename T, typename Apply>
QCoro::Task<void> applyWhenMounted(QPointer<_ReviewScreenState> self, QCoro::Task<T> read, Apply apply) {
    try {
        T value = co_await std::move(read);
        if (self && self->mounted()) apply(*self, std::move(value));
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[Review] Reading the session figures failed: ") + errorText(e);
    }
}

}  // namespace

// ---- ReviewScreen ----

ReviewScreen::ReviewScreen(Notifier<int>* reviewTabNotifier, Notifier<std::optional<QString>>* reviewGroupNotifier,
                           Notifier<bool>* zenModeNotifier, QWidget* parent)
    : QWidget(parent),
      m_reviewTabNotifier(reviewTabNotifier),
      m_reviewGroupNotifier(reviewGroupNotifier),
      m_zenModeNotifier(zenModeNotifier) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_state = new _ReviewScreenState(this);
    layout->addWidget(m_state->_focusNode);
    auto* focusLayout = new QVBoxLayout(m_state->_focusNode);
    focusLayout->setContentsMargins(0, 0, 0, 0);
    focusLayout->addWidget(new ReviewPlainPage(m_state, m_state->_focusNode));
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

// ---- _ReviewScreenState: lifecycle ----

_ReviewScreenState::_ReviewScreenState(ReviewScreen* widget) : m_widget(widget) {
    _focusNode = new QWidget(widget);
    _focusNode->setObjectName(QStringLiteral("reviewFocus"));
    _focusNode->setFocusPolicy(Qt::StrongFocus);
    _selectedGroup = widget->reviewGroupNotifier() ? widget->reviewGroupNotifier()->value() : std::nullopt;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        _lifecycleState = app->applicationState();
    }
}

_ReviewScreenState::~_ReviewScreenState() { dispose(); }

void _ReviewScreenState::initState() {
    if (m_mounted) return;
    m_mounted = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_lifecycleConnection = connect(app, &QGuiApplication::applicationStateChanged, this,
                                        &_ReviewScreenState::didChangeAppLifecycleState);
    }
    _selectedGroup = m_widget->reviewGroupNotifier() ? m_widget->reviewGroupNotifier()->value() : std::nullopt;
    _loadCards();
    listenToNotifiers();
    _updateTimerState();
    afterFrame([this] {
        if (!m_mounted) return;
        if (_isOnReviewTab() && _focusNode) _focusNode->setFocus(Qt::OtherFocusReason);
        if (!_infoPanelDecided) {
            _infoPanelVisible = isWide(m_widget->window()->size());
            _infoPanelDecided = true;
            rebuild();
        }
    });
}

void _ReviewScreenState::dispose() {
    if (!m_mounted) return;
    m_mounted = false;
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    disconnect(m_lifecycleConnection);
    _stopListenMode();
    delete _focusNode.data();  // and the page inside it
}

void _ReviewScreenState::listenToNotifiers() {
    disconnect(m_tabConnection);
    disconnect(m_groupConnection);
    m_tabNotifier = m_widget->reviewTabNotifier();
    m_groupNotifier = m_widget->reviewGroupNotifier();
    if (m_tabNotifier) {
        m_tabConnection = connect(m_tabNotifier, &ValueNotifier::changed, this, &_ReviewScreenState::_handleTabChange);
    }
    if (m_groupNotifier) {
        m_groupConnection = connect(m_groupNotifier, &ValueNotifier::changed, this,
                                    &_ReviewScreenState::_handleExternalGroupChange);
    }
}

void _ReviewScreenState::didUpdateWidget(Notifier<int>* oldReviewTabNotifier,
                                         Notifier<std::optional<QString>>* oldReviewGroupNotifier) {
    if (!m_mounted) return;
    const bool groupMoved = oldReviewGroupNotifier != m_widget->reviewGroupNotifier();
    if (oldReviewTabNotifier != m_widget->reviewTabNotifier() || groupMoved) listenToNotifiers();
    if (groupMoved) _handleExternalGroupChange();
}

void _ReviewScreenState::didChangeAppLifecycleState(Qt::ApplicationState state) {
    if (!m_mounted || !m_widget->isVisible()) return;
    _lifecycleState = state;
    if (state == Qt::ApplicationActive && _isOnReviewTab()) {
        afterFrame([this] { _ensureFocus(); });
    }
    _updateTimerState();
}

void _ReviewScreenState::rebuild() {
    if (m_mounted) emit changed();
}

void _ReviewScreenState::afterFrame(std::function<void()> callback) {
    QTimer::singleShot(0, this, std::move(callback));
}

std::optional<FlashCard> _ReviewScreenState::currentCard() const {
    if (_currentIndex < 0 || _currentIndex >= _cards.size()) return std::nullopt;
    return _cards.at(_currentIndex);
}

// ---- Queue and group ----

QCoro::Task<void> _ReviewScreenState::_loadCards() {
    _hasCompletedSnapshot = false;
    _showCelebration = false;
    _celebrationFading = false;
    return loadQueue(QPointer<_ReviewScreenState>(this), _selectedGroup);
}

QCoro::Task<void> _ReviewScreenState::loadQueue(QPointer<_ReviewScreenState> self, std::optional<QString> group) {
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

void _ReviewScreenState::installQueue(QList<FlashCard> cards) {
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
    if (AppSettings::instance().autoSpeakEnabled() && !_cards.isEmpty()) {
        Timers::singleShot(kAutoSpeakDelayMs, this, [this] {
            if (m_mounted) _startAutoSpeak();
        });
    }
}

void _ReviewScreenState::_selectReviewGroup(const QString& group, bool fromNotifier) {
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

void _ReviewScreenState::_handleExternalGroupChange() {
    if (_handlingGroupChange || !m_mounted) return;
    _handlingGroupChange = true;
    const std::optional<QString> group = m_groupNotifier ? m_groupNotifier->value() : std::nullopt;
    _selectReviewGroup(group.value_or(QStringLiteral("all")), true);
    _handlingGroupChange = false;
}

void _ReviewScreenState::_handleTabChange() {
    _updateTimerState();
    if (_isOnReviewTab()) afterFrame([this] { _ensureFocus(); });
}

// ---- Publishing the current card ----

void _ReviewScreenState::_scheduleSelectionSync() {
    if (_selectionSyncScheduled) return;
    _selectionSyncScheduled = true;
    afterFrame([this] {
        _selectionSyncScheduled = false;
        if (m_mounted) _syncCurrentCardToSidebar();
    });
}

void _ReviewScreenState::_syncCurrentCardToSidebar() {
    afterFrame([this] {
        if (!m_mounted) return;
        CurrentCardProvider* provider = CurrentCardScope::of(m_widget);
        if (!provider) return;
        // Whatever else changes the provider's card redraws the screen too.
        connect(provider, &CurrentCardProvider::changed, this, &_ReviewScreenState::rebuild, Qt::UniqueConnection);
        provider->select(currentCard());
    });
}

// ---- Time and focus ----

bool _ReviewScreenState::_isOnReviewTab() const {
    return !m_tabNotifier || m_tabNotifier->value() == 0;
}

bool _ReviewScreenState::_shouldTrackTimers() const {
    return _isOnReviewTab() && _lifecycleState == Qt::ApplicationActive;
}

void _ReviewScreenState::_updateTimerState() {
    if (_shouldTrackTimers()) {
        _cardStopwatch.start();
    } else {
        _cardStopwatch.stop();
    }
}

void _ReviewScreenState::_ensureFocus() {
    if (m_mounted && _focusNode && !_focusNode->hasFocus()) _focusNode->setFocus(Qt::OtherFocusReason);
}

// ---- Rating ----

QCoro::Task<void> _ReviewScreenState::_onRating(Rating rating) {
    if (_currentIndex >= _cards.size() || _isProcessingRating) return finished();
    _stopListenMode();
    _isProcessingRating = true;
    _pressedRating = rating;

    // Everything up to moving on runs without a wait, so no other rating, skip or key comes
    // between.
    std::optional<FlashCard> updated;
    std::optional<ReviewLog> log;
    try {
        _ensureFocus();
        const FlashCard current = _cards.at(_currentIndex);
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
        ++unsettledOutcomes();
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
    QPointer<_ReviewScreenState> self(this);
    auto moveOn = [self, card = *updated, entry = *log] {
        if (self && self->mounted()) self->_syncCurrentCardToSidebar();
        StatisticsScreen::invalidatePrefetch();
        _persistReviewOutcome(self, card, entry);
    };
    if (AppSettings::instance().autoSpeakEnabled()) {
        Timers::singleShot(kAutoSpeakDelayMs, QCoreApplication::instance(), [self, moveOn] {
            if (self && self->mounted()) self->_startAutoSpeak();
            moveOn();
        });
    } else {
        moveOn();
    }
    return finished();
}

QCoro::Task<void> _ReviewScreenState::_persistReviewOutcome(QPointer<_ReviewScreenState> self, FlashCard card,
                                                            ReviewLog log) {
    struct Settle {
        ~Settle() { settleOutcome(); }
    } settle;
    try {
        // Card and log in one write: a crash or failure never keeps one without the other.
        co_await DatabaseService::storeReviewOutcome(card, log);
        SyncService::instance().triggerSync();
        if (!self || !self->mounted()) co_return;
        GroupPlanSnapshot plan = co_await DatabaseService::getGroupPlanSnapshot();
        if (!self || !self->mounted()) co_return;
        self->_planSnapshot = std::move(plan);
        self->rebuild();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Persist review outcome failed: ") + errorText(e);
    }
}

// ---- Skip, flip, finished session ----

void _ReviewScreenState::_onSkip() {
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

void _ReviewScreenState::_toggleShowBack() {
    _ensureFocus();
    _cardStopwatch.start();
    _showBack = !_showBack;
    rebuild();
}

void _ReviewScreenState::_saveCompletedSnapshot() {
    _snapshotReviewed = _reviewedCount;
    _snapshotAgain = _againCount;
    _snapshotHard = _hardCount;
    _snapshotGood = _goodCount;
    _snapshotEasy = _easyCount;
    _snapshotNew = _newCount;
    _snapshotRecall = _recallCount;
    _snapshotEarliestNextReview = _earliestNextReview;
    _snapshotThemeIndex = _themeIndex;
    _snapshotSkipped = _skippedCount;
    _snapshotElapsed = _sessionStopwatch.elapsedMs();
    _hasCompletedSnapshot = true;

    // The last rating is still being stored when the view finds the queue finished; read
    // before it lands, the due count and the streak would leave it out.
    const QPointer<_ReviewScreenState> self(this);
    if (unsettledOutcomes() > 0) {
        whenOutcomesSettled().append([self] { readFinishedFigures(self); });
    } else {
        readFinishedFigures(self);
    }
}

void _ReviewScreenState::readFinishedFigures(QPointer<_ReviewScreenState> self) {
    if (!self || !self->mounted()) return;
    applyWhenMounted(self, DatabaseService::getDueCardsCount(), [](_ReviewScreenState& s, qint64 count) {
        s._dueCount = count;
        s.rebuild();
    });
    applyWhenMounted(self, DatabaseService::getConsecutiveReviewStreak(), [](_ReviewScreenState& s, qint64 streak) {
        _snapshotStreak = streak;
        s.rebuild();
    });
    applyWhenMounted(self, DatabaseService::getGroupPlanSnapshot(), [](_ReviewScreenState& s, GroupPlanSnapshot plan) {
        s._planSnapshot = std::move(plan);
        s.rebuild();
    });
}

// ---- Speech ----

void _ReviewScreenState::_stopListenMode() { _isListening = false; }

void _ReviewScreenState::_startAutoSpeak() {}

void _ReviewScreenState::resetStaticsForTesting() {
    _hasCompletedSnapshot = false;
    _snapshotReviewed = _snapshotAgain = _snapshotHard = _snapshotGood = _snapshotEasy = 0;
    _snapshotNew = _snapshotRecall = _snapshotSkipped = 0;
    _snapshotEarliestNextReview.reset();
    _snapshotThemeIndex = 0;
    _snapshotElapsed = 0;
    _snapshotStreak = 0;
    _infoPanelVisible = false;
    _infoPanelDecided = false;
}
