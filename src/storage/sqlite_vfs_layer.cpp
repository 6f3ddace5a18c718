/*
 * Fills in an sqlite3_vfs whose methods forward to another VFS. passDown() stores the lower VFS in
 * the layer's pAppData, and each forwarding function fetches it back through down(). SQLite passes
 * the layer itself as first argument, so the functions put the lower VFS in its place before the
 * call goes on.
 */
#include "storage/sqlite_vfs_layer.h"

#include <sqlite3.h>

namespace {

// Relies on pAppData holding what passDown() put there; a caller that stores something else in it
// breaks the forwarded calls.
sqlite3_vfs* down(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

int layerDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return down(vfs)->xDelete(down(vfs), name, syncDir);
}
int layerAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return down(vfs)->xAccess(down(vfs), name, flags, out);
}
int layerFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return down(vfs)->xFullPathname(down(vfs), name, size, out);
}
void* layerDlOpen(sqlite3_vfs* vfs, const char* name) { return down(vfs)->xDlOpen(down(vfs), name); }
void layerDlError(sqlite3_vfs* vfs, int size, char* out) { down(vfs)->xDlError(down(vfs), size, out); }
void (*layerDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return down(vfs)->xDlSym(down(vfs), handle, symbol);
}
void layerDlClose(sqlite3_vfs* vfs, void* handle) { down(vfs)->xDlClose(down(vfs), handle); }
int layerRandomness(sqlite3_vfs* vfs, int size, char* out) {
    return down(vfs)->xRandomness(down(vfs), size, out);
}
int layerSleep(sqlite3_vfs* vfs, int micros) { return down(vfs)->xSleep(down(vfs), micros); }
int layerCurrentTime(sqlite3_vfs* vfs, double* out) { return down(vfs)->xCurrentTime(down(vfs), out); }
int layerGetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return down(vfs)->xGetLastError ? down(vfs)->xGetLastError(down(vfs), size, out) : 0;
}
int layerCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* below = down(vfs);
    if (below->iVersion >= 2 && below->xCurrentTimeInt64) return below->xCurrentTimeInt64(below, out);
    // A version-1 VFS has no integer clock, so its Julian day is scaled by the 86,400,000
    // milliseconds of a day: 2440587.5 becomes 210866760000000.
    double days = 0;
    const int rc = below->xCurrentTime(below, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

}  // namespace

namespace sqlite_vfs_layer {

void passDown(sqlite3_vfs& layer, sqlite3_vfs* below, const char* name) {
    // Wipes the whole struct, so an xOpen or szOsFile set before this call is lost.
    layer = {};
    layer.iVersion = 2;
    layer.mxPathname = below->mxPathname;
    // Only pointers are kept: the name and the lower VFS must outlive the layer.
    layer.zName = name;
    layer.pAppData = below;
    layer.xDelete = layerDelete;
    layer.xAccess = layerAccess;
    layer.xFullPathname = layerFullPathname;
    layer.xDlOpen = layerDlOpen;
    layer.xDlError = layerDlError;
    layer.xDlSym = layerDlSym;
    layer.xDlClose = layerDlClose;
    layer.xRandomness = layerRandomness;
    layer.xSleep = layerSleep;
    layer.xCurrentTime = layerCurrentTime;
    layer.xGetLastError = layerGetLastError;
    layer.xCurrentTimeInt64 = layerCurrentTimeInt64;
}

}  // namespace sqlite_vfs_layer
