#pragma once

#include <QAbstractSocket>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>

// Chooses the address every cloud connection goes to: an IPv4 address when the host has one,
// else the first address it has. The request is then sent to that address literal while TLS
// checks the certificate against the host name.
class HttpConnectionFactory {
public:
    // Looks a host up for one address family (AnyIPProtocol: every family). A host that is not
    // found yields an empty list; other failures throw.
    using Lookup = std::function<QCoro::Task<QList<QHostAddress>>(QString host, QAbstractSocket::NetworkLayerProtocol family)>;

    // With no lookup given, the one set for tests (when any) or the system resolver.
    explicit HttpConnectionFactory(Lookup lookup = {});

    // One address for host; a NetworkError "No address found for <host>" when it has none.
    QCoro::Task<QHostAddress> resolveAddress(QString host) const;

    // True for https when no proxy is given (the program never gives one).
    static bool shouldUseSecureSocket(const QUrl& url, const QString& proxyHost = {});

    // The system trust store, plus the certificates tests added.
    static QSslConfiguration sslConfiguration();

    // Tests: every factory made without a lookup of its own uses this one (empty: the system's).
    static void setLookupForTesting(Lookup lookup);
    // Tests: trust this CA too. An empty list forgets what was added.
    static void setExtraCaCertificatesForTesting(QList<QSslCertificate> certificates);

    static QCoro::Task<QList<QHostAddress>> systemLookup(QString host, QAbstractSocket::NetworkLayerProtocol family);

private:
    Lookup m_lookup;
};
