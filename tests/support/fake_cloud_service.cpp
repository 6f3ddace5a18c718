/*
 * An HTTP service inside the test process that keeps users, tokens, cards, logs, media and backups
 * in memory. handleRequest turns what arrives into a Request; paths under /_fake/ go straight to
 * control, the others are logged, compared with the planned faults and then run through process
 * and route to a handler whose Response is written by send. The handlers share one store per user
 * in m_data, and time stamps, code expiry and the Date header follow now(), so a test that sets
 * the clock controls them together.
 */
#include "support/fake_cloud_service.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QtHttpServer/QHttpServerRequest>

#include <algorithm>
#include <climits>
#include <cmath>
#include <variant>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#ifndef QUIBBET_FAKE_CLOUD_CERT_DIR
#define QUIBBET_FAKE_CLOUD_CERT_DIR ""
#endif

namespace {

// Acknowledges what the client sends at once. A client whose request ends in a small segment
// of its own otherwise waits for the delayed acknowledgement, 40 ms a request on Linux: the
// network stack's time, not the service's.
void acknowledgeAtOnce(QTcpSocket* socket) {
    // The property marks sockets that are already armed. The newConnection handler in start visits
    // the sockets of a server again for each new client, and without the mark a socket would
    // collect one more readyRead connection every time.
    if (socket->property("quickAck").toBool()) return;
    socket->setProperty("quickAck", true);
    const auto arm = [socket] {
#ifdef TCP_QUICKACK
        // Where the platform has no TCP_QUICKACK the lambda does nothing. The result of the call
        // is not looked at, because a failure costs time but changes no answer.
        const int on = 1;
        ::setsockopt(static_cast<int>(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
    };
    arm();
    // The kernel drops the mode again after a while: set anew after every read.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, arm);
}

using Response = FakeCloudService::Response;
using Request = FakeCloudService::Request;

// The largest page of a list read, and also what a request without a usable limit gets; see
// pageLimit.
constexpr int kPageLimit = 500;
// Applied to pushed cards and review logs: 500 items pass, 501 are refused as a whole.
constexpr int kMaxPushItems = 500;
// Counts the ids as sent, so an id that is repeated uses up the limit as well.
constexpr int kMaxDeleteIds = 60;
// Ten minutes, 600000 ms. checkCode refuses a larger age, so a code that is exactly 600000 ms old
// still works.
constexpr qint64 kCodeLifetimeMs = 10 * 60 * 1000;
// One minute between two codes for an address: after 59999 ms sendCode refuses, after 60000 ms it
// sends again.
constexpr qint64 kCodeResendMs = 60 * 1000;
// 200 * 1024 bytes. A picture of exactly this size passes in meRoute, one more byte gives 413.
constexpr qint64 kMaxAvatarBytes = 204800;

// Header names are compared without case, as HTTP demands, and the first match wins when a name is
// repeated. An absent header gives nullopt, a present but empty one gives an empty array.
std::optional<QByteArray> findIn(const FakeCloudService::Headers& headers, QByteArrayView name) {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
    }
}

void writeJson(QByteArray& out, const QJsonValue& value);

// Copies runs of plain bytes in one piece. plain marks the start of the run that is not written
// yet; a byte that needs escaping flushes the run and moves plain behind itself. For the text a,
// newline, b the loop writes a and then the escape, and the append after the loop writes b.
void writeJsonText(QByteArray& out, const QString& text) {
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    qsizetype plain = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8.at(i));
        // Testing single bytes of UTF-8 is enough: the bytes of a multi-byte character are 0x80 or
        // higher, so none of them can look like a quote, a backslash or a control character.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(utf8.constData() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The remaining control characters get the long form. Byte 1 is "1" in
                // hexadecimal, is padded to "01" and ends up as the four digits 0001.
                out += "\\u00" + QByteArray::number(c, 16).rightJustified(2, '0');
        }
    }
    out.append(utf8.constData() + plain, utf8.size() - plain);
    out += '"';
}

// Compact JSON as QJsonDocument writes it, without its conversion of every value first: a page
// of 500 logs took the service thread several milliseconds that way.
void writeJson(QByteArray& out, const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            out += "null";
            return;
        case QJsonValue::Bool:
            out += value.toBool() ? "true" : "false";
            return;
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // JSON has no notation for infinity or NaN, so both are written as null.
            if (!std::isfinite(d)) {
                out += "null";
            } else if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0) {
                // Whole numbers below 2 to the 53rd power are exact in a double and go out as
                // plain digits. Without this case a millisecond time such as 1700000000000 could
                // appear in exponent form.
                out += QByteArray::number(static_cast<qint64>(d));
            } else {
                // The shortest digits that read back as the same double, so 0.1 stays 0.1.
                out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
            }
            return;
        }
        case QJsonValue::String:
            writeJsonText(out, value.toString());
            return;
        case QJsonValue::Array: {
            out += '[';
            bool first = true;
            for (const QJsonValue& item : value.toArray()) {
                if (!first) out += ',';
                first = false;
                writeJson(out, item);
            }
            out += ']';
            return;
        }
        case QJsonValue::Object: {
            out += '{';
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) {
                if (it != object.begin()) out += ',';
                writeJsonText(out, it.key());
                out += ':';
                writeJson(out, it.value());
            }
            out += '}';
            return;
        }
    }
}

// A value that is not an array is forced into an object, so a body is either an array or an
// object. A bare number or text would come out as an empty object.
Response json(int status, const QJsonValue& value) {
    QByteArray body;
    writeJson(body, value.isArray() ? value : QJsonValue(value.toObject()));
    return {status, {{"Content-Type", "application/json"}}, body};
}

// extra puts members such as reason beside the message. A member called error in it would be
// replaced.
Response error(int status, const QString& message, QJsonObject extra = {}) {
    extra.insert(QStringLiteral("error"), message);
    return json(status, extra);
}

Response ok() { return json(200, QJsonObject{{QStringLiteral("success"), true}}); }

// JSON numbers arrive as doubles, so 5 and 5.0 both count as integers, while 5.5 and the text "5"
// do not. The bound lies a little below 2 to the 53rd power, which keeps the later casts to qint64
// exact.
bool isInteger(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15;
}

// What checkObject demands of a member. Real takes fractions too, Int whole numbers alone, and
// IntOrNull also takes null, though the member must still be present.
enum class Kind { Text, Int, Real, IntOrNull };
using KeyList = std::initializer_list<std::pair<const char*, Kind>>;

// The members a pushed card must carry. Members outside this list pass the check and are stored
// with the card.
const KeyList kCardKeys = {{"id", Kind::Text},          {"user_id", Kind::Text},      {"front", Kind::Text},
                           {"back", Kind::Text},        {"group_id", Kind::Text},     {"reps", Kind::Int},
                           {"stability", Kind::Real},   {"difficulty", Kind::Real},   {"elapsed_days", Kind::Int},
                           {"scheduled_days", Kind::Int}, {"lapses", Kind::Int},      {"state", Kind::Int},
                           {"next_review", Kind::Int},  {"created_at", Kind::Int},    {"updated_at", Kind::Int},
                           {"last_review", Kind::IntOrNull}, {"deleted_at", Kind::IntOrNull}};
// card_id is checked for its kind here; whether the user has such a card is decided later, in
// pushLogs.
const KeyList kLogKeys = {{"id", Kind::Text},          {"card_id", Kind::Text},       {"rating", Kind::Int},
                          {"reviewed_at", Kind::Int},  {"interval_before", Kind::Int}, {"interval_after", Kind::Int},
                          {"state", Kind::Int},        {"duration", Kind::Int},       {"is_new_card", Kind::Int},
                          {"user_id", Kind::Text},     {"updated_at", Kind::Int}};
// There is no user_id in this list: the owner of a pushed group follows from the token alone.
const KeyList kGroupKeys = {{"id", Kind::Text}, {"name", Kind::Text}, {"deleted_at", Kind::IntOrNull}, {"updated_at", Kind::Int}};

// The first problem of one pushed object, or nothing.
std::optional<QString> checkObject(const QJsonValue& value, const KeyList& keys) {
    // Keys are tried in the order of the list and presence is tested before kind. A card without
    // front gives "missing front", one whose front is null gives "wrong kind: front".
    if (!value.isObject()) return QStringLiteral("item is not an object");
    const QJsonObject o = value.toObject();
    for (const auto& [key, kind] : keys) {
        const QString name = QString::fromLatin1(key);
        if (!o.contains(name)) return QStringLiteral("missing ") + name;
        const QJsonValue v = o.value(name);
        bool good = false;
        switch (kind) {
        case Kind::Text: good = v.isString(); break;
        case Kind::Int: good = isInteger(v); break;
        case Kind::Real: good = v.isDouble(); break;
        case Kind::IntOrNull: good = v.isNull() || isInteger(v); break;
        }
        if (!good) return QStringLiteral("wrong kind: ") + name;
    }
    // Items are filed by id, so with empty ids unrelated items would overwrite each other. Each
    // key list demands id as a text, so the member is known to exist at this point.
    if (o.value(QStringLiteral("id")).toString().isEmpty()) return QStringLiteral("empty id");
    return std::nullopt;
}

bool isJsonRequest(const Request& r) {
    // Parameters may follow after a semicolon: "Application/JSON; charset=utf-8" passes,
    // "application/jsonp" does not. A request without the header is refused.
    const QByteArray type = r.header("content-type").value_or(QByteArray()).trimmed().toLower();
    return type == "application/json" || type.startsWith("application/json;");
}

// The JSON body of a request, or the answer refusing it.
std::variant<QJsonDocument, Response> jsonBody(const Request& r) {
    if (!isJsonRequest(r)) return error(415, QStringLiteral("Content-Type must be application/json"));
    QJsonParseError parseError{};
    // The content type is judged before the body is parsed, so a wrong type gives 415 even when
    // the text is broken as well. Whether an array or an object was wanted is left to the caller.
    QJsonDocument doc = QJsonDocument::fromJson(r.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) return error(400, QStringLiteral("Invalid JSON"));
    return doc;
}

// One field of a form. bytes holds exactly what stood between the blank line and the next
// delimiter, and fileName stays empty when the field carries none.
struct Part {
    QByteArray name;
    QByteArray fileName;
    QByteArray bytes;
};

// The parts of a multipart/form-data body; nothing when it is not one.
std::optional<QList<Part>> parseMultipart(const Request& r) {
    const QByteArray type = r.header("content-type").value_or(QByteArray());
    if (!type.trimmed().toLower().startsWith("multipart/form-data")) return std::nullopt;
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0) return std::nullopt;
    // 9 is the length of "boundary=". The value is taken from the header as it came and not from
    // the lowered copy above, because the case of a boundary matters.
    QByteArray boundary = type.mid(at + 9).split(';').first().trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    // In the body the boundary has two dashes in front: boundary=abc is looked for as --abc, and
    // --abc-- ends the form.
    const QByteArray delimiter = "--" + boundary;
    QList<Part> parts;
    qsizetype pos = r.body.indexOf(delimiter);
    if (pos < 0) return std::nullopt;
    while (true) {
        // At the top of the loop pos stands on a delimiter. Behind it come either two dashes,
        // which end the form, or a line break and another part. Anything else makes the whole body
        // unreadable; the parts found so far are not handed out.
        pos += delimiter.size();
        if (r.body.mid(pos, 2) == "--") break;
        if (r.body.mid(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        const qsizetype headEnd = r.body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0) return std::nullopt;
        // The line break in front of a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of bytes; a file that ends in a newline keeps its own. An
        // empty field works too, since the match then begins right at headEnd + 4.
        const qsizetype next = r.body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0) return std::nullopt;
        Part part;
        for (const QByteArray& line : r.body.mid(pos, headEnd - pos).split('\n')) {
            if (!line.trimmed().toLower().startsWith("content-disposition")) continue;
            for (const QByteArray& item : line.split(';')) {
                const QByteArray t = item.trimmed();
                // Takes off the key and the closing quote, so name="file" gives file. t was
                // trimmed before, which also removes the carriage return that splitting at
                // newlines leaves at the end of the line.
                auto value = [&](const QByteArray& key) { return t.mid(key.size()).chopped(1); };
                if (t.startsWith("name=\"")) part.name = value("name=\"");
                if (t.startsWith("filename=\"")) part.fileName = value("filename=\"");
            }
        }
        part.bytes = r.body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        // Steps over the line break, so pos is on the dashes again, as the top of the loop
        // expects.
        pos = next + 2;
    }
    return parts;
}

