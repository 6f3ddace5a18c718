#pragma once

// The cards, review-log and group tables as a version before the full-text index wrote them
// (schema 19), for tests of the first start on such a profile.
namespace test_support {

inline constexpr const char* kSchema19Tables =
    "CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
    "group_id TEXT NOT NULL, reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, "
    "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state "
    "INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
    "NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
    "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id TEXT, rating INTEGER "
    "NOT NULL, reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT "
    "NULL, state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER DEFAULT 0, synced INTEGER "
    "DEFAULT 0, ranked INTEGER DEFAULT 0, is_new_card INTEGER DEFAULT 0);"
    "CREATE TABLE groups (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT NOT NULL, deleted_at "
    "INTEGER, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0);";

}  // namespace test_support
