/*
 * Holds a finished session's figures and counts the ratings still open. beginOutcome raises the
 * counter and settleOutcome lowers it; when none is left open, the waiting callbacks run. Deferred
 * steps sit in a map by key until they are taken out singly or run together by the flush.
 */
#include "services/review_session_recorder.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>
#include <utility>

ReviewSessionRecorder::ReviewSessionRecorder(QObject* parent) : QObject(parent) {}

void ReviewSessionRecorder::saveSnapshot(const CompletedSessionSnapshot& snapshot) {
    m_snapshot = snapshot;
    m_hasCompletedSnapshot = true;
}

void ReviewSessionRecorder::setSnapshotStreak(qint64 streak) { m_snapshot.streak = streak; }

void ReviewSessionRecorder::decideInfoPanel(bool visible) {
    m_infoPanelVisible = visible;
    m_infoPanelDecided = true;
}

void ReviewSessionRecorder::settleOutcome() {
    if (--m_unsettledOutcomes > 0) return;
    // Emptied before the loop, so a callback may register another without changing the list being
    // walked.
    const QList<std::function<void()>> waiting = std::exchange(m_whenOutcomesSettled, {});
    for (const auto& callback : waiting) callback();
}

void ReviewSessionRecorder::whenOutcomesSettled(std::function<void()> callback) {
    if (m_unsettledOutcomes > 0) {
        m_whenOutcomesSettled.append(std::move(callback));
    } else {
        callback();
    }
}

quint64 ReviewSessionRecorder::addPendingOutcome(std::function<void()> moveOn) {
    // Keys start at 1 and rise, so the map later runs its steps in the order added.
    m_pendingOutcomes.insert(++m_nextPendingKey, std::move(moveOn));
    return m_nextPendingKey;
}

void ReviewSessionRecorder::runPendingOutcomes() {
    const QMap<quint64, std::function<void()>> pending = std::exchange(m_pendingOutcomes, {});
    for (const auto& moveOn : pending) moveOn();
}

QCoro::Task<void> ReviewSessionRecorder::settlePendingOutcomes() {
    runPendingOutcomes();
    if (m_unsettledOutcomes <= 0) co_return;
    // Shared because std::function needs a copyable callable and QPromise can only be moved.
    auto settled = std::make_shared<QPromise<void>>();
    settled->start();
    QFuture<void> future = settled->future();
    m_whenOutcomesSettled.append([settled] { settled->finish(); });
    co_await future;
}
