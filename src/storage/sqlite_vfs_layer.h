#pragma once

struct sqlite3_vfs;

// A file layer stacked on another SQLite VFS changes how files are opened and passes every
// other call straight down.
namespace sqlite_vfs_layer {

// Starts `layer` afresh as a version-2 VFS named `name` over `below`: every method but xOpen
// calls below's, and its path limit is below's. The caller sets xOpen and szOsFile.
void passDown(sqlite3_vfs& layer, sqlite3_vfs* below, const char* name);

}  // namespace sqlite_vfs_layer
