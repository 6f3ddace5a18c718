#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QHash>
#include <QList>
#include <QSet>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "models/flash_card.h"
#include "models/image_pass.h"
#include "models/notification_item.h"
#include "models/record_values.h"
#include "models/review_log.h"
#include "models/review_plan.h"
#include "storage/card_cache.h"
#include "storage/card_log_counts.h"
#include "storage/database_worker.h"
#include "storage/fts_row_index.h"
#include "storage/sqlite_database.h"
#include "storage/tuning.h"
#include "storage/wal_checkpointer.h"
#include "utils/errors.h"
#include "utils/value_notifier.h"

class ReviewLog;

// The settings of the open profile as decoded values, in table order with later keys appended.
class SettingsCache {
public:
    bool contains(const QString& key) const { return m_index.contains(key); }
    QVariant value(const QString& key) const;
    void insert(const QString& key, const QVariant& value);
    void remove(const QString& key);
    const QStringList& keys() const { return m_keys; }
    void clear();

private:
    QStringList m_keys;
    QHash<QString, QVariant> m_index;
};

// How the group list orders the groups that are not pinned.
enum class GroupSortBy { nameAsc, nameDesc, modifiedAsc, modifiedDesc };
// "GroupSortBy." followed by the value's name.
QString groupSortByText(GroupSortBy sortBy);

// Optional bounds of getCardRecord: review times in milliseconds, both inclusive.
struct CardRecordFilter {
    std::optional<qint64> since{};
    std::optional<qint64> until{};
    std::optional<qsizetype> limit{};
};

// What a bulk insert does with a card whose id already has a row.
enum class ConflictAlgorithm { ignore, replace };
// Whether a bulk write waits for the disk before it is reported done.
enum class BulkDurability { waitForDisk, later };

// A new schedule for one card, as a rescheduling computes it.
struct CardSchedule {
    QString id;
    double stability = 0;
    double difficulty = 0;
    int scheduledDays = 0;
    qint64 nextReview = 0;
};

// Opening a profile's database failed for a reason the user can act on: which file, and what
// is wrong with it. Nothing was deleted or rewritten.
class DatabaseOpenError : public QuibbetError {
public:
    enum class Kind { notADatabase, damaged, readOnly, cannotOpen, diskFull };
    DatabaseOpenError(Kind kind, QString path, const QString& detail)
        : QuibbetError(QStringLiteral("Could not open the database %1: %2").arg(path, detail)),
          m_kind(kind),
          m_path(std::move(path)) {}
    Kind kind() const { return m_kind; }
    const QString& path() const { return m_path; }

private:
    Kind m_kind;
    QString m_path;
};

// The open profile's database: one SQLite connection on the database worker, the caches in
// front of it and the change counters. Static operations only; everything runs on the main
// thread except the jobs handed to the worker.
class DatabaseService {
public:
    DatabaseService() = delete;

    static inline const QString kNotInitialized =
        QStringLiteral("Database not initialized. Call DatabaseService.init() first.");
    static inline const QString kDefaultGroupName = QStringLiteral("Default");
    static constexpr int kSchemaVersion = 22;

    // Opening and closing.
    static QCoro::Task<void> init(QString uid);
    static QCoro::Task<void> close();
    static QCoro::Task<void> performDatabaseMaintenance();
    // VACUUM of the open profile; a `ranked` copy under way is finished first, since a VACUUM
    // may renumber the log rowids it keeps its place by.
    static QCoro::Task<void> vacuum();
    static bool isOpen();
    // Start-up opens its profile without reading the cards, so that the window shows before the
    // longest step of the open; the cards are read after the first frame. Like init, with
    // settings and schema but an empty card cache.
    static QCoro::Task<void> openWithoutCards(QString uid);
    // True while the open profile's cards have not been read.
    static bool cardsPending();
    // Reads them (and starts what the open starts after them); nothing when none were left out.
    static QCoro::Task<void> loadDeferredCards();
    // A profile not closed cleanly (a crash, a copy, a restore) is opened without reading every
    // page first: that check runs beside the window, and every write waits until it has passed.
    // True while it runs.
    static bool fileCheckPending();
    // Completes once the check has passed, at once when none ran; throws the open's error
    // (a DatabaseOpenError) when the file is damaged, the profile then being closed.
    static QCoro::Task<void> fileCheckVerdict();
    // Until start-up has drawn its window, its writes go to the file's log alone while the check
    // runs; from now on they wait for the verdict.
    static void endStartUpWrites();
    // The failure of the last check that ran beside an open, if it failed.
    static std::exception_ptr lastFileCheckFailure();
    // True while the open profile's search index is still being filled (searches meanwhile scan
    // the cached cards); tells its listeners when it changes.
    static Notifier<bool>& searchIndexPending();
    // Start-up holds back the index steps and the rest of the work an open leaves for later
    // (indexes, copies) until its first screen has its data; a few seconds at most.
    static void holdLaterWorkWhileStarting(bool held);
    // What copies the open profile's write-ahead log back into its file; null when none is open.
    static WalCheckpointer* walCheckpointer();

