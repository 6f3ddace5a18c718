#pragma once

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "localapi/local_api_http.h"
#include "utils/navigator_key.h"

class AppLocalizations;
class FlashCard;
class McpSession;

// The sink of the operations' activity lines: each line becomes an entry of type mcp in the
// activity log.
class McpFileLogger {
public:
    QCoro::Task<void> log(QString line);
};

// The local HTTP server of the browser extension, the userscript and the MCP clients, on
// 127.0.0.1 at the port of the settings. One per process. Every request is answered on the
// event loop; routes wait for the store without holding up the window.
class LocalApiService {
public:
    static LocalApiService& instance();

    // The root navigator, handed over at start-up: with it the status messages are localized.
    void setNavigatorKey(NavigatorKey* key) { m_navigatorKey = key; }
    NavigatorKey* navigatorKey() const { return m_navigatorKey; }

    // Where "Card saved successfully!" and its kin go; the shell shows them in the window.
    void setSuccessMessageHandler(std::function<void(const QString&)> handler) {
        m_successMessage = std::move(handler);
    }

    // Follows the two switches and the port of the settings from now on; starts nothing.
    void init();
    // True when the server runs afterwards; false when the port cannot be taken. Never throws.
    QCoro::Task<bool> start();
    // Closes the listener and every open connection at once.
    void stop();
    QCoro::Task<void> restart();
    bool isRunning() const { return m_server != nullptr; }

    // Why the last start did not serve; none while the server runs and after a stop.
    struct StartFailure {
        enum class Kind { portInUse, permissionDenied, other };
        Kind kind = Kind::other;
        int port = 0;
        QString detail;  // the system's words
    };
    const std::optional<StartFailure>& startFailure() const { return m_startFailure; }
    // The failure as the integrations dialog states it; none without one.
    std::optional<QString> startFailureText(const AppLocalizations& l10n) const;
    // The port of the settings.
    int port() const;
    // The ids of the open MCP event streams.
    QStringList mcpSessionIds() const;
    // Limits for the next start; tests shorten the timeouts.
    void setLimitsForTesting(const LocalApiLimits& limits) { m_limits = limits; }

private:
    // The MCP tools run the operations below; tests reach the helpers through the access class.
    friend class McpTools;
    friend class LocalApiServiceTestAccess;

    LocalApiService() = default;

    // ---- Request pipeline.

    // Refuses a caller that is not a local program or one of the allowed origins: a Host
    // other than this server's (DNS rebinding) and any web page's Origin get 403.
    static std::optional<LocalApiResponse> checkCaller(const LocalApiRequest& request, int port);
    static bool hostAllowed(const QByteArray& host, int port);
    static bool originAllowed(const QByteArray& origin);
    // The cross-origin headers for an allowed Origin (none without one), `extra` over them.
    static HttpHeaders corsHeaders(const LocalApiRequest& request, const HttpHeaders& extra = {});
    static bool isMcpPath(const LocalApiRequest& request);
    static LocalApiResponse restOk(const QJsonObject& map);
    static LocalApiResponse restError(int status, const QString& message);
    // The whole answer to one request; nothing when a stream has taken the responder over.
    QCoro::Task<std::optional<LocalApiResponse>> handle(LocalApiRequest request, LocalApiResponder& responder);
    QCoro::Task<LocalApiResponse> router(LocalApiRequest request);

    // ---- The operations of the REST routes and the MCP tools. Each writes its activity line
    // first; failures are exceptions whose text reaches the client.
    QCoro::Task<QJsonObject> logicCardsNew(QJsonObject args);
    QCoro::Task<QJsonObject> logicCardsNewBatch(QJsonObject args);
    QCoro::Task<QJsonArray> logicCardsSearch(QString query, std::optional<QString> group, qint64 limit);
    QCoro::Task<void> logicCardsEdit(QJsonObject args);
    QCoro::Task<void> logicCardsDelete(QJsonObject args);
    QCoro::Task<QJsonArray> logicCardsRecord(std::optional<QString> cardId, qint64 limit,
                                              std::optional<qint64> since, std::optional<qint64> until);
    QCoro::Task<std::optional<QJsonObject>> logicCardsGet(QString id);
    QCoro::Task<QJsonArray> logicCardsDue(std::optional<QString> group);
    QCoro::Task<QStringList> logicGroupsList();
    QCoro::Task<QString> logicGroupsNew(QString name);
    QCoro::Task<void> logicGroupsDelete(QString name);
    QCoro::Task<void> logicGroupsRename(QString oldName, QString newName);
    QCoro::Task<QJsonArray> logicGroupsStats();

