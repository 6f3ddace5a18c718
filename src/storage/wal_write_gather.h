#pragma once

struct sqlite3_vfs;

// SQLite appends each page to the write-ahead log with two write calls, one for the frame's
// header and one for the page. A commit of a few hundred pages scattered over the indexes is
// then more write calls than work: on a busy machine they cost more than the b-tree changes
// themselves. This file layer gathers the appended frames of a log file in memory and hands
// them to the system in one write when the commit frame is complete, before the commit is
// published to other connections; a read, sync, size or truncation of the log, and any write
// that is not an append, first writes out what is gathered. Files other than logs are the
// system's own, untouched.
namespace wal_write_gather {

// Registers the layer as the default file layer, once per process (later calls do nothing).
// Left out, with SQLite's own layer in place, for an SQLite release whose log writes it does not know.
void install();

// The layer when installed, else nullptr (tests).
sqlite3_vfs* installed();

}  // namespace wal_write_gather
