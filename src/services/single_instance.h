#pragma once

#include <QString>

// Keeps a second running copy of the program from going unnoticed: an advisory lock on a
// file in the system temporary directory, held for the life of the process.
class SingleInstance {
public:
    // True when the lock was taken; false on any failure (never throws).
    static bool ensure();

    // Path of the lock file.
    static QString lockFilePath();

private:
    static inline QString s_lockFile;
    static inline int s_handle = -1;
};