    // Runs a job on the worker against the open database. Fails with kNotInitialized when no
    // database is open, or when the database that was open at `generation` has been closed
    // since, so a late job never reaches the next profile's database.
    template <typename F>
    static auto run(F job) -> QCoro::Task<std::invoke_result_t<F, SqliteDatabase&>> {
        return runIn(generation(), std::move(job));
    }
    template <typename F>
    static auto runIn(quint64 generation, F job) -> QCoro::Task<std::invoke_result_t<F, SqliteDatabase&>> {
        auto connection = connectionFor(generation);
        return DatabaseWorker::instance().run(
            [connection, job = std::move(job)]() mutable { return job(connection->database()); });
    }
    // Like runIn, without waiting: the job runs after those handed over before it, and is
    // dropped when the profile has been closed by then.
    template <typename F>
    static void postIn(quint64 generation, F job) {
        auto connection = connectionFor(generation);
        DatabaseWorker::instance().post([connection, job = std::move(job)]() mutable {
            if (!connection->closed()) job(connection->database());
        });
    }
    // --- Rows for the jobs the file formats and the sync hand to run() (worker side).
    // Card rows "WHERE <where>" read like the cache load does, each with its group name.
    static QList<FlashCard> readCards(SqliteDatabase& db, const QString& where, const QVariantList& params,
                                      const QHash<QString, QString>& groupNames);
    // Review-log rows; `tail` follows "FROM cardsrecord" (conditions, order, limit).
    static QList<ReviewLog> readLogs(SqliteDatabase& db, const QString& tail, const QVariantList& params = {});
    // The columns readLogs selects, in its order.
    static QLatin1String logColumns();
    // Whether readLogs takes the values of a row selected with logColumns() first as they are:
    // no conversion, no failure.
    static bool isPlainLogRow(const SqliteStatement& row);
    // Runs a job on the worker against a connection of its own to another database file (another
    // profile's), opened for the job and closed after it.
    template <typename F>
    static auto runOnFile(QString path, F job) -> QCoro::Task<std::invoke_result_t<F, SqliteDatabase&>> {
        return DatabaseWorker::instance().run([path = std::move(path), job = std::move(job)]() mutable {
            SqliteDatabase db(path);
            return job(db);
        });
    }
    // --- end of rows for jobs

    // Raised at every close.
    static quint64 generation() { return s_generation; }

    static std::optional<QString> currentUid() { return s_currentUid; }
    static bool ftsAvailable() { return s_ftsAvailable; }

    // Settings table.
    static std::optional<QVariant> getSettingValue(const QString& key);
    // The cached value when it is a T (a boolean may also be the text "true"/"false" in any
    // case); nothing when the key is missing or holds another kind. No other conversion.
    template <typename T>
    static std::optional<T> readSetting(const QString& key);
    template <typename T>
    static T getSetting(const QString& key, T defaultValue = T{});
    static QCoro::Task<void> setSetting(QString key, QVariant value);
    static QVariant decodeSettingValue(const QVariant& stored);
    static QString encodeSettingValue(const QVariant& value);
    static QVariantMap exportSettings();
    static QList<QPair<QString, QVariant>> exportSettingsInOrder();
    static QCoro::Task<void> importSettings(QList<QPair<QString, QVariant>> entries);
    static QCoro::Task<void> importSettings(QVariantMap entries);
    static std::optional<qint64> lastSyncTimestamp();
    static QCoro::Task<void> setLastSyncTimestamp(qint64 ms);
    static std::optional<qint64> lastBackupDate();
    static QCoro::Task<void> setLastBackupDate(std::optional<qint64> ms);
    static std::optional<QString> getLastSavedGroup();
    static QCoro::Task<void> setLastSavedGroup(QString name);

    // Caches and counters. Review logs are not cached: their readers ask the table.
    static const QList<FlashCard>& cardsCache();
    static CounterNotifier& cardsNotifier();
    static CounterNotifier& logsNotifier();
    static CounterNotifier& groupsNotifier();
    static inline std::function<void()> dataChangedCallback;
    static inline bool syncInProgress = false;

