#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "models/flash_card.h"
#include "models/rating.h"
#include "models/review_log.h"
#include "models/review_plan.h"
#include "screens/review_stopwatch.h"
#include "services/review_session_recorder.h"
#include "services/statistics_cache.h"
#include "utils/value_notifier.h"

class QKeyEvent;
class ReviewScreenState;
class ReviewView;

// The Review section. The root view hands it the same three notifiers, the session recorder
// and the statistics cache for the life of the process; the screen itself is made anew on every visit of the section and owns one
// session state (ReviewScreenState).
class ReviewScreen : public QWidget {
    Q_OBJECT
public:
    // `reviewTabNotifier`: 0 means the review tab is shown. `reviewGroupNotifier`: the group
    // to review, none for all groups. `zenModeNotifier`: written by the screen.
    // `recorder` keeps what outlives a visit (the finished session, ratings being stored);
    // `statisticsCache` is dropped by every rating.
    ReviewScreen(ReviewSessionRecorder* recorder, StatisticsCache* statisticsCache, Notifier<int>* reviewTabNotifier, Notifier<std::optional<QString>>* reviewGroupNotifier,
                 Notifier<bool>* zenModeNotifier, QWidget* parent = nullptr);
    ~ReviewScreen() override;

    Notifier<int>* reviewTabNotifier() const { return m_reviewTabNotifier; }
    Notifier<std::optional<QString>>* reviewGroupNotifier() const { return m_reviewGroupNotifier; }
    Notifier<bool>* zenModeNotifier() const { return m_zenModeNotifier; }
    ReviewSessionRecorder* recorder() const { return m_recorder; }
    StatisticsCache* statisticsCache() const { return m_statisticsCache; }

    // Hands the screen other notifier objects; the state follows them.
    void setNotifiers(Notifier<int>* reviewTabNotifier, Notifier<std::optional<QString>>* reviewGroupNotifier,
                      Notifier<bool>* zenModeNotifier);

    ReviewScreenState* state() const { return m_state; }
    ReviewView* view() const { return m_view; }

private:
    QPointer<ReviewSessionRecorder> m_recorder;
    QPointer<StatisticsCache> m_statisticsCache;
    QPointer<Notifier<int>> m_reviewTabNotifier;
    QPointer<Notifier<std::optional<QString>>> m_reviewGroupNotifier;
    QPointer<Notifier<bool>> m_zenModeNotifier;
    ReviewScreenState* m_state = nullptr;
    ReviewView* m_view = nullptr;
};

// The review session of one visit of the Review section: the queue, the current card, the
// session counters, the two stopwatches and the flags the views draw from. "Rebuild" is the
// changed() signal; views read the fields and never write the session figures themselves.
//
// Asynchronous steps (queue loads, storing, delayed starts) hold a QPointer to this object
// and act on it only while it is still mounted; storing a rating goes on without it.
class ReviewScreenState : public QObject {
    Q_OBJECT
public:
    explicit ReviewScreenState(ReviewScreen* widget);
    ~ReviewScreenState() override;

    ReviewScreen* widget() const { return m_widget; }
    // What outlives this state: the finished session's figures and the info panel choice.
    ReviewSessionRecorder& recorder() const { return *m_recorder; }
    // True from set-up until dispose.
    bool mounted() const { return m_mounted; }

    // Lifecycle: set-up (once the view holds its page), disposal, a new view object's
    // notifiers, and the application's lifecycle state.
    void initState();
    void dispose();
    void didUpdateWidget(Notifier<int>* oldReviewTabNotifier,
                         Notifier<std::optional<QString>>* oldReviewGroupNotifier);
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    // --- Session fields, in declaration order.
    QList<FlashCard> _cards;
    int _currentIndex = 0;
    bool _showBack = false;
    int _reviewedCount = 0;
    int _againCount = 0;
    int _hardCount = 0;
    int _goodCount = 0;
    int _easyCount = 0;
    int _skippedCount = 0;
    int _newCount = 0;
    int _recallCount = 0;
    std::optional<qint64> _earliestNextReview;
    int _themeIndex = 0;
    ReviewStopwatch _sessionStopwatch;
    // The keyboard focus target of the review view; the page sits inside it.
    QPointer<QWidget> _focusNode;
    std::optional<QString> _selectedGroup;
    bool _handlingGroupChange = false;
    bool _selectionSyncScheduled = false;
    bool _isProcessingRating = false;
    bool _isLoading = true;
    std::optional<Rating> _pressedRating;
    std::optional<Rating> _hoveredRating;
    qint64 _dueCount = 0;
    std::optional<GroupPlanSnapshot> _planSnapshot;
    bool _zenMode = false;
    bool _speakHovered = false;
    bool _listenHovered = false;
    bool _listenRangeHovered = false;
    bool _autoSpeakHovered = false;
    bool _autoSpeakRangeHovered = false;
    ReviewStopwatch _cardStopwatch;
    Qt::ApplicationState _lifecycleState = Qt::ApplicationActive;
    bool _isSpeaking = false;
    bool _isListening = false;
    bool _showCelebration = false;
    bool _celebrationFading = false;

    // --- Hover flags of the view's buttons.
    bool _editHovered = false;
    bool _infoHovered = false;
    bool _skipHovered = false;
    bool _deleteHovered = false;
    bool _decreaseFontHovered = false;
    bool _increaseFontHovered = false;
    bool _startHovered = false;
    bool _groupMenuHovered = false;

