// The sync run and its push: SyncService::syncDataInternal, syncUpstream and syncObituary.

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "exchange/package_service.h"
#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/auth_service.h"
#include "services/notification_service.h"
#include "services/profile_manager.h"
#include "services/ranking_service.h"
#include "storage/database_service.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"

namespace {

// Carries one sync run from taking the task lock to the final status, and holds the push half of
// it. syncDataInternal sets up the run context in m_run, lets runSteps do the work, and clears
// that context again whether the steps returned or threw. runSteps compares the data epochs first,
// then pushes, pulls, and syncs settings, media, notifications and statistics in that order.
// Awaiting gives other code a chance to sign out or switch the profile, so the steps call
// ensureRunCurrent or requestDone after awaits; these throw RunStopped, which the handlers in the
// push pass on instead of treating it as a failed request.
const QString kSyncEpochKey = QStringLiteral("sync_epoch");
// runSteps skips the full re-send of review logs only when both of these flags are stored as true;
// one missing flag is enough to start it again.
const QString kBackfillV1 = QStringLiteral("cardsrecord_sync_backfill_v1_done");
const QString kBackfillV2 = QStringLiteral("cardsrecord_sync_backfill_v2_done");

// Milliseconds of a time the service sent: a number is milliseconds, text is ISO-8601.
std::optional<qint64> parseTimestamp(const QJsonValue& value) {
    // JSON numbers arrive as doubles, so a fractional part is cut off: 1500.7 becomes 1500.
    if (value.isDouble()) return static_cast<qint64>(value.toDouble());
    if (!value.isString()) return std::nullopt;
    // Text carrying no offset is taken as local time by Qt, while "1970-01-01T00:00:01Z" gives
    // 1000. Text that neither format can read yields no value, which callers treat as a missing
    // time, not as zero.
    QDateTime parsed = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!parsed.isValid()) parsed = QDateTime::fromString(value.toString(), Qt::ISODate);
    if (!parsed.isValid()) return std::nullopt;
    return parsed.toMSecsSinceEpoch();
}

// A missing time stays missing. Turning it into 0 would ask for changes since 1970 instead of
// asking without a start.
std::optional<QDateTime> asInstant(std::optional<qint64> ms) {
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms);
}

// The failure's text together with the answer body it carries, for the classifiers.
QString failureDetail(const std::exception_ptr& failure) {
    QString text = errorText(failure);
    // Rethrowing is the way to get at the concrete type behind an exception_ptr. An exception of
    // another type ends in the empty handler, and the plain error text is returned.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpStatusError& e) {
        const QString body = QString::fromUtf8(e.body());
        if (!text.contains(body)) text += QLatin1Char(' ') + body;
    } catch (...) {
    }
    return text;
}

// Spaces are removed first, so that both {"reason": "cards"} and {"reason":"cards"} match the
// reason cards. The quotes are part of the pattern, which keeps a longer reason that merely begins
// with the same word from matching.
bool containsReason(const QString& text, const char* reason) {
    QString compact = text;
    compact.remove(QLatin1Char(' '));
    return compact.contains(QStringLiteral("\"reason\":\"%1\"").arg(QLatin1String(reason)));
}

// The run stopped because the profile, session or lock it worked for is gone.
class RunStopped : public StateError {
public:
    using StateError::StateError;
};

}  // namespace

// ---- Bookkeeping of one run ----

void SyncService::diagnostic(const QString& line) {
    Logger::sync(line);
    // The sink is optional; the log line is written with or without it.
    if (m_diagnosticSink) m_diagnosticSink(line);
}

// Same path as diagnostic, but through the error log, so a failure is reported once to each
// destination.
void SyncService::failureLine(const QString& line) {
    Logger::error(QStringLiteral("SYNC"), line);
    if (m_diagnosticSink) m_diagnosticSink(line);
}

// Compares the present state with what syncDataInternal recorded at the start: database generation
// and user id must be unchanged and a session token must still exist. Without a run the answer is
// false. The lock is not looked at here, so a run that lost only its lock still counts as working
// for the same profile.
bool SyncService::runProfileCurrent() const {
    return m_run && DatabaseService::generation() == m_run->generation && AuthService::userId() == m_run->uid &&
           AuthService::sessionToken().has_value();
}

// Meant to follow an await, before the next write. The check for m_run has to come first because
// the later ones read through it, and the lock is reached by a pointer stored there.
void SyncService::ensureRunCurrent() const {
    if (!m_run) throw RunStopped(QStringLiteral("Sync stopped: no run in progress"));
    if (!runProfileCurrent()) throw RunStopped(QStringLiteral("Sync stopped: the profile was signed out or switched"));
    if (!m_run->lock->isHeld()) throw RunStopped(QStringLiteral("Sync stopped: the task lock was lost"));
}

// Called when the service has answered. The lock is touched only while it is still held; a lost
// one is left alone, and ensureRunCurrent then turns the loss into RunStopped.
void SyncService::requestDone() {
    if (m_run && m_run->lock->isHeld()) m_run->lock->touch();
    ensureRunCurrent();
}

