#pragma once

#include <QString>

#include <functional>

class QLocalServer;

// Keeps a second copy of the program from running beside the first on the same data
// directory: an advisory lock on a file keyed by that directory (in XDG_RUNTIME_DIR when
// set, else inside it), held for the life of the process, and a local socket beside it
// through which a second start asks the running copy to show its window.
class SingleInstance {
public:
    enum class Lock {
        acquired,
        // Another process holds the lock.
        held,
        // No lock could be taken for any other reason (no lock file possible).
        unavailable,
    };

    // True when the lock was taken; false on any failure (never throws).
    static bool ensure();
    // The same, saying why it failed.
    static Lock acquire();

    // Path of the lock file.
    static QString lockFilePath();
    // Path of the local socket of the running instance, beside the lock file.
    static QString socketPath();

    // Answers requests of later starts by calling `raise` on this thread. Only the holder
    // of the lock listens. False when the socket could not be made.
    static bool listenForRaiseRequests(std::function<void()> raise);
    // Asks the running instance to show its window; true when it confirmed within the time.
    static bool askRunningInstanceToRaise(int timeoutMs);

private:
    // The lock and socket paths without their endings; empty when no data directory exists.
    static QString basePath();

    static inline QString s_lockFile;
    static inline int s_handle = -1;
    static inline QLocalServer* s_server = nullptr;
};
