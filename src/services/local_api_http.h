#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtHttpServer/QAbstractHttpServer>
#include <QtHttpServer/QHttpServerRequest>
#include <QtHttpServer/QHttpServerResponder>

#include <functional>
#include <optional>

class QTcpSocket;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The value of the first header of that name (names compare ignoring case), or nothing.
std::optional<QByteArray> findHeader(const HttpHeaders& headers, QByteArrayView name);

// A request copied out of the server's parser, so that a handler may keep it across waits.
struct LocalApiRequest {
    QHttpServerRequest::Method method = QHttpServerRequest::Method::Unknown;
    QUrl url;
    HttpHeaders headers;
    QByteArray body;

    std::optional<QByteArray> header(QByteArrayView name) const { return findHeader(headers, name); }
    QString path() const { return url.path(); }
    // A query parameter, decoded ("+" counts as a blank, as in form encoding); nothing when absent.
    std::optional<QString> queryValue(const QString& key) const;
};

// One answer: status, headers in order, body.
struct LocalApiResponse {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;

    static LocalApiResponse text(int status, const QString& text);
    static LocalApiResponse json(int status, const QJsonObject& object);

    std::optional<QByteArray> header(QByteArrayView name) const { return findHeader(headers, name); }
};

// Where one request's answer goes. It outlives the handler call; once the client has gone
// (or the server was stopped) every write does nothing.
class LocalApiResponder {
public:
    LocalApiResponder(QHttpServerResponder responder, QTcpSocket* socket);
    LocalApiResponder(LocalApiResponder&&) = default;

    bool connected() const;
    // The client's connection; null once it is gone.
    QTcpSocket* socket() const;
    // The whole answer, with its content-length.
    void send(const LocalApiResponse& response);
    // A streamed answer: status line and headers once, then body chunks as they come.
    void sendHead(int status, const HttpHeaders& headers);
    bool writeBody(const QByteArray& bytes);

private:
    QHttpServerResponder m_responder;
    QPointer<QTcpSocket> m_socket;
};

// The HTTP server: listens on 127.0.0.1 only and hands every parsed request to one handler.
// Deleting it closes the listener and every open connection.
class LocalApiHttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<void(LocalApiRequest, LocalApiResponder)>;

    explicit LocalApiHttpServer(Handler handler, QObject* parent = nullptr);

    // False when the port cannot be taken (in use, refused, out of range).
    bool listenOnLoopback(int port);
    // True while a request is being handed to the handler (its call is on the stack).
    bool dispatching() const { return m_dispatching; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler m_handler;
    bool m_dispatching = false;
};
