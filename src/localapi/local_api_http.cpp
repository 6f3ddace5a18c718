/*
 * Serves HTTP/1.x on the loopback address, with one small state machine per connection. The server
 * wraps an accepted socket in a connection, which gathers bytes in a buffer, parses head and body
 * under size and time limits, and moves the finished request to the handler together with a
 * responder. The answer comes back through that responder at once or later, and finishing it lets
 * the connection go on to its next request. Connections are children of the server and sockets
 * children of their connection, while the responder holds only a weak pointer, so late answers are
 * dropped.
 */
#include "localapi/local_api_http.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <sys/socket.h>

using Method = QHttpServerRequest::Method;

namespace {

// What the socket may hold beyond what a connection has taken: a client that sends while
// its request is being answered waits on its own side.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
// How long a refused client may go on sending before the connection is reset.
constexpr int kLingerMs = 2'000;
// A chunk-size line longer than this is not one.
constexpr qsizetype kMaxChunkLine = 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Matching is case-sensitive, so "get" becomes Unknown. parseHead does not refuse Unknown; such a
// request still reaches the handler.
Method methodOf(QByteArrayView name) {
    static const QPair<const char*, Method> kMethods[] = {
        {"GET", Method::Get},         {"POST", Method::Post},       {"DELETE", Method::Delete},
        {"OPTIONS", Method::Options}, {"HEAD", Method::Head},       {"PUT", Method::Put},
        {"PATCH", Method::Patch},     {"CONNECT", Method::Connect}, {"TRACE", Method::Trace},
    };
    for (const auto& [text, method] : kMethods) {
        if (name == text) return method;
    }
    return Method::Unknown;
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        // Bytes from 128 up are negative where char is signed and fail the first test; where char
        // is unsigned, the second test catches them.
        if (c <= ' ' || c >= 127 || QByteArrayView("()<>@,;:\\\"/[]?={}").contains(c)) return false;
    }
    return true;
}

bool isDigits(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The size of a chunk-size line ("1a" or "1a;ext"), or -1.
qint64 chunkSize(QByteArrayView line) {
    const qsizetype semicolon = line.indexOf(';');
    const QByteArrayView digits = (semicolon < 0 ? line : line.first(semicolon)).trimmed();
    // Fifteen hex digits are at most 2^60 - 1, so neither the loop below nor the sum with the body
    // size in parseChunked can overflow qint64.
    if (digits.isEmpty() || digits.size() > 15) return -1;
    qint64 value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        // For "1a": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26.
        value = value * 16 + digit;
    }
    return value;
}

QByteArray statusHead(int status, const HttpHeaders& headers) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [key, value] : headers) head += key + ": " + value + "\r\n";
    return head + "\r\n";
}

// A complete answer for a client the server itself turns away. It says connection: close because
// both callers, accept and refuse, drop the connection afterwards.
QByteArray plainAnswer(int status, const QString& text) {
    const QByteArray body = text.toUtf8();
    return statusHead(status, {{"content-type", "text/plain; charset=utf-8"},
                               {"content-length", QByteArray::number(body.size())},
                               {"connection", "close"}}) +
           body;
}

}  // namespace

