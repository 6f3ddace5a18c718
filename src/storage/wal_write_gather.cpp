#include "storage/wal_write_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "storage/sqlite_vfs_layer.h"
#include "storage/tuning.h"

namespace {

// Sizes of the log's own header and of a frame's header.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// Gathered at most before a write: the system layer writes less than 128 KiB per call.
constexpr int kGatherBytes = 124 * 1024;

sqlite3_vfs* s_system = nullptr;
sqlite3_vfs s_layer;
bool s_installed = false;

// A log file: the system's file follows this struct in the same allocation.
struct LogFile {
    sqlite3_file base;
    sqlite3_file* system;
    // Appended bytes not yet written, for the file from `start` on.
    unsigned char* gathered;
    int length;
    sqlite3_int64 start;
    // End of the furthest write since the log last began again; writes below it rewrite
    // frames already there and go to the file as they come.
    sqlite3_int64 frontier;
    // The last append was the header of a commit frame: its page ends the commit.
    bool commitHeader;
};

LogFile* asLog(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

int writeOut(LogFile* log) {
    if (log->length == 0) return SQLITE_OK;
    const int rc = log->system->pMethods->xWrite(log->system, log->gathered, log->length, log->start);
    log->start += log->length;
    log->length = 0;
    return rc;
}

int logClose(sqlite3_file* file) {
    LogFile* log = asLog(file);
    const int written = writeOut(log);
    const int rc = log->system->pMethods->xClose(log->system);
    std::free(log->gathered);
    log->gathered = nullptr;
    return written != SQLITE_OK ? written : rc;
}

int logRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->system->pMethods->xRead(log->system, out, amount, offset);
}

bool isCommitFrameHeader(const void* data, int amount) {
    if (amount != kFrameHeaderBytes) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Big-endian size of the database after the commit; zero in every other frame.
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* log = asLog(file);
    // The log's header at the start: the log begins again, every frame behind is done with.
    if (offset == 0 && amount == kLogHeaderBytes) log->frontier = 0;
    const bool append = offset >= log->frontier;
    const bool follows = log->length > 0 && offset == log->start + log->length;
    if (!append || !follows || log->length + amount > kGatherBytes) {
        if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    }
    if (append) log->frontier = std::max(log->frontier, offset + amount);
    if (append && !log->gathered) log->gathered = static_cast<unsigned char*>(std::malloc(kGatherBytes));
    if (!append || amount > kGatherBytes || !log->gathered) {
        log->commitHeader = false;
        return log->system->pMethods->xWrite(log->system, data, amount, offset);
    }
    if (log->length == 0) log->start = offset;
    std::memcpy(log->gathered + log->length, data, static_cast<size_t>(amount));
    log->length += amount;
    // The commit frame complete: written before SQLite publishes the commit to other readers.
    const bool endsCommit = log->commitHeader;
    log->commitHeader = isCommitFrameHeader(data, amount);
    return endsCommit ? writeOut(log) : SQLITE_OK;
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    log->frontier = std::min(log->frontier, size);
    return log->system->pMethods->xTruncate(log->system, size);
}

int logSync(sqlite3_file* file, int flags) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->system->pMethods->xSync(log->system, flags);
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->system->pMethods->xFileSize(log->system, size);
}

int logLock(sqlite3_file* file, int level) { return asLog(file)->system->pMethods->xLock(asLog(file)->system, level); }
int logUnlock(sqlite3_file* file, int level) {
    return asLog(file)->system->pMethods->xUnlock(asLog(file)->system, level);
}
int logCheckReservedLock(sqlite3_file* file, int* out) {
    return asLog(file)->system->pMethods->xCheckReservedLock(asLog(file)->system, out);
}

int logFileControl(sqlite3_file* file, int op, void* arg) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->system->pMethods->xFileControl(log->system, op, arg);
}

int logSectorSize(sqlite3_file* file) { return asLog(file)->system->pMethods->xSectorSize(asLog(file)->system); }
int logDeviceCharacteristics(sqlite3_file* file) {
    return asLog(file)->system->pMethods->xDeviceCharacteristics(asLog(file)->system);
}

