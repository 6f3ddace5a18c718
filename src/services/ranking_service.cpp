/*
 * Adds up the review logs not yet counted into study totals per day, uploads them with a nickname,
 * and reads published ranking files. One database pass groups the logs by day and collects their
 * ids; the ids are marked as counted only after the service answers 200, so a failed upload leaves
 * them for the next one. For reading, a period key becomes a path, and the size-limited body is
 * parsed and checked before its lists are handed out. Uploads and deletions need a session token,
 * fetches do not.
 */
#include "services/ranking_service.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMap>

#include <cmath>
#include <limits>
#include <memory>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/off_main_thread.h"

namespace {

const QString kTag = QStringLiteral("RANKING");

// Month and day are padded to two digits, so 7 March 2026 gives 2026-03-07. readDeltas sorts its
// buckets by this text, and without the padding October would come before March.
QString dayKey(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// A JSON number truncated to a whole number; a missing member is 0, any other kind fails.
qint64 wholeNumber(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) return 0;
    if (!value.isDouble()) throw QuibbetError(QStringLiteral("Ranking member %1 is not a number").arg(key));
    const double d = std::trunc(value.toDouble());
    // The limit lies just under the largest qint64, about 9.22e18, so the cast below cannot
    // overflow, which would be undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) throw QuibbetError(QStringLiteral("Ranking member %1 is out of range").arg(key));
    return static_cast<qint64>(d);
}

// The local days of the review times, cached by range: the logs come in time order, so most
// of them fall into the day before them and need no time-zone lookup.
class LocalDays {
public:
    // The returned reference points at the cached key, which the next call may overwrite, so a
    // caller that keeps the key copies it, as readDeltas does.
    const QString& keyOf(qint64 ms) {
        if (m_valid && ms >= m_start && ms < m_end) return m_key;
        const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
        m_key = dayKey(date);
        m_start = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
        // The end is the next day's midnight, not the start plus 24 hours, because a day with a
        // clock change can last 23 or 25. The end itself is outside the range: a review at exactly
        // midnight belongs to the new day.
        m_end = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
        // A day the zone cannot place (a skipped midnight) is looked up for each log.
        m_valid = m_start <= ms && ms < m_end;
        return m_key;
    }

private:
    bool m_valid = false;
    qint64 m_start = 0;
    qint64 m_end = 0;
    QString m_key;
};

// The day key of a review time stored as text: with a zone designator the day in UTC, without
// one the local day; nothing when the text is no time.
std::optional<QString> textDayKey(const QString& text) {
    QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // 2026-03-07T23:30:00-02:00 is 01:30 UTC on the next day and gives 2026-03-08; the same text
    // without -02:00 is local time and gives 2026-03-07.
    if (time.timeSpec() != Qt::LocalTime) time = time.toUTC();
    return dayKey(time.date());
}

// Makes one pass over the uncounted logs. Three logs of 7 March 2026 with durations 10, null and
// 20 and is_new_card 1, 0 and null give one bucket with reviews 3, duration 30, newcards 1 and
// recall 2, and three ids.
RankingDeltas readDeltas(SqliteDatabase& db) {
    RankingDeltas out;
    QMap<QString, RankingDeltaBucket> buckets;
    // Points at the bucket of the last dated log. Inserting into a QMap leaves its other entries
    // in place, so the pointer holds while more days are added.
    RankingDeltaBucket* current = nullptr;
    LocalDays days;
    // In the index's (row) order, not by time: the buckets come out ordered by day anyway, and
    // a sort of every uncounted log would cost more than reading them. Rows are mostly stored
    // in time order, so the day cache still hits.
    db.forEach(QStringLiteral("SELECT id, reviewed_at, duration, is_new_card FROM cardsrecord WHERE %1 = ?")
                   .arg(DatabaseService::rankedExpression(db)),
               {0}, [&](const SqliteStatement& row) {
                   // The id is taken before the time is looked at. A log with an unreadable time
                   // joins no bucket but is still marked after an upload; otherwise it would be
                   // read again each time.
                   if (!row.isNull(0)) out.logIds.append(row.text(0));
                   std::optional<QString> key;
                   if (row.isInteger(1)) {
                       key = days.keyOf(row.int64(1));
                   } else if (!row.isNull(1)) {
                       key = textDayKey(row.text(1));
                   }
                   if (!key) return;
                   if (!current || current->date != *key) {
                       auto it = buckets.find(*key);
                       if (it == buckets.end()) it = buckets.insert(*key, RankingDeltaBucket{.date = *key});
                       current = &it.value();
                   }
                   current->reviews += 1;
                   if (row.isNumber(2)) current->duration += row.int64(2);
                   // Only the integer 1 means a new card; 0, null and text go to recall, so
                   // newcards plus recall equals reviews in each bucket.
                   if (row.isInteger(3) && row.int64(3) == 1) {
                       current->newcards += 1;
                   } else {
                       current->recall += 1;
                   }
               });
    out.buckets = buckets.values();
    return out;
}

QJsonArray bucketsJson(const QList<RankingDeltaBucket>& deltas) {
    QJsonArray buckets;
    for (const RankingDeltaBucket& bucket : deltas) buckets.append(bucket.toJson());
    return buckets;
}

// The upload's body: the nickname and the day buckets.
QByteArray uploadBody(const QString& nickname, const QList<RankingDeltaBucket>& deltas) {
    return QJsonDocument(
               QJsonObject{{QStringLiteral("nickname"), nickname}, {QStringLiteral("dailyCardsRecordDeltas"), bucketsJson(deltas)}})
        .toJson(QJsonDocument::Compact);
}

}  // namespace

