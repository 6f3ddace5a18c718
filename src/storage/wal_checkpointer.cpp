/*
 * Moves write-ahead log checkpoints off the writing thread. The writer's commit hook only sets
 * flags under m_mutex and wakes a background thread, which checkpoints through a connection of its
 * own: a passive copy once the log reaches the threshold or on request, and a truncation after a
 * quiet spell. If that connection cannot be set up, no thread starts and watch() gives the writer
 * SQLite's automatic checkpoints instead.
 */
#include "storage/wal_checkpointer.h"

#include <sqlite3.h>

#include <atomic>

namespace {
std::atomic<int> s_threshold{WalCheckpointer::kThresholdFrames};
std::atomic<long long> s_idleDelayMs{WalCheckpointer::kIdleDelay.count()};
}  // namespace

WalCheckpointer::WalCheckpointer(QString path, int thresholdFrames, std::chrono::milliseconds idleDelay)
    : m_path(std::move(path)), m_threshold(thresholdFrames), m_idleDelay(idleDelay) {
    // Opened here, so that a file it cannot open leaves the writer its own checkpoints.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(m_path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, so it has to be closed here
        // too.
        sqlite3_close_v2(db);
        return;
    }
    // A connection checkpoints only a log it has opened, which its first read does.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    // No busy wait: what cannot be had at once is tried again at the next quiet moment.
    sqlite3_busy_timeout(db, 0);
    m_own = db;
    // Started last, as run() uses m_own from its first checkpoint on.
    m_thread = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() { stop(); }

// The hook keeps a bare pointer to this object, so the writer must not commit any more once it is
// destroyed. Both branches set the writer's single log hook, each replacing what was there.
void WalCheckpointer::watch(sqlite3* writer) {
    if (m_own) {
        sqlite3_wal_hook(writer, &WalCheckpointer::onCommit, this);
    } else {
        sqlite3_wal_autocheckpoint(writer, m_threshold);
    }
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int frames) {
    auto* me = static_cast<WalCheckpointer*>(self);
    {
        const std::lock_guard lock(me->m_mutex);
        me->m_lastCommit = std::chrono::steady_clock::now();
        me->m_unsettled = true;
        // `frames` is the length of the whole log, not of this commit: with a threshold of 1000, a
        // commit that brings it from 990 to 1000 asks for a copy.
        if (frames >= me->m_threshold) me->m_copyRequested = true;
    }
    me->m_wake.notify_one();
    // Any other value would come back to the writer as an error of the statement that committed.
    return SQLITE_OK;
}

void WalCheckpointer::requestCopyBack() {
    {
        const std::lock_guard lock(m_mutex);
        m_copyRequested = true;
        // Lets a truncation follow the copy after the idle delay, as after a commit.
        m_unsettled = true;
        m_lastCommit = std::chrono::steady_clock::now();
    }
    m_wake.notify_one();
}

void WalCheckpointer::stop() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
        // Cuts short a checkpoint under way, so that the join below need not wait for a long copy.
        if (m_own) sqlite3_interrupt(m_own);
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join, since the thread uses this connection without holding the mutex.
    sqlite3_close_v2(m_own);
    m_own = nullptr;
}

int WalCheckpointer::copyBacks() const {
    const std::lock_guard lock(m_mutex);
    return m_copyBacks;
}

int WalCheckpointer::truncations() const {
    const std::lock_guard lock(m_mutex);
    return m_truncations;
}

bool WalCheckpointer::waitUntilCopied(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Both flags count, because run() clears the request before it starts copying. True means that
    // no copy is pending or that stop() was called, not that a copy succeeded; false means the
    // timeout passed.
    return m_settled.wait_for(lock, timeout, [this] { return m_stopping || (!m_copyRequested && !m_copying); });
}

// Reaches only checkpointers that forProfile() makes afterwards.
void WalCheckpointer::setForTesting(int thresholdFrames, std::chrono::milliseconds idleDelay) {
    s_threshold = thresholdFrames;
    s_idleDelayMs = idleDelay.count();
}

std::unique_ptr<WalCheckpointer> WalCheckpointer::forProfile(const QString& path) {
    return std::make_unique<WalCheckpointer>(path, s_threshold.load(), std::chrono::milliseconds(s_idleDelayMs.load()));
}

bool WalCheckpointer::checkpoint(int mode) {
    return sqlite3_wal_checkpoint_v2(m_own, nullptr, mode, nullptr, nullptr) == SQLITE_OK;
}

void WalCheckpointer::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_copyRequested) {
            // Cleared before unlocking, so a request that arrives during the copy stays set and
            // gets a round of its own.
            m_copyRequested = false;
            m_copying = true;
            // Commits take this mutex in their hook; holding it through the copy would make the
            // writer wait for the disk.
            lock.unlock();
            const bool copied = checkpoint(SQLITE_CHECKPOINT_PASSIVE);
            lock.lock();
            m_copying = false;
            if (copied) ++m_copyBacks;
            m_settled.notify_all();
            continue;
        }
        if (m_unsettled) {
            // Each commit moves this moment on: with a delay of 500 ms, commits at 0 and 300 ms
            // put the truncation at 800 ms. A wake-up before then goes back to the top, where a
            // copy request or stop() is seen first.
            const auto due = m_lastCommit + m_idleDelay;
            if (std::chrono::steady_clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            m_unsettled = false;
            lock.unlock();
            // Copied beside the writer first; the truncation then only needs a moment alone.
            const bool truncated = checkpoint(SQLITE_CHECKPOINT_PASSIVE) && checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
            lock.lock();
            // When the truncation failed but a commit came meanwhile, m_unsettled is already set
            // and that commit's time stands.
            if (truncated) {
                ++m_truncations;
            } else if (!m_unsettled) {
                // The writer or a reader was busy: another try after the next quiet spell.
                m_unsettled = true;
                m_lastCommit = std::chrono::steady_clock::now();
            }
            continue;
        }
        m_wake.wait(lock);
    }
    // Releases waitUntilCopied() callers, whose condition m_stopping also meets.
    m_settled.notify_all();
}
