/*
 * Carries HTTP requests to one handler and its answers back to the client. Each parsed request is
 * copied and passed on with a responder that watches the connection, so the answer may come after
 * the handler has returned. A handler calls send once for a whole answer, or sendHead and then
 * writeBody for each piece of a stream.
 */
#include "services/local_api_http.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

std::optional<QByteArray> findHeader(const HttpHeaders& headers, QByteArrayView name) {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

std::optional<QString> LocalApiRequest::queryValue(const QString& key) const {
    QString query = url.query(QUrl::FullyEncoded);
    // Done while the query is still encoded, so that a real plus survives: "a+b%2Bc" becomes
    // "a%20b%2Bc" and decodes to "a b+c".
    query.replace(QLatin1Char('+'), QLatin1String("%20"));
    const QUrlQuery items(query);
    if (!items.hasQueryItem(key)) return std::nullopt;
    return items.queryItemValue(key, QUrl::FullyDecoded);
}

LocalApiResponse LocalApiResponse::text(int status, const QString& text) {
    return {status, {{"content-type", "text/plain; charset=utf-8"}}, text.toUtf8()};
}

LocalApiResponse LocalApiResponse::json(int status, const QJsonObject& object) {
    return {status, {{"content-type", "application/json"}}, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

LocalApiResponder::LocalApiResponder(QHttpServerResponder responder, QTcpSocket* socket)
    : m_responder(std::move(responder)), m_socket(socket) {}

bool LocalApiResponder::connected() const { return m_socket && m_socket->isOpen(); }

QTcpSocket* LocalApiResponder::socket() const { return m_socket; }

void LocalApiResponder::send(const LocalApiResponse& response) {
    HttpHeaders headers = response.headers;
    // Counts bytes, not characters. It is added to a copy of the headers, which must not already
    // hold a content-length.
    headers.append({"content-length", QByteArray::number(response.body.size())});
    sendHead(response.status, headers);
    // Needed for an empty body too, since this write closes the headers.
    writeBody(response.body);
}

void LocalApiResponder::sendHead(int status, const HttpHeaders& headers) {
    if (!connected()) return;
    m_responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    for (const auto& [key, value] : headers) m_responder.writeHeader(key, value);
}

bool LocalApiResponder::writeBody(const QByteArray& bytes) {
    if (!connected()) return false;
    // The first write also ends the header block.
    m_responder.writeBody(bytes);
    return true;
}

LocalApiHttpServer::LocalApiHttpServer(Handler handler, QObject* parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler)) {}

bool LocalApiHttpServer::listenOnLoopback(int port) {
    if (port < 1 || port > 65535) return false;
    auto* tcp = new QTcpServer(this);
    if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        // Freed at once; otherwise each failed attempt would stay with the parent until the server
        // is deleted.
        delete tcp;
        return false;
    }
    bind(tcp);
    return true;
}

bool LocalApiHttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    LocalApiRequest copy{request.method(), request.url(), request.headers(), request.body()};
    LocalApiResponder responder(makeResponder(request, socket), socket);
    m_dispatching = true;
    // The handler answers now or later; it never throws (it answers failures itself).
    m_handler(std::move(copy), std::move(responder));
    // Falls when the handler returns, even if its answer is still to come.
    m_dispatching = false;
    // Tells Qt the request was taken, so missingHandler is not called for it.
    return true;
}

void LocalApiHttpServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    LocalApiResponder(makeResponder(request, socket), socket).send(LocalApiResponse::text(404, QStringLiteral("Not found.")));
}
