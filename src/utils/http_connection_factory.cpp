/*
 * Picks the one address a connection to a host should use and builds the TLS settings for it.
 * resolveAddress asks a lookup for IPv4 first and asks again for every family when that gives
 * nothing or throws. The lookup is the object's own, else the process-wide test one, else
 * systemLookup, which waits for Qt's blocking resolver on a pool thread. The test lookup and the
 * extra certificates are read at each call, so setting them also affects factories that already
 * exist.
 */
#include "utils/http_connection_factory.h"

#include <QDebug>
#include <QHostInfo>
#include <QStringList>

#include "utils/api_client_factory.h"
#include "utils/off_main_thread.h"

namespace {

HttpConnectionFactory::Lookup& testLookup() {
    static HttpConnectionFactory::Lookup lookup;
    return lookup;
}

QList<QSslCertificate>& extraCertificates() {
    static QList<QSslCertificate> certificates;
    return certificates;
}

QString familyName(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol ? QStringLiteral("IPv4") : QStringLiteral("IPv6");
}

}  // namespace

HttpConnectionFactory::HttpConnectionFactory(Lookup lookup)
    : m_lookup(std::move(lookup)) {}

QCoro::Task<QList<QHostAddress>> HttpConnectionFactory::systemLookup(QString host,
                                                                      QAbstractSocket::NetworkLayerProtocol family) {
    // getaddrinfo blocks; it runs on the pool.
    const QHostInfo info = co_await offMainThread([host] { return QHostInfo::fromName(host); });
    // HostNotFound falls through to an empty list, so a caller can tell a host without addresses
    // from a resolver that failed.
    if (info.error() != QHostInfo::NoError && info.error() != QHostInfo::HostNotFound) {
        throw NetworkError(info.errorString(), NetworkError::Kind::noAddress);
    }
    QList<QHostAddress> out;
    for (const QHostAddress& address : info.addresses()) {
        // QHostInfo::fromName takes no family and may return both, so the wanted one is filtered
        // out here.
        if (family == QAbstractSocket::AnyIPProtocol || address.protocol() == family) out.append(address);
    }
    co_return out;
}

QCoro::Task<QHostAddress> HttpConnectionFactory::resolveAddress(QString host) const {
    // The copy lives in the coroutine's frame, so replacing the test lookup while this call is
    // suspended cannot destroy the function in use.
    const Lookup lookup = m_lookup ? m_lookup : testLookup() ? testLookup() : Lookup(&HttpConnectionFactory::systemLookup);
    // Carries the failure out of the handler, because co_await is not allowed inside a catch
    // block.
    std::exception_ptr ipv4Failure;
    QList<QHostAddress> ipv4;
    try {
        ipv4 = co_await lookup(host, QAbstractSocket::IPv4Protocol);
    } catch (...) {
        ipv4Failure = std::current_exception();
    }
    if (ipv4Failure) {
        qDebug().noquote() << QStringLiteral("[HttpConnectionFactory] IPv4 lookup of %1 failed: %2").arg(host, errorText(ipv4Failure));
    } else if (!ipv4.isEmpty()) {
        qDebug().noquote() << QStringLiteral("[HttpConnectionFactory] %1 -> %2").arg(host, ipv4.first().toString());
        co_return ipv4.first();
    }
    // Unlike the IPv4 attempt, a failure here reaches the caller.
    const QList<QHostAddress> all = co_await lookup(host, QAbstractSocket::AnyIPProtocol);
    if (all.isEmpty()) throw NetworkError(QStringLiteral("No address found for ") + host, NetworkError::Kind::noAddress);
    QStringList listed;
    for (const QHostAddress& address : all) listed.append(QStringLiteral("%1 (%2)").arg(address.toString(), familyName(address)));
    qDebug().noquote() << QStringLiteral("[HttpConnectionFactory] %1 has %2").arg(host, listed.join(QStringLiteral(", ")));
    for (const QHostAddress& address : all) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) co_return address;
    }
    co_return all.first();
}

bool HttpConnectionFactory::shouldUseSecureSocket(const QUrl& url, const QString& proxyHost) {
    return url.scheme() == QLatin1String("https") && proxyHost.isEmpty();
}

QSslConfiguration HttpConnectionFactory::sslConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Works on a copy, so Qt's default configuration never gains the extra certificates.
    if (!extraCertificates().isEmpty()) config.addCaCertificates(extraCertificates());
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

void HttpConnectionFactory::setLookupForTesting(Lookup lookup) { testLookup() = std::move(lookup); }

void HttpConnectionFactory::setExtraCaCertificatesForTesting(QList<QSslCertificate> certificates) {
    extraCertificates() = std::move(certificates);
}
