/*
 * Talks to the cloud service over HTTP through static coroutines, along two request paths. Data
 * requests build an absolute address with url(), go through send() and withAuth() with a session
 * token, and take back whatever status arrives; parseJsonResponse() or the method itself then
 * judges it. Base-URL requests go through performWithRetry(), where the client holds the base
 * address and token and the action names just the path. List reads and batch posts add
 * retryOnNetworkError(), while deletions, backup transfers and the wipe are sent once. The state
 * shared between calls is the pair of time-outs, read whenever a client is made.
 */
#include "sync/remote_provider.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

#include "services/auth_service.h"
#include "storage/media_service.h"
#include "utils/clock.h"
#include "utils/http_connection_factory.h"
#include "utils/off_main_thread.h"
#include "utils/timers.h"

namespace {

constexpr std::chrono::milliseconds kDataTimeout{60'000};
constexpr std::chrono::milliseconds kBaseUrlTimeout{10'000};

// A function-local static holds the current value, so a change reaches clients created afterwards
// and leaves those already running as they are.
std::chrono::milliseconds& dataTimeout() {
    static std::chrono::milliseconds value = kDataTimeout;
    return value;
}

std::chrono::milliseconds& baseUrlTimeout() {
    static std::chrono::milliseconds value = kBaseUrlTimeout;
    return value;
}

QCoro::Task<void> pause(qint64 ms) { co_await Timers::wait(ms, QCoreApplication::instance()); }

QString missingToken() { return QStringLiteral("Missing access token"); }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A JSON number as a whole number: integers unchanged, reals truncated toward zero.
std::optional<qint64> truncated(const QJsonValue& value) {
    // A missing key reads as an undefined value and a quoted number as a string; both give nothing
    // here, which lets callers fall back to their own default.
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // The limit sits just under 2^63 (about 9.223e18), because casting a double outside the range
    // of qint64 is undefined behaviour. Within it 12.9 gives 12 and -3.7 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(std::trunc(d));
}

// Times travel as decimal milliseconds since the epoch, which does not depend on the time zone the
// QDateTime is held in.
QString sinceText(const QDateTime& since) { return QString::number(since.toMSecsSinceEpoch()); }

// The owner, page size and (when given) since of a list read.
RemoteProvider::Query pageQuery(const QString& ownerId, const std::optional<QDateTime>& since) {
    RemoteProvider::Query query{{QStringLiteral("owner_id"), ownerId},
                                {QStringLiteral("limit"), QString::number(RemoteProvider::kPageSize)}};
    // Without a since the parameter is left out altogether rather than sent empty.
    if (since) query.append({QStringLiteral("since"), sinceText(*since)});
    return query;
}

// A base-URL answer decoded as the service labels it: JSON when it says so, else nothing.
std::optional<QJsonDocument> decodedJson(const ApiResponse& response) {
    const QList<QByteArray> types = response.headerValues("Content-Type");
    // A substring test on the lowercased first value accepts "application/json; charset=utf-8" as
    // well as types such as "application/problem+json".
    if (types.isEmpty() || !types.first().toLower().contains("json")) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    // Broken JSON gives the same nothing as a different content type. The callers decide what that
    // means: an exception for the storage figures, a default for the others.
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    return document;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

const QPair<QByteArray, QByteArray> kJsonType{"Content-Type", "application/json"};

}  // namespace

void RemoteProvider::setTimeoutsForTesting(std::chrono::milliseconds data, std::chrono::milliseconds baseUrl) {
    dataTimeout() = data;
    baseUrlTimeout() = baseUrl;
}

void RemoteProvider::restoreTimeouts() { setTimeoutsForTesting(kDataTimeout, kBaseUrlTimeout); }

std::unique_ptr<ApiClient> RemoteProvider::createClient() {
    // The base URL is empty, so whatever is sent through this client needs an absolute address, as
    // url() builds it.
    return std::make_unique<ApiClient>(QUrl(), dataTimeout(), ApiClientFactory::connectionFactory());
}

QCoro::Task<std::optional<QString>> RemoteProvider::resolveAccessToken() {
    co_return co_await AuthService::getSessionToken();
}

// The action is taken by value on purpose. A coroutine lambda keeps its captures in the closure
// object, not in its own frame, and this parameter keeps that object alive until the awaited
// action has finished.
QCoro::Task<ApiResponse> RemoteProvider::withAuth(TokenAction action) {
    // The token is asked for on every call. Since retryOnNetworkError() wraps the whole of send(),
    // a second attempt asks again instead of reusing the token of the first.
    const std::optional<QString> token = co_await resolveAccessToken();
    if (!token || token->isEmpty()) throw NetworkError(missingToken(), NetworkError::Kind::other);
    co_return co_await action(*token);
}

bool RemoteProvider::isRetryableNetworkError(const std::exception& error) {
    // The check goes by the dynamic type: an exception that is not a NetworkError is final,
    // whatever its text says.
    const auto* network = dynamic_cast<const NetworkError*>(&error);
    return network && network->isConnectionFailure();
}

// Rethrows the stored exception to get at its type and hands it to the other overload. The pointer
// must not be null, as std::rethrow_exception requires; exceptions outside std::exception count as
// final.
bool RemoteProvider::isRetryableNetworkError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isRetryableNetworkError(e);
    } catch (...) {
        return false;
    }
}

QCoro::Task<ApiResponse> RemoteProvider::retryOnNetworkError(Action action) {
    for (int attempt = 1;; ++attempt) {
        // The failure is carried out of the handler because co_await is not allowed inside a catch
        // block, and the pause below needs it.
        std::exception_ptr failure;
        try {
            // Any answer that arrives ends the loop, a 500 included, since send() accepts every
            // status. The status is judged after the retries, so an error status is not tried
            // again here.
            co_return co_await action();
        } catch (...) {
            failure = std::current_exception();
        }
        // The third failure is passed on unchanged, so the caller sees the original exception type
        // and not a wrapper.
        if (attempt >= 3 || !isRetryableNetworkError(failure)) std::rethrow_exception(failure);
        // The wait grows with the attempt: 1 * 500 = 500 ms after the first failure, 2 * 500 =
        // 1000 ms after the second.
        co_await pause(attempt * 500);
    }
}

QCoro::Task<ApiResponse> RemoteProvider::performWithRetry(ClientAction action) {
    for (int attempt = 1;; ++attempt) {
        // Fetched outside the try block, so a missing token or a failing token lookup ends the
        // call at once instead of using up attempts.
        const std::optional<QString> token = co_await resolveAccessToken();
        if (!token || token->isEmpty()) throw NetworkError(missingToken(), NetworkError::Kind::other);
        std::exception_ptr failure;
        try {
            ApiClient client(ApiClientFactory::cloudBaseUrl(), baseUrlTimeout(), ApiClientFactory::connectionFactory());
            // The client carries the token; the action adds only what its endpoint needs.
            client.setDefaultHeaders({{"Authorization", bearer(*token)}});
            // The action gets a reference to a local client, so it has to be awaited here, while
            // the client is still in scope. Returning its task unawaited would leave the reference
            // dangling.
            co_return co_await action(client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 3 || !isRetryableNetworkError(failure)) std::rethrow_exception(failure);
        co_await pause(1000);
    }
}

// Turns one answer into a flat list, so callers need not care whether the service sent an array or
// a single object. An empty list can therefore mean an empty body, an empty array or a bare
// scalar.
QList<QJsonObject> RemoteProvider::parseJsonResponse(const ApiResponse& response) {
    // Trimmed first, so a body of nothing but blanks or line ends counts as empty and not as
    // broken JSON.
    const QByteArray body = response.body.trimmed();
    if (response.statusCode < 200 || response.statusCode > 299) {
        QString message = QStringLiteral("Request failed: %1").arg(response.statusCode);
        if (!body.isEmpty()) message += QStringLiteral(": ") + QString::fromUtf8(body);
        // The status and body go with the text: the sync engine tells a quota stop by them.
        throw HttpStatusError(response.statusCode, body, message);
    }
    if (body.isEmpty()) return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        // Scalars are valid JSON that QJsonDocument refuses; they read as nothing.
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + body + ']');
        if (wrapped.isArray() && wrapped.array().size() == 1) return {};
        throw TypeError(QStringLiteral("Invalid JSON in the answer: ") + error.errorString());
    }
    if (document.isObject()) return {document.object()};
    QList<QJsonObject> out;
    for (const QJsonValue& value : document.array()) {
        // One foreign element rejects the whole answer. Skipping it would hand the caller a
        // shorter list that looks complete.
        if (!value.isObject()) throw TypeError(QStringLiteral("The answer holds a list element that is not an object"));
        out.append(value.toObject());
    }
    return out;
}

