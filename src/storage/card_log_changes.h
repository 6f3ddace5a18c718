#pragma once

#include <QString>

#include "storage/sqlite_database.h"

// Whether the cards or review logs of a profile changed, told without reading the tables: the
// rows the connection changed in them, counted as SQLite reports them, what other connections
// committed, and the highest rowids, which a table emptied at once (not reported row by row)
// moves. A change rolled back still counts: it costs a needless recount at most.
class CardAndLogChanges {
public:
    // The same text as at an earlier call for the connection of profile `generation` when
    // neither table changed in between. Counting starts at the first call for a connection.
    static QString fingerprint(SqliteDatabase& db, quint64 generation);
};
