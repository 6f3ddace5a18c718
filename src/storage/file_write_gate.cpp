/*
 * Puts a layer between SQLite and the default VFS that makes writes and truncates of a database or
 * its log ask for leave first. layerOpen wraps such a file in a GatedFile and remembers the
 * database's key; gatedWrite and gatedTruncate pass that key to mayWrite, and the other methods
 * forward straight to the file below. The public functions change a per-key state under one mutex
 * and wake the writers blocked in mayWrite. install has to run before the connections that are to
 * be gated are opened, since a connection keeps the VFS it was opened with.
 */
#include "storage/file_write_gate.h"

#include <QDebug>
#include <QFile>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "storage/sqlite_vfs_layer.h"
#include "storage/wal_write_gather.h"

namespace {

using Key = std::pair<dev_t, ino_t>;

// Set once in install before the layer is registered, then only read, so it needs no lock.
sqlite3_vfs* s_below = nullptr;
sqlite3_vfs s_layer;

// Guards s_states and s_growingLogs; waiters sleep on s_changed with it.
std::mutex s_mutex;
std::condition_variable s_changed;
// Holds only held and refused files; a key that is absent counts as open, which lets s_anyGate be
// derived from whether the map is empty.
std::map<Key, file_write_gate::State> s_states;
// Held files whose log may grow meanwhile.
std::set<Key> s_growingLogs;
// Any file held or refused: until then a write costs one load.
std::atomic<bool> s_anyGate{false};

// stat follows symbolic links, so a link and its target give the same key. A null path or a file
// that does not exist gives none.
std::optional<Key> keyOf(const char* path) {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return std::nullopt;
    return Key{st.st_dev, st.st_ino};
}

std::optional<Key> keyOf(const QString& path) { return keyOf(QFile::encodeName(path).constData()); }

// A database file or log: the file below follows this struct in the same allocation.
struct GatedFile {
    // Must stay the first member: SQLite hands back a pointer to it, and asGated casts that to the
    // whole struct.
    sqlite3_file base;
    sqlite3_file* below;
    bool known;
    bool log;
    // The database's key, for a log too, so one entry in s_states governs both files.
    Key key;
};

GatedFile* asGated(sqlite3_file* file) { return reinterpret_cast<GatedFile*>(file); }
sqlite3_file* below(sqlite3_file* file) { return asGated(file)->below; }

// SQLITE_OK when the write may go on, after waiting while the file is held.
int mayWrite(sqlite3_file* file, int refusedCode) {
    GatedFile* gated = asGated(file);
    if (!gated->known || !s_anyGate.load(std::memory_order_acquire)) return SQLITE_OK;
    std::unique_lock lock(s_mutex);
    // Looks the key up afresh on each call, because the entry can be changed or erased while the
    // writer sleeps.
    auto stateNow = [gated] {
        const auto it = s_states.find(gated->key);
        return it == s_states.end() ? file_write_gate::State::open : it->second;
    };
    if (stateNow() == file_write_gate::State::held) {
        if (gated->log && s_growingLogs.count(gated->key) > 0) return SQLITE_OK;
        qDebug().noquote() << QStringLiteral("[DB] A write waits for the whole-file check");
        // The wait gives up the mutex, so setState can get in to deliver the verdict. notify_all
        // also wakes writers of other files; the condition sends those still held back to sleep.
        s_changed.wait(lock, [&] { return stateNow() != file_write_gate::State::held; });
    }
    // Reached at once for a file already refused: its writes fail without waiting, with the error
    // code that fits the calling method.
    return stateNow() == file_write_gate::State::refused ? refusedCode : SQLITE_OK;
}

int gatedClose(sqlite3_file* file) { return below(file)->pMethods->xClose(below(file)); }
int gatedRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    return below(file)->pMethods->xRead(below(file), out, amount, offset);
}
int gatedWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (const int rc = mayWrite(file, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
    return below(file)->pMethods->xWrite(below(file), data, amount, offset);
}
int gatedTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (const int rc = mayWrite(file, SQLITE_IOERR_TRUNCATE); rc != SQLITE_OK) return rc;
    return below(file)->pMethods->xTruncate(below(file), size);
}
int gatedSync(sqlite3_file* file, int flags) { return below(file)->pMethods->xSync(below(file), flags); }
int gatedFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return below(file)->pMethods->xFileSize(below(file), size);
}
int gatedLock(sqlite3_file* file, int level) { return below(file)->pMethods->xLock(below(file), level); }
int gatedUnlock(sqlite3_file* file, int level) { return below(file)->pMethods->xUnlock(below(file), level); }
int gatedCheckReservedLock(sqlite3_file* file, int* out) {
    return below(file)->pMethods->xCheckReservedLock(below(file), out);
}
int gatedFileControl(sqlite3_file* file, int op, void* arg) {
    return below(file)->pMethods->xFileControl(below(file), op, arg);
}
int gatedSectorSize(sqlite3_file* file) { return below(file)->pMethods->xSectorSize(below(file)); }
int gatedDeviceCharacteristics(sqlite3_file* file) {
    return below(file)->pMethods->xDeviceCharacteristics(below(file));
}
int gatedShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return below(file)->pMethods->xShmMap(below(file), region, size, extend, out);
}
int gatedShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return below(file)->pMethods->xShmLock(below(file), offset, n, flags);
}
void gatedShmBarrier(sqlite3_file* file) { below(file)->pMethods->xShmBarrier(below(file)); }
int gatedShmUnmap(sqlite3_file* file, int deleteFlag) {
    return below(file)->pMethods->xShmUnmap(below(file), deleteFlag);
}
int gatedFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return below(file)->pMethods->xFetch(below(file), offset, amount, out);
}
int gatedUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return below(file)->pMethods->xUnfetch(below(file), offset, page);
}

