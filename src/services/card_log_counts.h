#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

class SqliteDatabase;

// How many review logs each card has, kept on the database worker between reports of the
// open profile instead of counting a million logs for each. Worker side only.
namespace card_log_counts {

// The number of logs of every card id that has any, exactly as
// `SELECT card_id, count(*) FROM cardsrecord GROUP BY card_id` gives them, for the database
// of profile `generation`. The first call counts the table; later ones recount only the cards
// whose logs changed in between.
QHash<QString, qint64> of(SqliteDatabase& db, quint64 generation);

// Drops what is kept; the next call counts the whole table. Called when the connection closes.
void forget();

// How many times the whole table has been counted, for tests that a change is caught up with.
qint64 wholeCounts();

}  // namespace card_log_counts
