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
#include "screens/statistics_cache.h"
#include "services/review_session_recorder.h"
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
// changed() signal; views read the facts and act through the intents.
//
// Asynchronous steps (queue loads, storing, delayed starts) are started with startTask and
// act on this object only while it is still mounted; storing a rating goes on without it.
// The session ends in the step that leaves the queue behind, not in a view.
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

    // --- Facts the views draw from.
    const QList<FlashCard>& cards() const { return m_cards; }
    int currentIndex() const { return m_currentIndex; }
    bool showBack() const { return m_showBack; }
    int reviewedCount() const { return m_reviewedCount; }
    int againCount() const { return m_againCount; }
    int hardCount() const { return m_hardCount; }
    int goodCount() const { return m_goodCount; }
    int easyCount() const { return m_easyCount; }
    int skippedCount() const { return m_skippedCount; }
    int newCount() const { return m_newCount; }
    int recallCount() const { return m_recallCount; }
    const std::optional<qint64>& earliestNextReview() const { return m_earliestNextReview; }
    int themeIndex() const { return m_themeIndex; }
    const ReviewStopwatch& sessionStopwatch() const { return m_sessionStopwatch; }
    const ReviewStopwatch& cardStopwatch() const { return m_cardStopwatch; }
    // The keyboard focus target of the review view; the page sits inside it.
    QWidget* focusNode() const { return m_focusNode; }
    // None for all groups.
    const std::optional<QString>& selectedGroup() const { return m_selectedGroup; }
    bool isProcessingRating() const { return m_isProcessingRating; }
    bool isLoading() const { return m_isLoading; }
    // Why the queue could not be loaded; none while it loads or once it did.
    const std::optional<QString>& loadError() const { return m_loadError; }
    // The rating given last in this session.
    const std::optional<Rating>& pressedRating() const { return m_pressedRating; }
    qint64 dueCount() const { return m_dueCount; }
    const std::optional<GroupPlanSnapshot>& planSnapshot() const { return m_planSnapshot; }
    bool zenMode() const { return m_zenMode; }
    bool isSpeaking() const { return m_isSpeaking; }
    bool isListening() const { return m_isListening; }
    bool showCelebration() const { return m_showCelebration; }
    bool celebrationFading() const { return m_celebrationFading; }

    // --- Intents of the views. The task-returning ones are started with startTask.
    // A group name, or "all" for all groups.
    void selectReviewGroup(const QString& group, bool fromNotifier = false);
    // Rates the current card and moves on at once; the card and its log are stored in the
    // background (also after the state object is gone). The task fails when the rating
    // could not be computed.
    QCoro::Task<void> onRating(Rating rating);
    void onSkip();
    void toggleShowBack();
    void toggleInfoPanel();
    // Edits the current card in the quick-paste editor, in a dialog; stores the sides when
    // saved with a change.
    QCoro::Task<void> editCurrentCard();
    QCoro::Task<void> deleteCurrentCard();
    void toggleZenMode();
    // The review font size plus `delta`, kept within 12..48, stored.
    void changeFontSize(int delta);
    // Back to the first card of the queue as it stands; nothing is loaded.
    void restartQueue();
    // The celebration starts to fade; false when it is not shown or already fading.
    bool beginCelebrationFade();
    // The celebration is over: the completed view follows.
    void endCelebration();
    // Speaks the side shown.
    QCoro::Task<void> speak();
    // Ends the current utterance; a listen loop goes on with its next step.
    void stopSpeak();
    // Listen mode: speaks card after card and moves on by itself, rating nothing.
    QCoro::Task<void> startListenMode();
    void stopListenMode(bool fromDispose = false);
    // The auto-speak button: unlike key R it neither stops nor starts an utterance.
    void toggleAutoSpeak();
    void setListenReadRange(int range);
    void setReadRange(int range);

    // --- Keyboard: true when the key was one of the review keys (and was acted on unless it
    // repeated). isReviewKey says whether a key is one of them.
    bool handleKeyEvent(const QKeyEvent& event);
    static bool isReviewKey(int key);

    // The text the card shows for `front`/`back` as stored, with the back side or not.
    static QString displayText(const QString& front, const QString& back, bool showBack);

    // A window counts as wide from 900 pixels, or from 850 when it is wider than high.
    static bool isWideSize(const QSize& size);