    // Like run, with the full-text row map of the same connection (worker side only).
    template <typename F>
    static auto runWithFts(F job) -> QCoro::Task<std::invoke_result_t<F, SqliteDatabase&, FtsRowIndex&>> {
        return runWithFtsIn(generation(), std::move(job));
    }
    template <typename F>
    static auto runWithFtsIn(quint64 generation, F job)
        -> QCoro::Task<std::invoke_result_t<F, SqliteDatabase&, FtsRowIndex&>> {
        auto connection = connectionFor(generation);
        return DatabaseWorker::instance().run([connection, job = std::move(job)]() mutable {
            return job(connection->database(), connection->ftsRows());
        });
    }

    // Card store: readers.
    static QCoro::Task<QList<FlashCard>> getAllCards();
    static QCoro::Task<qsizetype> getTotalCardsCount();
    static QCoro::Task<std::optional<FlashCard>> getCard(QString id);
    static QCoro::Task<QList<FlashCard>> fetchCardsByIds(QStringList ids);
    static QList<FlashCard> getCardsByGroup(const QString& group);
    // Calls `visit` with each cached live card of the group (a name, or a group id), in
    // cache order, without copying them.
    static void forEachCardInGroup(const QString& group, const std::function<void(const FlashCard&)>& visit);
    // The cached live cards with these ids, in the order of `ids`; ids of cards not cached
    // or deleted are left out.
    static QList<FlashCard> getCachedCards(const QStringList& ids);
    static qsizetype getCardsCountInGroup(const QString& group);
    // The live cards of every live group, by name (each as getCardsCountInGroup counts it),
    // and of the whole profile, from one pass over the card cache.
    struct GroupCardCounts {
        QHash<QString, qsizetype> byName;
        qsizetype total = 0;
    };
    static GroupCardCounts getGroupCardCounts();
    static QCoro::Task<QList<FlashCard>> getRecentAddedCards();
    // Newest first; equal review times in table order. Empty while no database is open.
    static QCoro::Task<QList<ReviewLog>> getCardRecord(std::optional<QString> cardId, CardRecordFilter filter = {});
    // In table order. Empty while no database is open.
    static QCoro::Task<QList<ReviewLog>> getAllLogs();

    // Card store: writers.
    // `images`: the time the web images of the sides may still take (a caller's budget
    // shared with its own downloads) and the addresses it already failed to fetch; the usual
    // download time when absent.
    static QCoro::Task<void> addCard(FlashCard card, std::optional<ImagePass> images = std::nullopt);
    static QCoro::Task<FlashCard> updateCard(FlashCard card);
    // For a writer that started from `base` while others may write the same card: inside
    // the write transaction the stored row is read again and only the fields in which
    // `card` differs from `base` replace its values, so a change stored meanwhile survives
    // (a field both changed: this write wins). Answers the card as stored.
    static QCoro::Task<FlashCard> updateCard(FlashCard card, FlashCard base,
                                             std::optional<ImagePass> images = std::nullopt);
    static QCoro::Task<void> deleteCard(QString id);
    static QCoro::Task<void> deleteCards(QStringList ids);
    // `failedImageHosts`: the record of one run of many calls (an import), so that a host
    // whose images failed or timed out is not waited for again in later calls.
    // `durability`: a run's calls before its last need not wait for the disk; its last does,
    // or the run ends with flushToDisk().
    static QCoro::Task<void> addCardsBulk(QList<FlashCard> cards,
                                          ConflictAlgorithm conflictAlgorithm = ConflictAlgorithm::ignore,
                                          std::shared_ptr<FailedImageHosts> failedImageHosts = nullptr,
                                          BulkDurability durability = BulkDurability::waitForDisk);
    // Brings the writes made with BulkDurability::later to the disk and waits for it.
    static QCoro::Task<void> flushToDisk();
    // A run of bulk writes (an import of many chunks) in which the next write is prepared
    // while the one before it is stored, so the database worker is not left waiting between
    // them. Writes are stored, cached and announced in the order added, each as addCardsBulk
    // would; every write's change times come after the ones before it. Once a write fails, the
    // writes behind it store nothing, and the run ends with that failure.
    class BulkWriteRun {
    public:
        // `expectedCards`: room for this many cards is made in the cache ahead of the writes.
        explicit BulkWriteRun(std::shared_ptr<FailedImageHosts> failedImageHosts = nullptr,
                              qsizetype expectedCards = 0);
        BulkWriteRun(const BulkWriteRun&) = delete;
        BulkWriteRun& operator=(const BulkWriteRun&) = delete;
        ~BulkWriteRun();

