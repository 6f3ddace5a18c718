#pragma once

#include <QString>

// A file layer that can hold back every write to one database file and its log while the file
// is being checked, without holding back reads: SQLite's own write path (a commit, a
// checkpoint, a log restarted) waits in the layer until the check's verdict and then goes on,
// or fails when the file turned out damaged, so a damaged file is never written. Files are
// known by device and inode, whatever path opened them. Any thread.
namespace file_write_gate {

// Registers the layer as the default file layer, on top of the one in place, once per process.
void install();

enum class State { open, held, refused };

// From now on, writes to the database at `path` (an existing file) and to its log wait.
void hold(const QString& path);
// Writes held for `path` go on (`whole`) or fail, and so do later ones.
void release(const QString& path, bool whole);
// While `path` is held, writes to its log go on (`grow`) or wait as the file's do. Only for a log
// that was empty when the hold began: the file itself is still not written, and when the check
// refuses it, removing that log leaves everything as it was.
void letLogGrow(const QString& path, bool grow);
// Forgets a refusal: the file may have been replaced since.
void forget(const QString& path);
State state(const QString& path);

}  // namespace file_write_gate