// Later duplicates stay in the list unseen by this lookup, which is why parseHead counts the
// headers that must be unique while it reads them.
std::optional<QByteArray> findHeader(const HttpHeaders& headers, QByteArrayView name) {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

std::optional<QString> LocalApiRequest::queryValue(const QString& key) const {
    QString query = url.query(QUrl::FullyEncoded);
    // QUrlQuery leaves a plus sign as it is, so it is turned into an encoded blank first. This
    // must happen on the encoded query, where a literal plus is still %2B: "a+b%2Bc" gives "a
    // b+c".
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

// ---- Responder ----

LocalApiResponder::LocalApiResponder(LocalApiConnection* connection) : m_connection(connection) {}

bool LocalApiResponder::connected() const { return m_connection && m_connection->open(); }

QTcpSocket* LocalApiResponder::socket() const { return m_connection ? m_connection->socket() : nullptr; }

void LocalApiResponder::send(const LocalApiResponse& response) {
    if (!connected()) return;
    HttpHeaders headers = response.headers;
    // The length is added here, so a response must not bring its own content-length, or the header
    // would go out twice.
    headers.append({"content-length", QByteArray::number(response.body.size())});
    m_connection->writeHead(response.status, headers);
    m_connection->writeRaw(response.body);
    // Comes last because it hands the connection over to closing or to the next request; send is
    // to be called once per request.
    m_connection->finishAnswer();
}

void LocalApiResponder::sendHead(int status, const HttpHeaders& headers) {
    if (!connected()) return;
    // Leaving Waiting first stops further reading and turns a later finishAnswer into a no-op. No
    // content-length is added, so the caller's headers must say how the body is framed.
    m_connection->startStream();
    m_connection->writeHead(status, headers);
}

bool LocalApiResponder::writeBody(const QByteArray& bytes) {
    if (!connected()) return false;
    m_connection->writeRaw(bytes);
    return true;
}

// ---- Server ----

LocalApiHttpServer::LocalApiHttpServer(Handler handler, LocalApiLimits limits, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_limits(limits) {}

LocalApiHttpServer::~LocalApiHttpServer() {
    // The connections are children; they go before the members they count in.
    const auto connections = findChildren<LocalApiConnection*>(Qt::FindDirectChildrenOnly);
    qDeleteAll(connections);
}

bool LocalApiHttpServer::listenOnLoopback(int port) {
    // Port 0 would let the system pick a port, so it is refused. m_listener stays set after
    // closeListener, so one instance listens successfully at most once; a failed listen leaves it
    // null and may be tried again.
    if (port < 1 || port > 65535 || m_listener) {
        m_listenError = QAbstractSocket::UnsupportedSocketOperationError;
        m_listenErrorText = QStringLiteral("invalid port %1").arg(port);
        return false;
    }
    auto* tcp = new QTcpServer(this);
    if (!tcp->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
        m_listenError = tcp->serverError();
        m_listenErrorText = tcp->errorString();
        delete tcp;
        return false;
    }
    m_listener = tcp;
    connect(tcp, &QTcpServer::newConnection, this, &LocalApiHttpServer::accept);
    return true;
}

void LocalApiHttpServer::closeListener() {
    if (m_listener) m_listener->close();
}

void LocalApiHttpServer::accept() {
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        // An answer goes out as head and body; without this the body waits for the
        // client's delayed acknowledgement of the head (about 40 ms per request).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The count drops in the connection's destructor, so a connection that is still closing or
        // lingering takes up a place too.
        if (m_connections >= m_limits.maxConnections) {
            // Over the cap: a short answer and the door, without reading anything.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(plainAnswer(503, QStringLiteral("Too many connections.")));
            socket->disconnectFromHost();
            continue;
        }
        new LocalApiConnection(socket, this);
    }
}

void LocalApiHttpServer::dispatch(LocalApiRequest request, LocalApiConnection* connection) {
    m_dispatching = true;
    // The handler answers now or later; it never throws (it answers failures itself).
    m_handler(std::move(request), LocalApiResponder(connection));
    m_dispatching = false;
}

// ---- Connection ----

LocalApiConnection::LocalApiConnection(QTcpSocket* socket, LocalApiHttpServer* server)
    : QObject(server), m_socket(socket), m_server(server), m_timer(new QTimer(this)) {
    ++server->m_connections;
    socket->setParent(this);
    socket->setReadBufferSize(kSocketReadBuffer);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // One timer serves several deadlines and the state tells which one passed: the linger time
        // of a refused client, the idle time between requests, or an unfinished head or body. It
        // is stopped while a handler works or streams, so slow answers are not cut off here.
        if (m_state == State::Closing) {
            m_socket->abort();
        } else if (m_state == State::Idle && m_buffer.isEmpty()) {
            close();
        } else {
            refuse(408, QStringLiteral("Request timed out."));
        }
    });
    connect(socket, &QTcpSocket::readyRead, this, &LocalApiConnection::readSome);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // The first request's head counts from the connection on.
    arm(server->limits().headTimeoutMs);
    // Bytes may have arrived before readyRead was connected, and no signal would announce them
    // again. A whole request among them reaches the handler before this constructor returns.
    readSome();
}