        // Prepares the cards and queues their write behind the run's earlier ones; returns
        // once it is queued and the write before it is stored and cached. `onStored` is called
        // when they are stored and cached (an empty list: when the writes before are). Throws
        // the run's failure once it is known here (finish() is still awaited then).
        QCoro::Task<void> add(QList<FlashCard> cards, ConflictAlgorithm conflictAlgorithm,
                              BulkDurability durability, std::function<void()> onStored = {});
        // Waits for every write added; throws `failure` when given (the caller's own, met
        // while adding), else the run's first failure. Always awaited before the run is dropped.
        QCoro::Task<void> finish(std::exception_ptr failure = nullptr);

    private:
        struct State;
        struct Write;
        static QCoro::Task<void> complete(std::optional<QCoro::Task<void>> before, std::shared_ptr<State> state,
                                          Write write);
        std::shared_ptr<State> m_state;
    };
    static QCoro::Task<qsizetype> moveCardsToGroup(QStringList ids);
    static QCoro::Task<qsizetype> moveCardsToGroupImpl(QStringList ids, QString targetGroupUuid, qint64 timeMs);
    static QCoro::Task<void> addReviewLog(ReviewLog log);
    // Writes the schedules of many cards in one transaction: stability, difficulty, scheduled
    // days and next review, with now as the updated time and the card unsynced; cards that
    // are deleted or gone are left alone. Sides and full-text rows are not touched. The
    // cache follows; the counter and the data-changed callback fire once. Answers how many
    // cards were written; a failure writes none.
    static QCoro::Task<qsizetype> updateCardSchedules(QList<CardSchedule> schedules);
    // A rating as one write: the card's new schedule and its review log are stored in one
    // transaction, so neither is ever kept without the other. Answers the card as saved.
    // With `base` (the copy the rating started from) only the changed fields are written, as
    // by updateCard(card, base).
    static QCoro::Task<FlashCard> storeReviewOutcome(FlashCard card, ReviewLog log,
                                                     std::optional<FlashCard> base = std::nullopt);

    // The card as it is written: group, owner, id, trimmed NFC sides, now, unsynced.
    static FlashCard prepareForSave(const FlashCard& card);
    static void notifyDataChanged();

    // Card search.
    static QCoro::Task<QStringList> searchCardIds(QString query, qsizetype limit, QString groupId = {});
    // The cached cards whose sides contain the text, newest change first; scanned on the pool.
    static QCoro::Task<QList<FlashCard>> searchCards(QString query, QString group, qsizetype limit);
    static QString buildFtsQuery(const QString& query);
    static QString escapeFtsQuery(const QString& text);
    static QString ftsNormalize(const QString& text);
    static void setFtsAvailableForTesting(bool available) { s_ftsAvailable = available; }

    // Group picture.
    static const QHash<QString, QString>& groupNameToUuid() { return s_groupNameToUuid; }
    static const QHash<QString, QString>& groupUuidToName() { return s_groupUuidToName; }
    static const QStringList& groupNamesInInsertionOrder() { return s_groupNames; }
    static const QSet<QString>& deletedGroupUuids() { return s_deletedGroupUuids; }
    static const QHash<QString, qint64>& groupUpdatedAt() { return s_groupUpdatedAt; }
    static const QStringList& groupOrder() { return s_groupOrder; }
    static bool groupCacheLoaded() { return s_groupCacheLoaded; }
    static QString groupNameFor(const QString& groupId);

    // Group store.
    static QStringList getGroups(GroupSortBy sortBy = GroupSortBy::nameAsc);
    static QStringList getPinnedGroups();
    static QCoro::Task<void> setPinnedGroups(QStringList names);
    static QCoro::Task<void> togglePinnedGroup(QString name);
    static std::optional<QString> getGroupUuid(const QString& name);
    static QString getGroupNameByUuid(const QString& uuid);
    static QCoro::Task<QString> resolveGroupUuid(QString name);
    static QCoro::Task<QString> getOrCreateGroup(QString name);
    static QCoro::Task<QString> getOrCreateGroupByName(QString name);
    static QCoro::Task<QString> getOrCreateUniqueGroupByName(QString name);
    static QCoro::Task<bool> groupNameExists(QString name);
    static QCoro::Task<void> ensureGroupExists(QString uuid, QString name);
    // The groups of one import at once: name -> id. A name given with a 36-character id is
    // made under that id as ensureGroupExists makes it, any other as getOrCreateGroupByName
    // does; the first entry of a name decides. One look-up, one write for every group made or
    // revived, one announcement and one update of the group order, however many names.
    struct GroupByName {
        QString name;
        std::optional<QString> id;
    };
    static QCoro::Task<QHash<QString, QString>> resolveGroupsByName(QList<GroupByName> groups);
    static QCoro::Task<void> addGroup(QString name);
    static QCoro::Task<void> renameGroup(QString oldName, QString newName);
    static QCoro::Task<void> deleteGroup(QString name);
    static QCoro::Task<qsizetype> deleteGroupCompletely(QString uuidOrName);
    static QString generateGroupUuid();