// ---- The run ----

QCoro::Task<bool> SyncService::syncDataInternal(SyncReason reason, bool force) {
    diagnostic(QStringLiteral("========== Sync Started (reason=%1) ==========").arg(toString(reason)));
    TaskLock lock = acquireLockInternal(TaskLockState::syncing, reason != SyncReason::manual);
    // Returns before m_status or m_run is written, because at this point they may belong to the
    // task that holds the lock.
    if (!lock) {
        diagnostic(QStringLiteral("Skipped: another task in progress (lockState=%1)").arg(toString(m_lockState)));
        co_return false;
    }
    if (!AuthService::sessionToken()) {
        m_status = SyncStatus::idle;
        m_lastError = QStringLiteral("Login required for cloud sync.");
        co_return false;
    }
    m_status = SyncStatus::syncing;
    m_lastError.reset();
    m_quotaStop = false;
    DatabaseService::syncInProgress = true;
    // The context points at the local lock, so it must be reset before this coroutine ends.
    // Generation and user id are taken now as the reference for the later checks.
    m_run = RunContext{&lock, DatabaseService::generation(), AuthService::userId()};

    bool result = false;
    // The exception is kept instead of leaving at once, so that success and failure go through the
    // same clean-up below; it is rethrown at the very end.
    std::exception_ptr failure;
    try {
        result = co_await runSteps(reason, force);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Has to be asked before m_run is reset, since runProfileCurrent answers false without a
        // run.
        const bool sameProfile = runProfileCurrent();
        failRun(failure, sameProfile);
    }
    // The lock goes last: as long as it is held, no other task can start and find the progress and
    // flags of this run still set.
    m_run.reset();
    DatabaseService::syncInProgress = false;
    clearSyncProgress();
    lock.release();
    // The caller gets the original exception in addition to the status and error text that failRun
    // has stored.
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Turns a failure into status, error text and, for three known causes, a notice. The causes are
// tried in order, so a suspended account wins over a quota reason, and a storage reason over a
// card reason. Anything else, a stopped run included, shows its own text and publishes no notice.
void SyncService::failRun(const std::exception_ptr& failure, bool sameProfile) {
    m_status = SyncStatus::error;
    noteNetworkFailure(failure);
    const QString detail = failureDetail(failure);
    std::optional<QString> code;
    if (isBannedError(failure)) {
        m_lastError = QStringLiteral("Account suspended");
        code = QStringLiteral("userBanned");
    } else if (containsReason(detail, "storage")) {
        m_lastError = QStringLiteral("Storage quota exceeded");
        code = QStringLiteral("storageQuotaFull");
    } else if (containsReason(detail, "cards")) {
        m_lastError = QStringLiteral("Card quota exceeded");
        code = QStringLiteral("cardQuotaFull");
    } else {
        m_lastError = errorText(failure);
    }
    // Only the recognised causes set a code; for other failures the notifier keeps its earlier
    // value.
    if (code) m_noticeNotifier.setValue(SyncNotice{{}, true, *code});
    failureLine(QStringLiteral("Failed: %1").arg(*m_lastError));
    // The activity log belongs to the profile the run worked for; another one gets no entry.
    if (sameProfile) {
        // This function is not a coroutine, so the entry is started as a task of its own and the
        // failure handling does not wait for it.
        startTask(this, CloudLogger::instance().logError(QStringLiteral("Sync failed: %1").arg(*m_lastError),
                                                            errorText(failure)));
    }
}

// Returns true only after the last step. False means an orderly end with m_status already set:
// clock drift, a newer remote epoch or a missing user id. Other failures leave as exceptions for
// syncDataInternal to record.
QCoro::Task<bool> SyncService::runSteps(SyncReason reason, bool force) {
    // 4. The epoch of the data set this profile holds.
    m_localSyncEpoch = DatabaseService::getSetting<qint64>(kSyncEpochKey, 0);

    // 5. Epoch and clock. An unreadable epoch ends the run: a device that missed a wipe or a
    // restore must not push its old data back.
    const qint64 remoteEpoch = co_await RemoteProvider::fetchSyncEpoch();
    requestDone();
    diagnostic(QStringLiteral("Sync epoch: local=%1, remote=%2").arg(m_localSyncEpoch).arg(remoteEpoch));
    const AppSettings& settings = AppSettings::instance();
    if (settings.autoSyncEnabled() || settings.autoBackupEnabled()) {
        // Only a measured drift ends the run; a check that could not be carried out counts as
        // passed. ensureRunCurrent stands outside the try block, so a profile change during the
        // check still stops the run.
        bool clockOk = true;
        try {
            clockOk = co_await checkTimeDrift();
        } catch (const std::exception& e) {
            diagnostic(QStringLiteral("Failed to check time drift: %1, continuing").arg(errorText(e)));
        }
        ensureRunCurrent();
        if (!clockOk) {
            diagnostic(QStringLiteral("Time drift detected, aborting"));
            m_status = SyncStatus::error;
            m_lastError = QStringLiteral("Time drift detected, sync disabled");
            co_return false;
        }
    }
    // With local 0, the default for a profile that has stored no epoch, and remote 3, the run
    // raises the conflict and ends as idle before anything is pushed or pulled. Equal epochs go
    // on, and so does a remote epoch lower than the local one.
    if (remoteEpoch > m_localSyncEpoch) {
        m_conflictNotifier.setValue(SyncConflictState::pending);
        m_status = SyncStatus::idle;
        co_return false;
    }

    // 6, 7.
    CardRepository repository = co_await buildRepository();
    const std::optional<QString> userId = AuthService::userId();
    if (!userId) {
        m_status = SyncStatus::error;
        m_lastError = QStringLiteral("Missing user ID.");
        co_return false;
    }
    diagnostic(QStringLiteral("User: %1").arg(*userId));

    // 8.
    emitSyncProgress(QStringLiteral("Obituary..."), true);
    // Cloud log entries in this method are started, not awaited, so the steps do not wait for
    // them.
    startTask(this, CloudLogger::instance().logSync(QStringLiteral("Sync started (reason=%1)").arg(toString(reason))));

    // 9. A profile that never re-sent its whole review history does so now.
    if (!DatabaseService::getSetting<bool>(kBackfillV1, false) || !DatabaseService::getSetting<bool>(kBackfillV2, false)) {
        // The resets come before the flags are stored. A run stopped in between finds at least one
        // flag still false next time and repeats both resets, which does no more than send the
        // history again. They also have to precede syncUpstream, whose pushLogs reads the unsynced
        // logs.
        co_await DatabaseService::resetLogsSyncStatus();
        ensureRunCurrent();
        co_await resetSyncTimestamp();
        ensureRunCurrent();
        co_await DatabaseService::setSetting(kBackfillV1, true);
        ensureRunCurrent();
        co_await DatabaseService::setSetting(kBackfillV2, true);
        ensureRunCurrent();
    }

    // 10.
    co_await uploadRanking();
    ensureRunCurrent();

    // 11.
    co_await syncUpstream(repository, *userId, force);
    ensureRunCurrent();
    startTask(this, CloudLogger::instance().logSync(QStringLiteral("Upstream completed")));
    emitSyncProgress(QStringLiteral("Upstream done"), true);

    // 12, 13.
    co_await syncDownstream(repository, *userId);
    ensureRunCurrent();
    co_await recalculate();
    ensureRunCurrent();
    startTask(this, CloudLogger::instance().logSync(QStringLiteral("Downstream completed")));
    emitSyncProgress(QStringLiteral("Downstream done"), true);

    // 14.
    co_await syncSettings();
    ensureRunCurrent();
    startTask(this, CloudLogger::instance().logSync(QStringLiteral("Settings sync completed")));
    emitSyncProgress(QStringLiteral("Settings done"), true);

    // 15.
    QPointer<SyncService> self(this);
    co_await syncMediaInventory(repository, reason != SyncReason::manual, [self](int done, int total) {
        // A QPointer becomes null when its object is destroyed, so a progress call arriving after
        // that is dropped instead of using a dead service.
        if (!self) return;
        startTask(self.data(), CloudLogger::instance().logMedia(QStringLiteral("Media sync: %1/%2 files").arg(done).arg(total)));
        // 3 of 12 files gives 0.25; the cast prevents integer division, which would give 0. With a
        // total below 1 there is no fraction to show, and the division is not reached.
        self->emitSyncProgress(QStringLiteral("Media..."), false, false,
                                total < 1 ? std::nullopt : std::optional<double>(double(done) / total));
    });
    ensureRunCurrent();
    startTask(this, CloudLogger::instance().logMedia(QStringLiteral("Media sync completed")));

    // 16.
    co_await syncNotifications();
    ensureRunCurrent();
    startTask(this, CloudLogger::instance().logSync(QStringLiteral("Notifications sync completed")));
    emitSyncProgress(QStringLiteral("Stats..."), true);

    // 17.
    co_await syncGlobalStats();
    ensureRunCurrent();

    // 18.
    co_await storeLastSyncTime(Clock::nowMs());
    // Success is set and the counter raised only when the steps above have come through without
    // throwing, so listeners are not told of a run that stopped half-way.
    m_status = SyncStatus::success;
    noteNetworkOk();
    m_syncCounter.raise();
    // A card quota stop does not fail the run: the pull and the later steps have still been done,
    // the result is true, and m_lastError keeps the quota text set by pushCardBatch.
    if (m_quotaStop) {
        diagnostic(QStringLiteral("============== Sync completed with quota stop: %1 ==============")
                       .arg(m_lastError.value_or(QString())));
    }
    co_return true;
}

QCoro::Task<void> SyncService::recalculate() {
    // Only the cards whose review history grew: every other card's schedule is already the
    // one its logs give, and replaying a whole collection takes seconds.
    if (m_affectedCardIds.isEmpty()) co_return;
    // The member is emptied before the await. Ids added while the replay is running land in the
    // fresh set and wait for the next call, instead of being mixed into this one.
    QSet<QString> ids = std::exchange(m_affectedCardIds, {});
    co_await DatabaseService::recalculateAllCardsFromLogs(std::move(ids));
}

// ---- The push ----

QCoro::Task<void> SyncService::syncObituary(CardRepository, QString userId) {
    // Two passes over the same paging code, cards first and then groups, each with its own stored
    // cursor. The counters cover received entries, including those without an id.
    qsizetype cards = 0;
    qsizetype groups = 0;
    try {
        for (const bool ofGroups : {false, true}) {
            const QString cursorKey = ofGroups ? kGroupTombstonesCursorKey : kCardTombstonesCursorKey;
            std::optional<qint64> start = pullStart(cursorKey);
            for (;;) {
                const QList<QJsonObject> page = ofGroups ? co_await RemoteProvider::fetchGroupTombstones(asInstant(start), userId)
                                                         : co_await RemoteProvider::fetchCardTombstones(asInstant(start), userId);
                requestDone();
                // An empty page leaves the cursor where it was, because there is no deletion time
                // to move it to.
                if (page.isEmpty()) break;
                std::optional<qint64> latest;
                for (const QJsonObject& item : page) {
                    const QJsonValue id = item.value(ofGroups ? QStringLiteral("group_id") : QStringLiteral("card_id"));
                    if (!id.isNull() && !id.isUndefined()) {
                        // Ids may come as text or as numbers; both are turned into text, the form
                        // used for local ids.
                        const QString text = id.isString() ? id.toString() : id.toVariant().toString();
                        if (ofGroups) {
                            // Deleting is the fallback: it happens only when no twin was found for
                            // the group to be joined into.
                            if (!co_await joinTwinOfDeletedGroup(text, userId))
                                co_await DatabaseService::deleteGroupCompletely(text);
                        } else {
                            co_await DatabaseService::removeCardPermanently(text);
                        }
                        ensureRunCurrent();
                    }
                    // The newest deletion time of the page is kept, whatever the order of its
                    // entries: 100, 300, 200 gives 300. Entries without a readable time do not
                    // change it.
                    if (const auto at = parseTimestamp(item.value(QStringLiteral("deleted_at"))))
                        latest = std::max(latest.value_or(*at), *at);
                }
                (ofGroups ? groups : cards) += page.size();
                // After the deletions: a run stopped before reads them again.
                co_await advanceCursor(cursorKey, latest);
                ensureRunCurrent();
                // A page that is not full is the last one. When the deletions fill a page exactly,
                // one more request is made and comes back empty or short.
                if (page.size() < RemoteProvider::kPageSize) break;
                // A full page that cannot move the start on would come back the same for ever;
                // the rest of those deletions reach this device through the pull.
                if (!latest || (start && *latest <= *start)) {
                    diagnostic(QStringLiteral("%1 tombstones stuck at one deletion time (%2): paging stopped")
                                   .arg(ofGroups ? QStringLiteral("Group") : QStringLiteral("Card"))
                                   .arg(start.value_or(0)));
                    break;
                }
                // The next page starts from the newest time just seen. For example, a start of 100
                // moves to 300; if the following full page again reaches only 300, the check above
                // ends the paging.
                start = latest;
            }
        }
        diagnostic(QStringLiteral("Received %1 card tombstones, %2 group tombstones").arg(cards).arg(groups));
    } catch (const RunStopped&) {
        // Passed on without the FAILED line, since a sign-out or lost lock says nothing about the
        // obituary request itself.
        throw;
    } catch (const std::exception& e) {
        failureLine(QStringLiteral("Wave 0 obituary FAILED: %1").arg(errorText(e)));
        // The failure ends the run. syncUpstream awaits this method first, so no group, card or
        // log is sent while deletions made elsewhere could not be read.
        throw;
    }
}

// True means the join was handed to the database and the caller must not delete the group; false
// sends the caller on to deleting it.
QCoro::Task<bool> SyncService::joinTwinOfDeletedGroup(QString groupId, QString userId) {
    QString name;
    // The map leads from name to id, so the name is found by searching the values. The reference
    // is used only up to the first await, before anything else can change the map.
    const QHash<QString, QString>& names = DatabaseService::groupNameToUuid();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value() == groupId) name = it.key();
    }
    // A group unknown on this device has no name to look for a twin with.
    if (name.isEmpty()) co_return false;
    // A group another device joined into its twin of the same name (the one with the lower id)
    // is deleted there after its cards moved: this device joins it too, keeping its own
    // changes to those cards, instead of deleting them.
    std::optional<QJsonObject> twin;
    // No start is given for the first page, because the twin may have been changed long ago; the
    // stored pull cursor would miss it.
    std::optional<qint64> start;
    for (;;) {
        const QList<QJsonObject> page = co_await RemoteProvider::fetchGroupsSince(asInstant(start), userId);
        requestDone();
        std::optional<qint64> latest;
        for (const QJsonObject& object : page) {
            const QString id = object.value(QStringLiteral("id")).toString();
            const bool live = object.value(QStringLiteral("deleted_at")).isNull() ||
                              object.value(QStringLiteral("deleted_at")).isUndefined();
            // Picks the lowest id among the live groups that have the same name and an id below
            // the deleted one. For a deleted group "c", candidates "b" and "a" give "a", while "d"
            // is passed over. The ids are compared as text.
            if (live && id < groupId && object.value(QStringLiteral("name")).toString().trimmed() == name &&
                (!twin || id < twin->value(QStringLiteral("id")).toString()))
                twin = object;
            if (const auto at = parseTimestamp(object.value(QStringLiteral("updated_at"))))
                latest = std::max(latest.value_or(*at), *at);
        }
        // The same stop rules as for the tombstones: a short page, no readable time, or a time
        // that does not move on. Without the last one a full page of equal times would be fetched
        // again and again.
        if (page.size() < RemoteProvider::kPageSize || !latest || (start && *latest <= *start)) break;
        start = latest;
    }
    if (!twin) co_return false;
    diagnostic(QStringLiteral("Group %1 was joined into %2 elsewhere: joining it here")
                   .arg(groupId, twin->value(QStringLiteral("id")).toString()));
    // The row carries the twin's id under the local group's name. An unreadable update time is
    // left out of the row instead of being sent as 0.
    QVariantMap row{{QStringLiteral("id"), twin->value(QStringLiteral("id")).toString()},
                    {QStringLiteral("name"), name}};
    if (const auto at = parseTimestamp(twin->value(QStringLiteral("updated_at"))))
        row.insert(QStringLiteral("updated_at"), QVariant::fromValue<qlonglong>(*at));
    co_await DatabaseService::upsertGroupsFromRemote({row});
    ensureRunCurrent();
    co_return true;
}

