#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtHttpServer/QAbstractHttpServer>

#include <map>
#include <memory>
#include <optional>
#include <set>

class QTcpSocket;

// An in-memory cloud service for the tests: the REST API the program speaks, on 127.0.0.1 (and
// optionally ::1, and TLS with the test CA's certificate), several users, one-time codes read by
// the test, faults on demand. It links Qt only, so its answers never borrow the program's own
// readers and writers. Everything it holds is controlled from C++ or as JSON under /_fake/.
//
// Times: cards and groups are stamped with the service's clock when stored (unless switched
// off); each pushed review log gets a server_created_at strictly greater than that of every log
// the account already holds, so logs pushed in one request never share a time. putRawItem
// stores items as given, for the older behaviour.
class FakeCloudService : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Options {
        bool ipv6 = false;  // also listen on ::1, same port
        bool tls = false;   // serve https with the test CA's certificate for localhost
        bool otherNameCertificate = false;  // a certificate of the same CA for another host name
    };

    // A fault answers matching requests instead of the service. It lets `after` requests through
    // first, then hits `times` requests (-1: until cleared).
    struct Fault {
        enum class Kind { Status, Drop, Cut, Delay, Hold };
        QByteArray method;   // empty: any method
        QString pathPrefix;  // empty: any path
        Kind kind = Kind::Status;
        int status = 500;
        QByteArray body;
        Headers headers;  // Status: sent besides Content-Type (a Location, say)
        int delayMs = 0;  // Delay: the request is handled after this wait
        int times = 1;
        int after = 0;

        static Fault answer(int status, QByteArray body = {}, int times = 1) {
            Fault f;
            f.status = status;
            f.body = std::move(body);
            f.times = times;
            return f;
        }
        static Fault of(Kind kind, int times = 1) {
            Fault f;
            f.kind = kind;
            f.times = times;
            return f;
        }
    };

    struct LoggedRequest {
        QByteArray method;
        QString path;   // as sent, still percent-encoded
        QString query;  // as sent
        Headers headers;
        QByteArray body;
        qint64 timeMs = 0;  // the service's clock
        bool ipv6 = false;
        bool tls = false;

        std::optional<QByteArray> header(QByteArrayView name) const;
    };

    // Switches for behaviour a test asks for on purpose.
    struct Switches {
        bool isoTimes = false;             // times in answers as ISO-8601 text instead of ms
        bool keepClientUpdatedAt = false;  // cards and groups keep the pushed updated_at
        bool notFoundOnUnknownDelete = false;
        int logPushesPerMinute = 0;  // 0: no cap on review-log pushes
    };

    struct User {
        qint64 id = 0;
        QString email;
        QString password;
        QString nickname;
        bool hasNickname = false;
        QString language;
        QString timezone;
        QByteArray avatar;
        qint64 updatedAt = 0;
        qint64 syncEpoch = 0;
        QString settingsFsrs, settingsUi, settingsReminder;  // JSON texts of objects, or empty
        bool banned = false;
        qint64 cardLimit = -1;     // live cards; -1 none
        qint64 storageQuota = 0;   // bytes of active media and backups; 0 none
        qint64 downloadLimit = -1;  // bytes of media downloads; -1 none
        qint64 downloaded = 0;
    };

    explicit FakeCloudService(QObject* parent = nullptr);
    ~FakeCloudService() override;

    // Listens on 127.0.0.1 on a free port. False when the options cannot be met (no ::1).
    bool start(Options options);
    bool start() { return start(Options()); }
    // Stops listening and closes every connection, held ones included.
    void stop();
    int port() const { return m_port; }
    bool tls() const { return m_options.tls; }
    // http(s)://127.0.0.1:port (or localhost with TLS, where the certificate names it).
    QString baseUrl() const;
    // The test CA, for clients that must trust the service.
    static QByteArray caCertificatePem();

    // Users and codes.
    qint64 addUser(const QString& email, const QString& password, const QString& nickname = {});
    User* user(qint64 id);
    User* userByEmail(const QString& email);
    // A session token for the user, as a sign-in would hand out.
    QString issueToken(qint64 userId);
    // The last one-time code sent to this address (empty when none).
    QString lastCode(const QString& email) const;

    // Stored items of one user, in the form the service answers with (ms times).
    QJsonArray cards(qint64 userId) const;
    QJsonArray groups(qint64 userId) const;
    QJsonArray logs(qint64 userId) const;
    QJsonArray cardTombstones(qint64 userId) const;
    QJsonArray groupTombstones(qint64 userId) const;
    QJsonArray backups(qint64 userId) const;
    // Stores a backup as another device's upload would (createdAt none: listed without a time).
    void putBackup(qint64 userId, const QString& path, const QByteArray& bytes, std::optional<qint64> createdAt);
    QByteArray backupBytes(qint64 userId, const QString& path) const;
    QStringList mediaNames(qint64 userId, bool redundantOnly = false) const;
    QByteArray mediaFile(qint64 userId, const QString& name) const;
    void putMedia(qint64 userId, const QString& name, const QByteArray& bytes);
    // Stores an item as given, unchecked ("cards", "groups" or "logs"), as another device or an
    // older service version may have left it; times that are not numbers order as 0.
    void putRawItem(qint64 userId, const QString& kind, const QJsonObject& item);
    QJsonObject dailyStats(qint64 userId) const;  // date -> {newcards, recall, reviews, duration}

    // Seeded content.
    void addNotification(const QJsonObject& notification) { m_notifications.append(notification); }
    void setMcpHints(const QJsonObject& hints) { m_mcpHints = hints; }
    void setRankingFile(const QString& name, const QByteArray& bytes) { m_rankingFiles.insert(name, bytes); }

    // Clock: fixed when set (else the real clock), then moved by the skew. Answers carry Date.
    void setClock(qint64 ms) { m_clockMs = ms; }
    void advanceClock(qint64 ms);
    void setSkew(qint64 ms) { m_skewMs = ms; }
    qint64 now() const;

    void setSwitches(const Switches& switches) { m_switches = switches; }
    Switches& switches() { return m_switches; }

    void addFault(const Fault& fault) { m_faults.append(fault); }
    void clearFaults() { m_faults.clear(); }
    // Handles the held requests now and answers those whose client is still there.
    void releaseHeld();
    int heldCount() const { return static_cast<int>(m_held.size()); }

    const QList<LoggedRequest>& requestLog() const { return m_log; }
    void clearLog() { m_log.clear(); }
    // Forgets users, tokens, codes, items, seeds, faults, switches, the log and the clock.
    void reset();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