// The result points into parts and is good only as long as that list lives unchanged. Of several
// parts with one name the first is found.
const Part* findPart(const QList<Part>& parts, QByteArrayView name) {
    for (const Part& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The date form of HTTP. The C locale keeps the day and month names English on every machine: 0
// gives Thu, 01 Jan 1970 00:00:00 GMT.
QString httpDate(qint64 ms) {
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

// Milliseconds are kept and UTC is marked by a Z: 0 gives 1970-01-01T00:00:00.000Z.
QString isoTime(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs); }

QString reasonPhrase(int status) {
    switch (status) {
    case 200: return QStringLiteral("OK");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 413: return QStringLiteral("Payload Too Large");
    case 415: return QStringLiteral("Unsupported Media Type");
    case 429: return QStringLiteral("Too Many Requests");
    case 500: return QStringLiteral("Internal Server Error");
    case 502: return QStringLiteral("Bad Gateway");
    case 503: return QStringLiteral("Service Unavailable");
    case 504: return QStringLiteral("Gateway Timeout");
    default: return QStringLiteral("Status");
    }
}

// A media file name from the path: decoded once, one plain segment of at most 255 bytes.
std::optional<QString> mediaName(const QString& rawSegment) {
    // The tests run on the decoded bytes, so %2F is refused like a plain slash and %2E%2E like two
    // dots. Decoding happens once: %252F becomes the three characters %2F and stays a valid name.
    // The length is counted in bytes, so a letter outside ASCII takes two or more of the 255.
    const QByteArray decoded = QByteArray::fromPercentEncoding(rawSegment.toLatin1());
    if (decoded.isEmpty() || decoded == "." || decoded == ".." || decoded.size() > 255) return std::nullopt;
    if (decoded.contains('/') || decoded.contains('\\') || decoded.contains('\0')) return std::nullopt;
    return QString::fromUtf8(decoded);
}

// The limit of a list read, clamped to one page.
int pageLimit(const Request& r) {
    // An absent, empty or non-numeric limit makes toInt fail and gives a full page. Numbers are
    // pulled into the range instead: 0 and -5 become 1, 9999 becomes 500.
    bool good = false;
    const int limit = r.query(QStringLiteral("limit")).value_or(QString()).toInt(&good);
    if (!good) return kPageLimit;
    return std::clamp(limit, 1, kPageLimit);
}

// The owner check and `since` of a list read: the instant (none when absent), or the refusal.
std::variant<std::optional<qint64>, Response> readQuery(const Request& r, qint64 userId) {
    // The token already decides whose data is read. owner_id is a cross-check that client and
    // token mean the same user, and leaving it out is refused too.
    if (r.query(QStringLiteral("owner_id")).value_or(QString()) != QString::number(userId)) {
        return error(400, QStringLiteral("owner_id does not match"));
    }
    const auto text = r.query(QStringLiteral("since"));
    // The variant tells a refusal from an answer, and the optional inside tells an absent since
    // from since=0, so both levels are needed.
    if (!text) return std::optional<qint64>();
    bool good = false;
    const qint64 ms = text->toLongLong(&good);
    if (!good) return error(400, QStringLiteral("since is not a number"));
    return std::optional<qint64>(ms);
}

// A missing member, null or a text reads as 0, so such an item sorts as the oldest.
qint64 msOf(const QJsonObject& o, const char* key) { return static_cast<qint64>(o.value(QLatin1String(key)).toDouble()); }

// Items ordered by one time member and then by id, from `since` on (inclusive).
QJsonArray pageByTime(QList<QJsonObject> items, const char* timeKey, const char* idKey, std::optional<qint64> since, int limit) {
    // items is this function's own copy, so erasing and sorting leave the stored data alone. An
    // item exactly at since stays: with since 100, the times 99, 100 and 101 leave 100 and 101.
    if (since) {
        items.erase(std::remove_if(items.begin(), items.end(), [&](const QJsonObject& o) { return msOf(o, timeKey) < *since; }),
                    items.end());
    }
    // std::sort promises no order for equal items, so the id breaks ties. Without it items with
    // one time could change places between two reads and slip over a page border.
    std::sort(items.begin(), items.end(), [&](const QJsonObject& a, const QJsonObject& b) {
        const qint64 ta = msOf(a, timeKey), tb = msOf(b, timeKey);
        if (ta != tb) return ta < tb;
        return a.value(QLatin1String(idKey)).toString() < b.value(QLatin1String(idKey)).toString();
    });
    QJsonArray page;
    for (qsizetype i = 0; i < items.size() && i < limit; ++i) page.append(items.at(i));
    return page;
}

}  // namespace

std::optional<QByteArray> FakeCloudService::LoggedRequest::header(QByteArrayView name) const { return findIn(headers, name); }
std::optional<QByteArray> FakeCloudService::Request::header(QByteArrayView name) const { return findIn(headers, name); }

std::optional<QString> FakeCloudService::Request::query(const QString& key) const {
    // Form encoding: "+" is a blank.
    QString text = url.query(QUrl::FullyEncoded);
    // QUrlQuery leaves a plus as it is, hence the replacement. It works on the fully encoded text,
    // where a real plus arrives as %2B and is not touched: a+b%2Bc reads as "a b+c".
    text.replace(QLatin1Char('+'), QLatin1String("%20"));
    const QUrlQuery items(text);
    // An absent key gives nullopt, an empty value an empty text. readQuery relies on the
    // difference: without since it reads from the start, while an empty since is refused.
    if (!items.hasQueryItem(key)) return std::nullopt;
    return items.queryItemValue(key, QUrl::FullyDecoded);
}

FakeCloudService::FakeCloudService(QObject* parent) : QAbstractHttpServer(parent) {}

FakeCloudService::~FakeCloudService() { stop(); }

bool FakeCloudService::start(Options options) {
    m_options = options;
    if (options.tls) {
        const QString dir = QStringLiteral(QUIBBET_FAKE_CLOUD_CERT_DIR);
        // When either file of the chosen pair cannot be opened, start fails before it has taken a
        // port. sslSetup applies to later listen calls, so this block has to stay ahead of them.
        const QString name = options.otherNameCertificate ? QStringLiteral("other") : QStringLiteral("server");
        QFile certFile(dir + QLatin1Char('/') + name + QStringLiteral(".pem"));
        QFile keyFile(dir + QLatin1Char('/') + name + QStringLiteral(".key"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) return false;
        sslSetup(QSslCertificate(certFile.readAll()), QSslKey(keyFile.readAll(), QSsl::Rsa));
    }
    if (options.ipv6) {
        // Tells a machine without IPv6 loopback from a mere port clash. Without the probe such a
        // machine would go through all the attempts below before it failed. The probe gives its
        // port back at the end of the block.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) return false;  // no ::1 on this machine
    }
    // The IPv6 listener shares the port, which another program may hold on ::1: try a few.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Port 0 lets the system pick a free port. The IPv6 listener must then take the same
        // number, so that one port serves both addresses.
        const quint16 port = listen(QHostAddress::LocalHost, 0);
        if (port == 0) return false;
        if (!options.ipv6 || listen(QHostAddress::LocalHostIPv6, port) != 0) {
            m_port = port;
            m_stopped = false;
            for (QTcpServer* server : servers()) {
                // The signal does not say which socket is new, so the direct children of the
                // server are visited; acknowledgeAtOnce passes over those it has armed before.
                connect(server, &QTcpServer::newConnection, this, [server] {
                    for (QTcpSocket* socket : server->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) acknowledgeAtOnce(socket);
                });
            }
            return true;
        }
        // Removes the IPv4 listener of the failed attempt. Left in place, it would keep listening
        // on the old port beside the one the next attempt opens.
        for (QTcpServer* server : servers()) delete server;
    }
    return false;
}

void FakeCloudService::stop() {
    // The destructor calls stop as well, so a second call must do nothing.
    if (m_stopped) return;
    m_stopped = true;
    // Held requests have had no answer yet. Aborting their sockets ends the wait of the clients
    // now and not at their own time-out.
    for (Held& held : m_held) {
        if (held.request.socket) held.request.socket->abort();
    }
    m_held.clear();
    for (QTcpServer* server : servers()) server->close();
}

// TLS clients compare the host of the address with the names in the certificate, so that form uses
// a name. The plain form uses the IPv4 address and needs no name look-up.
QString FakeCloudService::baseUrl() const {
    return m_options.tls ? QStringLiteral("https://localhost:%1").arg(m_port) : QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

// An empty array means that the file could not be read.
QByteArray FakeCloudService::caCertificatePem() {
    QFile file(QStringLiteral(QUIBBET_FAKE_CLOUD_CERT_DIR "/ca.pem"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Ids ascend and are not used again until reset starts over at 1001. An empty nickname counts as
// unset here; the separate flag exists because the profile form can also set an empty one, which
// meRoute must tell from null. Whether the address is taken is not tested here: the verify step
// does that before it calls.
qint64 FakeCloudService::addUser(const QString& email, const QString& password, const QString& nickname) {
    User user;
    user.id = m_nextUserId++;
    user.email = email;
    user.password = password;
    user.nickname = nickname;
    user.hasNickname = !nickname.isEmpty();
    user.updatedAt = now();
    m_users.insert(user.id, user);
    m_data.insert(user.id, Data());
    return user.id;
}

FakeCloudService::User* FakeCloudService::user(qint64 id) {
    auto it = m_users.find(id);
    // Points at the entry inside m_users, so writing through it changes the stored user, and the
    // pointer ends with the entry.
    return it == m_users.end() ? nullptr : &*it;
}

FakeCloudService::User* FakeCloudService::userByEmail(const QString& email) {
    // Case is ignored here, which matches the lowered addresses that key m_codes and m_lastCode.
    for (User& u : m_users) {
        if (u.email.compare(email, Qt::CaseInsensitive) == 0) return &u;
    }
    return nullptr;
}

// 24 random bytes become 48 hexadecimal digits. Each call adds a token beside the earlier ones, so
// a user can be signed in on several devices; revokeTokens drops them together.
QString FakeCloudService::issueToken(qint64 userId) {
    QByteArray raw(24, Qt::Uninitialized);
    for (char& c : raw) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const QString token = QString::fromLatin1(raw.toHex());
    m_tokens.insert(token, userId);
    return token;
}

// The code stays readable here after it was used or has expired, because checkCode clears m_codes
// alone.
QString FakeCloudService::lastCode(const QString& email) const { return m_lastCode.value(email.toLower()); }

// The skew is taken off because now adds it again. With the clock at 1000, a skew of 50 and an
// advance of 200, the clock becomes 1050 - 50 + 200 = 1200 and now gives 1250. A clock that was
// running stands still from here on, since m_clockMs is set afterwards.
void FakeCloudService::advanceClock(qint64 ms) { m_clockMs = now() - m_skewMs + ms; }

// Real time runs as long as no clock is set; the skew is added in both cases.
qint64 FakeCloudService::now() const { return m_clockMs.value_or(QDateTime::currentMSecsSinceEpoch()) + m_skewMs; }

// The listeners and the port stay, so a running client can go on with the same address. Tokens
// issued before are gone, and its next request under /v1/ with one of them gets 401.
void FakeCloudService::reset() {
    m_users.clear();
    m_data.clear();
    m_tokens.clear();
    m_codes.clear();
    m_lastCode.clear();
    m_notifications = {};
    m_mcpHints = {};
    m_rankingFiles.clear();
    m_clockMs.reset();
    m_skewMs = 0;
    m_switches = {};
    m_faults.clear();
    m_log.clear();
    m_nextUserId = 1001;
}

// ---- Stored items ----

QJsonValue FakeCloudService::outTime(qint64 ms) const {
    if (m_switches.isoTimes) return isoTime(ms);
    return QJsonValue(static_cast<double>(ms));
}

QJsonObject FakeCloudService::outItem(QJsonObject item, std::initializer_list<const char*> timeKeys) const {
    // Stored times are already milliseconds: the item goes out as it is, without a copy.
    if (!m_switches.isoTimes) return item;
    // Members that are missing or null are left alone, as with deleted_at of a live card; whole
    // numbers among the listed ones are rewritten.
    for (const char* key : timeKeys) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue v = item.value(name);
        if (isInteger(v)) item.insert(name, outTime(static_cast<qint64>(v.toDouble())));
    }
    return item;
}

QJsonArray FakeCloudService::cards(qint64 userId) const {
    QJsonArray out;
    const auto it = m_data.find(userId);
    if (it == m_data.end()) return out;
    // Walking cardOrder gives the same sequence as readCards, by updated_at and then id, without
    // sorting.
    for (const auto& [key, id] : it->cardOrder) out.append(it->cards.value(id));
    return out;
}

QJsonArray FakeCloudService::groups(qint64 userId) const {
    const auto it = m_data.find(userId);
    // No since and INT_MAX switch off both limits of pageByTime, so a test sees the groups in one
    // piece.
    return it == m_data.end() ? QJsonArray() : pageByTime(it->groups.values(), "updated_at", "id", {}, INT_MAX);
}

QJsonArray FakeCloudService::logs(qint64 userId) const {
    const auto it = m_data.find(userId);
    return it == m_data.end() ? QJsonArray() : pageByTime(it->logs.values(), "server_created_at", "id", {}, INT_MAX);
}

QJsonArray FakeCloudService::cardTombstones(qint64 userId) const {
    const auto it = m_data.find(userId);
    return it == m_data.end() ? QJsonArray() : pageByTime(it->cardTombs, "deleted_at", "card_id", {}, INT_MAX);
}

QJsonArray FakeCloudService::groupTombstones(qint64 userId) const {
    const auto it = m_data.find(userId);
    return it == m_data.end() ? QJsonArray() : pageByTime(it->groupTombs, "deleted_at", "group_id", {}, INT_MAX);
}

QJsonArray FakeCloudService::backups(qint64 userId) const {
    QJsonArray out;
    const auto it = m_data.find(userId);
    if (it == m_data.end()) return out;
    for (const Backup& b : it->backups) {
        // display_name is what follows the last slash: backups/1001/a.zip is shown as a.zip.
        QJsonObject item{{QStringLiteral("path"), b.path},
                         {QStringLiteral("display_name"), b.path.section(QLatin1Char('/'), -1)},
                         {QStringLiteral("size"), static_cast<double>(b.bytes.size())}};
        // A backup stored without a time has no created_at member at all, so a client meets a
        // missing member and not a zero time.
        if (!b.timeless) {
            item.insert(QStringLiteral("created_at"), QDateTime::fromMSecsSinceEpoch(b.createdAt, Qt::UTC).toString(Qt::ISODate));
        }
        out.append(item);
    }
    return out;
}

void FakeCloudService::putBackup(qint64 userId, const QString& path, const QByteArray& bytes, std::optional<qint64> createdAt) {
    // Appends without looking for the same path. Without a time the entry is marked timeless, and
    // the 0 stored as its time is not given out by backups.
    m_data[userId].backups.append(Backup{path, bytes, createdAt.value_or(0), !createdAt});
}

QByteArray FakeCloudService::backupBytes(qint64 userId, const QString& path) const {
    const auto it = m_data.find(userId);
    if (it == m_data.end()) return {};
    for (const Backup& b : it->backups) {
        if (b.path == path) return b.bytes;
    }
    return {};
}

QStringList FakeCloudService::mediaNames(qint64 userId, bool redundantOnly) const {
    QStringList names;
    const auto it = m_data.find(userId);
    if (it == m_data.end()) return names;
    for (auto m = it->media.begin(); m != it->media.end(); ++m) {
        if (!redundantOnly || m->redundant) names.append(m.key());
    }
    return names;
}

QByteArray FakeCloudService::mediaFile(qint64 userId, const QString& name) const {
    const auto it = m_data.find(userId);
    // An unknown name gives empty bytes, which look the same as an empty file.
    return it == m_data.end() ? QByteArray() : it->media.value(name).bytes;
}

void FakeCloudService::putMedia(qint64 userId, const QString& name, const QByteArray& bytes) {
    m_data[userId].media.insert(name, Media{bytes, false});
}

QJsonObject FakeCloudService::dailyStats(qint64 userId) const {
    QJsonObject out;
    const auto it = m_data.find(userId);
    if (it == m_data.end()) return out;
    for (auto d = it->daily.begin(); d != it->daily.end(); ++d) out.insert(d.key(), d.value());
    return out;
}

// What the quota is measured against. Files marked redundant do not count although their bytes are
// still stored; backups count in full. A live file of 100 bytes, a redundant one of 50 and a
// backup of 30 make 130.
qint64 FakeCloudService::storageUsed(const User& user) const {
    qint64 used = 0;
    const auto found = m_data.constFind(user.id);
    if (found == m_data.constEnd()) return 0;
    const Data& data = *found;
    for (const Media& m : data.media) {
        if (!m.redundant) used += m.bytes.size();
    }
    for (const Backup& b : data.backups) used += b.bytes.size();
    return used;
}

// Stores an item without the checks and the time stamp of a push, so a test can plant old times or
// unusual members. An unknown kind changes nothing.
void FakeCloudService::putRawItem(qint64 userId, const QString& kind, const QJsonObject& item) {
    Data& data = m_data[userId];
    // For groups and logs a numeric id is filed under its decimal text, 7 under "7".
    const QString id = item.value(QStringLiteral("id")).isString() ? item.value(QStringLiteral("id")).toString()
                                                                    : QString::number(item.value(QStringLiteral("id")).toDouble());
    if (kind == QLatin1String("cards")) storeCard(data, item);
    else if (kind == QLatin1String("groups")) data.groups.insert(id, item);
    else if (kind == QLatin1String("logs")) storeLog(data, id, item);
}

// Keeps three things in step: logs by id, logOrder for reading by time, and logDuration, the
// running sum that substatus reports. A log stored again first takes its old key and duration out:
// with a total of 100, replacing 30 by 50 gives 100 - 30 + 50 = 120.
void FakeCloudService::storeLog(Data& data, const QString& id, QJsonObject log) {
    const auto old = data.logs.constFind(id);
    if (old != data.logs.constEnd()) {
        data.logOrder.erase(CardKey{msOf(*old, "server_created_at"), id});
        data.logDuration -= msOf(*old, "duration");
    }
    data.logOrder.emplace(CardKey{msOf(log, "server_created_at"), id}, id);
    data.logDuration += msOf(log, "duration");
    // Moved last, after its time and duration have been read.
    data.logs.insert(id, std::move(log));
}

// cardOrder holds one key per card, made of updated_at and id. The old key must go before the new
// one is entered; left behind, it would make readCards return the card twice. Cards are therefore
// stored through this function and not by writing to data.cards.
void FakeCloudService::storeCard(Data& data, QJsonObject card) {
    const QString id = card.value(QStringLiteral("id")).toString();
    const auto old = data.cards.constFind(id);
    if (old != data.cards.constEnd()) data.cardOrder.erase(CardKey{msOf(*old, "updated_at"), id});
    data.cardOrder.emplace(CardKey{msOf(card, "updated_at"), id}, id);
    data.cards.insert(id, std::move(card));
}

// ---- Requests ----

bool FakeCloudService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Request r;
    r.method = methodName(request.method());
    r.url = request.url();
    r.rawPath = request.url().path(QUrl::FullyEncoded);
    r.headers = request.headers();
    r.body = request.body();
    r.ipv6 = socket->localAddress().protocol() == QAbstractSocket::IPv6Protocol;
    const auto* ssl = qobject_cast<QSslSocket*>(socket);
    // On a plain listener the cast gives null, and tls stays false without touching the pointer.
    r.tls = ssl && ssl->isEncrypted();
    r.socket = socket;
    // Control requests are neither logged nor exposed to faults. So a script can read the log
    // without adding to it, and can lift a fault that matches every path.
    if (r.rawPath.startsWith(QLatin1String("/_fake/"))) {
        send(socket, control(r));
        return true;
    }
    // Logged ahead of the faults, so requests that are dropped, cut or held show up in the log as
    // well.
    m_log.append(LoggedRequest{r.method, r.rawPath, r.url.query(QUrl::FullyEncoded), r.headers, r.body, now(), r.ipv6, r.tls});
    dispatchWithFaults(std::move(r));
    // True tells the server that the request is taken. The answer may still be open, as with a
    // delayed or held request.
    return true;
}

void FakeCloudService::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    send(socket, error(404, QStringLiteral("Not found")));
}

void FakeCloudService::dispatchWithFaults(Request request) {
    // At most one fault strikes a request: the first match in list order. times is the number of
    // strikes left, 0 meaning used up and a negative number meaning no end; after is the number of
    // matching requests to let pass before. With after 1 and times 2 the first match passes, the
    // second and third are struck, and the fourth passes again.
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault& f = m_faults[i];
        if (f.times == 0) continue;
        if (!f.method.isEmpty() && f.method != request.method) continue;
        if (!request.rawPath.startsWith(f.pathPrefix)) continue;
        if (f.after > 0) {
            --f.after;
            // Leaves the loop, so a request let through here is not offered to the faults further
            // down either.
            break;
        }
        // A copy, because removeAt in the next step ends the entry that f refers to.
        const Fault hit = f;
        if (f.times > 0 && --f.times == 0) m_faults.removeAt(i);
        switch (hit.kind) {
        case Fault::Kind::Status:
            // The request does not reach route, so nothing is stored. The fault's own headers
            // follow after the content type.
            send(request.socket, Response{hit.status, Headers{{"Content-Type", "application/json"}} + hit.headers, hit.body});
            return;
        case Fault::Kind::Drop:
            // Later, so the server is done with the socket it handed over.
            QTimer::singleShot(0, request.socket, [socket = request.socket] {
                if (socket) socket->abort();
            });
            return;
        // The request is carried out in full and its changes stay; just the answer is broken. To
        // the client this looks like a push whose fate is unknown.
        case Fault::Kind::Cut: process(request, true); return;
        case Fault::Kind::Delay:
            // The lambda holds its own copy of the request, since the parameter ends with this
            // call. Passing this as the context drops the timer when the service is destroyed
            // first.
            QTimer::singleShot(hit.delayMs, this, [this, request] { process(request); });
            return;
        // Waits without a time limit, until releaseHeld answers it or stop aborts its socket.
        case Fault::Kind::Hold: m_held.append(Held{request}); return;
        }
    }
    process(request);
}

void FakeCloudService::releaseHeld() {
    // Takes the whole list over and leaves m_held empty, so no request is answered twice. They run
    // in the order in which they were held.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held& h : held) process(h.request);
}

void FakeCloudService::process(const Request& request, bool cut) {
    // A request is handled even when its client has left: the service does not know.
    const Response response = route(request);
    send(request.socket, response, cut);
}

void FakeCloudService::send(QTcpSocket* socket, const Response& response, bool cut) {
    // A delayed or held request may reach this point long after its client hung up; then the
    // answer is dropped, while the work is already done.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status).toLatin1() + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // The date comes from now, so a set or skewed clock reaches the client through this header
    // too.
    head += "Date: " + httpDate(now()).toLatin1() + "\r\n";
    if (cut) {
        // A length the body never reaches, then the connection ends.
        head += "Content-Length: " + QByteArray::number(response.body.size() + 16) + "\r\n\r\n";
        // For a body of 100 bytes the head promises 116 and 50 follow. The client thus sees a
        // connection that ended too early, and cannot take the half for a short but complete
        // answer. With an empty body it still waits for 16 bytes.
        socket->write(head + response.body.left(response.body.size() / 2));
        socket->disconnectFromHost();
        return;
    }
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    // The length tells the client where the answer ends, so the connection can stay open for its
    // next request.
    socket->write(head + response.body);
}

// Accepts "Bearer " in just this spelling; 7 is its length. The token leads to an id and the id to
// the user, so a token whose user is gone gives null like an unknown one.
FakeCloudService::User* FakeCloudService::authorised(const Request& request) {
    const QByteArray value = request.header("authorization").value_or(QByteArray());
    if (!value.startsWith("Bearer ")) return nullptr;
    const auto it = m_tokens.constFind(QString::fromLatin1(value.mid(7)));
    return it == m_tokens.constEnd() ? nullptr : user(*it);
}

void FakeCloudService::revokeTokens(qint64 userId) {
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        // erase returns the entry after the removed one, so the iterator is advanced by hand only
        // where the token stays.
        it = *it == userId ? m_tokens.erase(it) : std::next(it);
    }
}