    // Helpers shared with the MCP tools.
    // An absent or null value stays absent; any other value becomes its text form.
    static std::optional<QString> stringValue(const QJsonObject& args, const QString& key);
    // A text field: absent or null stays absent; another kind of value, or a text with NUL,
    // is a TypeError naming the field.
    static std::optional<QString> textValue(const QJsonObject& args, const QString& key);
    // The request body as a JSON object; fails with the decoder's or the type check's text.
    static QJsonObject jsonBody(const QByteArray& body);
    // Local time, ISO-8601 without zone, with milliseconds.
    static QString timestamp();
    static QString isoTime(qint64 ms);
    static QJsonObject cardObject(const FlashCard& card);
    static QJsonObject dueCardObject(const FlashCard& card);
    // The same with the card's group name given: safe on any thread.
    static QJsonObject cardObject(const FlashCard& card, const QString& groupName);
    static QJsonObject dueCardObject(const FlashCard& card, const QString& groupName);
    static McpFileLogger& mcpLogger();


    using Route = QCoro::Task<LocalApiResponse> (LocalApiService::*)(const LocalApiRequest&);
    struct RouteEntry {
        QHttpServerRequest::Method method;
        const char* path;
        Route handler;
    };
    static const RouteEntry kRoutes[];

    QCoro::Task<void> serve(LocalApiRequest request, LocalApiResponder responder);
    // MCP event stream and messages (local_api_mcp.cpp).
    std::optional<LocalApiResponse> handleMcpSse(const LocalApiRequest& request, LocalApiResponder& responder);
    QCoro::Task<LocalApiResponse> handleMcpPost(const LocalApiRequest& request);
    // The JSON-RPC reply to one posted message; nothing for a notification.
    QCoro::Task<std::optional<QJsonObject>> mcpReply(QByteArray body);
    QCoro::Task<QJsonObject> mcpToolsCall(QJsonValue id, QJsonObject params);
    // Every open stream ends; the map is empty afterwards.
    void endMcpSessions();

    QCoro::Task<LocalApiResponse> routeGroups(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeGroupsList(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeGroupsNew(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeGroupsDelete(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeGroupsRename(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeGroupsStats(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsNew(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsBatch(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsDelete(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsSearch(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsEdit(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsRecord(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsGet(const LocalApiRequest& request);
    QCoro::Task<LocalApiResponse> routeCardsDue(const LocalApiRequest& request);

    // The stored back of a card arriving through the API, with the intake's warnings.
    struct BackIntake {
        QString back;
        QStringList warnings;
        QSet<QString> failedImages;  // not asked for again by the save
    };
    // The intake's downloads end by `budget`, which the save of the card shares.
    QCoro::Task<BackIntake> intakeBack(QString back, QDeadlineTimer budget);
    QCoro::Task<void> log(QString text);
    // After a card write: a sync while auto-sync is on, started but not waited for.
    void requestSyncAfterWrite();
    void showCardsSaved(qsizetype count);

    QPointer<NavigatorKey> m_navigatorKey;
    std::function<void(const QString&)> m_successMessage;
    QObject m_listeners;
    bool m_initialized = false;
    LocalApiHttpServer* m_server = nullptr;
    int m_serverPort = 0;
    LocalApiLimits m_limits;
    std::optional<StartFailure> m_startFailure;
    QHash<QString, McpSession*> m_mcpSessions;
};
