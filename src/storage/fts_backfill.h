#pragma once

#include <QStringList>

#include "utils/value_notifier.h"

class SqliteDatabase;

// The full-text index of a profile from before it existed is filled on the database worker
// after the profile is open, a chunk of cards per step, so the window never waits for it.
// A large card write leaves its cards' rows to the same steps: it records which cards (their
// range of rowids, else their ids) in its own transaction and returns. Main thread only,
// unless said otherwise.
namespace FtsBackfill {

// True while the open profile's index is still being filled; searches meanwhile scan the
// cached cards. Tells its listeners when it changes.
Notifier<bool>& pending();
inline bool isPending() { return pending().value(); }
// Cards filled in per worker step.
int chunkSize();
// Tests make the steps small.
void setChunkSizeForTesting(int cards);

// Cards a large write left indexed per worker step: one statement and one segment each,
// a fraction of a second, so that other work waits for one step at most.
inline constexpr qsizetype kPendingChunkSize = 20'000;
qsizetype pendingChunkSize();
void setPendingChunkSizeForTesting(qsizetype cards);

// Writes of at least this many cards leave their full-text rows to the worker's later steps.
inline constexpr qsizetype kDeferredWriteSize = 10'000;
qsizetype deferredWriteSize();
void setDeferredWriteSizeForTesting(qsizetype cards);
// Worker side, inside the writer's transaction: these cards' rows are to be (re)written from
// their stored rows later. Survives a crash after the commit; the next open carries on.
void recordPending(SqliteDatabase& db, const QStringList& cardIds);
// The same for every card row stored with a rowid above `rowid`, recorded as one range of
// rowids (the range before it extended when it ends at `rowid`).
void recordPendingAfter(SqliteDatabase& db, qint64 rowid);
// Tests hold the steps back (none starts while held) to look at the state in between.
void holdForTesting(bool held);
// Start-up holds back these steps and the rest of the work an open leaves for later (indexes,
// copies) until its first screen has its data; a few seconds at most.
void holdWhileStarting(bool held);

}  // namespace FtsBackfill