// The order matters: deletions from elsewhere are applied before local changes are sent, and cards
// go before logs because the service refuses logs whose card it does not have. The push methods
// take references to this coroutine's own parameters, which stay alive because each method is
// awaited to its end. The force flag concerns only the card upserts.
QCoro::Task<void> SyncService::syncUpstream(CardRepository repository, QString userId, bool force) {
    co_await syncObituary(repository, userId);
    ensureRunCurrent();
    co_await pushGroups(repository);
    ensureRunCurrent();
    co_await pushCards(repository, userId, force);
    ensureRunCurrent();
    co_await pushLogs(userId);
}

// A failed request here is logged and the run continues, unlike in pushCards. The rows concerned
// are not marked, so they are still unsynced at the next run. Changes and deletions are separate
// requests, and one can succeed without the other.
QCoro::Task<void> SyncService::pushGroups(const CardRepository& repository) {
    const QList<QVariantMap> rows = co_await DatabaseService::getAllUnsyncedGroupsData();
    ensureRunCurrent();
    {
        QStringList shown;
        for (const QVariantMap& row : rows) shown << QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(row)).toJson(QJsonDocument::Compact));
        qDebug().noquote() << QStringLiteral("[SYNC] getAllUnsyncedGroupsData returned: [%1]").arg(shown.join(QStringLiteral(", ")));
    }
    if (rows.isEmpty()) co_return;
    diagnostic(QStringLiteral("Pushing %1 groups to server...").arg(rows.size()));
    QList<QJsonObject> changes;
    QList<DatabaseService::SyncStamp> changeStamps;
    QStringList deletions;
    QList<DatabaseService::SyncStamp> deletionStamps;
    for (const QVariantMap& row : rows) {
        const QString id = row.value(QStringLiteral("id")).toString();
        // The stamp holds the update time as it was read, so that marking afterwards can go by the
        // version that was sent and not by the id alone.
        const DatabaseService::SyncStamp stamp{id, row.value(QStringLiteral("updated_at")).toLongLong()};
        if (!row.value(QStringLiteral("deleted_at")).isNull()) {
            deletions << id;
            deletionStamps << stamp;
        } else {
            changes << QJsonObject::fromVariantMap(row);
            changeStamps << stamp;
        }
    }
    if (!deletions.isEmpty()) qDebug().noquote() << QStringLiteral("[SYNC] pendingDeletes: [%1]").arg(deletions.join(QStringLiteral(", ")));
    if (!changes.isEmpty()) {
        try {
            co_await repository.pushGroups(changes);
            requestDone();
            const qsizetype marked = co_await DatabaseService::markUnchangedGroupsAsSynced(changeStamps);
            diagnostic(QStringLiteral("Push OK: %1 groups synced").arg(marked));
        } catch (const RunStopped&) {
            throw;
        } catch (const std::exception& e) {
            failureLine(QStringLiteral("Push groups FAILED: %1 — will retry next sync").arg(errorText(e)));
        }
        // Also reached after a logged failure: if the request failed because the profile was
        // signed out, the run stops here instead of going on to the deletions.
        ensureRunCurrent();
    }
    if (!deletions.isEmpty()) {
        diagnostic(QStringLiteral("Deleting %1 groups from server...").arg(deletions.size()));
        try {
            co_await repository.deleteRemoteGroups(deletions);
            requestDone();
            co_await DatabaseService::markUnchangedGroupsAsSynced(deletionStamps);
            diagnostic(QStringLiteral("Delete OK: %1 groups removed").arg(deletions.size()));
        } catch (const RunStopped&) {
            throw;
        } catch (const std::exception& e) {
            failureLine(QStringLiteral("Delete groups FAILED: %1 — will retry next sync").arg(errorText(e)));
        }
        ensureRunCurrent();
    }
}