Response FakeCloudService::route(const Request& request) {
    const QString path = request.url.path();
    // Pictures and rankings need no token. Other methods on these paths end at the 404 below for
    // paths outside /v1/.
    if (request.method == "GET" && path.startsWith(QLatin1String("/a/"))) return publicRoute(request, path);
    if (request.method == "GET" && path.startsWith(QLatin1String("/r/"))) return publicRoute(request, path);
    static const QStringList accountPaths = {QStringLiteral("/v1/u/signin"), QStringLiteral("/v1/u/signup"),
                                             QStringLiteral("/v1/u/verify"), QStringLiteral("/v1/u/resetpw"),
                                             QStringLiteral("/v1/u/signout")};
    // These paths come before the token check, since a client that signs in has no token yet.
    // accountRoute looks at the token itself where a change needs one.
    if (accountPaths.contains(path)) return accountRoute(request, path);
    if (!path.startsWith(QLatin1String("/v1/"))) return error(404, QStringLiteral("Not found"));
    User* user = authorised(request);
    // No, unknown or revoked token.
    if (!user) return error(401, QStringLiteral("Unauthorized"));
    // A suspended user keeps the tokens, so they work again as soon as the ban is lifted. Without
    // a valid token the answer is 401 and says nothing of a ban.
    if (user->banned) return error(403, QStringLiteral("Account suspended"));
    return dataRoute(request, path, *user);
}