// One table per version of the methods below, so that a method they lack is not offered.
sqlite3_io_methods s_methods[4];

// The table's index is its version. Clearing the table first leaves the shared-memory methods null
// in version 1 and the fetch methods null in versions 1 and 2.
void fillMethods() {
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& m = s_methods[version];
        m = {};
        m.iVersion = version;
        m.xClose = gatedClose;
        m.xRead = gatedRead;
        m.xWrite = gatedWrite;
        m.xTruncate = gatedTruncate;
        m.xSync = gatedSync;
        m.xFileSize = gatedFileSize;
        m.xLock = gatedLock;
        m.xUnlock = gatedUnlock;
        m.xCheckReservedLock = gatedCheckReservedLock;
        m.xFileControl = gatedFileControl;
        m.xSectorSize = gatedSectorSize;
        m.xDeviceCharacteristics = gatedDeviceCharacteristics;
        if (version >= 2) {
            m.xShmMap = gatedShmMap;
            m.xShmLock = gatedShmLock;
            m.xShmBarrier = gatedShmBarrier;
            m.xShmUnmap = gatedShmUnmap;
        }
        if (version >= 3) {
            m.xFetch = gatedFetch;
            m.xUnfetch = gatedUnfetch;
        }
    }
}

int layerOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    // Other kinds of file are opened directly by the VFS below, which fills in its own methods, so
    // they never reach the gated functions or the cast in asGated.
    if (!(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) || !name) {
        return s_below->xOpen(s_below, name, file, flags, outFlags);
    }
    GatedFile* gated = asGated(file);
    gated->below = reinterpret_cast<sqlite3_file*>(gated + 1);
    gated->known = false;
    gated->log = (flags & SQLITE_OPEN_WAL) != 0;
    gated->key = {};
    // SQLite calls xClose whenever pMethods is set, even after a failed open. It therefore stays
    // null until the file below has methods of its own to close with.
    file->pMethods = nullptr;
    const int rc = s_below->xOpen(s_below, name, gated->below, flags, outFlags);
    if (!gated->below->pMethods) return rc;
    file->pMethods = &s_methods[std::clamp(gated->below->pMethods->iVersion, 1, 3)];
    // A log belongs to the database whose name it extends.
    std::string database(name);
    // For example, "cards.db-wal" has 12 characters and is cut to the 8 of "cards.db", whose key
    // the log then shares.
    if ((flags & SQLITE_OPEN_WAL) && database.size() > 4 &&
        database.compare(database.size() - 4, 4, "-wal") == 0)
        database.resize(database.size() - 4);
    // Looked up after the open, since that may have just created the database. Without a key the
    // file stays unknown and mayWrite lets its writes through.
    if (const auto key = keyOf(database.c_str())) {
        gated->known = true;
        gated->key = *key;
    }
    return rc;
}

// Without a state the entry is erased, which means open. A path that gives no key changes nothing.
void setState(const QString& path, std::optional<file_write_gate::State> state) {
    const auto key = keyOf(path);
    if (!key) return;
    {
        std::lock_guard lock(s_mutex);
        if (state) {
            s_states[*key] = *state;
        } else {
            s_states.erase(*key);
        }
        // Permission for the log to grow ends with the hold, so a later hold starts with the log
        // waiting again.
        if (state != file_write_gate::State::held) s_growingLogs.erase(*key);
        s_anyGate.store(!s_states.empty(), std::memory_order_release);
    }
    s_changed.notify_all();
}

}  // namespace

namespace file_write_gate {

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs before the default VFS is looked up, so that a default it puts in place becomes the
        // one below this layer.
        wal_write_gather::install();
        s_below = sqlite3_vfs_find(nullptr);
        if (!s_below) return;
        fillMethods();
        sqlite_vfs_layer::passDown(s_layer, s_below, "quibbet-write-gate");
        // SQLite allocates this many bytes per file. Were the struct 48 bytes and the file below
        // 120, it would allocate 168, and gated + 1 in layerOpen would point at byte 48.
        s_layer.szOsFile = static_cast<int>(sizeof(GatedFile)) + s_below->szOsFile;
        s_layer.xOpen = layerOpen;
        // Comes last because another thread may open a file through the layer as soon as it is the
        // default; the method tables and xOpen must be ready by then.
        sqlite3_vfs_register(&s_layer, 1);
    });
}

void hold(const QString& path) { setState(path, State::held); }

void release(const QString& path, bool whole) {
    // A whole file loses its entry, while a damaged one stays refused until it is forgotten, held
    // again or released as whole.
    setState(path, whole ? std::nullopt : std::optional<State>(State::refused));
}

void letLogGrow(const QString& path, bool grow) {
    const auto key = keyOf(path);
    if (!key) return;
    {
        std::lock_guard lock(s_mutex);
        const auto it = s_states.find(*key);
        // Growth is granted only during a hold; asking for it in any other state just clears the
        // mark.
        if (grow && it != s_states.end() && it->second == State::held) {
            s_growingLogs.insert(*key);
        } else {
            s_growingLogs.erase(*key);
        }
    }
    s_changed.notify_all();
}

void forget(const QString& path) { setState(path, std::nullopt); }

State state(const QString& path) {
    const auto key = keyOf(path);
    // A path that cannot be looked up reads as open, the same as a file with no entry.
    if (!key) return State::open;
    std::lock_guard lock(s_mutex);
    const auto it = s_states.find(*key);
    return it == s_states.end() ? State::open : it->second;
}

}  // namespace file_write_gate
