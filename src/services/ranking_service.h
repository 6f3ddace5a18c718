#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The study figures of one local day, as the ranking upload sends them.
struct RankingDeltaBucket {
    QString date;            // year-MM-dd
    qint64 newcards = 0;
    qint64 recall = 0;
    qint64 reviews = 0;
    qint64 duration = 0;  // seconds

    QJsonObject toJson() const;
    bool operator==(const RankingDeltaBucket&) const = default;
};

// One row of a published ranking list.
struct RankingItem {
    qint64 userId = 0;
    QString nickname;
    QString avatarUrl;
    qint64 newcards = 0;
    qint64 recall = 0;
    qint64 reviews = 0;
    qint64 duration = 0;  // seconds

    // Throws QuibbetError when a member has the wrong kind.
    static RankingItem fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

// The four lists of one ranking file, each in rank order.
struct RankingContainer {
    // "newcards", "recall", "reviews", "duration": the metric keys in their order.
    static const QStringList& metricKeys();

    QHash<QString, QList<RankingItem>> rankings;

    // Four empty lists: no data.
    static RankingContainer empty();
    // Throws QuibbetError when the file has the wrong shape.
    static RankingContainer fromJson(const QJsonObject& object);
    const QList<RankingItem>& list(const QString& metric) const;
};

// What one fetch of a ranking file found: a file, none published for the period, or a
// failure (no answer from the service, or a failing service).
struct RankingFetch {
    enum class Outcome { loaded, missing, unreachable, serviceFailed };
    Outcome outcome = Outcome::missing;
    RankingContainer container = RankingContainer::empty();
};

// What the uploads read from the review logs not yet counted.
struct RankingDeltas {
    QList<RankingDeltaBucket> buckets;  // ordered by date
    QStringList logIds;                 // every log read, readable time or not
};

// The public ranking: the upload of this device's uncounted study figures at every sync run,
// the published day, month and year files, and the deletion of the user's records.
class RankingService {
public:
    RankingService() = delete;

    static inline const QString kDefaultNickname = QStringLiteral("quibbet");
    // A ranking file larger than this is refused.
    static constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;

    // True when the service is up to date (uploaded now, or nothing to send); false when the
    // ranking is off (every log is then marked counted), signed out, or the upload failed
    // (nothing is marked). Never throws.
    static QCoro::Task<bool> uploadRanking();
    // {"deltas": [bucket objects by date], "logIds": [ids as texts]} of the uncounted logs.
    static QCoro::Task<QJsonObject> dailyCardsRecordDeltas();
    // The same, as values.
    static QCoro::Task<RankingDeltas> collectDeltas();
    // True when the service deleted the records (or had none); false signed out or on failure.
    static QCoro::Task<bool> deleteRankingData();

    // The published lists of a day (2026-03-07), a month (2026-03) or a year (2026); the empty
    // container on any failure.
    static QCoro::Task<RankingContainer> fetchDailyRanking(QString dayKey);
    static QCoro::Task<RankingContainer> fetchMonthlyRanking(QString monthKey);
    static QCoro::Task<RankingContainer> fetchYearlyRanking(QString yearKey);

    // The same with what the fetch found; the technical reason of a failure goes to the log.
    // `kind` is 'd', 'm' or 'y'; `key` the period key.
    static QCoro::Task<RankingFetch> fetchRankingFile(char kind, QString key);

    // The cloud base URL, "/" and `path`.
    static QString rankingUrl(const QString& path);
    // The nickname an upload sends for the stored one.
    static QString nicknameToSend(const QString& stored);

    // Shorter waits than the client's 15 s; none restores them.
    static void setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout) { s_timeout = timeout; }

private:
    static QCoro::Task<RankingContainer> fetchRanking(QString path);
    static QCoro::Task<RankingFetch> fetchPath(QString path);

    static inline std::optional<std::chrono::milliseconds> s_timeout;
};