Response FakeCloudService::publicRoute(const Request&, const QString& path) {
    if (path.startsWith(QLatin1String("/a/"))) {
        bool good = false;
        // 3 is the length of /a/, so /a/1001 asks for the picture of user 1001. A user without a
        // picture gives 404, the same as an unknown id.
        const qint64 id = path.mid(3).toLongLong(&good);
        const User* u = good ? user(id) : nullptr;
        if (!u || u->avatar.isEmpty()) return error(404, QStringLiteral("Not found"));
        return {200, {{"Content-Type", "image/jpeg"}}, u->avatar};
    }
    return ranking(path.mid(3));
}

// ---- Account ----

QJsonObject FakeCloudService::tokenAnswer(const User& user) {
    return {{QStringLiteral("token"), issueToken(user.id)},
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), static_cast<double>(user.id)}, {QStringLiteral("email"), user.email}}}};
}

// An address has one open code, whatever its purpose: a new code replaces the last one, and the
// waiting time counts across purposes. Once checkCode has removed the entry, by success or expiry,
// the next code can be sent without waiting.
Response FakeCloudService::sendCode(const QString& email, const QString& purpose, const QString& payload, const QByteArray& tooSoon) {
    const QString key = email.toLower();
    const auto old = m_codes.constFind(key);
    if (old != m_codes.constEnd() && now() - old->sentAt < kCodeResendMs) return error(429, QString::fromLatin1(tooSoon));
    // Six digits with leading zeros: 42 becomes 000042.
    const QString code = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
    // The purpose keeps a code asked for one action from being used for another. The payload ties
    // it to more than the address: resetem puts the id of the asking user there.
    m_codes.insert(key, Code{code, purpose, now(), payload});
    m_lastCode.insert(key, code);
    return ok();
}

std::optional<Response> FakeCloudService::checkCode(const QString& email, const QString& purpose, const QString& code) {
    const QString key = email.toLower();
    const auto it = m_codes.constFind(key);
    // A wrong code or purpose leaves the entry in place, so the right code still works afterwards.
    // The result is a refusal to pass on, and nullopt means success.
    if (it == m_codes.constEnd() || it->purpose != purpose || it->code != code) return error(400, QStringLiteral("invalid_otp"));
    if (now() - it->sentAt > kCodeLifetimeMs) {
        m_codes.remove(key);
        return error(400, QStringLiteral("otp_expired"));
    }
    m_codes.remove(key);  // single use
    return std::nullopt;
}

Response FakeCloudService::accountRoute(const Request& request, const QString& path) {
    if (request.method != "POST") return error(405, QStringLiteral("Method not allowed"));
    if (path == QLatin1String("/v1/u/signout")) {
        const QByteArray value = request.header("authorization").value_or(QByteArray());
        // Drops just the token that was sent; other tokens of the user stay. Signing out succeeds
        // without a token too, so repeating it does no harm.
        if (value.startsWith("Bearer ")) m_tokens.remove(QString::fromLatin1(value.mid(7)));
        return ok();
    }
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonObject body = std::get<QJsonDocument>(parsed).object();
    auto text = [&](const char* key) { return body.value(QLatin1String(key)).toString(); };
    // text gives an empty text both for a missing member and for an empty one, so has is needed to
    // see whether the client sent the member at all. That choice decides between the steps of
    // resetpw.
    auto has = [&](const char* key) { return body.value(QLatin1String(key)).isString(); };

    if (path == QLatin1String("/v1/u/signin")) {
        User* u = userByEmail(text("email"));
        // An unknown address and a wrong password get the same answer. The ban is told after the
        // password was right.
        if (!u || u->password != text("password")) return error(400, QStringLiteral("invalid_credentials"));
        if (u->banned) return error(403, QStringLiteral("user_banned"));
        return json(200, tokenAnswer(*u));
    }
    if (path == QLatin1String("/v1/u/signup")) {
        // Signing up creates no user yet: it only sends a code. The user comes into being in
        // verify, which also brings the password.
        if (!text("email").contains(QLatin1Char('@'))) return error(400, QStringLiteral("invalid_email"));
        if (userByEmail(text("email"))) return error(400, QStringLiteral("email_exists"));
        return sendCode(text("email"), QStringLiteral("signup"), {}, "over_email_send_rate_limit");
    }
    if (path == QLatin1String("/v1/u/verify")) {
        if (!has("email") || !has("otp") || !has("password")) return error(400, QStringLiteral("missing fields"));
        if (auto refused = checkCode(text("email"), QStringLiteral("signup"), text("otp"))) return *refused;
        // Tested again because the address may have been registered between the code request and
        // this call.
        if (userByEmail(text("email"))) return error(400, QStringLiteral("email_exists"));
        return json(200, tokenAnswer(*user(addUser(text("email"), text("password")))));
    }
    // /v1/u/resetpw: a signed-in change, a code request or a reset by code.
    if (has("currentPassword")) {
        User* u = authorised(request);
        if (!u) return error(401, QStringLiteral("Unauthorized"));
        if (u->password != text("currentPassword")) return error(400, QStringLiteral("Incorrect current password"));
        if (text("newPassword").isEmpty()) return error(400, QStringLiteral("missing fields"));
        // The tokens stay valid after this change, so the client that asked remains signed in. A
        // reset by code further down revokes them all.
        u->password = text("newPassword");
        return ok();
    }
    User* u = userByEmail(text("email"));
    if (!u) return error(400, QStringLiteral("user_not_found"));
    if (!has("otp")) return sendCode(text("email"), QStringLiteral("reset"), {}, "over_email_send_rate_limit");
    // The code was filed under the purpose "reset", so a code from signing up does not open this
    // way.
    if (auto refused = checkCode(text("email"), QStringLiteral("reset"), text("otp"))) return *refused;
    if (text("password").isEmpty()) return error(400, QStringLiteral("missing fields"));
    u->password = text("password");
    revokeTokens(u->id);
    return ok();
}

// ---- Data ----