    // Loaders run by opening; public so that later steps (sync, imports) can reload.
    static QCoro::Task<void> loadSettingsFromDatabase();
    static QCoro::Task<void> ensureDefaultGroup();
    // A group order the groups no longer match is stored again: awaited, or left to the
    // worker (start-up: the cards are read without waiting for the worker's queue).
    enum class GroupOrderWrite { awaited, queued };
    static QCoro::Task<void> loadGroupCache(GroupOrderWrite write = GroupOrderWrite::awaited);
    // Where loadCache reads the card rows: on the worker, or on a read-only connection of its
    // own whose read begins in the worker's turn, so that the worker's next jobs run beside it.
    // The latter only where no card is written until the read is done (start-up), since a
    // write finished meanwhile would be left out of the cache.
    enum class CardRead { onWorker, besideWorker };
    static QCoro::Task<void> loadCache(CardRead read = CardRead::onWorker);
    // After the file was replaced under the open connection (a restore put back): carries on
    // filling the full-text index if the file holds cards still waiting for their rows.
    static QCoro::Task<void> resumeFtsCatchUp();

    // --- Review queue and daily plan (database_queue.cpp), statistics (database_statistics.cpp).
    // "Today" runs from local midnight of the current date to local midnight of the next one.
    static QCoro::Task<QList<FlashCard>> getDueCards(std::optional<QString> groupName = std::nullopt);
    static QCoro::Task<qint64> getDueCardsCount();
    static QCoro::Task<qint64> getTodayReviewCount();
    static qint64 getTomorrowDueCount();
    static QCoro::Task<GroupPlanSnapshot> getGroupPlanSnapshot();
    // Exactly the keys "new" and "recall".
    static QCoro::Task<QMap<QString, qint64>> getQuickDueSummary();
    static QList<FlashCard> roundRobinTake(const QStringList& order, const QHash<QString, QList<FlashCard>>& lists,
                                           qint64 count);

    static QCoro::Task<QVariantMap> getLiveDashboardStats();
    static QCoro::Task<qint64> getTodayDurationFromRecords();
    static QCoro::Task<QVariantMap> getDailyWordStats();
    static QCoro::Task<QMap<QString, qint64>> fetchDailyNewCounts();
    static QCoro::Task<QMap<QString, qint64>> fetchDailyRecallCounts();
    static QCoro::Task<QMap<QString, qint64>> fetchDailyDurationCounts();
    static QCoro::Task<QMap<QDateTime, QMap<qint64, qint64>>> getDailyRatingDistribution();
    // The four figures above, from one walk over the days' logs.
    struct RecentDays {
        QMap<QString, qint64> dailyNew;
        QMap<QString, qint64> dailyRecall;
        QMap<QString, qint64> dailyDuration;
        QMap<QDateTime, QMap<qint64, qint64>> dailyRating;
    };
    static QCoro::Task<RecentDays> fetchRecentDays();
    static QCoro::Task<QMap<qint64, qint64>> getRatingDistribution();
    // Per hour: "total", "accuracy" (double), "dominantRating", "ratingCounts" (QMap<qint64, qint64>).
    static QCoro::Task<QMap<int, QVariantMap>> getHourlyAccuracy();
    // "cards" and "duration", each from day text to a figure.
    static QCoro::Task<QMap<QString, QMap<QString, qint64>>> fetchHeatmapData();
    static QCoro::Task<QVariantMap> getMasteryDistribution();
    static QCoro::Task<QVariantMap> getFSRSStats();
    static QCoro::Task<QVariantMap> getFuturePlan();
    static QCoro::Task<qint64> getConsecutiveReviewStreak();
    static QCoro::Task<QVariantMap> getDailyStats();
    // --- end of review queue and statistics