signals:
    // Something the views draw from has changed.
    void changed();

private:
    friend class ReviewScreenStateTestAccess;

    // Emits changed(); a step that leaves the queue behind ends the session first.
    void rebuild();
    // The queue is empty or finished: the session clock stops, and a session in which
    // something was done saves its figures (once) and celebrates.
    void endSessionIfOver();
    // Runs `callback` on a later turn of the event loop, after the pending paint, while
    // this object exists.
    void afterFrame(std::function<void()> callback);
    // Starts `task` with this object as its context; an unhandled failure is logged.
    void start(QCoro::Task<void> task);
    void listenToNotifiers();
    std::optional<FlashCard> currentCard() const;

    // --- Queue and group.
    struct LoadedQueue {
        QList<FlashCard> cards;
        GroupPlanSnapshot plan;
        qint64 due = 0;
    };
    // Loads, shuffles and installs the queue of m_selectedGroup; a failure is shown.
    void loadCards();
    static QCoro::Task<LoadedQueue> loadQueue(std::optional<QString> group);
    void installQueue(QList<FlashCard> cards);
    void handleExternalGroupChange();
    void handleTabChange();

    // --- Publishing the current card to CurrentCardProvider after the frame.
    void scheduleSelectionSync();
    void syncCurrentCardToSidebar();

    // --- Time on the card and focus.
    void updateTimerState();
    bool shouldTrackTimers() const;
    bool isOnReviewTab() const;
    void ensureFocus();

    // --- Storing a rating and the finished session.
    static QCoro::Task<void> persistReviewOutcome(QPointer<ReviewScreenState> self,
                                                  QPointer<ReviewSessionRecorder> recorder, FlashCard card,
                                                  FlashCard base, ReviewLog log);
    void saveCompletedSnapshot();
    static void readFinishedFigures(QPointer<ReviewScreenState> self);
    // Reads the due count and the plan counts the header shows; a failure is only logged.
    void refreshCounts();

    // What the edit does with the editor's texts (real line breaks) once saved.
    QCoro::Task<void> storeEditedSides(QString cardId, QString frontText, QString backText);
    // A failed store or change of a card, as an error message on screen.
    static void reportFailure(const QString& error);

    // --- Display text.
    static const QRegularExpression& clozeRegex();
    static QString processCloze(const QString& front, bool reveal);
    static QString convertBrToNewline(const QString& text);

    // --- Speech.
    // Speaks the current card per the auto-speak range, when auto-speak is on.
    QCoro::Task<void> startAutoSpeak();
    QCoro::Task<void> playNextCardInListenMode();
    // Follows the listen-mode setting, wherever it was changed.
    void handleListenModeChange();
    // Key R.
    void toggleAutoSpeakByKey();
    // Ends a running manual or automatic utterance (not the listen loop).
    void endUtterances();
    // One step of the listen loop: the next card, counting a skip or not.
    void advanceListening(bool countSkip);

    // --- Session state.
    QList<FlashCard> m_cards;
    int m_currentIndex = 0;
    bool m_showBack = false;
    int m_reviewedCount = 0;
    int m_againCount = 0;
    int m_hardCount = 0;
    int m_goodCount = 0;
    int m_easyCount = 0;
    int m_skippedCount = 0;
    int m_newCount = 0;
    int m_recallCount = 0;
    std::optional<qint64> m_earliestNextReview;
    int m_themeIndex = 0;
    ReviewStopwatch m_sessionStopwatch;
    QPointer<QWidget> m_focusNode;
    std::optional<QString> m_selectedGroup;
    bool m_handlingGroupChange = false;
    bool m_selectionSyncScheduled = false;
    bool m_isProcessingRating = false;
    bool m_isLoading = true;
    std::optional<QString> m_loadError;
    std::optional<Rating> m_pressedRating;
    qint64 m_dueCount = 0;
    std::optional<GroupPlanSnapshot> m_planSnapshot;
    bool m_zenMode = false;
    ReviewStopwatch m_cardStopwatch;
    Qt::ApplicationState m_lifecycleState = Qt::ApplicationActive;
    bool m_isSpeaking = false;
    bool m_isListening = false;
    bool m_showCelebration = false;
    bool m_celebrationFading = false;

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