Response FakeCloudService::dataRoute(const Request& request, const QString& path, User& user) {
    const QByteArray& m = request.method;
    // The subscript creates an empty store when the user has none, so the handlers need not test
    // for one.
    Data& data = m_data[user.id];
    if (path == QLatin1String("/v1/cards")) {
        if (m == "POST") return pushCards(request, user);
        if (m == "GET") return readCards(request, user);
    }
    if (path == QLatin1String("/v1/cards/batch") && m == "DELETE") return deleteCards(request, user);
    if (path == QLatin1String("/v1/groups")) {
        if (m == "POST") return pushGroups(request, user);
        if (m == "GET") return readGroups(request, user);
        if (m == "DELETE") return deleteGroup(request, user);
    }
    if (path == QLatin1String("/v1/cardstomb") && m == "GET") return readTombstones(request, user, false);
    if (path == QLatin1String("/v1/groupstomb") && m == "GET") return readTombstones(request, user, true);
    if (path == QLatin1String("/v1/cardsrecord")) {
        if (m == "POST") return pushLogs(request, user);
        if (m == "GET") return readLogs(request, user);
    }
    if (path == QLatin1String("/v1/media") || path.startsWith(QLatin1String("/v1/media/"))) return mediaRoute(request, path, user);
    if (path == QLatin1String("/v1/backups") || path == QLatin1String("/v1/backup")) return backupRoute(request, path, user);
    if (path == QLatin1String("/v1/u/me")) return meRoute(request, user);
    if (path == QLatin1String("/v1/u/space") && m == "GET") {
        // media counts the whole of the files and redundant the marked ones among them: 150 bytes
        // with 50 marked are reported as 100 active and 50 redundant.
        qint64 media = 0, redundant = 0, backups = 0;
        for (const Media& file : data.media) {
            media += file.bytes.size();
            if (file.redundant) redundant += file.bytes.size();
        }
        for (const Backup& b : data.backups) backups += b.bytes.size();
        qint64 live = 0;
        // isNull is false for a missing member, so a card counts as live when deleted_at is
        // present and null. checkObject makes sure of that member for pushed cards.
        for (const QJsonObject& c : data.cards) live += c.value(QStringLiteral("deleted_at")).isNull() ? 1 : 0;
        return json(200, QJsonObject{{QStringLiteral("active_bytes"), static_cast<double>(media - redundant)},
                                     {QStringLiteral("redundant_bytes"), static_cast<double>(redundant)},
                                     {QStringLiteral("backup_bytes"), static_cast<double>(backups)},
                                     {QStringLiteral("quota_bytes"), static_cast<double>(user.storageQuota)},
                                     {QStringLiteral("media_bytes"), static_cast<double>(media)},
                                     {QStringLiteral("card_count"), static_cast<double>(live)},
                                     {QStringLiteral("card_limit"), static_cast<double>(user.cardLimit)}});
    }
    if (path == QLatin1String("/v1/u/substatus") && m == "GET") {
        // Kept as logs are stored, as a service keeps its totals: summing a million logs here
        // would stand for a second the real one does not take.
        return json(200,
                    QJsonObject{{QStringLiteral("totalduration"), static_cast<double>(data.logDuration)},
                                {QStringLiteral("totalreviews"), static_cast<double>(data.logs.size())}});
    }
    if (path == QLatin1String("/v1/u/dailystat")) return dailyStat(request, user);
    if (path == QLatin1String("/v1/u/mcphints") && m == "GET") return json(200, QJsonObject{{QStringLiteral("hints"), m_mcpHints}});
    if (path == QLatin1String("/v1/notifications") && m == "GET") return json(200, m_notifications);

    // A path from above with a method it does not take falls through to here: PUT on /v1/cards
    // gives 404.
    if (m != "POST") return error(404, QStringLiteral("Not found"));
    const bool known = path == QLatin1String("/v1/u/wipe") || path == QLatin1String("/v1/u/resetem") || path == QLatin1String("/v1/u/deleteac");
    if (!known) return error(404, QStringLiteral("Not found"));
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonObject body = std::get<QJsonDocument>(parsed).object();
    auto text = [&](const char* key) { return body.value(QLatin1String(key)).toString(); };
    auto has = [&](const char* key) { return body.value(QLatin1String(key)).isString(); };

    if (path == QLatin1String("/v1/u/wipe")) {
        // The cards and logs must be cleared together with their order maps and the running sum,
        // or reads would walk keys without items. Backups and daily statistics stay. Media files
        // keep their bytes but are marked redundant, which takes them out of storageUsed and
        // leaves them to a later DELETE on /v1/media. The raised syncEpoch shows other devices,
        // through /v1/u/me, that the data began anew.
        if (text("password") != user.password) return error(403, QStringLiteral("Incorrect password"));
        data.cards.clear();
        data.cardOrder.clear();
        data.groups.clear();
        data.logs.clear();
        data.logOrder.clear();
        data.logDuration = 0;
        data.cardTombs.clear();
        data.groupTombs.clear();
        for (Media& file : data.media) file.redundant = true;
        ++user.syncEpoch;
        return ok();
    }
    if (path == QLatin1String("/v1/u/resetem")) {
        const QString newEmail = text("newEmail");
        if (has("otp")) {
            // The code is filed under the new address, and the payload names the account that
            // asked for it. A code sent for the change of another account is refused even when its
            // digits are right.
            const auto pending = m_codes.constFind(newEmail.toLower());
            if (pending == m_codes.constEnd() || pending->payload != QString::number(user.id)) return error(400, QStringLiteral("invalid_otp"));
            if (auto refused = checkCode(newEmail, QStringLiteral("email"), text("otp"))) return *refused;
            // The address was free when the code was sent, but may have been taken since.
            if (userByEmail(newEmail)) return error(400, QStringLiteral("email_taken"));
            user.email = newEmail;
            return ok();
        }
        // The password is asked for in the first step, which sends the code; the second step
        // proves itself by the code and its payload.
        if (text("currentPassword") != user.password) return error(400, QStringLiteral("Incorrect current password"));
        if (!newEmail.contains(QLatin1Char('@'))) return error(400, QStringLiteral("invalid_email"));
        if (userByEmail(newEmail)) return error(400, QStringLiteral("email_taken"));
        return sendCode(newEmail, QStringLiteral("email"), QString::number(user.id), "over_email_send_rate_limit");
    }
    // /v1/u/deleteac
    if (text("password") != user.password) return error(400, QStringLiteral("Incorrect password"));
    // Deleting takes two calls, both with the password: the first, without otp, sends a code to
    // the address of the account and answers otp_sent, and the second brings that code. A refusal
    // by sendCode, such as 429, is passed on as it is.
    if (!has("otp")) {
        Response sent = sendCode(user.email, QStringLiteral("delete"), {}, "Please wait 60s");
        return sent.status == 200 ? json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("otp_sent")}}) : sent;
    }
    if (auto refused = checkCode(user.email, QStringLiteral("delete"), text("otp"))) return *refused;
    // The id is copied first, because user refers to the entry in m_users and ends with it. For
    // the same reason data must not be used after its removal from m_data.
    const qint64 id = user.id;
    revokeTokens(id);
    m_data.remove(id);
    m_users.remove(id);
    return ok();
}

Response FakeCloudService::pushCards(const Request& request, User& user) {
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonDocument doc = std::get<QJsonDocument>(parsed);
    if (!doc.isArray()) return error(400, QStringLiteral("body must be an array of cards"));
    const QJsonArray items = doc.array();
    if (items.size() > kMaxPushItems) return error(400, QStringLiteral("too many cards"));
    const QString owner = QString::number(user.id);
    // The whole batch is checked before anything is stored, so one bad card leaves the store as it
    // was.
    for (const QJsonValue& item : items) {
        if (auto problem = checkObject(item, kCardKeys)) return error(400, *problem);
        if (item.toObject().value(QStringLiteral("user_id")).toString() != owner) return error(400, QStringLiteral("owner_id does not match"));
    }
    Data& data = m_data[user.id];
    const bool force = request.header("x-force").value_or(QByteArray()) == "1";
    // One time serves the whole batch, so its cards share updated_at. A reader that gets them over
    // several pages needs last_id to move on within that time.
    const qint64 stamp = now();
    QList<QJsonObject> accepted;
    for (const QJsonValue& item : items) {
        QJsonObject card = item.toObject();
        // The client sends its id as user_id; the stored form, which reads give back, calls it
        // owner_id.
        card.remove(QStringLiteral("user_id"));
        card.insert(QStringLiteral("owner_id"), owner);
        if (m_switches.keepClientUpdatedAt) {
            // Last writer by the client's clock; an older edit needs X-Force.
            const auto old = data.cards.constFind(card.value(QStringLiteral("id")).toString());
            // Only a strictly newer stored card wins: with 200 stored, a push with 100 is skipped
            // and one with 200 is taken. The client is not told of skipped cards, since the answer
            // is an empty array either way.
            if (old != data.cards.constEnd() && msOf(*old, "updated_at") > msOf(card, "updated_at") && !force) continue;
        } else {
            // The service's time of storing: every later `since` reads it, however late it came.
            card.insert(QStringLiteral("updated_at"), static_cast<double>(stamp));
        }
        accepted.append(card);
    }
    if (user.cardLimit >= 0) {
        // Works out which cards would be live after the batch. An update of a live card thus does
        // not count twice, and a deletion makes room within the same batch: with a limit of 2 and
        // a and b live, pushing a as deleted and c as new leaves b and c, which fits. A negative
        // limit skips the check.
        QSet<QString> live;
        for (const QJsonObject& c : data.cards) {
            if (c.value(QStringLiteral("deleted_at")).isNull()) live.insert(c.value(QStringLiteral("id")).toString());
        }
        for (const QJsonObject& c : accepted) {
            const QString id = c.value(QStringLiteral("id")).toString();
            if (c.value(QStringLiteral("deleted_at")).isNull()) live.insert(id);
            else live.remove(id);
        }
        // The whole batch is refused.
        if (live.size() > user.cardLimit) return error(403, QStringLiteral("Card quota exceeded"), {{QStringLiteral("reason"), QStringLiteral("cards")}});
    }
    // Stored in the order of the batch, so of two items with one id the later one stays.
    for (QJsonObject& card : accepted) storeCard(data, std::move(card));
    return json(200, QJsonArray());
}

Response FakeCloudService::readCards(const Request& request, User& user) {
    const auto query = readQuery(request, user.id);
    if (const auto* refusal = std::get_if<Response>(&query)) return *refusal;
    const std::optional<qint64> since = std::get<std::optional<qint64>>(query);
    const auto lastId = request.query(QStringLiteral("last_id"));
    const Data& data = m_data[user.id];
    // Ordered by (updated_at, id); with last_id strictly after (since, last_id), else since inclusive.
    auto it = data.cardOrder.begin();
    // Suppose cards a, b and c all carry time 100. since=100 with last_id=b goes on at c, while
    // since=100 alone starts at a again. The empty id in the lower bound sorts ahead of the others
    // with that time. last_id without since is paired with the smallest possible time, which puts
    // it ahead of the stored cards.
    if (since && lastId) it = data.cardOrder.upper_bound(CardKey{*since, *lastId});
    else if (since) it = data.cardOrder.lower_bound(CardKey{*since, QString()});
    else if (lastId) it = data.cardOrder.upper_bound(CardKey{LLONG_MIN, *lastId});
    const int limit = pageLimit(request);
    QJsonArray page;
    for (; it != data.cardOrder.end() && page.size() < limit; ++it) {
        page.append(outItem(data.cards.value(it->second), {"next_review", "created_at", "updated_at", "last_review", "deleted_at"}));
    }
    return json(200, page);
}

Response FakeCloudService::deleteCards(const Request& request, User& user) {
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonValue ids = std::get<QJsonDocument>(parsed).object().value(QStringLiteral("ids"));
    if (!ids.isArray()) return error(400, QStringLiteral("ids must be an array"));
    if (ids.toArray().size() > kMaxDeleteIds) return error(400, QStringLiteral("too many ids"));
    Data& data = m_data[user.id];
    // All ids are looked at before the first deletion, so a refused request leaves every card as
    // it was.
    for (const QJsonValue& id : ids.toArray()) {
        if (!id.isString()) return error(400, QStringLiteral("ids must be texts"));
        if (m_switches.notFoundOnUnknownDelete && !data.cards.contains(id.toString())) return error(404, QStringLiteral("Not found"));
    }
    const qint64 stamp = now();
    for (const QJsonValue& id : ids.toArray()) {
        const auto it = data.cards.constFind(id.toString());
        if (it == data.cards.constEnd()) continue;
        // A deleted card stays in the store with deleted_at set, so a reader paging by updated_at
        // learns of the deletion. The change is made on a copy, because storeCard still needs the
        // old version to find its old key in cardOrder.
        QJsonObject card = *it;
        card.insert(QStringLiteral("deleted_at"), static_cast<double>(stamp));
        card.insert(QStringLiteral("updated_at"), static_cast<double>(stamp));
        storeCard(data, std::move(card));
        // The tombstone is a second record of the deletion, read through /v1/cardstomb by deletion
        // time. Unknown ids were skipped above and leave none.
        data.cardTombs.append(QJsonObject{{QStringLiteral("card_id"), id.toString()}, {QStringLiteral("deleted_at"), static_cast<double>(stamp)}});
    }
    return ok();
}

