/*
 * Gives a text that moves when the cards or cardsrecord table changes, to be compared for equality
 * with an earlier one. A row listener feeds a counter kept per connection handle, and each call
 * joins it with SQLite's data version and both highest rowids.
 */
#include "storage/card_log_changes.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <cstring>
#include <memory>

namespace {

// The count of one connection; `serial` tells it from every other count, also one of a later
// connection at the same address.
struct Counted {
    quint64 generation = 0;
    quint64 serial = 0;
    std::shared_ptr<quint64> changes;
};

}  // namespace

QString CardAndLogChanges::fingerprint(SqliteDatabase& db, quint64 generation) {
    static QMutex mutex;
    static QHash<const sqlite3*, Counted> counted;
    static quint64 serials = 0;
    Counted count;
    {
        const QMutexLocker lock(&mutex);
        Counted& entry = counted[db.handle()];
        // A handle address reused under another generation gets a new serial, so texts beginning
        // 3/12 and 4/0 differ.
        if (!entry.changes || entry.generation != generation) {
            entry = Counted{generation, ++serials, std::make_shared<quint64>(0)};
            db.setRowChangeListener(&counted, [changes = entry.changes](int, const char*, const char* table, qint64) {
                if (std::strcmp(table, "cards") == 0 || std::strcmp(table, "cardsrecord") == 0) ++*changes;
            });
        }
        // Copied under the lock, since another connection's first call may rehash the table and
        // invalidate the reference.
        count = entry;
    }
    QStringList parts{QString::number(count.serial), QString::number(*count.changes)};
    for (const char* sql : {"PRAGMA data_version", "SELECT max(rowid) FROM cards", "SELECT max(rowid) FROM cardsrecord"})
        parts << db.scalar(QLatin1String(sql)).toString();
    return parts.join(QLatin1Char('/'));
}