// Only the query is encoded; the path is appended as it stands and must begin with a slash,
// because the trailing one of the base URL is stripped.
QString RemoteProvider::url(const QString& path, const Query& query) {
    QString target = ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash) + path;
    QStringList pairs;
    // Encoded by hand: a '+' left in a query reads as a blank on the other side.
    for (const auto& [key, value] : query) {
        // Keys and values are encoded separately, before the '=' and '&' are added, so those
        // characters inside a value cannot split it. An id of a+b&c goes out as a%2Bb%26c.
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value)));
    }
    if (!pairs.isEmpty()) target += QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    return target;
}

QCoro::Task<ApiResponse> RemoteProvider::send(QByteArray method, QString url, QByteArray body, ApiHeaders extraHeaders) {
    co_return co_await withAuth([method, url, body, extraHeaders](QString token) -> QCoro::Task<ApiResponse> {
        ApiHeaders headers{{"Authorization", bearer(token)}};
        headers.append(extraHeaders);
        // Held as a local until the answer is in; the client has to outlive the request it is
        // running.
        const auto client = createClient();
        // With every status accepted, a 404 or 500 comes back as a normal response. Each caller of
        // send() must check statusCode itself or pass the answer to parseJsonResponse().
        co_return co_await client->send(method, url, ApiRequest{headers, body, {}, /*acceptEveryStatus=*/true, {}});
    });
}