Response FakeCloudService::pushGroups(const Request& request, User& user) {
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonDocument doc = std::get<QJsonDocument>(parsed);
    if (!doc.isArray()) return error(400, QStringLiteral("body must be an array of groups"));
    for (const QJsonValue& item : doc.array()) {
        if (auto problem = checkObject(item, kGroupKeys)) return error(400, *problem);
    }
    Data& data = m_data[user.id];
    const bool force = request.header("x-force").value_or(QByteArray()) == "1";
    for (const QJsonValue& item : doc.array()) {
        QJsonObject group = item.toObject();
        const QString id = group.value(QStringLiteral("id")).toString();
        // The same rule as for cards: a group that is strictly newer in the store stays unless
        // X-Force is 1.
        if (m_switches.keepClientUpdatedAt) {
            const auto old = data.groups.constFind(id);
            if (old != data.groups.constEnd() && msOf(*old, "updated_at") > msOf(group, "updated_at") && !force) continue;
        } else {
            // Read anew for each group, unlike the single stamp of pushCards, so the groups of one
            // push may differ by a little.
            group.insert(QStringLiteral("updated_at"), static_cast<double>(now()));
        }
        data.groups.insert(id, group);
    }
    return json(200, QJsonArray());
}

Response FakeCloudService::readGroups(const Request& request, User& user) {
    const auto query = readQuery(request, user.id);
    if (const auto* refusal = std::get_if<Response>(&query)) return *refusal;
    const std::optional<qint64> since = std::get<std::optional<qint64>>(query);
    QJsonArray page;
    // Groups have no last_id. A reader goes on with since, which is inclusive, and so meets the
    // groups at its last time again.
    for (const QJsonValue& g : pageByTime(m_data[user.id].groups.values(), "updated_at", "id", since, pageLimit(request))) {
        page.append(outItem(g.toObject(), {"updated_at", "deleted_at"}));
    }
    return json(200, page);
}

Response FakeCloudService::deleteGroup(const Request& request, User& user) {
    const auto id = request.query(QStringLiteral("id"));
    if (!id || id->isEmpty()) return error(400, QStringLiteral("id is required"));
    Data& data = m_data[user.id];
    const auto it = data.groups.find(*id);
    if (it == data.groups.end()) {
        // Whether deleting an unknown group is an error depends on the switch, so a client can be
        // tried against both answers.
        return m_switches.notFoundOnUnknownDelete ? error(404, QStringLiteral("Not found")) : ok();
    }
    // The group's cards stay.
    const qint64 stamp = now();
    // Changed in place: groups have no order map to keep in step, since pageByTime sorts them on
    // every read.
    it->insert(QStringLiteral("deleted_at"), static_cast<double>(stamp));
    it->insert(QStringLiteral("updated_at"), static_cast<double>(stamp));
    data.groupTombs.append(QJsonObject{{QStringLiteral("group_id"), *id}, {QStringLiteral("deleted_at"), static_cast<double>(stamp)}});
    return ok();
}

Response FakeCloudService::readTombstones(const Request& request, User& user, bool groups) {
    const auto query = readQuery(request, user.id);
    if (const auto* refusal = std::get_if<Response>(&query)) return *refusal;
    const std::optional<qint64> since = std::get<std::optional<qint64>>(query);
    const Data& data = m_data[user.id];
    QJsonArray page;
    // Both lists take the same way. They differ in the member that names the item, which also
    // breaks ties between equal deletion times.
    for (const QJsonValue& t : pageByTime(groups ? data.groupTombs : data.cardTombs, "deleted_at", groups ? "group_id" : "card_id",
                                          since, pageLimit(request))) {
        page.append(outItem(t.toObject(), {"deleted_at"}));
    }
    return json(200, page);
}

Response FakeCloudService::pushLogs(const Request& request, User& user) {
    Data& data = m_data[user.id];
    if (m_switches.logPushesPerMinute > 0) {
        const qint64 stamp = now();
        // A sliding window of one minute. With a limit of 2 and pushes at 0 and 10000 ms, one at
        // 59999 is refused, while at 60000 the first has dropped out and the push passes. A push
        // refused here is not recorded; one that fails a later check does count, because its time
        // is noted before the body is read.
        data.logPushTimes.erase(std::remove_if(data.logPushTimes.begin(), data.logPushTimes.end(),
                                               [&](qint64 t) { return stamp - t >= 60000; }),
                                data.logPushTimes.end());
        if (data.logPushTimes.size() >= m_switches.logPushesPerMinute) return error(429, QStringLiteral("Too many requests"));
        data.logPushTimes.append(stamp);
    }
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonDocument doc = std::get<QJsonDocument>(parsed);
    if (!doc.isArray()) return error(400, QStringLiteral("body must be an array of review logs"));
    if (doc.array().size() > kMaxPushItems) return error(400, QStringLiteral("too many review logs"));
    const QString owner = QString::number(user.id);
    for (const QJsonValue& item : doc.array()) {
        if (auto problem = checkObject(item, kLogKeys)) return error(400, *problem);
        if (item.toObject().value(QStringLiteral("user_id")).toString() != owner) return error(400, QStringLiteral("owner_id does not match"));
    }
    // The ids the service holds after this push. A log whose card is unknown is left out, and its
    // absence here is how the client can tell.
    QJsonArray accepted;
    for (const QJsonValue& item : doc.array()) {
        QJsonObject log = item.toObject();
        const QString id = log.value(QStringLiteral("id")).toString();
        // This also catches an id that occurs twice in one batch, since the first of the two is
        // stored by then.
        if (data.logs.contains(id)) {
            accepted.append(id);  // stored already: accepted again, unchanged
            continue;
        }
        // A log of a card the user never had is not kept.
        if (!data.cards.contains(log.value(QStringLiteral("card_id")).toString())) continue;
        log.remove(QStringLiteral("user_id"));
        log.insert(QStringLiteral("owner_id"), owner);
        // The time of the review is kept under both names, review_at and reviewed_at.
        log.insert(QStringLiteral("review_at"), log.value(QStringLiteral("reviewed_at")));
        // Strictly later than every stored log of the account, so a reader going on from the
        // latest time it saw never meets a page it cannot move past.
        const qint64 latest = data.logOrder.empty() ? LLONG_MIN : data.logOrder.rbegin()->first.updatedAt;
        log.insert(QStringLiteral("server_created_at"), static_cast<double>(std::max(now(), latest + 1)));
        storeLog(data, id, log);
        accepted.append(id);
    }
    return json(200, QJsonArray{QJsonObject{{QStringLiteral("accepted"), accepted}}});
}

Response FakeCloudService::readLogs(const Request& request, User& user) {
    const auto query = readQuery(request, user.id);
    if (const auto* refusal = std::get_if<Response>(&query)) return *refusal;
    const std::optional<qint64> since = std::get<std::optional<qint64>>(query);
    // Ordered by (server_created_at, id), from `since` on.
    const Data& data = m_data[user.id];
    // since is inclusive, so the last log of one page comes again as the first of the next. Pushed
    // logs do not share a time, so a page with room for two moves past it.
    auto it = since ? data.logOrder.lower_bound(CardKey{*since, QString()}) : data.logOrder.begin();
    const int limit = pageLimit(request);
    QJsonArray page;
    for (; it != data.logOrder.end() && page.size() < limit; ++it) {
        page.append(outItem(data.logs.value(it->second), {"review_at", "reviewed_at", "updated_at", "server_created_at"}));
    }
    return json(200, page);
}

Response FakeCloudService::mediaRoute(const Request& request, const QString& path, User& user) {
    const QByteArray& m = request.method;
    Data& data = m_data[user.id];
    if (path == QLatin1String("/v1/media/exists") && m == "GET") {
        const QString checksum = request.query(QStringLiteral("checksum")).value_or(QString());
        bool exists = false;
        for (auto it = data.media.constBegin(); it != data.media.constEnd() && !checksum.isEmpty(); ++it) {
            // The checksum is compared with the file name up to its first dot: abc matches
            // abc.mp3; the bytes are not hashed. Redundant files count as absent, which makes a
            // client upload them again and so clears the mark. With an empty checksum the loop
            // does not start.
            if (!it->redundant && it.key().section(QLatin1Char('.'), 0, 0) == checksum) exists = true;
        }
        return json(200, QJsonArray{QJsonObject{{QStringLiteral("exists"), exists}}});
    }
    if (path == QLatin1String("/v1/media")) {
        if (m == "POST") {
            const auto parts = parseMultipart(request);
            if (!parts) return error(400, QStringLiteral("multipart form expected"));
            const Part* file = findPart(*parts, "file");
            const Part* fileName = findPart(*parts, "filename");
            if (!file || !fileName) return error(400, QStringLiteral("file and filename are required"));
            // mediaName expects an encoded path segment, so the plain field is encoded for it
            // first. Names from uploads thus obey the same rules as names in paths, and a percent
            // sign in the name survives.
            const auto name = mediaName(QString::fromLatin1(QByteArray(fileName->bytes).toPercentEncoding()));
            if (!name) return error(400, QStringLiteral("invalid file name"));
            // Zero or less means no quota, whereas cardLimit and downloadLimit mean no limit only
            // when negative.
            if (user.storageQuota > 0) {
                // Replacing a live file gives its bytes back before the new ones are counted: with
                // a quota of 100, 90 in use and 30 of them under this name, a new size of 40 makes
                // 90 - 30 + 40 = 100 and fits. A redundant file is not part of storageUsed, so
                // nothing is taken off for it.
                const qint64 replaced = data.media.contains(*name) && !data.media.value(*name).redundant ? data.media.value(*name).bytes.size() : 0;
                if (storageUsed(user) - replaced + file->bytes.size() > user.storageQuota) {
                    return error(403, QStringLiteral("Storage quota exceeded"), {{QStringLiteral("reason"), QStringLiteral("storage")}});
                }
            }
            // Uploading again clears a redundant mark.
            data.media.insert(*name, Media{file->bytes, false});
            return json(200, QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("name"), *name}});
        }
        if (m == "PATCH") {
            auto parsed = jsonBody(request);
            if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
            const QJsonValue ids = std::get<QJsonDocument>(parsed).object().value(QStringLiteral("ids"));
            if (!ids.isArray()) return error(400, QStringLiteral("ids must be an array"));
            // Counts the files marked by this request. Unknown names and files that were marked
            // before are passed over without an error.
            int marked = 0;
            for (const QJsonValue& id : ids.toArray()) {
                auto it = data.media.find(id.toString());
                if (it != data.media.end() && !it->redundant) {
                    it->redundant = true;
                    ++marked;
                }
            }
            return json(200, QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("marked"), marked}});
        }
        if (m == "DELETE") {
            // Files a live card still names stay, marked or not.
            int count = 0;
            qint64 bytes = 0;
            for (auto it = data.media.begin(); it != data.media.end();) {
                bool referenced = false;
                for (const QJsonObject& c : data.cards) {
                    if (!c.value(QStringLiteral("deleted_at")).isNull()) continue;
                    // The name is searched for as plain text on both sides of the card, so a.png
                    // also counts as used by a card that names aa.png. A doubtful match keeps the
                    // file.
                    if (c.value(QStringLiteral("front")).toString().contains(it.key()) ||
                        c.value(QStringLiteral("back")).toString().contains(it.key())) {
                        referenced = true;
                        break;
                    }
                }
                // Both conditions are needed: an unmarked file stays even when no card names it.
                if (it->redundant && !referenced) {
                    ++count;
                    bytes += it->bytes.size();
                    it = data.media.erase(it);
                } else {
                    ++it;
                }
            }
            return json(200, QJsonObject{{QStringLiteral("deleted_count"), count}, {QStringLiteral("deleted_bytes"), static_cast<double>(bytes)}});
        }
        return error(405, QStringLiteral("Method not allowed"));
    }
    const bool download = path.startsWith(QLatin1String("/v1/media/download/"));
    // 19 is the length of /v1/media/download/ and 10 that of /v1/media/. The name is cut from the
    // raw path, because mediaName does the one decoding itself; the decoded path would be decoded
    // twice.
    const QString rawSegment = request.rawPath.mid(download ? 19 : 10);
    const auto name = mediaName(rawSegment);
    if (!name) return error(400, QStringLiteral("invalid file name"));
    if (download && m == "GET") {
        const auto it = data.media.constFind(*name);
        if (it == data.media.constEnd()) return error(404, QStringLiteral("Not found"));
        // With a limit of 100 and 80 already fetched, a file of 20 bytes passes and one of 21 does
        // not. A refused download adds nothing to the sum, so a smaller file may still fit.
        if (user.downloadLimit >= 0 && user.downloaded + it->bytes.size() > user.downloadLimit) {
            return error(403, QStringLiteral("Download limit exceeded"), {{QStringLiteral("reason"), QStringLiteral("storage")}});
        }
        user.downloaded += it->bytes.size();
        return {200, {{"Content-Type", "application/octet-stream"}}, it->bytes};
    }
    if (!download && m == "DELETE") {
        // Unlike the PATCH above, this removes the file at once, marked or not. Without the switch
        // a repeated deletion succeeds as well.
        if (!data.media.remove(*name) && m_switches.notFoundOnUnknownDelete) return error(404, QStringLiteral("Not found"));
        return ok();
    }
    return error(404, QStringLiteral("Not found"));
}