LocalApiConnection::~LocalApiConnection() {
    if (m_server) --m_server->m_connections;
}

bool LocalApiConnection::open() const {
    return m_state != State::Closing && m_socket->state() == QAbstractSocket::ConnectedState;
}

void LocalApiConnection::arm(int ms) { m_timer->start(ms); }

void LocalApiConnection::readSome() {
    if (m_state == State::Closing) {
        // A refused client still sending: its bytes are dropped until it sees the answer.
        m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    if (m_state == State::Waiting || m_state == State::Streaming) return;
    m_buffer += m_socket->readAll();
    parse();
}

// Resumes from the current state whenever bytes arrive, so a request may come in pieces of any
// size. The stages fall through in order: if the buffer holds head and body, a single call goes
// from Idle to deliver. Bytes left over belong to the next request and stay in m_buffer.
void LocalApiConnection::parse() {
    const LocalApiLimits& limits = m_server->limits();
    if (m_state == State::Idle) {
        // Blank lines between requests are allowed.
        while (m_buffer.startsWith("\r\n")) m_buffer.remove(0, 2);
        if (m_buffer.isEmpty()) return;
        m_state = State::Head;
        // Armed once when the head begins, not on each read, so sending it slowly does not extend
        // the time.
        arm(limits.headTimeoutMs);
    }
    if (m_state == State::Head) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > limits.maxHeadBytes) refuse(431, QStringLiteral("Request headers too large."));
            return;
        }
        if (end + 4 > limits.maxHeadBytes) {
            refuse(431, QStringLiteral("Request headers too large."));
            return;
        }
        // parseHead reads the head out of m_buffer, so the head is removed only afterwards. On
        // failure refuse has already cleared the buffer.
        if (!parseHead()) return;
        m_buffer.remove(0, end + 4);
    }
    if (m_state == State::Body) {
        if (m_buffer.size() < m_bodyLength) return;
        m_request.body = m_buffer.left(m_bodyLength);
        m_buffer.remove(0, m_bodyLength);
        deliver();
        return;
    }
    if (m_state == State::Chunked) {
        if (parseChunked()) deliver();
        return;
    }
    // Still in Head means parseHead found no body to wait for; a Content-Length of 0 ends here
    // too.
    if (m_state == State::Head) deliver();
}