// ---- Records ----

QJsonObject RankingDeltaBucket::toJson() const {
    return QJsonObject{{QStringLiteral("date"), date},
                       {QStringLiteral("newcards"), newcards},
                       {QStringLiteral("recall"), recall},
                       {QStringLiteral("reviews"), reviews},
                       {QStringLiteral("duration"), duration}};
}

// RankingContainer::fromJson does not catch what this throws, so one bad row refuses the whole
// file.
RankingItem RankingItem::fromJson(const QJsonObject& object) {
    RankingItem item;
    item.userId = wholeNumber(object, QStringLiteral("user_id"));
    const QJsonValue nickname = object.value(QStringLiteral("nickname"));
    if (!nickname.isUndefined() && !nickname.isString()) throw QuibbetError(QStringLiteral("Ranking nickname is not a text"));
    item.nickname = nickname.toString().trimmed();
    if (item.nickname.isEmpty()) item.nickname = RankingService::kDefaultNickname;
    const QJsonValue avatar = object.value(QStringLiteral("avatar_url"));
    // A null avatar_url is accepted and becomes an empty text, whereas a null nickname fails
    // above.
    if (!avatar.isUndefined() && !avatar.isNull() && !avatar.isString())
        throw QuibbetError(QStringLiteral("Ranking avatar_url is not a text"));
    item.avatarUrl = avatar.toString();
    item.newcards = wholeNumber(object, QStringLiteral("newcards"));
    item.recall = wholeNumber(object, QStringLiteral("recall"));
    item.reviews = wholeNumber(object, QStringLiteral("reviews"));
    item.duration = wholeNumber(object, QStringLiteral("duration"));
    return item;
}

QJsonObject RankingItem::toJson() const {
    return QJsonObject{{QStringLiteral("user_id"), userId},     {QStringLiteral("nickname"), nickname},
                       {QStringLiteral("avatar_url"), avatarUrl}, {QStringLiteral("newcards"), newcards},
                       {QStringLiteral("recall"), recall},       {QStringLiteral("reviews"), reviews},
                       {QStringLiteral("duration"), duration}};
}

// These texts are both the JSON member names and the keys of rankings. Lists under other names are
// skipped without an error.
const QStringList& RankingContainer::metricKeys() {
    static const QStringList keys{QStringLiteral("newcards"), QStringLiteral("recall"), QStringLiteral("reviews"),
                                  QStringLiteral("duration")};
    return keys;
}

RankingContainer RankingContainer::empty() {
    RankingContainer out;
    for (const QString& key : metricKeys()) out.rankings.insert(key, {});
    return out;
}

RankingContainer RankingContainer::fromJson(const QJsonObject& object) {
    for (const char* key : {"date", "period"}) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isString())
            throw QuibbetError(QStringLiteral("Ranking member %1 is not a text").arg(QLatin1String(key)));
    }
    const QJsonValue nested = object.value(QStringLiteral("rankings"));
    // The lists may sit inside a rankings object or directly at the top; a rankings member of
    // another kind falls back to the top level.
    const QJsonObject lists = nested.isObject() ? nested.toObject() : object;
    RankingContainer out = empty();
    for (const QString& key : metricKeys()) {
        const QJsonValue list = lists.value(key);
        // A missing list stays empty, as empty() made it, but a null one is no array and throws.
        if (list.isUndefined()) continue;
        if (!list.isArray()) throw QuibbetError(QStringLiteral("Ranking list %1 is not a list").arg(key));
        QList<RankingItem>& items = out.rankings[key];
        for (const QJsonValue& entry : list.toArray()) {
            if (!entry.isObject()) throw QuibbetError(QStringLiteral("Ranking item is not an object"));
            items.append(RankingItem::fromJson(entry.toObject()));
        }
    }
    return out;
}

