#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "localapi/local_api_http.h"

// One open MCP event stream (GET on the MCP path). The status line and headers go out at
// once; every event after that is one chunk of a chunked body, written whole. The stream
// ends when its client disconnects or the server stops; nothing is written after that.
class McpSession : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kEndpointDelayMs = 500;
    static constexpr qint64 kKeepAliveMs = 15000;

    // `gone` runs once when the client goes away; it may delete the session.
    McpSession(QString id, LocalApiResponder responder, const HttpHeaders& headers,
               std::function<void(McpSession*)> gone);
    ~McpSession() override;

    const QString& id() const { return m_id; }
    bool isOpen() const;
    // One event as one chunk; false (and nothing written) when the stream is closed.
    bool send(const QByteArray& event);
    // Ends the stream from this side: timers stop, the body is finished and the connection
    // closed. `gone` is not called.
    void close();

private:
    void end();

    QString m_id;
    LocalApiResponder m_responder;
    std::function<void(McpSession*)> m_gone;
    QPointer<QObject> m_keepAlive;
    QPointer<QObject> m_endpointTimer;
    QMetaObject::Connection m_disconnected;
    QMetaObject::Connection m_destroyed;
    bool m_ended = false;
};

// The JSON-RPC 2.0 envelopes and the tool catalogue of the MCP endpoint.
namespace Mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";

// The "id" exactly as sent (a number, a text or null); null when the key is absent.
QJsonValue jsonRpcId(const QJsonObject& message);
QJsonObject jsonRpcResultBody(const QJsonValue& id, const QJsonObject& result);
QJsonObject jsonRpcErrorBody(const QJsonValue& id, int code, const QString& message);
// Sends on a session's stream when there is one and it is open; otherwise nothing.
void mcpSseSend(McpSession* session, const QByteArray& bytes);

// The thirteen tools with their descriptions (hint texts of the settings where stored).
QJsonArray toolCatalogue();

}  // namespace Mcp
