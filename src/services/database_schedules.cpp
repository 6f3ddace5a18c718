#include <sqlite3.h>

#include <QScopeGuard>

#include "services/database_service.h"
#include "utils/clock.h"

QCoro::Task<qsizetype> DatabaseService::updateCardSchedules(QList<CardSchedule> schedules) {
    if (schedules.isEmpty()) co_return 0;
    const quint64 gen = generation();
    const qint64 now = Clock::nowMs();
    const QList<bool> written = co_await runIn(gen, [schedules, now](SqliteDatabase& db) {
        QList<bool> out(schedules.size(), false);
        // Rows and four indexes change all over the file: with the small default page cache the
        // transaction spills and rereads pages many times over. A larger cache only while it runs.
        const QVariant cacheSize = db.scalar(QStringLiteral("PRAGMA cache_size"));
        db.exec(QStringLiteral("PRAGMA cache_size = -65536"));
        const auto restore = qScopeGuard([&] { db.exec(QStringLiteral("PRAGMA cache_size = %1").arg(cacheSize.toLongLong())); });
        db.transaction([&] {
            SqliteStatement update(db, QStringLiteral("UPDATE cards SET stability = ?, difficulty = ?, scheduled_days = ?, "
                                                      "next_review = ?, updated_at = ?, synced = 0 "
                                                      "WHERE id = ? AND deleted_at IS NULL"));
            for (qsizetype i = 0; i < schedules.size(); ++i) {
                const CardSchedule& s = schedules.at(i);
                update.reset();
                update.bind(1, s.stability);
                update.bind(2, s.difficulty);
                update.bind(3, qint64(s.scheduledDays));
                update.bind(4, s.nextReview);
                update.bind(5, now);
                update.bind(6, s.id);
                update.step();
                out[i] = sqlite3_changes(db.handle()) > 0;
            }
        });
        return out;
    });
    // The profile was switched while the rows were written: this cache is another profile's.
    if (generation() != gen) throw StateError(kNotInitialized);
    CardCache& cache = mutableCards();
    qsizetype count = 0;
    for (qsizetype i = 0; i < schedules.size(); ++i) {
        if (!written.at(i)) continue;
        ++count;
        const CardSchedule& s = schedules.at(i);
        if (const FlashCard* card = cache.find(s.id)) {
            cache.replace(card->copyWith({
                .stability = s.stability,
                .difficulty = s.difficulty,
                .scheduledDays = s.scheduledDays,
                .nextReview = s.nextReview,
                .updatedAt = now,
                .synced = false,
            }));
        }
    }
    if (count == 0) co_return 0;
    cardsNotifier().raise();
    notifyDataChanged();
    co_return count;
}