// An unknown metric gives a shared empty list that lives as long as the program. Otherwise the
// reference points into this container and holds only while the container lives and rankings is
// unchanged.
const QList<RankingItem>& RankingContainer::list(const QString& metric) const {
    static const QList<RankingItem> none;
    const auto it = rankings.constFind(metric);
    return it == rankings.constEnd() ? none : *it;
}

// ---- Service ----

QString RankingService::rankingUrl(const QString& path) {
    return ApiClientFactory::cloudBaseUrl().toString() + QLatin1Char('/') + path;
}

// uploadRanking compares and stores the nickname in this form, so blanks added around it do not
// count as a change.
QString RankingService::nicknameToSend(const QString& stored) {
    const QString trimmed = stored.trimmed();
    return trimmed.isEmpty() ? kDefaultNickname : trimmed;
}

QCoro::Task<RankingDeltas> RankingService::collectDeltas() {
    // run() fails with the closed-database text when no profile is open.
    co_return co_await DatabaseService::run([](SqliteDatabase& db) { return readDeltas(db); });
}

QCoro::Task<QJsonObject> RankingService::dailyCardsRecordDeltas() {
    const RankingDeltas deltas = co_await collectDeltas();
    co_return QJsonObject{{QStringLiteral("deltas"), bucketsJson(deltas.buckets)}, {QStringLiteral("logIds"), QJsonArray::fromStringList(deltas.logIds)}};
}

// Checks the setting, then the token, then the logs, and builds a request only when there is
// something to send. With the ranking on, local records change only after status 200.
QCoro::Task<bool> RankingService::uploadRanking() {
    try {
        AppSettings& settings = AppSettings::instance();
        if (!settings.rankingEnabled()) {
            // Reviews made while the ranking is off never count, also after it is on again.
            co_await DatabaseService::markAllLogsRanked();
            co_return false;
        }
        const QString nickname = nicknameToSend(settings.rankingNickname());
        const bool nicknameChanged = settings.lastUploadedRankingNickname() != nickname;
        const std::optional<QString> token = co_await AuthService::getSessionToken();
        if (!token || token->isEmpty()) co_return false;

        RankingDeltas deltas = co_await collectDeltas();
        // A changed nickname goes out even without new logs, then with an empty list of deltas.
        if (deltas.logIds.isEmpty() && !nicknameChanged) co_return true;

        ApiRequest request;
        request.headers = {{"Authorization", "Bearer " + token->toUtf8()}, {"Content-Type", "application/json"}};
        // A long history makes a large body: it is written beside the window's thread.
        request.body = co_await offMainThread([nickname, buckets = deltas.buckets] { return uploadBody(nickname, buckets); });
        // Lets a refusal come back as a response, so that its status and body can be logged below.
        request.acceptEveryStatus = true;
        request.timeout = s_timeout;
        const std::unique_ptr<ApiClient> client = ApiClientFactory::create();
        const ApiResponse response = co_await client->send("POST", QStringLiteral("/v1/u/dailystat"), std::move(request));
        // Only 200 counts as accepted; even 201 or 204 leaves the logs uncounted and the stored
        // nickname as it was.
        if (response.statusCode != 200) {
            Logger::error(kTag, QStringLiteral("Upload rejected: status=%1 body=%2").arg(response.statusCode).arg(response.text()));
            co_return false;
        }
        co_await AppSettingsService::setLastUploadedRankingNickname(nickname);
        const QDate today = QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).date();
        co_await AppSettingsService::setLastRankingUploadDate(QDateTime(today, QTime(0, 0)));
        // Marks exactly the ids read above. A review saved while the request was under way is not
        // among them and waits for the next upload.
        co_await DatabaseService::markLogsAsRanked(deltas.logIds);
        // The lists can be long, so they are handed over to be freed away from this thread. deltas
        // is moved from and must not be read after this.
        releaseOffMainThread(std::move(deltas));
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(kTag, QStringLiteral("Upload failed: ") + errorText(e));
    }
    co_return false;
}