// Sends deletions first, then drops changes the service has newer versions of, then pushes the
// rest in batches with their media. A failed deletion or push ends the run; only the version check
// may fail without consequence.
QCoro::Task<void> SyncService::pushCards(const CardRepository& repository, const QString& userId, bool force) {
    QList<FlashCard> unsynced = co_await repository.getUnsyncedCards();
    ensureRunCurrent();
    diagnostic(QStringLiteral("Unsynced cards: %1").arg(unsynced.size()));
    // Most runs delete nothing: then the list is shared, not copied card by card.
    QList<FlashCard> deleted;
    QList<FlashCard> changed;
    if (std::any_of(unsynced.cbegin(), unsynced.cend(), [](const FlashCard& card) { return card.deletedAt().has_value(); })) {
        for (const FlashCard& card : std::as_const(unsynced)) (card.deletedAt() ? deleted : changed).append(card);
    } else {
        changed = unsynced;
    }

    if (!deleted.isEmpty()) {
        try {
            // The media names are collected while the deleted cards are still at hand, but are
            // marked redundant only after the service has accepted the deletion.
            const QStringList files = PackageService::mediaReferences(deleted);
            QStringList ids;
            for (const FlashCard& card : std::as_const(deleted)) ids << card.id();
            diagnostic(QStringLiteral("Deleting %1 cards from server...").arg(ids.size()));
            co_await repository.deleteRemoteCards(ids);
            requestDone();
            co_await markRemoteMediaAsRedundant(files);
            ensureRunCurrent();
            diagnostic(QStringLiteral("Delete OK: %1 cards removed").arg(ids.size()));
            // Local rows go only after the remote deletion went through; removing them earlier
            // would lose the record of what still has to be deleted there. The profile is checked
            // before each removal, so a switch in the middle cannot hit another profile's data.
            for (const QString& id : std::as_const(ids)) {
                ensureRunCurrent();
                co_await DatabaseService::removeCardPermanently(id);
            }
        } catch (const RunStopped&) {
            throw;
        } catch (const std::exception& e) {
            failureLine(QStringLiteral("Delete FAILED: %1 — local cards preserved, will retry next sync").arg(errorText(e)));
            throw;
        }
        ensureRunCurrent();
    }
    if (changed.isEmpty()) co_return;

    // Cards the service holds in a newer version than ours stay unsynced; the pull brings them.
    // Those are the ones stored since this profile's last card pull, by the service's clock.
    if (const std::optional<qint64> since = pullStart(kCardsCursorKey)) {
        // Without a stored card cursor this check is skipped and the changed cards go out as they
        // are.
        try {
            QHash<QString, qint64> serverTimes;
            std::optional<QString> lastId;
            std::optional<qint64> start = since;
            for (;;) {
                const QList<QJsonObject> page = co_await RemoteProvider::fetchCardsSince(lastId, asInstant(start), userId);
                requestDone();
                for (const QJsonObject& item : page) {
                    const QJsonValue id = item.value(QStringLiteral("id"));
                    if (id.isNull() || id.isUndefined()) continue;
                    if (const auto at = parseTimestamp(item.value(QStringLiteral("updated_at"))))
                        serverTimes.insert(id.isString() ? id.toString() : id.toVariant().toString(), *at);
                }
                if (page.size() < RemoteProvider::kPageSize) break;
                const QJsonObject& last = page.last();
                // The next request gets the last id together with its time. The tombstone paging
                // has only a time to go on, which is why it needs its own check for standing
                // still.
                lastId = last.value(QStringLiteral("id")).toVariant().toString();
                start = parseTimestamp(last.value(QStringLiteral("updated_at"))).value_or(Clock::nowMs());
            }
            QList<FlashCard> kept;
            kept.reserve(changed.size());
            for (const FlashCard& card : std::as_const(changed)) {
                const auto server = serverTimes.constFind(card.id());
                // A tie goes to the local card: with a local time of 500, a server time of 500 is
                // pushed and 501 is held back. Cards the service did not list are kept as well.
                if (server == serverTimes.constEnd() || *server <= card.updatedAt()) kept.append(card);
            }
            if (kept.size() != changed.size()) {
                diagnostic(QStringLiteral("Skipped %1 cards (server has newer version)").arg(changed.size() - kept.size()));
                changed = std::move(kept);
            }
        } catch (const RunStopped&) {
            throw;
        } catch (const std::exception& e) {
            // The changed list is replaced only at the end of the check, so after a failure in the
            // requests it is still complete and gets pushed whole.
            failureLine(QStringLiteral("Conflict check failed: %1 — proceeding without check").arg(errorText(e)));
        }
        ensureRunCurrent();
    }

    // Rounds up: one card more than kCardBatch makes 2 batches, exactly kCardBatch makes 1.
    const int batches = static_cast<int>((changed.size() + kCardBatch - 1) / kCardBatch);
    for (int k = 1; k <= batches; ++k) {
        // Batches count from 1 for the progress text, hence k - 1 for the offset. The last batch
        // may be shorter, as mid() stops at the end of the list.
        const QList<FlashCard> batch = changed.mid(qsizetype(k - 1) * kCardBatch, kCardBatch);
        const bool pushed = co_await pushCardBatch(batch, repository, userId, force, k, batches);
        ensureRunCurrent();
        if (!pushed) continue;
        for (const FlashCard& card : batch) {
            co_await uploadCardMedia(card, repository);
            ensureRunCurrent();
        }
    }
    // When nothing was deleted, both lists share the same data. Both have to be handed over, or
    // the last reference would be dropped here and the cards freed on this thread.
    releaseOffMainThread(std::move(changed));
    releaseOffMainThread(std::move(unsynced));
}

