#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class SqliteDatabase;

// How many review logs each card has, kept on the database worker between reports of the
// open profile instead of counting a million logs for each. Worker side only, but current().
namespace card_log_counts {

// The logs of each card id that has any, in parts by ranges of ids.
class Counts {
public:
    Counts() = default;

    qint64 value(const QString& id) const;
    qsizetype size() const;
    QHash<QString, qint64> toHash() const;
    void insert(const QString& id, qint64 logs);

    // Parts that begin at `bounds` (ascending ids; none for one part), each holding the ids of
    // its range. Ids that are no exact text fit no range: they need one part.
    Counts(QStringList bounds, QList<QHash<QString, qint64>> parts) : m_bounds(std::move(bounds)), m_parts(std::move(parts)) {}

private:
    qsizetype partOf(const QString& id) const;

    QStringList m_bounds;
    QList<QHash<QString, qint64>> m_parts;
};

// The number of logs of every card id that has any, exactly as
// `SELECT card_id, count(*) FROM cardsrecord GROUP BY card_id` gives them, for the database
// of profile `generation`. The first call counts the table; later ones recount only the cards
// whose logs changed in between.
Counts of(SqliteDatabase& db, quint64 generation);

// The same counts for the open profile, awaited. A whole count runs on read-only connections
// of its own, over parts of the card id index side by side, while the database worker goes on
// with other work; the counts are those of the table when the call reached the worker.
QCoro::Task<Counts> current();

// Drops what is kept; the next call counts the whole table. Called when the connection closes.
void forget();

// How many times the whole table has been counted, for tests that a change is caught up with.
qint64 wholeCounts();

// Counts a whole table of any size in `parts` parts side by side (0: as for a large table),
// calling `beforeCounting` on the counting thread once the parts' connections read.
void setSideBySideForTesting(int parts, std::function<void()> beforeCounting = {});

}  // namespace card_log_counts