// Checks the head, fills m_request and picks the next state: Chunked, Body, or an unchanged Head
// when no body follows. False means refuse has already answered and parse must stop.
bool LocalApiConnection::parseHead() {
    const LocalApiLimits& limits = m_server->limits();
    const QByteArray head = m_buffer.left(m_buffer.indexOf("\r\n\r\n"));
    const QList<QByteArray> lines = head.split('\n');
    const auto bad = [this](const QString& text) {
        refuse(400, text);
        return false;
    };
    for (const QByteArray& line : lines) {
        // Splitting at the line feed and then asking for the carriage return catches bare line
        // feeds. The last line is exempt because its own line end was cut off with the blank line
        // above.
        if (!line.endsWith('\r') && &line != &lines.last()) return bad(QStringLiteral("Malformed request."));
    }
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // A doubled blank yields an extra empty part and fails the size test. The leading slash keeps
    // the target from running into the host when it is appended to the fixed address below.
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/'))
        return bad(QStringLiteral("Malformed request line."));
    const QByteArray& version = requestLine[2];
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad(QStringLiteral("Unsupported HTTP version."));
    m_http10 = version == "HTTP/1.0";

    m_request = LocalApiRequest{};
    m_request.method = methodOf(requestLine[0]);
    m_request.url = QUrl::fromEncoded("http://127.0.0.1" + requestLine[1], QUrl::StrictMode);
    if (!m_request.url.isValid()) return bad(QStringLiteral("Malformed request target."));

    int hosts = 0, lengths = 0, encodings = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        // Folded continuation lines are obsolete and a smuggling tool.
        if (line.startsWith(' ') || line.startsWith('\t')) return bad(QStringLiteral("Malformed header."));
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) return bad(QStringLiteral("Malformed header."));
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name.compare("host", Qt::CaseInsensitive) == 0) ++hosts;
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) ++lengths;
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) ++encodings;
        m_request.headers.append({name, value});
    }
    if (hosts > 1) return bad(QStringLiteral("More than one Host header."));
    if (lengths > 1) return bad(QStringLiteral("More than one Content-Length header."));
    // The two headers could disagree about where this body ends and the next request starts, so
    // the mix is refused rather than ranked.
    if (lengths && encodings) return bad(QStringLiteral("Content-Length together with Transfer-Encoding."));

    const QByteArray connection = m_request.header("connection").value_or(QByteArray()).toLower();
    m_closeAfter = connection.contains("close") || (m_http10 && !connection.contains("keep-alive"));

    bool expectsBody = false;
    if (encodings) {
        if (encodings > 1 || m_request.header("transfer-encoding")->toLower() != "chunked") {
            refuse(501, QStringLiteral("Unsupported transfer encoding."));
            return false;
        }
        m_state = State::Chunked;
        expectsBody = true;
    } else if (lengths) {
        const QByteArray text = *m_request.header("content-length");
        // Fifteen decimal digits fit in a qint64, so toLongLong cannot overflow.
        if (!isDigits(text) || text.size() > 15) return bad(QStringLiteral("Malformed Content-Length."));
        m_bodyLength = text.toLongLong();
        if (m_bodyLength > limits.maxBodyBytes) {
            refuse(413, QStringLiteral("Request body too large (limit %1 bytes).").arg(limits.maxBodyBytes));
            return false;
        }
        if (m_bodyLength > 0) {
            m_state = State::Body;
            expectsBody = true;
        }
    }
    if (expectsBody) {
        arm(limits.bodyTimeoutMs);
        const auto expect = m_request.header("expect");
        // Sent only after the length check, so a client that waits with too large a declared body
        // gets the 413 instead of the go-ahead.
        if (expect && expect->toLower() == "100-continue") m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

// Moves complete chunks from m_buffer to the request body. False means that more bytes are needed
// or the request was refused; since finished chunks are already removed, the next call resumes at
// a chunk border.
bool LocalApiConnection::parseChunked() {
    const qint64 max = m_server->limits().maxBodyBytes;
    while (true) {
        const qsizetype lineEnd = m_buffer.indexOf("\r\n");
        if (lineEnd < 0) {
            if (m_buffer.size() > kMaxChunkLine) refuse(400, QStringLiteral("Malformed chunk size."));
            return false;
        }
        const qint64 size = chunkSize(QByteArrayView(m_buffer).first(lineEnd));
        if (size < 0) {
            refuse(400, QStringLiteral("Malformed chunk size."));
            return false;
        }
        if (size == 0) {
            // The trailer section ends with an empty line; its fields are not kept.
            const qsizetype trailer = lineEnd + 2;
            // Without trailer fields the blank line follows at once. It needs its own test,
            // because the search below starts after the size line's end and would run on into the
            // next request.
            if (m_buffer.mid(trailer, 2) == "\r\n") {
                m_buffer.remove(0, trailer + 2);
                return true;
            }
            const qsizetype end = m_buffer.indexOf("\r\n\r\n", trailer);
            if (end < 0) {
                if (m_buffer.size() > m_server->limits().maxHeadBytes) refuse(431, QStringLiteral("Trailer too large."));
                return false;
            }
            m_buffer.remove(0, end + 4);
            return true;
        }
        // Judged by the announced size before the data is awaited, so m_buffer does not fill up
        // with a chunk that will be refused.
        if (m_request.body.size() + size > max) {
            refuse(413, QStringLiteral("Request body too large (limit %1 bytes).").arg(max));
            return false;
        }
        const qsizetype dataStart = lineEnd + 2;
        // For a size line "5" the line ends at 1 and the data starts at 3, so 3 + 5 + 2 = 10 bytes
        // must be there, the last two being the line end checked next.
        if (m_buffer.size() < dataStart + size + 2) return false;
        if (m_buffer.mid(dataStart + size, 2) != "\r\n") {
            refuse(400, QStringLiteral("Malformed chunk."));
            return false;
        }
        m_request.body += m_buffer.mid(dataStart, size);
        m_buffer.remove(0, dataStart + size + 2);
    }
}

void LocalApiConnection::deliver() {
    m_timer->stop();
    // Set before the handler runs, because it may answer at once and finishAnswer acts only in
    // Waiting.
    m_state = State::Waiting;
    if (m_server) m_server->dispatch(std::exchange(m_request, {}), this);
}

void LocalApiConnection::writeHead(int status, const HttpHeaders& headers) {
    HttpHeaders all = headers;
    // A connection header given by the caller wins, as with the keep-alive of the MCP event
    // stream.
    if (m_closeAfter && !findHeader(all, "connection")) all.append(qMakePair(QByteArray("connection"), QByteArray("close")));
    m_socket->write(statusHead(status, all));
}

void LocalApiConnection::writeRaw(const QByteArray& bytes) {
    if (!bytes.isEmpty()) m_socket->write(bytes);
}

void LocalApiConnection::finishAnswer() {
    if (m_state != State::Waiting) return;
    if (m_closeAfter) {
        close();
        return;
    }
    // The handler may answer while deliver and parse are still on the stack. Only the state
    // changes here; reading resumes from the event loop, so requests sent back to back do not
    // nest.
    m_state = State::Idle;
    arm(m_server->limits().idleTimeoutMs);
    // Bytes of a next request may be waiting already; read them after this call returns.
    QMetaObject::invokeMethod(this, &LocalApiConnection::readSome, Qt::QueuedConnection);
}

void LocalApiConnection::startStream() {
    m_timer->stop();
    m_state = State::Streaming;
}

void LocalApiConnection::refuse(int status, const QString& text) {
    if (m_state == State::Closing) return;
    m_socket->write(plainAnswer(status, text));
    lingerClose();
}

// Closing a socket with unread bytes from the client resets the connection, and the reset can
// overtake the answer: a client still sending a refused body would see a broken connection
// instead of the status. So only the sending side closes once the answer is out; what the
// client still sends is dropped until it closes too, or for kLingerMs at most.
void LocalApiConnection::lingerClose() {
    m_state = State::Closing;
    m_buffer.clear();
    arm(kLingerMs);
    const auto shutWriting = [this] {
        // Shutting down earlier would cut off bytes that still sit in Qt's write buffer.
        if (m_socket->state() == QAbstractSocket::ConnectedState && m_socket->bytesToWrite() == 0)
            ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
    };
    connect(m_socket, &QTcpSocket::bytesWritten, this, shutWriting);
    // The answer may be out already, and then no further bytesWritten would trigger the shutdown.
    shutWriting();
}

void LocalApiConnection::close() {
    m_state = State::Closing;
    // A leftover deadline would otherwise fire in Closing and abort the socket, perhaps before its
    // last bytes are out.
    m_timer->stop();
    m_buffer.clear();
    // Written bytes go out first; the disconnect then deletes this connection.
    m_socket->disconnectFromHost();
}