Response FakeCloudService::backupRoute(const Request& request, const QString& path, User& user) {
    const QByteArray& m = request.method;
    Data& data = m_data[user.id];
    if (path == QLatin1String("/v1/backups")) {
        if (m != "GET") return error(405, QStringLiteral("Method not allowed"));
        return json(200, backups(user.id));  // oldest first, no retention
    }
    if (m == "POST") {
        if (request.body.isEmpty()) return error(400, QStringLiteral("empty backup"));
        if (user.storageQuota > 0 && storageUsed(user) + request.body.size() > user.storageQuota) {
            return error(403, QStringLiteral("Storage quota exceeded"), {{QStringLiteral("reason"), QStringLiteral("storage")}});
        }
        const qint64 stamp = now();
        const QString base = QStringLiteral("backups/%1/%2").arg(user.id).arg(QDateTime::fromMSecsSinceEpoch(stamp, Qt::UTC).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
        QString backupPath = base + QStringLiteral(".zip");
        // The time in the name goes down to seconds, so backups made within one second would
        // collide. The first is called 19700101T000000Z.zip, the next 19700101T000000Z-2.zip, then
        // -3, until the name is free.
        for (int n = 2; std::any_of(data.backups.begin(), data.backups.end(), [&](const Backup& b) { return b.path == backupPath; }); ++n) {
            backupPath = base + QStringLiteral("-%1.zip").arg(n);
        }
        data.backups.append(Backup{backupPath, request.body, stamp, false});
        return json(200, QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("path"), backupPath}});
    }
    const QString wanted = request.query(QStringLiteral("path")).value_or(QString());
    // The search covers the user's own list alone. A request without path looks for an empty one.
    const auto it = std::find_if(data.backups.begin(), data.backups.end(), [&](const Backup& b) { return b.path == wanted; });
    // Another user's backups are never found.
    if (m == "GET") {
        if (it == data.backups.end()) return error(404, QStringLiteral("Not found"));
        return {200, {{"Content-Type", "application/zip"}}, it->bytes};
    }
    if (m == "DELETE") {
        if (it == data.backups.end()) {
            // A path outside the user's own folder gives 404 whatever the switch says. For an own
            // backup that is gone, the switch decides between 404 and success.
            const bool othersPath = !wanted.startsWith(QStringLiteral("backups/%1/").arg(user.id));
            return othersPath || m_switches.notFoundOnUnknownDelete ? error(404, QStringLiteral("Not found")) : ok();
        }
        data.backups.erase(it);
        return ok();
    }
    return error(405, QStringLiteral("Method not allowed"));
}

Response FakeCloudService::meRoute(const Request& request, User& user) {
    if (request.method == "GET") {
        // Unlike the nickname, these texts have no flag of their own: empty means unset and goes
        // out as null.
        auto text = [](const QString& s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); };
        const QJsonObject u{{QStringLiteral("id"), static_cast<double>(user.id)},
                            {QStringLiteral("email"), user.email},
                            {QStringLiteral("nickname"), user.hasNickname ? QJsonValue(user.nickname) : QJsonValue(QJsonValue::Null)},
                            {QStringLiteral("language"), text(user.language)},
                            {QStringLiteral("timezone"), text(user.timezone)},
                            {QStringLiteral("updated_at"), outTime(user.updatedAt)},
                            {QStringLiteral("sync_epoch"), static_cast<double>(user.syncEpoch)},
                            {QStringLiteral("settings_fsrs"), text(user.settingsFsrs)},
                            {QStringLiteral("settings_ui"), text(user.settingsUi)},
                            {QStringLiteral("settings_reminder"), text(user.settingsReminder)}};
        return json(200, QJsonObject{{QStringLiteral("success"), true},
                                     {QStringLiteral("updated_at"), outTime(user.updatedAt)},
                                     {QStringLiteral("server_time"), outTime(now())},
                                     {QStringLiteral("user"), u}});
    }
    if (request.method != "PUT") return error(405, QStringLiteral("Method not allowed"));
    // Two kinds of PUT share this path: a form sets the profile, JSON changes language, time zone,
    // settings and sync epoch. Whatever parseMultipart cannot read goes on to the JSON branch, so
    // a broken form ends in 415 there.
    if (const auto parts = parseMultipart(request)) {
        // The profile form replaces all of it; only this write moves updated_at.
        const Part* avatar = findPart(*parts, "avatar");
        // Tested before any member is changed, so a picture that is too large leaves the profile
        // as it was.
        if (avatar && avatar->bytes.size() > kMaxAvatarBytes) return error(413, QStringLiteral("Image too large"));
        const Part* nickname = findPart(*parts, "nickname");
        // A part that is left out clears its member: no nickname part means unset, while an empty
        // part sets an empty nickname. The picture is the exception and stays unless a new one is
        // sent.
        user.hasNickname = nickname != nullptr;
        user.nickname = nickname ? QString::fromUtf8(nickname->bytes) : QString();
        const Part* language = findPart(*parts, "language");
        const Part* timezone = findPart(*parts, "timezone");
        user.language = language ? QString::fromUtf8(language->bytes) : QString();
        user.timezone = timezone ? QString::fromUtf8(timezone->bytes) : QString();
        if (avatar) user.avatar = avatar->bytes;
        user.updatedAt = now();
        return json(200, QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("updated_at"), outTime(user.updatedAt)}});
    }
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonObject body = std::get<QJsonDocument>(parsed).object();
    const QJsonValue epoch = body.value(QStringLiteral("sync_epoch"));
    // An absent member is undefined and means no change; null is a value of the wrong kind and is
    // refused.
    if (!epoch.isUndefined() && !isInteger(epoch)) return error(400, QStringLiteral("sync_epoch must be an integer"));
    for (const char* key : {"language", "timezone", "settings_fsrs", "settings_ui", "settings_reminder"}) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isString()) return error(400, QStringLiteral("%1 must be a text").arg(QLatin1String(key)));
    }
    QString* settings[] = {&user.settingsFsrs, &user.settingsUi, &user.settingsReminder};
    const char* settingKeys[] = {"settings_fsrs", "settings_ui", "settings_reminder"};
    // The merged settings are worked out aside and stored after the last check, so a bad
    // settings_reminder cannot leave settings_fsrs already changed.
    QJsonObject merged[3];
    for (int i = 0; i < 3; ++i) {
        const QJsonValue v = body.value(QLatin1String(settingKeys[i]));
        if (v.isUndefined()) continue;
        const QJsonDocument incoming = QJsonDocument::fromJson(v.toString().toUtf8());
        if (!incoming.isObject()) return error(400, QStringLiteral("%1 must hold a JSON object").arg(QLatin1String(settingKeys[i])));
        // Merges member by member at the top level: {"a":1,"b":2} stored and {"b":3} sent give
        // {"a":1,"b":3}. Nested objects are replaced whole, and null is stored as null and removes
        // nothing. Stored text that is not a JSON object counts as an empty one.
        merged[i] = QJsonDocument::fromJson(settings[i]->toUtf8()).object();
        const QJsonObject add = incoming.object();
        for (auto it = add.begin(); it != add.end(); ++it) merged[i].insert(it.key(), it.value());
    }
    // Takes the number as sent, without comparing it with the stored one, so a client can also
    // lower the epoch.
    if (!epoch.isUndefined()) user.syncEpoch = static_cast<qint64>(epoch.toDouble());
    if (body.contains(QStringLiteral("language"))) user.language = body.value(QStringLiteral("language")).toString();
    if (body.contains(QStringLiteral("timezone"))) user.timezone = body.value(QStringLiteral("timezone")).toString();
    for (int i = 0; i < 3; ++i) {
        if (body.contains(QLatin1String(settingKeys[i]))) *settings[i] = QString::fromUtf8(QJsonDocument(merged[i]).toJson(QJsonDocument::Compact));
    }
    return ok();
}

Response FakeCloudService::dailyStat(const Request& request, User& user) {
    Data& data = m_data[user.id];
    if (request.method == "DELETE") {
        // Clears the days of this user; the nickname for the ranking stays.
        data.daily.clear();
        return ok();
    }
    if (request.method != "POST") return error(405, QStringLiteral("Method not allowed"));
    auto parsed = jsonBody(request);
    if (auto* refusal = std::get_if<Response>(&parsed)) return *refusal;
    const QJsonObject body = std::get<QJsonDocument>(parsed).object();
    if (!body.value(QStringLiteral("nickname")).isString()) return error(400, QStringLiteral("nickname must be a text"));
    const QJsonValue deltas = body.value(QStringLiteral("dailyCardsRecordDeltas"));
    if (!deltas.isArray()) return error(400, QStringLiteral("dailyCardsRecordDeltas must be an array"));
    static const char* const metrics[] = {"newcards", "recall", "reviews", "duration"};
    // All deltas are checked before the first is added. Adding cannot be repeated without counting
    // twice, so a refused request must not leave a part of itself behind.
    for (const QJsonValue& d : deltas.toArray()) {
        const QJsonObject o = d.toObject();
        const QDate date = QDate::fromString(o.value(QStringLiteral("date")).toString(), Qt::ISODate);
        if (!d.isObject() || !date.isValid()) return error(400, QStringLiteral("date must be year-month-day"));
        for (const char* metric : metrics) {
            if (!isInteger(o.value(QLatin1String(metric)))) return error(400, QStringLiteral("%1 must be an integer").arg(QLatin1String(metric)));
        }
    }
    data.rankingNickname = body.value(QStringLiteral("nickname")).toString();
    // Per-day deltas add up; the service does not know which logs they came from.
    for (const QJsonValue& d : deltas.toArray()) {
        const QJsonObject o = d.toObject();
        // A new day starts as an empty object whose missing numbers read as 0. Sending 2 reviews
        // and later 3 for the same day makes 5; a negative delta takes off.
        QJsonObject& day = data.daily[o.value(QStringLiteral("date")).toString()];
        for (const char* metric : metrics) {
            const QString key = QLatin1String(metric);
            day.insert(key, day.value(key).toDouble() + o.value(key).toDouble());
        }
    }
    return ok();
}

