#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// A client for servers of this process on 127.0.0.1. Every call runs the event loop while it
// waits, so the server (on the same loop) can answer.
namespace test_support {

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpReply {
    int status = 0;  // 0: no HTTP answer (refused, reset, timed out)
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    RawHeaders headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const { return header(name).has_value(); }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // The names of the cross-origin headers present.
    QStringList corsHeaders() const;
};

// Any method, headers and body through QNetworkAccessManager (which adds Host itself unless
// `headers` sets one).
HttpReply httpRequest(int port, const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                      const RawHeaders& headers = {}, int timeoutMs = 15000);

// The same to any URL (https, [::1]); `trusted` are extra CA certificates to accept.
HttpReply httpRequestUrl(const QUrl& url, const QByteArray& method, const QByteArray& body = {}, const RawHeaders& headers = {},
                         int timeoutMs = 15000, const QByteArray& trustedPem = {});

// The same through the curl program: `args` go before the URL.
HttpReply curlRequest(int port, const QString& pathAndQuery, const QStringList& args = {}, int timeoutMs = 15000);

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

}  // namespace test_support
