#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "models/storage_summary.h"
#include "utils/api_client_factory.h"

// The client of the cloud's data endpoints: cards, groups, review logs, deletion records, media
// presence, backups, storage figures, the server clock and the sync epoch. Data requests get a
// new client per attempt and every status back (transport failures retried where safe);
// base-URL requests use the default status check and are retried once a second. Every id that
// goes into an address is percent-encoded: imported ids may hold any text.
class RemoteProvider {
public:
    RemoteProvider() = delete;

    using Query = QList<QPair<QString, QString>>;

    // ---- Data endpoints ----

    // Cards as cloud objects of userId, posted in chunks of 500 (with "X-Force: 1" on each
    // when forced). Nothing is sent for no cards.
    static QCoro::Task<QList<QJsonObject>> upsertCards(QList<FlashCard> cards, QString userId, bool force = false);
    // One page (at most 500) of the owner's cards from `since` on, after lastId when given.
    static QCoro::Task<QList<QJsonObject>> fetchCardsSince(std::optional<QString> lastId, std::optional<QDateTime> since,
                                                           QString ownerId);
    static QCoro::Task<QList<QJsonObject>> fetchLogsSince(std::optional<QDateTime> since, QString ownerId);
    static QCoro::Task<QList<QJsonObject>> fetchGroupsSince(std::optional<QDateTime> since, QString ownerId);
    static QCoro::Task<QList<QJsonObject>> fetchCardTombstones(std::optional<QDateTime> since, QString ownerId);
    static QCoro::Task<QList<QJsonObject>> fetchGroupTombstones(std::optional<QDateTime> since, QString ownerId);
    // In chunks of 60 ids; "Failed to delete cards: <status>" ends it (earlier chunks stay
    // deleted). A 404 counts as deleted: the cards are gone either way.
    static QCoro::Task<void> deleteRemoteCards(QStringList ids);
    // One request per group, in order; a 404 counts as deleted and the next one goes on.
    // "Failed to delete group <id>: <status>" ends it.
    static QCoro::Task<void> deleteRemoteGroups(QStringList ids);
    // All groups in one request; nothing sent for none.
    static QCoro::Task<void> pushGroups(QList<QJsonObject> groups);
    // The ids of the logs the service took: the `accepted` arrays of its answers, or every
    // log when no answer carries one.
    static QCoro::Task<QSet<QString>> appendLogs(QList<ReviewLog> logs, QString userId);
    // Whether the cloud holds a media file, asked by the checksum part of its name
    // ("media/0a1b.jpg" -> 0a1b). False without asking for an empty checksum.
    static QCoro::Task<bool> mediaExists(QString fileNameOrRef);
    // Deletes the media marked redundant; the answer object (deleted_count, deleted_bytes) or {}.
    static QCoro::Task<QJsonObject> clearRedundantMedia();

    // ---- Backups ----

    static QCoro::Task<QList<QJsonObject>> listBackups();
    // Nothing sent for no bytes; "Upload failed: <status>[: <body>]".
    static QCoro::Task<void> uploadBackup(QByteArray zipBytes);
    // "Failed to download backup: <status>".
    static QCoro::Task<QByteArray> downloadBackup(QString path);
    // The same two streamed: the upload read from the file as it goes out, the download
    // written into `filePath` as it arrives (a transfer cut short is a failure).
    static QCoro::Task<void> uploadBackupFile(QString filePath);
    static QCoro::Task<void> downloadBackupToFile(QString path, QString filePath);
    // "Failed to delete backup: <status>"; a 404 counts as deleted.
    static QCoro::Task<void> deleteBackup(QString path);

    // ---- Account figures ----

    // "Unexpected storage payload" unless the answer is a JSON object.
    static QCoro::Task<StorageSummary> fetchStorageSummary();
    // The service's clock: `server_time` of /v1/u/me, else its Date header, else our clock.
    static QCoro::Task<qint64> fetchServerTimeMs();
    // `user.sync_epoch` (a real truncated), 0 when missing.
    static QCoro::Task<qint64> fetchSyncEpoch();
    static QCoro::Task<void> updateSyncEpoch(qint64 epoch);
    // Deletes all card data of the user in the cloud. The service's `error` (it names an
    // "Incorrect password"), else "Wipe failed: <status>". Local data is the caller's.
    static QCoro::Task<void> wipeUserData(QString password);

    // ---- Request frame ----

    // Whether no answer came because of the connection: the data requests try those again.
    static bool isRetryableNetworkError(const std::exception& error);
    static bool isRetryableNetworkError(const std::exception_ptr& error);
    // The checksum that mediaExists asks for.
    static QString mediaChecksum(const QString& fileNameOrRef);
    // Milliseconds of an HTTP date ("Tue, 01 Jan 2030 00:00:00 GMT"); none when unreadable.
    static std::optional<qint64> parseHttpDate(const QByteArray& value);

    static constexpr int kChunkSize = 500;
    static constexpr int kDeleteChunkSize = 60;
    static constexpr int kPageSize = 500;

    // Tests: shorter time-outs (data requests, base-URL requests); nothing restores the defaults.
    static void setTimeoutsForTesting(std::chrono::milliseconds data, std::chrono::milliseconds baseUrl);
    static void restoreTimeouts();

private:
    friend class RemoteProviderTestAccess;

    using Action = std::function<QCoro::Task<ApiResponse>()>;
    using TokenAction = std::function<QCoro::Task<ApiResponse>(QString token)>;
    using ClientAction = std::function<QCoro::Task<ApiResponse>(ApiClient& client)>;

    // A data-request client: absolute URLs, every status accepted by the caller, a time-out
    // after a minute without progress (one hung request would hold a sync for ever).
    static std::unique_ptr<ApiClient> createClient();
    static QCoro::Task<std::optional<QString>> resolveAccessToken();
    // Runs action with the session token; "Missing access token" and nothing sent without one.
    static QCoro::Task<ApiResponse> withAuth(TokenAction action);
    // Up to three attempts, 500 ms and 1,000 ms apart, while the failure is a network error.
    static QCoro::Task<ApiResponse> retryOnNetworkError(Action action);
    // Up to three attempts, 1 s apart, each with a fresh token and a fresh base-URL client.
    static QCoro::Task<ApiResponse> performWithRetry(ClientAction action);
    // The objects of a 2xx answer (an array of objects, one object, or nothing); otherwise
    // "Request failed: <status>[: <body>]".
    static QList<QJsonObject> parseJsonResponse(const ApiResponse& response);
    // The same, read on the shared pool when the answer is large.
    static QCoro::Task<QList<QJsonObject>> parseLargeOffMainThread(ApiResponse response);
    static QCoro::Task<QList<QJsonObject>> postJson(QString path, QList<QJsonObject> body, ApiHeaders extraHeaders = {});
    // Posts items in consecutive chunks of at most 500; the first failing chunk ends it.
    static QCoro::Task<QList<QJsonObject>> sendInChunks(QString path, QList<QJsonObject> items, ApiHeaders extraHeaders = {});
    static QCoro::Task<QList<QJsonObject>> getJsonList(QString path, Query query = {});
    // The base URL, the path and the query, every query key and value percent-encoded.
    static QString url(const QString& path, const Query& query = {});
    // A data request, sent once with the token: every status comes back.
    static QCoro::Task<ApiResponse> send(QByteArray method, QString url, QByteArray body = {}, ApiHeaders extraHeaders = {});

    static QByteArray bearer(const QString& token) { return "Bearer " + token.toUtf8(); }
};