    // --- Sync support (database_sync.cpp): what the sync engine, the ranking upload, package
    // imports and the wipes read and write. Bulk writes run in one transaction each; the
    // caches follow once it has committed.
    static QCoro::Task<QList<FlashCard>> getUnsyncedCards();
    // The first 500 unsynced logs in table order.
    static QCoro::Task<QList<ReviewLog>> getUnsyncedLogs();
    // Exactly the keys "id", "name", "deleted_at" and "updated_at".
    static QCoro::Task<QList<QVariantMap>> getAllUnsyncedGroupsData();
    static QCoro::Task<void> markCardsAsSynced(QStringList ids);
    // An id with the updated_at its row carried when it was read for the service.
    using SyncStamp = QPair<QString, qint64>;
    // Marks only the live rows (and cached cards) that still carry the given updated_at: every
    // local write moves updated_at forward, so an edit made while the push was under way stays
    // unsynced; a deletion keeps updated_at but ends the row's life. Yields how many were marked.
    static QCoro::Task<qsizetype> markUnchangedCardsAsSynced(QList<SyncStamp> stamps);
    static QCoro::Task<void> markLogsAsSynced(QStringList ids);
    static QCoro::Task<void> markGroupsAsSyncedByUuids(QStringList uuids);
    // The groups' form of the stamped mark above.
    static QCoro::Task<qsizetype> markUnchangedGroupsAsSynced(QList<SyncStamp> stamps);
    // The updated_at a local write gives a row last changed at `previous`: now, and never
    // equal to or before `previous`.
    static qint64 nextUpdatedAt(qint64 previous);
    static QCoro::Task<void> markLogsAsRanked(QStringList ids);
    static QCoro::Task<void> markAllLogsRanked();
    // The value a log's `ranked` has for every reader, an upgrade's copy of the flag pending or
    // not (worker side): use it in place of the column (`WHERE <expression> = 0`).
    static QString rankedExpression(SqliteDatabase& db);
    // The number of review logs of every card id that has any, as
    // `SELECT card_id, count(*) FROM cardsrecord GROUP BY card_id` gives them: counted once per
    // profile, then only the cards whose logs changed, off the worker's queue.
    using LogCounts = card_log_counts::Counts;
    static QCoro::Task<LogCounts> logCountsPerCard();
    static QCoro::Task<void> bulkUpsertCards(QList<FlashCard> cards);
    static QCoro::Task<void> bulkUpsertLogs(QList<ReviewLog> logs);
    // A large log import stores its batches with the log table's secondary indexes dropped and
    // builds them again in one pass at the end: sorting the keys once costs a fraction of
    // keeping eight indexes up at every insert. Nothing is dropped when `incoming` is under
    // kMinLogLoadWithoutIndexes or smaller than the table; rebuildLogIndexes is always called
    // after the import, also when it failed.
    struct SuspendedLogIndexes {
        quint64 generation = 0;
        QStringList names;
        QStringList definitions;  // as the schema holds them
    };
    static constexpr qsizetype kMinLogLoadWithoutIndexes = 10'000;
    static QCoro::Task<SuspendedLogIndexes> suspendLogIndexes(qsizetype incoming);
    static QCoro::Task<void> rebuildLogIndexes(SuspendedLogIndexes suspended);
    // bulkUpsertLogs whose commit does not wait for the disk with BulkDurability::later: a
    // later one that does (or flushToDisk) brings it along.
    static QCoro::Task<void> upsertLogBatch(QList<ReviewLog> logs, BulkDurability durability);
    // rebuildLogIndexes without waiting: one index per job on the worker, each handed over once
    // the one before is built, so the screens' queries get through between them (over a million
    // logs each takes about half a second). A profile closed first, or a program killed first,
    // gets them back at its next open, which builds missing indexes.
    static void rebuildLogIndexesLater(SuspendedLogIndexes suspended);
    // Builds the log index `name` from its stored `definition` unless it exists (worker side): one
    // built again meanwhile (by the open's check of missing indexes, or another run) stays.
    static void buildLogIndex(SqliteDatabase& db, const QString& name, const QString& definition);
    static QCoro::Task<void> upsertGroupsFromRemote(QList<QVariantMap> rows);
    static QCoro::Task<qsizetype> pruneOrphanLogs(QStringList ids);
    static QCoro::Task<void> removeCardPermanently(QString id);
    // Replays each selected card's logs through the scheduler; nullopt selects every live card.
    static QCoro::Task<void> recalculateAllCardsFromLogs(std::optional<QSet<QString>> cardIds);
    static QCoro::Task<void> resetLogsSyncStatus();
    static QCoro::Task<void> resetAllSyncStatus();
    static QCoro::Task<void> resetGroupsSyncStatus();
    static QCoro::Task<void> clearAllCardData();
    static QCoro::Task<void> updateUserStats(QString uid, qint64 totalDuration, qint64 totalReviews);
    // Cards the sync pulled, each with the service's updated_at, stored synced and owned by the
    // profile. In one transaction each is compared with its stored row: a row as new or newer,
    // or a local deletion not yet sent, stays. Answers the ids written. With `indexLater` (a page
    // of a large pull) the full-text rows of the cards it adds are left to the catch-up steps,
    // which write them in one statement per step; searches scan the cached cards meanwhile.
    static QCoro::Task<QStringList> storePulledCards(QList<FlashCard> cards, bool indexLater = false);
    // Which of the ids the review-log table holds (chunked lookups on the worker).
    static QCoro::Task<QSet<QString>> existingLogIds(QStringList ids);
    // Logs the sync pulled: insert-or-ignore, counted as ranked (their device ranked them).
    // Answers how many rows were added.
    static QCoro::Task<qsizetype> insertPulledLogs(QList<ReviewLog> logs);
    // The updated_at of each of the ids that is a live card of the table.
    static QCoro::Task<QHash<QString, qint64>> liveCardTimes(QStringList ids);
    // Schedules a recalculation derived from the logs: written where the row still carries the
    // card's updated_at, keeping it and the synced flag (a derived schedule is no edit).
    static QCoro::Task<void> storeDerivedSchedules(QList<FlashCard> cards);
    // A page of logs the sync pulled, checked and stored (worker side, so that the checks and the
    // write take one job): a log whose id the table holds or the page repeats, or whose card the
    // profile does not hold (live), is skipped; the rest are inserted as insertPulledLogs does.
    struct PulledLogs {
        qsizetype stored = 0;
        qsizetype skipped = 0;
        QSet<QString> cardIds;  // of the logs stored
        // Skipped for their card alone: it may be stored on the service after this profile's
        // card pull read, so the caller can try them again once it read the cards once more.
        QList<ReviewLog> ofCardsNotHeld;
    };
    // `alsoInTransaction` runs in the same transaction (the pull stores its cursor there).
    static PulledLogs storePulledLogRows(SqliteDatabase& db, const QList<ReviewLog>& logs,
                                         const std::function<void(SqliteDatabase&)>& alsoInTransaction = {});
    // Copies the write-ahead log back from the writer's own connection (worker side), so that its
    // next commit starts the log over. Under a long run of writes (a pull of a whole account) the
    // copies made beside the writer (by `beside`, waited for first, at most a few seconds) never
    // catch up with it, and the log would grow by gigabytes. A copy that cannot be had is left
    // for the next time.
    static void copyBackWriteAheadLog(SqliteDatabase& db, WalCheckpointer* beside);
    // While one lives, the open profile keeps a larger page cache, set back when it ends (both on
    // the worker, in turn with its other jobs). The pages of cards and logs a pull stores one
    // after another land on random pages of the same large indexes (random ids): with SQLite's
    // default cache a page's write spills them before its commit and the next page reads them
    // again, and a cache grown and shrunk again for each page gets its memory anew from the
    // system every time (a fault per page of it). Growing it costs about as much as one page's
    // spill, so a pull of one page goes without. Made and ended on the main thread.
    class PullPageCache {
    public:
        static constexpr int kCacheKib = 64 * 1024;
        PullPageCache();
        ~PullPageCache();
        PullPageCache(const PullPageCache&) = delete;
        PullPageCache& operator=(const PullPageCache&) = delete;