Response FakeCloudService::ranking(const QString& name) {
    // A file set through /_fake/ranking goes before the computed one and is sent byte for byte, so
    // it may also hold broken JSON.
    if (m_rankingFiles.contains(name)) return {200, {{"Content-Type", "application/json"}}, m_rankingFiles.value(name)};
    if (!name.endsWith(QLatin1String(".json")) || name.size() < 6) return error(404, QStringLiteral("Not found"));
    const QChar kind = name.at(0);
    // A name is one letter, the key and .json: d1970-01-02.json gives the key 1970-01-02. The 6 is
    // the letter plus the five characters of the ending.
    const QString key = name.mid(1, name.size() - 6);
    QString period;
    if (kind == QLatin1Char('d')) period = QStringLiteral("day");
    else if (kind == QLatin1Char('m')) period = QStringLiteral("month");
    else if (kind == QLatin1Char('y')) period = QStringLiteral("year");
    else return error(404, QStringLiteral("Not found"));
    static const char* const metrics[] = {"newcards", "recall", "reviews", "duration"};
    QList<QJsonObject> items;
    for (auto u = m_users.constBegin(); u != m_users.constEnd(); ++u) {
        const Data& data = m_data[u->id];
        QJsonObject item;
        bool any = false;
        for (auto d = data.daily.constBegin(); d != data.daily.constEnd(); ++d) {
            // For a day the date must equal the key; for a month or year it must begin with the
            // key and a dash, so m1970-01.json sums up 1970-01-01 and 1970-01-02. The dash keeps
            // the key 197 from matching dates in 1970.
            if (period == QLatin1String("day") ? d.key() != key : !d.key().startsWith(key + QLatin1Char('-'))) continue;
            any = true;
            for (const char* metric : metrics) {
                const QString m = QLatin1String(metric);
                item.insert(m, item.value(m).toDouble() + d.value().value(m).toDouble());
            }
        }
        // A user without a day in the period is left out, not listed with zeros. When nobody is
        // left the ranking does not exist, and the answer is 404.
        if (!any) continue;
        item.insert(QStringLiteral("user_id"), static_cast<double>(u->id));
        item.insert(QStringLiteral("nickname"), data.rankingNickname);
        // The profile form moves updatedAt, so the address changes with a new picture and a client
        // that caches by address fetches it again.
        item.insert(QStringLiteral("avatar_url"), u->avatar.isEmpty() ? QString()
                                                                       : QStringLiteral("%1/a/%2?v=%3").arg(baseUrl()).arg(u->id).arg(u->updatedAt));
        items.append(item);
    }
    if (items.isEmpty()) return error(404, QStringLiteral("Not found"));
    QJsonObject rankings;
    for (const char* metric : metrics) {
        const QString m = QLatin1String(metric);
        // The same list is sorted again for each metric, largest value first. Users with equal
        // values keep the order they had before, and the first 50 make the list.
        std::stable_sort(items.begin(), items.end(), [&](const QJsonObject& a, const QJsonObject& b) { return a.value(m).toDouble() > b.value(m).toDouble(); });
        QJsonArray top;
        for (qsizetype i = 0; i < items.size() && i < 50; ++i) top.append(items.at(i));
        rankings.insert(m, top);
    }
    return json(200, QJsonObject{{QStringLiteral("date"), key}, {QStringLiteral("period"), period}, {QStringLiteral("rankings"), rankings}});
}

// ---- Control under /_fake/ ----

Response FakeCloudService::control(const Request& request) {
    // Cuts /_fake, six characters, and keeps the slash: /_fake/reset becomes /reset.
    const QString path = request.url.path().mid(6);
    const QByteArray& m = request.method;
    // The content type is not asked for here, and a body that is empty or not JSON simply gives an
    // object without members.
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    const QJsonObject body = doc.object();
    // A member that is missing or not a number gives the fallback. Passing the present value as
    // fallback makes a request change only what it names.
    auto number = [&](const char* key, qint64 fallback) {
        const QJsonValue v = body.value(QLatin1String(key));
        return v.isDouble() ? static_cast<qint64>(v.toDouble()) : fallback;
    };
    auto userArg = [&]() -> User* {
        bool good = false;
        const qint64 id = request.query(QStringLiteral("user")).value_or(QString()).toLongLong(&good);
        return good ? user(id) : nullptr;
    };
    if (path == QLatin1String("/reset") && m == "POST") {
        reset();
        return ok();
    }
    if (path == QLatin1String("/users") && m == "POST") {
        const qint64 id = addUser(body.value(QStringLiteral("email")).toString(), body.value(QStringLiteral("password")).toString(),
                                  body.value(QStringLiteral("nickname")).toString());
        // The token comes with the new user, so a script can go on without signing in.
        return json(200, QJsonObject{{QStringLiteral("id"), static_cast<double>(id)}, {QStringLiteral("token"), issueToken(id)}});
    }
    if (path == QLatin1String("/users") && m == "PATCH") {
        User* u = userArg();
        if (!u) return error(404, QStringLiteral("no such user"));
        if (body.contains(QStringLiteral("banned"))) u->banned = body.value(QStringLiteral("banned")).toBool();
        u->cardLimit = number("card_limit", u->cardLimit);
        u->storageQuota = number("storage_quota", u->storageQuota);
        u->downloadLimit = number("download_limit", u->downloadLimit);
        return ok();
    }
    if (path == QLatin1String("/code") && m == "GET") {
        // An address that was sent no code gets status 200 with an empty code, so a script can ask
        // repeatedly until one arrives.
        return json(200, QJsonObject{{QStringLiteral("code"), lastCode(request.query(QStringLiteral("email")).value_or(QString()))}});
    }
    if (path == QLatin1String("/notifications") && m == "POST") {
        addNotification(body);
        return ok();
    }
    if (path == QLatin1String("/mcphints") && m == "PUT") {
        setMcpHints(body);
        return ok();
    }
    if (path == QLatin1String("/ranking") && m == "PUT") {
        setRankingFile(request.query(QStringLiteral("name")).value_or(QString()), request.body);
        return ok();
    }
    if (path == QLatin1String("/items") && m == "GET") {
        User* u = userArg();
        if (!u) return error(404, QStringLiteral("no such user"));
        const QString kind = request.query(QStringLiteral("kind")).value_or(QString());
        if (kind == QLatin1String("cards")) return json(200, cards(u->id));
        if (kind == QLatin1String("groups")) return json(200, groups(u->id));
        if (kind == QLatin1String("logs")) return json(200, logs(u->id));
        if (kind == QLatin1String("cardstomb")) return json(200, cardTombstones(u->id));
        if (kind == QLatin1String("groupstomb")) return json(200, groupTombstones(u->id));
        if (kind == QLatin1String("backups")) return json(200, backups(u->id));
        if (kind == QLatin1String("media")) return json(200, QJsonArray::fromStringList(mediaNames(u->id)));
        return error(400, QStringLiteral("unknown kind"));
    }
    if (path == QLatin1String("/log")) {
        if (m == "DELETE") {
            clearLog();
            return ok();
        }
        QJsonArray out;
        for (const LoggedRequest& r : m_log) {
            QJsonObject headers;
            // Names are lowered so a script finds them in one spelling. An object holds each name
            // once, so of a repeated header the last value remains.
            for (const auto& [name, value] : r.headers) headers.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
            out.append(QJsonObject{{QStringLiteral("method"), QString::fromLatin1(r.method)},
                                   {QStringLiteral("path"), r.path},
                                   {QStringLiteral("query"), r.query},
                                   {QStringLiteral("headers"), headers},
                                   {QStringLiteral("body"), QString::fromUtf8(r.body)},
                                   {QStringLiteral("time"), static_cast<double>(r.timeMs)},
                                   {QStringLiteral("ipv6"), r.ipv6},
                                   {QStringLiteral("tls"), r.tls}});
        }
        return json(200, out);
    }
    if (path == QLatin1String("/faults")) {
        if (m == "DELETE") {
            clearFaults();
            return ok();
        }
        static const QHash<QString, Fault::Kind> kinds = {{QStringLiteral("status"), Fault::Kind::Status},
                                                          {QStringLiteral("drop"), Fault::Kind::Drop},
                                                          {QStringLiteral("cut"), Fault::Kind::Cut},
                                                          {QStringLiteral("delay"), Fault::Kind::Delay},
                                                          {QStringLiteral("hold"), Fault::Kind::Hold}};
        // With an empty body this plans one answer with status 500 for the next request of any
        // method and path: an empty method is not compared, and each path starts with an empty
        // prefix.
        const QString kind = body.value(QStringLiteral("kind")).toString(QStringLiteral("status"));
        if (!kinds.contains(kind)) return error(400, QStringLiteral("unknown kind"));
        Fault f;
        f.kind = kinds.value(kind);
        f.method = body.value(QStringLiteral("method")).toString().toLatin1();
        f.pathPrefix = body.value(QStringLiteral("path")).toString();
        f.status = static_cast<int>(number("status", 500));
        f.body = body.value(QStringLiteral("body")).toString().toUtf8();
        f.delayMs = static_cast<int>(number("delay_ms", 0));
        f.times = static_cast<int>(number("times", 1));
        f.after = static_cast<int>(number("after", 0));
        addFault(f);
        return ok();
    }
    if (path == QLatin1String("/release") && m == "POST") {
        releaseHeld();
        return ok();
    }
    if (path == QLatin1String("/clock") && m == "PUT") {
        // Applied in this order, so an advance comes after a time set in the same request. The
        // answer gives the resulting time with the skew included.
        if (body.contains(QStringLiteral("now"))) setClock(number("now", 0));
        if (body.contains(QStringLiteral("advance"))) advanceClock(number("advance", 0));
        if (body.contains(QStringLiteral("skew"))) setSkew(number("skew", 0));
        return json(200, QJsonObject{{QStringLiteral("now"), static_cast<double>(now())}});
    }
    if (path == QLatin1String("/switches") && m == "PUT") {
        // The present value is the default of toBool, so switches that are not named keep their
        // position.
        m_switches.isoTimes = body.value(QStringLiteral("iso_times")).toBool(m_switches.isoTimes);
        m_switches.keepClientUpdatedAt = body.value(QStringLiteral("keep_client_updated_at")).toBool(m_switches.keepClientUpdatedAt);
        m_switches.notFoundOnUnknownDelete = body.value(QStringLiteral("not_found_on_unknown_delete")).toBool(m_switches.notFoundOnUnknownDelete);
        m_switches.logPushesPerMinute = static_cast<int>(number("log_pushes_per_minute", m_switches.logPushesPerMinute));
        return ok();
    }
    // Asked after the paths above; nullopt means that the look-ups do not know the path either.
    if (auto answer = lookupControl(request, path)) return *answer;
    return error(404, QStringLiteral("Not found"));
}

// ---- Look-ups under /_fake/ for scripts that drive the program through its windows ----

std::optional<Response> FakeCloudService::lookupControl(const Request& request, const QString& path) {
    // A user signed up through the program is known to the script only by address.
    if (path == QLatin1String("/users") && request.method == "GET") {
        // Without an address the search is for an empty one. POST and PATCH on this path have been
        // dealt with in control.
        const User* u = userByEmail(request.query(QStringLiteral("email")).value_or(QString()));
        if (!u) return error(404, QStringLiteral("no such user"));
        return json(200, QJsonObject{{QStringLiteral("id"), static_cast<double>(u->id)},
                                     {QStringLiteral("email"), u->email},
                                     {QStringLiteral("nickname"), u->nickname}});
    }
    return std::nullopt;
}
