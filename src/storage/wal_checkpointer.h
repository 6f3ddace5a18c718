#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

// Copies the write-ahead log back into the database file on a thread and connection of its
// own, so that no write waits for the copy. The writer's connection runs without SQLite's
// automatic checkpoint: after each of its commits the hook below counts the log, and past
// `thresholdFrames` a passive checkpoint runs here beside the writer. Once the writer has
// been quiet for `idleDelay`, the rest is copied and the log truncated, neither waiting for
// the writer. Commits stay as durable as before: the log is what makes them so.
class WalCheckpointer {
public:
    // Four times SQLite's own: a page written again in the meantime is copied once. The log
    // grows to about 16 MB between copies.
    static constexpr int kThresholdFrames = 4000;
    static constexpr std::chrono::milliseconds kIdleDelay{1000};

    explicit WalCheckpointer(QString path, int thresholdFrames = kThresholdFrames,
                             std::chrono::milliseconds idleDelay = kIdleDelay);
    // Stops, see stop().
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Hooks the writer's connection (on the thread that uses it). Idempotent and cheap: called
    // before each use, since setting the connection's own automatic checkpoint removes the hook.
    void watch(sqlite3* writer);
    // A passive copy-back as soon as possible, without waiting for it.
    void requestCopyBack();
    // Interrupts a copy under way and ends the thread; returns once it has ended. The writer's
    // own close then copies back what is left, as always.
    void stop();

    // Waits until no requested copy-back is pending or running (benchmarks, tests); false
    // when the time ran out.
    bool waitUntilCopied(std::chrono::milliseconds timeout);
    // Copy-backs and truncations finished so far (for tests).
    int copyBacks() const;
    int truncations() const;

    // The threshold and idle delay of checkpointers made by forProfile from now on (tests:
    // a small log, no waiting a second); setForTesting(kThresholdFrames, kIdleDelay) restores them.
    static void setForTesting(int thresholdFrames, std::chrono::milliseconds idleDelay);
    static std::unique_ptr<WalCheckpointer> forProfile(const QString& path);

private:
    static int onCommit(void* self, sqlite3* db, const char* name, int frames);
    void run();
    bool checkpoint(int mode);

    const QString m_path;
    const int m_threshold;
    const std::chrono::milliseconds m_idleDelay;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_settled;
    bool m_stopping = false;
    bool m_copyRequested = false;
    bool m_copying = false;
    // Commits since the log was last found empty; when the last one was.
    bool m_unsettled = false;
    std::chrono::steady_clock::time_point m_lastCommit;
    sqlite3* m_own = nullptr;  // this side's connection; none when it could not be opened
    int m_copyBacks = 0;
    int m_truncations = 0;
    std::thread m_thread;
};