// True when the whole batch went through (its media follow); false after a quota stop.
QCoro::Task<bool> SyncService::pushCardBatch(const QList<FlashCard>& batch, const CardRepository&, const QString& userId,
                                             bool force, int k, int batches) {
    const auto stampsOf = [](const QList<FlashCard>& cards) {
        QList<DatabaseService::SyncStamp> stamps;
        stamps.reserve(cards.size());
        for (const FlashCard& card : cards) stamps.append({card.id(), card.updatedAt()});
        return stamps;
    };
    diagnostic(QStringLiteral("Pushing chunk %1/%2 (%3 cards)...").arg(k).arg(batches).arg(batch.size()));
    // The failure is stored because C++ does not allow co_await inside a catch handler, and the
    // quota retry below has to await.
    std::exception_ptr failure;
    try {
        co_await RemoteProvider::upsertCards(batch, userId, force);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        requestDone();
        diagnostic(QStringLiteral("Push OK: chunk %1/%2").arg(k).arg(batches));
        // The count can be lower than the batch, since marking is given the update times that were
        // sent and leaves out cards that have changed.
        const qsizetype marked = co_await DatabaseService::markUnchangedCardsAsSynced(stampsOf(batch));
        diagnostic(QStringLiteral("Marked %1 cards as synced").arg(marked));
        co_return true;
    }
    // Only a quota refusal is worth a second try in smaller parts; any other failure ends the run,
    // with the batch left unmarked.
    if (!isQuotaExceededError(failure)) {
        failureLine(QStringLiteral("Push FAILED: %1 — will retry next sync").arg(errorText(failure)));
        std::rethrow_exception(failure);
    }
    requestDone();
    diagnostic(QStringLiteral("Quota exceeded for batch %1, retrying with %2...").arg(batch.size()).arg(kQuotaSubBatch));
    bool exhausted = false;
    // A large batch can be refused although some of its cards would still fit. With 25 cards and
    // parts of 10, the offsets would be 0, 10 and 20, the last part holding 5.
    for (qsizetype offset = 0; offset < batch.size(); offset += kQuotaSubBatch) {
        const QList<FlashCard> part = batch.mid(offset, kQuotaSubBatch);
        std::exception_ptr partFailure;
        try {
            co_await RemoteProvider::upsertCards(part, userId, force);
        } catch (...) {
            partFailure = std::current_exception();
        }
        if (partFailure && !isQuotaExceededError(partFailure)) {
            failureLine(QStringLiteral("Push FAILED: %1 — will retry next sync").arg(errorText(partFailure)));
            std::rethrow_exception(partFailure);
        }
        // A quota refusal is an answer from the service too, so the run is checked before either
        // outcome is handled.
        requestDone();
        if (partFailure) {
            diagnostic(QStringLiteral("Quota truly exhausted at sub-chunk %1/%2").arg(offset).arg(batch.size()));
            exhausted = true;
            break;
        }
        // Marked part by part, so cards already accepted stay marked when a later part is refused
        // or the run stops.
        co_await DatabaseService::markUnchangedCardsAsSynced(stampsOf(part));
        ensureRunCurrent();
    }
    if (exhausted) {
        m_lastError = kCardQuotaText;
        m_quotaStop = true;
        // The notice is set only if the current one is not already about the card quota, so
        // several refused batches do not announce it repeatedly.
        const auto& notice = m_noticeNotifier.value();
        if (!notice || notice->code != QStringLiteral("cardQuotaFull"))
            m_noticeNotifier.setValue(SyncNotice{{}, true, QStringLiteral("cardQuotaFull")});
    }
    co_return false;
}