    private:
        quint64 m_generation = 0;
        // The connection's own size, read and set back on the worker.
        std::shared_ptr<std::optional<qint64>> m_previous;
    };
    // --- end of sync support

    // --- Notification inbox (database_notifications.cpp): rows of the table `notifications`
    // of the profile that was open at `generation`, one statement each.
    // Rows of type NOTIFICATION not deleted by the user, highest priority first, then newest.
    static QCoro::Task<QList<NotificationItem>> getInboxNotifications(quint64 generation);
    // Every row of the type.
    static QCoro::Task<QList<NotificationItem>> getNotificationsOfType(quint64 generation, QString type);
    // Rows of type NOTIFICATION not deleted by the user and scheduled after `afterMs`, soonest first.
    static QCoro::Task<QList<NotificationItem>> getUpcomingNotifications(quint64 generation, qint64 afterMs);
    // Insert-or-replace of the whole row.
    static QCoro::Task<void> putNotification(quint64 generation, NotificationItem item);
    static QCoro::Task<void> deleteNotification(quint64 generation, qint64 id);
    static QCoro::Task<void> deleteNotificationsOfType(quint64 generation, QString type);
    // The user's soft delete of these rows (none: nothing runs).
    static QCoro::Task<void> markNotificationsDeleted(quint64 generation, QList<qint64> ids);
    static QCoro::Task<void> setNotificationRead(quint64 generation, qint64 id, bool read);
    // The review logs after `sinceMs`: how many, and their summed duration in seconds.
    struct ReviewTotals {
        qint64 count = 0;
        qint64 durationSeconds = 0;
    };
    static QCoro::Task<ReviewTotals> getReviewTotalsSince(qint64 sinceMs);
    // --- end of notification inbox

private:
    friend class DatabaseServiceTestAccess;

    class Connection {
    public:
        explicit Connection(std::unique_ptr<SqliteDatabase> db);
        SqliteDatabase& database();
        bool closed() const { return m_closed.load(); }
        FtsRowIndex& ftsRows() { return m_fts; }
        WalCheckpointer& checkpointer() { return *m_checkpointer; }
        void closeOnWorker();