// Writes the payload once, posts it with retries and parses the answer. Each attempt sends the
// same bytes, and an error status surfaces from the parsing step as HttpStatusError.
QCoro::Task<QList<QJsonObject>> RemoteProvider::postJson(QString path, QList<QJsonObject> body, ApiHeaders extraHeaders) {
    // Writing out a batch of 500 takes long enough to stall the window.
    const QByteArray payload = co_await offMainThread([body = std::move(body)] {
        QJsonArray array;
        for (const QJsonObject& item : body) array.append(item);
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    });
    const QString target = url(path);
    ApiHeaders headers{kJsonType};
    for (const auto& extra : extraHeaders) {
        // An extra header replaces one of the same name, whatever its case, instead of joining it.
        // A caller can thus override the JSON content type without sending two.
        headers.removeIf([&](const auto& h) { return h.first.compare(extra.first, Qt::CaseInsensitive) == 0; });
        headers.append(extra);
    }
    const ApiResponse response = co_await retryOnNetworkError([target, payload, headers]() -> QCoro::Task<ApiResponse> {
        co_return co_await send("POST", target, payload, headers);
    });
    co_return co_await parseLargeOffMainThread(response);
}

// Chunks go out strictly one after another: 1200 items make requests of 500, 500 and 200. If a
// later chunk throws, the earlier ones have already been answered by the service, but their
// answers are lost to the caller. No items means no request and an empty list.
QCoro::Task<QList<QJsonObject>> RemoteProvider::sendInChunks(QString path, QList<QJsonObject> items, ApiHeaders extraHeaders) {
    QList<QJsonObject> out;
    for (qsizetype start = 0; start < items.size(); start += kChunkSize) {
        // mid() clips at the end of the list, so the last chunk needs no length of its own.
        out.append(co_await postJson(path, items.mid(start, kChunkSize), extraHeaders));
    }
    co_return out;
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::getJsonList(QString path, Query query) {
    const QString target = url(path, query);
    const ApiResponse response = co_await retryOnNetworkError([target]() -> QCoro::Task<ApiResponse> {
        co_return co_await send("GET", target);
    });
    co_return co_await parseLargeOffMainThread(response);
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::parseLargeOffMainThread(ApiResponse response) {
    // A page of 500 cards takes the window's thread several milliseconds to read.
    constexpr qsizetype kLargeAnswer = 32 * 1024;
    // Small answers are parsed in place, sparing them the trip to another thread. An error status
    // throws the same exception on either way.
    if (response.body.size() < kLargeAnswer) co_return parseJsonResponse(response);
    co_return co_await offMainThread([response] { return parseJsonResponse(response); });
}

// ---- Data endpoints ----

QCoro::Task<QList<QJsonObject>> RemoteProvider::upsertCards(QList<FlashCard> cards, QString userId, bool force) {
    if (cards.isEmpty()) co_return QList<QJsonObject>();
    // Converting the cards is moved off the calling thread as well; the list is moved into the
    // lambda because it is not needed afterwards.
    QList<QJsonObject> items = co_await offMainThread([cards = std::move(cards), userId] {
        QList<QJsonObject> out;
        out.reserve(cards.size());
        for (const FlashCard& card : cards) out.append(QJsonObject::fromVariantMap(card.toRemoteMap(userId)));
        return out;
    });
    ApiHeaders extra;
    if (force) extra.append(QPair<QByteArray, QByteArray>("X-Force", "1"));
    co_return co_await sendInChunks(QStringLiteral("/v1/cards"), std::move(items), extra);
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::fetchCardsSince(std::optional<QString> lastId, std::optional<QDateTime> since,
                                                                QString ownerId) {
    Query query = pageQuery(ownerId, since);
    // Only an absent lastId is left out. An empty string that is present is still sent as last_id.
    if (lastId) query.append({QStringLiteral("last_id"), *lastId});
    co_return co_await getJsonList(QStringLiteral("/v1/cards"), query);
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::fetchLogsSince(std::optional<QDateTime> since, QString ownerId) {
    co_return co_await getJsonList(QStringLiteral("/v1/cardsrecord"), pageQuery(ownerId, since));
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::fetchGroupsSince(std::optional<QDateTime> since, QString ownerId) {
    co_return co_await getJsonList(QStringLiteral("/v1/groups"), pageQuery(ownerId, since));
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::fetchCardTombstones(std::optional<QDateTime> since, QString ownerId) {
    co_return co_await getJsonList(QStringLiteral("/v1/cardstomb"), pageQuery(ownerId, since));
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::fetchGroupTombstones(std::optional<QDateTime> since, QString ownerId) {
    co_return co_await getJsonList(QStringLiteral("/v1/groupstomb"), pageQuery(ownerId, since));
}

// Uses send() directly, so a connection failure is passed on at the first attempt. 150 ids go out
// as 60, 60 and 30, and an empty list sends nothing.
QCoro::Task<void> RemoteProvider::deleteRemoteCards(QStringList ids) {
    const QString target = url(QStringLiteral("/v1/cards/batch"));
    for (qsizetype start = 0; start < ids.size(); start += kDeleteChunkSize) {
        const QJsonObject body{{QStringLiteral("ids"), QJsonArray::fromStringList(ids.mid(start, kDeleteChunkSize))}};
        const ApiResponse response = co_await send("DELETE", target, compact(body), {kJsonType});
        // A failing chunk stops the loop before the next one is sent. Because 404 passes, calling
        // again with the full list gets past the chunks that are already gone.
        if (!isSuccess(response.statusCode) && response.statusCode != 404) {
            throw NetworkError(QStringLiteral("Failed to delete cards: %1").arg(response.statusCode), NetworkError::Kind::badResponse);
        }
    }
}

QCoro::Task<void> RemoteProvider::deleteRemoteGroups(QStringList ids) {
    for (const QString& id : ids) {
        // The id travels in the query and not in the path, so url() encodes it and a slash or
        // question mark in it cannot change the address.
        const ApiResponse response = co_await send("DELETE", url(QStringLiteral("/v1/groups"), {{QStringLiteral("id"), id}}));
        if (!isSuccess(response.statusCode) && response.statusCode != 404) {
            throw NetworkError(QStringLiteral("Failed to delete group %1: %2").arg(id).arg(response.statusCode),
                               NetworkError::Kind::badResponse);
        }
    }
}

QCoro::Task<void> RemoteProvider::pushGroups(QList<QJsonObject> groups) {
    if (groups.isEmpty()) co_return;
    // Not split by kChunkSize, unlike cards and logs: the whole list goes out as one array. The
    // answer is dropped, but an error status still throws.
    co_await postJson(QStringLiteral("/v1/groups"), std::move(groups));
}

QCoro::Task<QSet<QString>> RemoteProvider::appendLogs(QList<ReviewLog> logs, QString userId) {
    QSet<QString> accepted;
    if (logs.isEmpty()) co_return accepted;
    // The logs are copied into the lambda, not moved, because their ids are read again below when
    // no answer lists what was accepted.
    QList<QJsonObject> items = co_await offMainThread([logs, userId] {
        QList<QJsonObject> out;
        out.reserve(logs.size());
        for (const ReviewLog& log : logs) out.append(QJsonObject::fromVariantMap(log.toRemoteMap(userId)));
        return out;
    });
    const QList<QJsonObject> answers = co_await sendInChunks(QStringLiteral("/v1/cardsrecord"), std::move(items));
    bool anyList = false;
    for (const QJsonObject& answer : answers) {
        const QJsonValue list = answer.value(QStringLiteral("accepted"));
        if (!list.isArray()) continue;
        // Set even for an empty array: a service that answers with an empty list has accepted
        // nothing, and that must not fall through to the "took them all" case. One list among
        // several chunk answers is enough to switch that case off for all of them.
        anyList = true;
        for (const QJsonValue& id : list.toArray()) {
            if (id.isNull() || id.isUndefined()) continue;
            // Ids may arrive as numbers; going through QVariant turns 42 into "42", so the set
            // holds text throughout.
            const QString text = id.isString() ? id.toString() : id.toVariant().toString();
            if (!text.isEmpty()) accepted.insert(text);
        }
    }
    // A service that does not say which it took took them all.
    if (!anyList) {
        for (const ReviewLog& log : logs) accepted.insert(log.id());
    }
    co_return accepted;
}

QString RemoteProvider::mediaChecksum(const QString& fileNameOrRef) {
    const QString name = MediaService::fileNameFromRef(fileNameOrRef).value_or(fileNameOrRef);
    // Takes the last path segment and cuts it at its first dot, not its last: "media/0a1b.tar.gz"
    // gives 0a1b. A name without a dot is kept whole, and ".jpg" gives an empty text, which
    // mediaExists() answers with false.
    return name.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
}

// False means either that the name gives no checksum or that the service did not confirm the file.
// A failed request or an error status is thrown instead, so it cannot be mistaken for a missing
// file.
QCoro::Task<bool> RemoteProvider::mediaExists(QString fileNameOrRef) {
    if (fileNameOrRef.isEmpty()) co_return false;
    const QString checksum = mediaChecksum(fileNameOrRef);
    qDebug().noquote() << QStringLiteral("[RemoteProvider] mediaExists: fileName=%1, checksum=%2").arg(fileNameOrRef, checksum);
    if (checksum.isEmpty()) co_return false;
    const QList<QJsonObject> answer = co_await getJsonList(QStringLiteral("/v1/media/exists"), {{QStringLiteral("checksum"), checksum}});
    QJsonArray shown;
    for (const QJsonObject& item : answer) shown.append(item);
    qDebug().noquote() << QStringLiteral("[RemoteProvider] mediaExists: response=") +
                              QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
    if (answer.isEmpty()) co_return false;
    const QJsonValue exists = answer.first().value(QStringLiteral("exists"));
    // Only a real JSON true counts; 1 or "true" reads as false.
    co_return exists.isBool() && exists.toBool();
}

QCoro::Task<QJsonObject> RemoteProvider::clearRedundantMedia() {
    const ApiResponse response = co_await performWithRetry([](ApiClient& client) -> QCoro::Task<ApiResponse> {
        co_return co_await client.send("DELETE", QStringLiteral("/v1/media"), ApiRequest{});
    });
    const std::optional<QJsonDocument> document = decodedJson(response);
    // An answer that is not labelled as JSON, or holds something other than an object, gives an
    // empty object here and no exception.
    co_return document && document->isObject() ? document->object() : QJsonObject();
}

// ---- Backups ----

QCoro::Task<QList<QJsonObject>> RemoteProvider::listBackups() { co_return co_await getJsonList(QStringLiteral("/v1/backups")); }

// Sent once, without the retry loop. The error is an HttpStatusError built like the one in
// parseJsonResponse(), so callers can read the status and body from it instead of taking the text
// apart.
QCoro::Task<void> RemoteProvider::uploadBackup(QByteArray zipBytes) {
    if (zipBytes.isEmpty()) co_return;
    const ApiResponse response = co_await send("POST", url(QStringLiteral("/v1/backup")), zipBytes, {{"Content-Type", "application/zip"}});
    if (isSuccess(response.statusCode)) co_return;
    QString message = QStringLiteral("Upload failed: %1").arg(response.statusCode);
    const QByteArray body = response.body.trimmed();
    if (!body.isEmpty()) message += QStringLiteral(": ") + QString::fromUtf8(body);
    throw HttpStatusError(response.statusCode, body, message);
}

QCoro::Task<QByteArray> RemoteProvider::downloadBackup(QString path) {
    const ApiResponse response = co_await send("GET", url(QStringLiteral("/v1/backup"), {{QStringLiteral("path"), path}}));
    if (!isSuccess(response.statusCode)) {
        throw NetworkError(QStringLiteral("Failed to download backup: %1").arg(response.statusCode), NetworkError::Kind::badResponse);
    }
    // The bytes are returned as they came, untrimmed, and the whole backup is in memory by then;
    // downloadBackupToFile() avoids that.
    co_return response.body;
}

QCoro::Task<void> RemoteProvider::uploadBackupFile(QString filePath) {
    // QFileInfo reports size 0 for a file that does not exist too, so a missing path ends here
    // quietly, just like an empty file.
    if (QFileInfo(filePath).size() == 0) co_return;
    const QString target = url(QStringLiteral("/v1/backup"));
    const ApiResponse response = co_await withAuth([target, filePath](QString token) -> QCoro::Task<ApiResponse> {
        ApiRequest request;
        request.headers = {{"Authorization", bearer(token)}, {"Content-Type", "application/zip"}};
        request.acceptEveryStatus = true;
        const auto client = createClient();
        // The body is given as a function that opens the file, so reading starts when the client
        // asks for the source and each call yields a fresh device at position zero. A null device
        // stands for a file that could not be opened.
        co_return co_await client->send("POST", target, std::move(request), ApiBodySource([filePath] {
            auto file = std::make_unique<QFile>(filePath);
            if (!file->open(QIODevice::ReadOnly)) return std::unique_ptr<QIODevice>();
            return std::unique_ptr<QIODevice>(std::move(file));
        }));
    });
    if (isSuccess(response.statusCode)) co_return;
    QString message = QStringLiteral("Upload failed: %1").arg(response.statusCode);
    const QByteArray body = response.body.trimmed();
    if (!body.isEmpty()) message += QStringLiteral(": ") + QString::fromUtf8(body);
    throw HttpStatusError(response.statusCode, body, message);
}

QCoro::Task<void> RemoteProvider::downloadBackupToFile(QString path, QString filePath) {
    // Shared between this coroutine and the sink lambda, which std::function requires to be
    // copyable; a unique_ptr capture would not compile there.
    auto file = std::make_shared<QFile>(filePath);
    // Opened before the request, so an unwritable path fails without any traffic. Truncation
    // happens at this point too: whatever the file held is gone even if the request then fails.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(filePath, file->errorString()));
    }
    const QString target = url(QStringLiteral("/v1/backup"), {{QStringLiteral("path"), path}});
    const ApiResponse response = co_await withAuth([target, file](QString token) -> QCoro::Task<ApiResponse> {
        ApiRequest request;
        request.headers = {{"Authorization", bearer(token)}};
        request.acceptEveryStatus = true;
        const auto client = createClient();
        co_return co_await client->send("GET", target, std::move(request), ApiBodySink([file](QByteArrayView piece) {
            // write() returns -1 on an error and may return fewer bytes than asked; either one
            // reports the piece as not taken.
            return file->write(piece.data(), piece.size()) == piece.size();
        }));
    });
    if (!isSuccess(response.statusCode)) {
        throw NetworkError(QStringLiteral("Failed to download backup: %1").arg(response.statusCode), NetworkError::Kind::badResponse);
    }
    // QFile buffers its writes, so a full disk may show only when the buffer is written out.
    // Flushing here turns that into an exception; the destructor would close the file without
    // telling anyone.
    if (!file->flush()) throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(filePath, file->errorString()));
}

QCoro::Task<void> RemoteProvider::deleteBackup(QString path) {
    const ApiResponse response = co_await send("DELETE", url(QStringLiteral("/v1/backup"), {{QStringLiteral("path"), path}}));
    if (!isSuccess(response.statusCode) && response.statusCode != 404) {
        throw NetworkError(QStringLiteral("Failed to delete backup: %1").arg(response.statusCode), NetworkError::Kind::badResponse);
    }
}

// ---- Account figures ----

QCoro::Task<StorageSummary> RemoteProvider::fetchStorageSummary() {
    const ApiResponse response = co_await performWithRetry([](ApiClient& client) -> QCoro::Task<ApiResponse> {
        co_return co_await client.get(QStringLiteral("/v1/u/space"), {});
    });
    const std::optional<QJsonDocument> document = decodedJson(response);
    // There is no sensible default for storage figures, so an unreadable answer is an error here,
    // unlike in fetchSyncEpoch().
    if (!document || !document->isObject()) throw TypeError(QStringLiteral("Unexpected storage payload"));
    co_return StorageSummary::fromJson(document->object().toVariantMap());
}

// Reads one fixed form, with a two-digit day and GMT spelled out. "Tue, 01 Jan 2030 00:00:00 GMT"
// gives 1893456000000. The weekday is checked for its shape alone, not against the date.
std::optional<qint64> RemoteProvider::parseHttpDate(const QByteArray& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT)")));
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
                                    QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
                                    QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch()) return std::nullopt;
    // indexOf() gives -1 for an unknown name, so the month becomes 0 and is rejected below. The
    // comparison is case-sensitive: "JAN" is unknown.
    const int month = static_cast<int>(months.indexOf(match.captured(2))) + 1;
    const QDate date(match.captured(3).toInt(), month, match.captured(1).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The pattern checks digits, not ranges, so values such as 31 Feb or 25:00:00 match it and are
    // caught here.
    if (month == 0 || !date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

QCoro::Task<qint64> RemoteProvider::fetchServerTimeMs() {
    const ApiResponse response = co_await performWithRetry([](ApiClient& client) -> QCoro::Task<ApiResponse> {
        co_return co_await client.get(QStringLiteral("/v1/u/me"), {});
    });
    if (const std::optional<QJsonDocument> document = decodedJson(response); document && document->isObject()) {
        // The number is returned unscaled, so server_time has to be in milliseconds already. A
        // missing or non-numeric value moves on to the header.
        if (const std::optional<qint64> ms = truncated(document->object().value(QStringLiteral("server_time")))) co_return *ms;
    }
    const QList<QByteArray> dates = response.headerValues("Date");
    // The network layer joins repeated headers with ", "; one date holds "GMT" once.
    if (dates.size() > 1 || (!dates.isEmpty() && dates.first().count("GMT") > 1)) {
        throw NetworkError(QStringLiteral("The service sent more than one Date header"), NetworkError::Kind::badResponse);
    }
    if (!dates.isEmpty()) {
        // An HTTP date counts whole seconds, so this fallback can lag the real time by up to a
        // second. An unreadable date drops through to the local clock.
        if (const std::optional<qint64> ms = parseHttpDate(dates.first())) co_return *ms;
    }
    co_return Clock::nowMs();
}

// A result of 0 can mean a stored epoch of 0, a missing field or an unreadable answer; callers
// cannot tell these apart. Connection failures still throw.
QCoro::Task<qint64> RemoteProvider::fetchSyncEpoch() {
    const ApiResponse response = co_await performWithRetry([](ApiClient& client) -> QCoro::Task<ApiResponse> {
        co_return co_await client.get(QStringLiteral("/v1/u/me"), {});
    });
    const std::optional<QJsonDocument> document = decodedJson(response);
    if (!document || !document->isObject()) co_return 0;
    const QJsonValue user = document->object().value(QStringLiteral("user"));
    if (!user.isObject()) co_return 0;
    co_return truncated(user.toObject().value(QStringLiteral("sync_epoch"))).value_or(0);
}

QCoro::Task<void> RemoteProvider::updateSyncEpoch(qint64 epoch) {
    // The value goes through a double, which holds every whole number exactly up to 2^53
    // (9007199254740992).
    const QByteArray body = compact(QJsonObject{{QStringLiteral("sync_epoch"), static_cast<double>(epoch)}});
    co_await performWithRetry([body](ApiClient& client) -> QCoro::Task<ApiResponse> {
        // The false is acceptEveryStatus. The response is not looked at here, so a refusal has to
        // come out of the client's own status check.
        co_return co_await client.send("PUT", QStringLiteral("/v1/u/me"), ApiRequest{{kJsonType}, body, {}, false, {}});
    });
}

QCoro::Task<void> RemoteProvider::wipeUserData(QString password) {
    const QByteArray body = compact(QJsonObject{{QStringLiteral("password"), password}});
    const ApiResponse response = co_await send("POST", url(QStringLiteral("/v1/u/wipe")), body, {kJsonType});
    if (isSuccess(response.statusCode)) co_return;
    // A body that is not JSON gives a null document, whose object is empty, so the lookup ends in
    // an undefined value and the status text below is used.
    const QJsonValue error = QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error"));
    if (error.isString() && !error.toString().isEmpty()) throw NetworkError(error.toString(), NetworkError::Kind::badResponse);
    throw NetworkError(QStringLiteral("Wipe failed: %1").arg(response.statusCode), NetworkError::Kind::badResponse);
}
