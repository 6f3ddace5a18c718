/*
 * Stores and reads the rows of the notifications table and, at the end, sums up recent entries of
 * the review log. Each call is a coroutine that hands a lambda, its arguments captured by value,
 * to the database and resumes with the result. The notification calls pass on the caller's
 * generation, while the review total runs without one. The reads share one SELECT and differ only
 * in the tail they add. Removal takes two forms: a mark that keeps the row, and a real DELETE.
 */
#include "storage/database_service.h"

namespace {

// The trailing space matters: the tail is joined on directly.
const QString kSelect = QStringLiteral(
    "SELECT id, ver, type, description, title, body, actiontype, actionvalue, scheduled, expires, is_read, "
    "is_user_deleted, priority FROM notifications ");

// `tail` becomes part of the SQL as it stands, so values belong in `params`, in the order of its
// question marks.
QList<NotificationItem> readNotifications(SqliteDatabase& db, const QString& tail, const QVariantList& params) {
    QList<NotificationItem> items;
    db.forEach(kSelect + tail, params,
               [&](const SqliteStatement& row) { items.append(NotificationItem::fromMap(row.row())); });
    return items;
}

}  // namespace

// Highest priority first, the latest scheduled first among equals. Nothing compares the schedule
// with the clock, so future rows come too.
QCoro::Task<QList<NotificationItem>> DatabaseService::getInboxNotifications(quint64 generation) {
    co_return co_await runIn(generation, [](SqliteDatabase& db) {
        return readNotifications(db, QStringLiteral("WHERE type = ? AND is_user_deleted = ? "
                                                    "ORDER BY priority DESC, scheduled DESC"),
                                 {NotificationItem::kNotificationType, 0});
    });
}

// Rows marked deleted by the user are included, in no promised order.
QCoro::Task<QList<NotificationItem>> DatabaseService::getNotificationsOfType(quint64 generation, QString type) {
    co_return co_await runIn(generation, [type](SqliteDatabase& db) {
        return readNotifications(db, QStringLiteral("WHERE type = ?"), {type});
    });
}

// The bound is exclusive: with afterMs 1000, a row scheduled at 1000 is left out and one at 1001
// is returned.
QCoro::Task<QList<NotificationItem>> DatabaseService::getUpcomingNotifications(quint64 generation, qint64 afterMs) {
    co_return co_await runIn(generation, [afterMs](SqliteDatabase& db) {
        return readNotifications(db, QStringLiteral("WHERE type = ? AND is_user_deleted = 0 AND scheduled > ? "
                                                    "ORDER BY scheduled ASC"),
                                 {NotificationItem::kNotificationType, afterMs});
    });
}

// A conflicting row is replaced whole, not merged: a column absent from columns() falls back to
// its default.
QCoro::Task<void> DatabaseService::putNotification(quint64 generation, NotificationItem item) {
    const QVariantMap row = item.toLocalMap();
    co_await runIn(generation, [row](SqliteDatabase& db) {
        const QStringList& columns = NotificationItem::columns();
        QVariantList values;
        // Follows columns(), so each value meets its own placeholder.
        for (const QString& column : columns) values.append(row.value(column));
        db.execute(QStringLiteral("INSERT OR REPLACE INTO notifications (%1) VALUES (%2)")
                       .arg(columns.join(QStringLiteral(", ")), SqliteDatabase::placeholders(columns.size())),
                   values);
    });
}

QCoro::Task<void> DatabaseService::deleteNotification(quint64 generation, qint64 id) {
    co_await runIn(generation, [id](SqliteDatabase& db) {
        db.execute(QStringLiteral("DELETE FROM notifications WHERE id = ?"), {id});
    });
}

QCoro::Task<void> DatabaseService::deleteNotificationsOfType(quint64 generation, QString type) {
    co_await runIn(generation, [type](SqliteDatabase& db) {
        db.execute(QStringLiteral("DELETE FROM notifications WHERE type = ?"), {type});
    });
}

QCoro::Task<void> DatabaseService::markNotificationsDeleted(quint64 generation, QList<qint64> ids) {
    // Without ids the WHERE would have no condition, which SQLite rejects.
    if (ids.isEmpty()) co_return;
    co_await runIn(generation, [ids](SqliteDatabase& db) {
        QStringList conditions;
        QVariantList values;
        // Two ids give "id = ? OR id = ?".
        for (qint64 id : ids) {
            conditions.append(QStringLiteral("id = ?"));
            values.append(id);
        }
        db.execute(QStringLiteral("UPDATE notifications SET is_user_deleted = 1 WHERE ") +
                       conditions.join(QStringLiteral(" OR ")),
                   values);
    });
}

QCoro::Task<void> DatabaseService::setNotificationRead(quint64 generation, qint64 id, bool read) {
    co_await runIn(generation, [id, read](SqliteDatabase& db) {
        db.execute(QStringLiteral("UPDATE notifications SET is_read = ? WHERE id = ?"), {read ? 1 : 0, id});
    });
}

// A review exactly at sinceMs is not counted. SUM over no rows is NULL, hence the COALESCE to 0.
QCoro::Task<DatabaseService::ReviewTotals> DatabaseService::getReviewTotalsSince(qint64 sinceMs) {
    co_return co_await run([sinceMs](SqliteDatabase& db) {
        ReviewTotals totals;
        // Answered from the reviewed_at index alone, whatever the size of the log table.
        db.forEach(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(duration), 0) FROM cardsrecord WHERE reviewed_at > ?"),
                   {sinceMs}, [&](const SqliteStatement& row) {
                       totals.count = row.int64(0);
                       totals.durationSeconds = row.int64(1);
                   });
        return totals;
    });
}
