#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QAbstractSocket>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtHttpServer/QHttpServerRequest>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The value of the first header of that name (names compare ignoring case), or nothing.
std::optional<QByteArray> findHeader(const HttpHeaders& headers, QByteArrayView name);

// A request read whole off its connection, so that a handler may keep it across waits.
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

// What one connection may cost the server: every limit closes the connection when passed.
struct LocalApiLimits {
    // A body longer than this is refused with 413 before it is read (or, chunked, as it arrives).
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    // The request line and headers together.
    qint64 maxHeadBytes = 64 * 1024;
    int headTimeoutMs = 10'000;
    int bodyTimeoutMs = 30'000;
    int idleTimeoutMs = 60'000;
    int maxConnections = 64;
};

class LocalApiConnection;

// Where one request's answer goes. It outlives the handler call; once the client has gone
// (or the server was stopped) every write does nothing.
class LocalApiResponder {
public:
    explicit LocalApiResponder(LocalApiConnection* connection);
    LocalApiResponder(LocalApiResponder&&) = default;
    LocalApiResponder& operator=(LocalApiResponder&&) = default;

    bool connected() const;
    // The client's connection; null once it is gone.
    QTcpSocket* socket() const;
    // The whole answer, with its content-length; the connection then reads its next request.
    void send(const LocalApiResponse& response);
    // A streamed answer: status line and headers once, then body bytes as they come. The
    // connection serves nothing else afterwards.
    void sendHead(int status, const HttpHeaders& headers);
    bool writeBody(const QByteArray& bytes);

private:
    QPointer<LocalApiConnection> m_connection;
};

// The HTTP/1.1 server: listens on 127.0.0.1 only, reads each request whole within the
// limits and hands it to one handler. Requests on one connection are answered in turn.
// Deleting it closes the listener and every open connection.
class LocalApiHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(LocalApiRequest, LocalApiResponder)>;

    explicit LocalApiHttpServer(Handler handler, LocalApiLimits limits = {}, QObject* parent = nullptr);
    ~LocalApiHttpServer() override;

    // False when the port cannot be taken (in use, refused, out of range); listenError then
    // says why.
    bool listenOnLoopback(int port);
    QAbstractSocket::SocketError listenError() const { return m_listenError; }
    QString listenErrorText() const { return m_listenErrorText; }
    // Stops taking connections; the open ones stay.
    void closeListener();
    // True while a request is being handed to the handler (its call is on the stack).
    bool dispatching() const { return m_dispatching; }
    int connectionCount() const { return m_connections; }
    const LocalApiLimits& limits() const { return m_limits; }

private:
    friend class LocalApiConnection;
    void accept();
    void dispatch(LocalApiRequest request, LocalApiConnection* connection);

    Handler m_handler;
    LocalApiLimits m_limits;
    QTcpServer* m_listener = nullptr;
    QAbstractSocket::SocketError m_listenError = QAbstractSocket::UnknownSocketError;
    QString m_listenErrorText;
    int m_connections = 0;
    bool m_dispatching = false;
};

// One client connection: reads a request within the limits, waits for its answer, then
// reads the next one.
class LocalApiConnection : public QObject {
    Q_OBJECT
public:
    LocalApiConnection(QTcpSocket* socket, LocalApiHttpServer* server);
    ~LocalApiConnection() override;

    QTcpSocket* socket() const { return m_socket; }
    bool open() const;
    void writeHead(int status, const HttpHeaders& headers);
    void writeRaw(const QByteArray& bytes);
    // The answer to the current request is complete.
    void finishAnswer();
    // The answer is a stream: nothing more is read from this connection.
    void startStream();
    // An answer written by the server itself, then the connection closes.
    void refuse(int status, const QString& text);

private:
    enum class State { Idle, Head, Body, Chunked, Waiting, Streaming, Closing };

    void readSome();
    void parse();
    bool parseHead();
    bool parseChunked();
    void deliver();
    void close();
    void lingerClose();
    void arm(int ms);

    QTcpSocket* m_socket;
    QPointer<LocalApiHttpServer> m_server;
    QTimer* m_timer;
    State m_state = State::Idle;
    QByteArray m_buffer;
    LocalApiRequest m_request;
    qint64 m_bodyLength = 0;
    bool m_closeAfter = false;
    bool m_http10 = false;
};
