#pragma once

struct sqlite3;

// SQLite gives a connection one update hook; this shares it among several listeners of the
// same connection. Used only on the thread that owns the connection.
namespace sqlite_change_hooks {

// Called as SQLite calls an update hook: for each row inserted, updated or deleted, with the
// schema and table names. Not called for rows deleted because of a REPLACE conflict, nor for
// a table emptied at once by a DELETE without WHERE, nor for tables WITHOUT ROWID.
using Listener = void (*)(void* arg, int op, const char* schema, const char* table, long long rowid);

// Makes `listener` hear the changes of `db`. True when it has heard every change since it
// last asked; false when it starts listening now (first time, or the hook had been put aside).
bool listen(sqlite3* db, Listener listener, void* arg);

}  // namespace sqlite_change_hooks