// The local marks stay as they are, so logs already counted are not uploaded again after a
// deletion.
QCoro::Task<bool> RankingService::deleteRankingData() {
    try {
        const std::optional<QString> token = co_await AuthService::getSessionToken();
        if (!token || token->isEmpty()) co_return false;
        ApiRequest request;
        request.headers = {{"Authorization", "Bearer " + token->toUtf8()}};
        request.acceptEveryStatus = true;
        request.timeout = s_timeout;
        const std::unique_ptr<ApiClient> client = ApiClientFactory::create();
        const ApiResponse response = co_await client->send("DELETE", QStringLiteral("/v1/u/dailystat"), std::move(request));
        // Nothing left to delete is what the user asked for.
        co_return response.statusCode == 200 || response.statusCode == 404;
    } catch (const std::exception& e) {
        Logger::error(kTag, QStringLiteral("Delete failed: ") + errorText(e));
    }
    co_return false;
}

// The letter before the key names the period: 2026-03-07 gives r/d2026-03-07.json here, 2026-03
// gives r/m2026-03.json in the monthly form and 2026 gives r/y2026.json in the yearly one.
QCoro::Task<RankingContainer> RankingService::fetchDailyRanking(QString dayKey) {
    return fetchRanking(QStringLiteral("r/d") + dayKey + QStringLiteral(".json"));
}

QCoro::Task<RankingContainer> RankingService::fetchMonthlyRanking(QString monthKey) {
    return fetchRanking(QStringLiteral("r/m") + monthKey + QStringLiteral(".json"));
}

QCoro::Task<RankingContainer> RankingService::fetchYearlyRanking(QString yearKey) {
    return fetchRanking(QStringLiteral("r/y") + yearKey + QStringLiteral(".json"));
}

// The outcome is dropped here, so a missing file and a failure look alike; fetchRankingFile keeps
// them apart.
QCoro::Task<RankingContainer> RankingService::fetchRanking(QString path) {
    const RankingFetch fetched = co_await fetchPath(std::move(path));
    co_return fetched.container;
}

QCoro::Task<RankingFetch> RankingService::fetchRankingFile(char kind, QString key) {
    co_return co_await fetchPath(QStringLiteral("r/") + QLatin1Char(kind) + key + QStringLiteral(".json"));
}

// Turns each std::exception into an outcome with empty lists. An HttpStatusError of 404 means
// missing and one of 503 serviceFailed; a body that is no JSON object or has a bad member is
// serviceFailed too.
QCoro::Task<RankingFetch> RankingService::fetchPath(QString path) {
    const QString url = rankingUrl(path);
    RankingFetch out;
    try {
        // Public files: no authorisation, and a bounded size and wait, so that a hung or
        // oversized answer cannot keep a tab loading for ever.
        auto body = std::make_shared<QByteArray>();
        ApiRequest request;
        request.timeout = s_timeout;
        const std::unique_ptr<ApiClient> client = ApiClientFactory::create();
        // Each part is checked before it is appended, so the buffer never grows past 8,388,608
        // bytes: with 8,388,000 held, a part of 1,000 is refused. The callback owns a share of the
        // buffer, which therefore lives as long as the callback does.
        const ApiResponse response = co_await client->send("GET", url, std::move(request), [body](QByteArrayView part) {
            if (body->size() + part.size() > kMaxFileBytes) return false;
            body->append(part);
            return true;
        });
        if (response.statusCode != 200) throw QuibbetError(QStringLiteral("status %1").arg(response.statusCode));
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw QuibbetError(QStringLiteral("not a JSON object"));
        out.container = RankingContainer::fromJson(document.object());
        out.outcome = RankingFetch::Outcome::loaded;
        Logger::error(kTag, url + QStringLiteral(" keys: ") + document.object().keys().join(QStringLiteral(", ")));
        co_return out;
    } catch (const HttpStatusError& e) {
        // A period without a file is not a failure; the service failing is.
        out.outcome =
            e.status() >= 500 ? RankingFetch::Outcome::serviceFailed : RankingFetch::Outcome::missing;
        Logger::error(kTag, url + QStringLiteral(" failed: ") + errorText(e));
    } catch (const NetworkError& e) {
        // A bad answer or a refused redirect shows that something did answer, so it counts as a
        // failing service; other network errors count as unreachable.
        out.outcome =
            e.kind() == NetworkError::Kind::badResponse || e.kind() == NetworkError::Kind::redirectRefused
                ? RankingFetch::Outcome::serviceFailed
                : RankingFetch::Outcome::unreachable;
        Logger::error(kTag, url + QStringLiteral(" failed: ") + errorText(e));
    } catch (const std::exception& e) {
        // An answer that is no ranking file.
        out.outcome = RankingFetch::Outcome::serviceFailed;
        Logger::error(kTag, url + QStringLiteral(" failed: ") + errorText(e));
    }
    out.container = RankingContainer::empty();
    co_return out;
}