// A log file has no shared memory and is never mapped; these only pass the call on.
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return asLog(file)->system->pMethods->xShmMap(asLog(file)->system, region, size, extend, out);
}
int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return asLog(file)->system->pMethods->xShmLock(asLog(file)->system, offset, n, flags);
}
void logShmBarrier(sqlite3_file* file) {
    LogFile* log = asLog(file);
    writeOut(log);
    log->system->pMethods->xShmBarrier(log->system);
}
int logShmUnmap(sqlite3_file* file, int deleteFlag) {
    return asLog(file)->system->pMethods->xShmUnmap(asLog(file)->system, deleteFlag);
}
int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    LogFile* log = asLog(file);
    if (const int rc = writeOut(log); rc != SQLITE_OK) return rc;
    return log->system->pMethods->xFetch(log->system, offset, amount, out);
}
int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return asLog(file)->system->pMethods->xUnfetch(asLog(file)->system, offset, page);
}

// One table per version of the system's methods, so that a method it lacks is not offered.
sqlite3_io_methods s_logMethods[4];

const sqlite3_io_methods* logMethodsFor(const sqlite3_io_methods* system) {
    const int version = std::clamp(system->iVersion, 1, 3);
    return &s_logMethods[version];
}

void fillLogMethods() {
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& m = s_logMethods[version];
        m = {};
        m.iVersion = version;
        m.xClose = logClose;
        m.xRead = logRead;
        m.xWrite = logWrite;
        m.xTruncate = logTruncate;
        m.xSync = logSync;
        m.xFileSize = logFileSize;
        m.xLock = logLock;
        m.xUnlock = logUnlock;
        m.xCheckReservedLock = logCheckReservedLock;
        m.xFileControl = logFileControl;
        m.xSectorSize = logSectorSize;
        m.xDeviceCharacteristics = logDeviceCharacteristics;
        if (version >= 2) {
            m.xShmMap = logShmMap;
            m.xShmLock = logShmLock;
            m.xShmBarrier = logShmBarrier;
            m.xShmUnmap = logShmUnmap;
        }
        if (version >= 3) {
            m.xFetch = logFetch;
            m.xUnfetch = logUnfetch;
        }
    }
}

int layerOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) {
        // Every other file is the system's own, in the room the layer asked for.
        return s_system->xOpen(s_system, name, file, flags, outFlags);
    }
    LogFile* log = asLog(file);
    log->system = reinterpret_cast<sqlite3_file*>(log + 1);
    log->gathered = nullptr;
    log->length = 0;
    log->start = 0;
    log->frontier = 0;
    log->commitHeader = false;
    file->pMethods = nullptr;
    const int rc = s_system->xOpen(s_system, name, log->system, flags, outFlags);
    // A file that did not open has no methods: SQLite then closes nothing.
    if (log->system->pMethods) file->pMethods = logMethodsFor(log->system->pMethods);
    return rc;
}

// The releases whose log writer appends a frame as its header and then its page, the commit
// frame last, and publishes the commit only after that.
bool knownLogWriter() {
    const int version = sqlite3_libversion_number();
    return version >= 3011000 && version < 3050000;
}

}  // namespace

namespace wal_write_gather {

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!knownLogWriter() || !tuning::on(tuning::Knob::walWriteGather)) return;
        s_system = sqlite3_vfs_find(nullptr);
        if (!s_system) return;
        fillLogMethods();
        sqlite_vfs_layer::passDown(s_layer, s_system, "quibbet-gathered-log");
        s_layer.szOsFile = static_cast<int>(sizeof(LogFile)) + s_system->szOsFile;
        s_layer.xOpen = layerOpen;
        s_installed = sqlite3_vfs_register(&s_layer, 1) == SQLITE_OK;
    });
}

sqlite3_vfs* installed() { return s_installed ? &s_layer : nullptr; }

}  // namespace wal_write_gather