// A sliding window over the push times of one pushLogs call. When the window is full, it waits
// until the oldest push has left it: with a window of 60000 ms and an oldest push 10000 ms ago,
// the wait is 50000 ms.
QCoro::Task<void> SyncService::paceLogPush(QList<qint64>& pushTimes) {
    const auto dropOld = [&pushTimes](qint64 now) {
        pushTimes.erase(std::remove_if(pushTimes.begin(), pushTimes.end(),
                                       [now](qint64 at) { return now - at >= kLogPushWindowMs; }),
                        pushTimes.end());
    };
    qint64 now = Clock::nowMs();
    dropOld(now);
    if (pushTimes.size() >= kLogPushesPerWindow) {
        const qint64 oldest = *std::min_element(pushTimes.begin(), pushTimes.end());
        const qint64 wait = kLogPushWindowMs - (now - oldest);
        if (wait > 0) {
            diagnostic(QStringLiteral("Log push rate limit: waiting %1s...").arg(wait / 1000));
            co_await Timers::wait(wait, this);
            ensureRunCurrent();
            dropOld(Clock::nowMs());
        }
    }
    // The clock is read again because the wait may have passed since the first reading; the older
    // value would let this push leave the window too early.
    pushTimes.append(Clock::nowMs());
}

QCoro::Task<void> SyncService::pushLogs(const QString& userId) {
    qsizetype total = 0;
    // Declared outside the loop so that the limit spans the batches of this call.
    QList<qint64> pushTimes;
    for (;;) {
        const QList<ReviewLog> logs = co_await DatabaseService::getUnsyncedLogs();
        ensureRunCurrent();
        if (logs.isEmpty()) break;
        QStringList ids;
        ids.reserve(logs.size());
        for (const ReviewLog& log : logs) ids << log.id();
        co_await paceLogPush(pushTimes);
        QSet<QString> answered;
        // The first attempt is not a back-off: with a limit of 3, the same logs are sent at most 4
        // times. Failures that are not rate limits are thrown at the first occurrence.
        for (int backOffs = 0;; ++backOffs) {
            // Kept outside the handler because the back-off has to be awaited, which a catch block
            // does not permit.
            std::exception_ptr failure;
            try {
                answered = co_await RemoteProvider::appendLogs(logs, userId);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) break;
            const QString text = errorText(failure).toLower();
            // A rate limit is recognised by the error text alone, in lower case, so a change to
            // that wording would turn a back-off into a failed run.
            const bool limited = text.contains(QStringLiteral("429")) || text.contains(QStringLiteral("too many requests"));
            if (!limited || backOffs >= kRateLimitBackOffs) {
                failureLine(QStringLiteral("Push logs FAILED: %1 — will retry next sync").arg(errorText(failure)));
                std::rethrow_exception(failure);
            }
            requestDone();
            diagnostic(QStringLiteral("cardsrecord rate limited, backing off 60s (attempt %1)...").arg(backOffs + 1));
            co_await Timers::wait(kRateLimitBackOffMs, this);
            ensureRunCurrent();
        }
        requestDone();
        QStringList accepted;
        QStringList refused;
        // The service's answer names the logs it took; whatever was sent and is not named counts
        // as refused.
        for (const QString& id : std::as_const(ids)) (answered.contains(id) ? accepted : refused) << id;
        if (!accepted.isEmpty()) {
            co_await DatabaseService::markLogsAsSynced(accepted);
            ensureRunCurrent();
            total += accepted.size();
        }
        qsizetype pruned = 0;
        if (!refused.isEmpty()) {
            // Refused logs are not marked as synced. Those that are not pruned stay in the queue
            // and are read again.
            pruned = co_await DatabaseService::pruneOrphanLogs(refused);
            ensureRunCurrent();
            diagnostic(QStringLiteral("Server refused %1 logs (card missing in cloud): dropped %2 orphans, %3 stay queued")
                           .arg(refused.size())
                           .arg(pruned)
                           .arg(refused.size() - pruned));
        }
        diagnostic(QStringLiteral("Push OK: batch %1 logs (accepted=%2, total=%3)").arg(logs.size()).arg(accepted.size()).arg(total));
        // A read shorter than kCardBatch is taken as the end of the queue, which spares one more
        // query.
        if (logs.size() < kCardBatch) break;
        // Nothing accepted and nothing dropped means the queue has not changed; the next read
        // would bring the same logs and the loop would not end.
        if (accepted.isEmpty() && pruned == 0) break;
    }
    diagnostic(QStringLiteral("Total logs pushed: %1").arg(total));
}

QCoro::Task<void> SyncService::syncNotifications() {
    // The inbox fetch reports its own failures; anything else it lets through is only a line.
    try {
        co_await NotificationService::instance().syncNotifications();
    } catch (const std::exception& e) {
        // The error stays here, so a failed inbox fetch does not cost the run its remaining steps.
        // The caller checks the profile right afterwards, so a sign-out still stops the run.
        failureLine(QStringLiteral("Notifications sync FAILED: %1").arg(errorText(e)));
    }
}

QCoro::Task<void> SyncService::uploadRanking() {
    // Never fails: a refused upload leaves the logs uncounted for the next run.
    co_await RankingService::uploadRanking();
}
