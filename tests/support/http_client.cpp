/*
 * Sends HTTP requests from a test and gathers status, headers and body into one HttpReply, through
 * Qt's network classes or the curl program. Both ways wait in a local event loop, so a server
 * living on the same thread can answer meanwhile. A timer bounds each wait, and a request that got
 * no HTTP answer comes back with status 0.
 */
#include "support/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

namespace test_support {

namespace {

const QByteArray kCorsNames[] = {"access-control-allow-origin", "access-control-allow-methods",
                                 "access-control-allow-headers", "vary"};

// Deleted as the application goes down: its HTTP thread, left running with a kept-alive
// connection, would otherwise race the teardown of Qt's globals at exit.
QNetworkAccessManager* s_manager = nullptr;

QNetworkAccessManager& manager() {
    // Created on first use. The post routine also clears the pointer, so a later application in
    // the same process gets a new manager.
    if (!s_manager) {
        s_manager = new QNetworkAccessManager;
        qAddPostRoutine([] {
            delete s_manager;
            s_manager = nullptr;
        });
    }
    return *s_manager;
}

// Status line, headers and body of curl -i output; informational (1xx) blocks are skipped.
HttpReply parseCurlOutput(const QByteArray& output) {
    HttpReply reply;
    QByteArray rest = output;
    // Each round takes one header block. For a 100 block followed by a 200 block the loop runs
    // twice, and only the headers of the second are kept. The break leaves the body alone, even if
    // it starts with "HTTP/".
    while (rest.startsWith("HTTP/")) {
        const qsizetype end = rest.indexOf("\r\n\r\n");
        const QByteArray head = end < 0 ? rest : rest.left(end);
        rest = end < 0 ? QByteArray() : rest.mid(end + 4);
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        reply.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
        reply.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            // Cutting at the first colon keeps values that contain colons whole; trimming removes
            // the carriage return that the split left.
            if (colon > 0) reply.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
        }
        if (reply.status >= 200) break;
    }
    reply.body = rest;
    return reply;
}

}  // namespace

std::optional<QByteArray> HttpReply::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins when a header is repeated.
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

QStringList HttpReply::corsHeaders() const {
    QStringList present;
    // The result follows the order of kCorsNames, not that of the reply.
    for (const QByteArray& name : kCorsNames) {
        if (hasHeader(name)) present.append(QString::fromLatin1(name));
    }
    return present;
}

HttpReply httpRequest(int port, const QByteArray& method, const QString& pathAndQuery, const QByteArray& body,
                      const RawHeaders& headers, int timeoutMs) {
    return httpRequestUrl(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)), method, body, headers,
                          timeoutMs);
}

HttpReply httpRequestUrl(const QUrl& url, const QByteArray& method, const QByteArray& body, const RawHeaders& headers,
                         int timeoutMs, const QByteArray& trustedPem) {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    // A fresh connection for every https call: trust given to one call must not carry over.
    if (url.scheme() == QLatin1String("https")) manager().clearConnectionCache();
    if (!trustedPem.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities, and for this request only.
        tls.addCaCertificates(QSslCertificate::fromData(trustedPem));
        request.setSslConfiguration(tls);
    }
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    QNetworkReply* reply = manager().sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The transfer timeout counts time without progress, so a slowly trickling answer could
    // outlast it. This timer caps the whole wait: 5000 gives 6000 ms.
    QTimer::singleShot(timeoutMs + 1000, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    HttpReply out;
    // Aborting first makes the error read below report the cancellation.
    if (!reply->isFinished()) reply->abort();
    out.error = reply->error();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& pair : reply->rawHeaderPairs()) out.headers.append(pair);
    out.body = reply->readAll();
    reply->deleteLater();
    return out;
}

HttpReply curlRequest(int port, const QString& pathAndQuery, const QStringList& args, int timeoutMs) {
    QProcess curl;
    // The parser needs the headers that -i prints. The limit is in whole seconds: 2500 gives 2,
    // and anything under 1000 gives 0, which curl takes as no limit, leaving the timer below to
    // end the wait.
    QStringList all{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                    QString::number(timeoutMs / 1000)};
    all += args;
    all.append(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery));
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs + 2000, &loop, &QEventLoop::quit);
    curl.start(QStringLiteral("curl"), all);
    // The server answers on this loop: curl must not be waited for blockingly.
    loop.exec();
    // Still running means the timer ended the loop; whatever curl printed by then is parsed.
    if (curl.state() != QProcess::NotRunning) {
        curl.kill();
        curl.waitForFinished(2000);
    }
    return parseCurlOutput(curl.readAllStandardOutput());
}

int freeLoopbackPort() {
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the port is held by nobody
    // until the caller binds it; 0 means listening failed.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

}  // namespace test_support
