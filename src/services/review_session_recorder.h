#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>

#include <functional>
#include <optional>

// The figures of the last finished review session, as saved when it ended.
struct CompletedSessionSnapshot {
    int reviewed = 0;
    int again = 0;
    int hard = 0;
    int good = 0;
    int easy = 0;
    int newCount = 0;
    int recall = 0;
    int skipped = 0;
    std::optional<qint64> earliestNextReview;
    int themeIndex = 0;
    qint64 elapsed = 0;  // milliseconds
    qint64 streak = 0;

    friend bool operator==(const CompletedSessionSnapshot&, const CompletedSessionSnapshot&) = default;
};

// What outlives one visit of the Review section: the completed session's figures, the info
// panel choice, and the ratings still on their way to the database. The shell owns one for
// the whole process and flushes it at quit, so no rating is lost.
class ReviewSessionRecorder : public QObject {
    Q_OBJECT
public:
    explicit ReviewSessionRecorder(QObject* parent = nullptr);

    // --- The completed session.
    bool hasCompletedSnapshot() const { return m_hasCompletedSnapshot; }
    const CompletedSessionSnapshot& snapshot() const { return m_snapshot; }
    // Stores the figures of a session that has just ended.
    void saveSnapshot(const CompletedSessionSnapshot& snapshot);
    // The streak arrives after the session ended, once its last rating is stored.
    void setSnapshotStreak(qint64 streak);
    // A new queue or a restart: the completed view gives way.
    void clearCompletedSnapshot() { m_hasCompletedSnapshot = false; }

    // --- The info panel: decided once from the first window size, then the user's toggle.
    bool infoPanelVisible() const { return m_infoPanelVisible; }
    bool infoPanelDecided() const { return m_infoPanelDecided; }
    void setInfoPanelVisible(bool visible) { m_infoPanelVisible = visible; }
    // The first decision, from the window's size.
    void decideInfoPanel(bool visible);

    // --- Ratings made but not yet stored (or failed). Figures read once a session is over
    // wait for these, so the last rating is counted in them.
    int unsettledOutcomes() const { return m_unsettledOutcomes; }
    void beginOutcome() { ++m_unsettledOutcomes; }
    void settleOutcome();
    // Runs `callback` once every outcome begun so far has settled (at once when none is open).
    void whenOutcomesSettled(std::function<void()> callback);

    // --- Ratings whose publishing and storing wait out the auto-speak pause, by key. A quit
    // in that pause runs them at once.
    quint64 addPendingOutcome(std::function<void()> moveOn);
    // Empty when it already ran.
    std::function<void()> takePendingOutcome(quint64 key) { return m_pendingOutcomes.take(key); }
    // Moves every waiting rating on now (published, stored) without speaking.
    void runPendingOutcomes();
    // Runs the pending outcomes and completes once every rating made so far is stored or has
    // failed; the flush at quit.
    QCoro::Task<void> settlePendingOutcomes();

private:
    bool m_hasCompletedSnapshot = false;
    CompletedSessionSnapshot m_snapshot;
    bool m_infoPanelVisible = false;
    bool m_infoPanelDecided = false;
    int m_unsettledOutcomes = 0;
    QList<std::function<void()>> m_whenOutcomesSettled;
    QMap<quint64, std::function<void()>> m_pendingOutcomes;
    quint64 m_nextPendingKey = 0;
};