public:
    // One request as the handlers see it.
    struct Request {
        QByteArray method;
        QUrl url;
        QString rawPath;
        Headers headers;
        QByteArray body;
        bool ipv6 = false;
        bool tls = false;
        QPointer<QTcpSocket> socket;

        std::optional<QByteArray> header(QByteArrayView name) const;
        std::optional<QString> query(const QString& key) const;
    };
    struct Response {
        int status = 200;
        Headers headers;
        QByteArray body;
    };

private:
    struct CardKey {
        qint64 updatedAt;
        QString id;
        bool operator<(const CardKey& o) const { return updatedAt != o.updatedAt ? updatedAt < o.updatedAt : id < o.id; }
    };
    struct Media {
        QByteArray bytes;
        bool redundant = false;
    };
    struct Backup {
        QString path;
        QByteArray bytes;
        qint64 createdAt = 0;
        bool timeless = false;
    };
    struct Data {
        QHash<QString, QJsonObject> cards;
        std::map<CardKey, QString> cardOrder;
        QHash<QString, QJsonObject> groups;
        QHash<QString, QJsonObject> logs;
        std::map<CardKey, QString> logOrder;  // by (server_created_at, id)
        qint64 logDuration = 0;               // the sum over `logs`, kept as they are stored
        QList<QJsonObject> cardTombs, groupTombs;
        QMap<QString, Media> media;
        QList<Backup> backups;
        QMap<QString, QJsonObject> daily;  // date -> deltas summed
        QString rankingNickname;
        QList<qint64> logPushTimes;
    };
    struct Code {
        QString code;
        QString purpose;
        qint64 sentAt = 0;
        QString payload;  // the new address of an e-mail change
    };
    struct Held {
        Request request;
    };

    void dispatchWithFaults(Request request);
    void process(const Request& request, bool cut = false);
    void send(QTcpSocket* socket, const Response& response, bool cut = false);
    Response route(const Request& request);
    Response control(const Request& request);
    std::optional<Response> lookupControl(const Request& request, const QString& path);

    Response accountRoute(const Request& request, const QString& path);
    Response dataRoute(const Request& request, const QString& path, User& user);
    Response publicRoute(const Request& request, const QString& path);

    Response pushCards(const Request& request, User& user);
    Response readCards(const Request& request, User& user);
    Response deleteCards(const Request& request, User& user);
    Response pushGroups(const Request& request, User& user);
    Response readGroups(const Request& request, User& user);
    Response deleteGroup(const Request& request, User& user);
    Response readTombstones(const Request& request, User& user, bool groups);
    Response pushLogs(const Request& request, User& user);
    Response readLogs(const Request& request, User& user);
    Response mediaRoute(const Request& request, const QString& path, User& user);
    Response backupRoute(const Request& request, const QString& path, User& user);
    Response meRoute(const Request& request, User& user);
    Response dailyStat(const Request& request, User& user);
    Response ranking(const QString& name);

    User* authorised(const Request& request);
    void storeCard(Data& data, QJsonObject card);
    void storeLog(Data& data, const QString& id, QJsonObject log);
    qint64 storageUsed(const User& user) const;
    QJsonValue outTime(qint64 ms) const;
    QJsonObject outItem(QJsonObject item, std::initializer_list<const char*> timeKeys) const;
    Response sendCode(const QString& email, const QString& purpose, const QString& payload, const QByteArray& tooSoon);
    std::optional<Response> checkCode(const QString& email, const QString& purpose, const QString& code);
    void revokeTokens(qint64 userId);
    QJsonObject tokenAnswer(const User& user);

    Options m_options;
    int m_port = 0;
    qint64 m_nextUserId = 1001;
    QMap<qint64, User> m_users;
    QHash<qint64, Data> m_data;
    QHash<QString, qint64> m_tokens;
    QHash<QString, Code> m_codes;  // by e-mail address
    QHash<QString, QString> m_lastCode;
    QJsonArray m_notifications;
    QJsonObject m_mcpHints;
    QHash<QString, QByteArray> m_rankingFiles;
    std::optional<qint64> m_clockMs;
    qint64 m_skewMs = 0;
    Switches m_switches;
    QList<Fault> m_faults;
    QList<Held> m_held;
    QList<LoggedRequest> m_log;
    bool m_stopped = false;
};