    // --- Queue and group.
    // Loads, shuffles and installs the queue of _selectedGroup; nobody needs to wait for it.
    QCoro::Task<void> _loadCards();
    // A group name, or "all" for all groups.
    void _selectReviewGroup(const QString& group, bool fromNotifier = false);
    void _handleExternalGroupChange();
    void _handleTabChange();

    // --- Publishing the current card to CurrentCardProvider after the frame.
    void _scheduleSelectionSync();
    void _syncCurrentCardToSidebar();

    // --- Time on the card and focus.
    void _updateTimerState();
    bool _shouldTrackTimers() const;
    bool _isOnReviewTab() const;
    void _ensureFocus();

    // --- Rating, skip, flip and the finished session.
    // Rates the current card and moves on at once; the card and its log are stored in the
    // background (also after the state object is gone). The task fails when the rating
    // could not be computed.
    QCoro::Task<void> _onRating(Rating rating);
    static QCoro::Task<void> _persistReviewOutcome(QPointer<ReviewScreenState> self,
                                                  QPointer<ReviewSessionRecorder> recorder, FlashCard card,
                                                  FlashCard base, ReviewLog log);
    void _onSkip();
    void _toggleShowBack();
    void _saveCompletedSnapshot();

    // --- Card actions.
    void _toggleInfoPanel();
    // Edits the current card in the quick-paste editor, in a dialog; stores the sides when
    // saved with a change.
    QCoro::Task<void> _editCurrentCard();
    // What the edit does with the editor's texts (real line breaks) once saved.
    QCoro::Task<void> _storeEditedSides(QString cardId, QString frontText, QString backText);
    QCoro::Task<void> _deleteCurrentCard();
    void _toggleZenMode();
    // The review font size plus `delta`, kept within 12..48, stored.
    void _changeFontSize(int delta);
    // Back to the first card of the queue as it stands; nothing is loaded.
    void _restartQueue();
    // The celebration is over: the completed view follows.
    void _endCelebration();

    // --- Display text.
    static const QRegularExpression& _clozeRegex();
    static QString _processCloze(const QString& front, bool reveal);
    static QString _convertBrToNewline(const QString& text);
    // The text the card shows for `front`/`back` as stored, with the back side or not.
    static QString displayText(const QString& front, const QString& back, bool showBack);

    // --- Keyboard: true when the key was one of the review keys (and was acted on unless it
    // repeated). isReviewKey says whether a key is one of them.
    bool _handleKeyEvent(const QKeyEvent& event);
    static bool isReviewKey(int key);

    // A failed store or change of a card, as an error message on screen.
    static void reportFailure(const QString& error);

    // --- Speech.
    // Speaks the side shown.
    QCoro::Task<void> _speak();
    // Ends the current utterance; a listen loop goes on with its next step.
    void _stopSpeak();
    // Speaks the current card per the auto-speak range, when auto-speak is on.
    QCoro::Task<void> _startAutoSpeak();
    // Listen mode: speaks card after card and moves on by itself, rating nothing.
    QCoro::Task<void> _startListenMode();
    void _stopListenMode(bool fromDispose = false);
    QCoro::Task<void> _playNextCardInListenMode();
    // Follows the listen-mode setting, wherever it was changed.
    void _handleListenModeChange();
    // The auto-speak button: unlike key R it neither stops nor starts an utterance.
    void _toggleAutoSpeak();
    // Key R.
    void _toggleAutoSpeakByKey();
    void _setListenReadRange(int range);
    void _setReadRange(int range);

    // A window counts as wide from 900 pixels, or from 850 when it is wider than high.
    static bool isWideSize(const QSize& size);

signals:
    // Something the views draw from has changed.
    void changed();

private:
    void rebuild();
    // Runs `callback` on a later turn of the event loop, after the pending paint, while
    // this object exists.
    void afterFrame(std::function<void()> callback);
    void listenToNotifiers();
    std::optional<FlashCard> currentCard() const;
    void installQueue(QList<FlashCard> cards);
    // Ends a running manual or automatic utterance (not the listen loop).
    void endUtterances();
    // One step of the listen loop: the next card, counting a skip or not.
    void advanceListening(bool countSkip);
    static QCoro::Task<void> loadQueue(QPointer<ReviewScreenState> self, std::optional<QString> group);
    static void readFinishedFigures(QPointer<ReviewScreenState> self);

    QPointer<ReviewScreen> m_widget;
    // The screen's recorder, or a private one for a screen made without.
    QPointer<ReviewSessionRecorder> m_recorder;
    bool m_mounted = false;
    QPointer<Notifier<int>> m_tabNotifier;
    QPointer<Notifier<std::optional<QString>>> m_groupNotifier;
    QMetaObject::Connection m_tabConnection;
    QMetaObject::Connection m_groupConnection;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_listenConnection;
    // Raised by every manual or automatic utterance and by a stop: a sequence that finds it
    // changed was stopped or overtaken and leaves the screen alone.
    quint64 m_utterance = 0;
    // Raised by every start and stop of listen mode: only the newest loop may go on.
    quint64 m_listenRun = 0;
    bool m_firstLoadDone = false;
};