    private:
        std::unique_ptr<SqliteDatabase> m_db;
        FtsRowIndex m_fts;  // after m_db: its statements are finalised first
        std::atomic<bool> m_closed{false};
        // After m_db: stopped, and its connection closed, before the writer's closes.
        std::unique_ptr<WalCheckpointer> m_checkpointer;
    };

    static std::shared_ptr<Connection> connectionFor(quint64 generation);
    // After a bulk card write of the profile of `generation` returned: `indexLeft` when it
    // left its full-text rows to the worker's later steps; a write with BulkDurability::later
    // holds those steps until its run ends.
    static void noteBulkCardWrite(quint64 generation, bool indexLeft, BulkDurability durability);
    // The cached change time of each card's id (0 for none), looked up here with yields.
    static QCoro::Task<QList<qint64>> cachedChangeTimes(QList<FlashCard> cards, quint64 generation);
    // Puts the cards of a bulk write that were written into the cache, in slices.
    static QCoro::Task<void> putWrittenCards(quint64 generation, QList<FlashCard> prepared, QList<bool> written);
    static QCoro::Task<FlashCard> saveCard(FlashCard card, std::optional<ReviewLog> log, std::optional<FlashCard> base,
                                           std::optional<ImagePass> images = std::nullopt);
    static QCoro::Task<void> initForUid(QString uid);
    static QCoro::Task<void> openAndLoad(QString uid, QString path);
    static void putGroup(const QString& name, const QString& uuid);
    static void clearGroupMaps();
    static void clearCaches();
    static QStringList loadGroupOrderFromSettings();
    static bool syncGroupOrderWithActiveGroups();
    static bool ensureDefaultGroupInOrder();
    static QCoro::Task<void> persistGroupOrder();
    static QCoro::Task<void> appendGroupToOrder(QString name);
    static QCoro::Task<void> appendGroupsToOrder(QStringList names);
    static QCoro::Task<void> removeGroupFromOrder(QString name);
    static QCoro::Task<void> renameGroupInOrder(QString oldName, QString newName);
    static void removeGroupFromMaps(const QString& name, const QString& uuid);
    static CardCache& mutableCards();

    // The review queue's steps (database_queue.cpp).
    static QCoro::Task<DueSnapshot> getDueSnapshot(std::optional<QString> groupName);
    // Counts of the local day that `day` falls on.
    static QCoro::Task<qint64> todayReviewCount(QDateTime day);
    static QCoro::Task<qint64> todayNewCount(QDateTime day);

    static inline std::shared_ptr<Connection> s_connection;
    static inline quint64 s_generation = 1;
    static inline std::optional<QString> s_currentUid;
    static inline bool s_ftsAvailable = true;
    static inline SettingsCache s_settings;
    static inline QHash<QString, QString> s_groupNameToUuid;
    static inline QHash<QString, QString> s_groupUuidToName;
    static inline QStringList s_groupNames;
    static inline QSet<QString> s_deletedGroupUuids;
    static inline QHash<QString, qint64> s_groupUpdatedAt;
    static inline QStringList s_groupOrder;
    static inline bool s_groupCacheLoaded = false;
};

template <typename T>
std::optional<T> DatabaseService::readSetting(const QString& key) {
    const auto stored = getSettingValue(key);
    if (!stored) return std::nullopt;
    const QVariant& v = *stored;
    if constexpr (std::is_same_v<T, bool>) {
        if (v.typeId() == QMetaType::Bool) return v.toBool();
        if (v.typeId() == QMetaType::QString) {
            const QString lower = v.toString().toLower();
            if (lower == QLatin1String("true")) return true;
            if (lower == QLatin1String("false")) return false;
        }
        return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
        if (!RecordValues::isInteger(v)) return std::nullopt;
        return static_cast<T>(v.toLongLong());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float) return std::nullopt;
        return static_cast<T>(v.toDouble());
    } else if constexpr (std::is_same_v<T, QString>) {
        if (v.typeId() != QMetaType::QString) return std::nullopt;
        return v.toString();
    } else if constexpr (std::is_same_v<T, QVariantList>) {
        if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
        return v.toList();
    } else if constexpr (std::is_same_v<T, QVariantMap>) {
        if (v.typeId() != QMetaType::QVariantMap) return std::nullopt;
        return v.toMap();
    } else {
        static_assert(std::is_same_v<T, QVariant>, "unsupported setting type");
        return v;
    }
}

template <typename T>
T DatabaseService::getSetting(const QString& key, T defaultValue) {
    return readSetting<T>(key).value_or(std::move(defaultValue));
}
