/*
 * Decides whether a URL may be fetched: the scheme is tested first, then the host is resolved and
 * its addresses are judged one by one. A single address that is not public refuses the whole host.
 * check() reports through a callback, where no reason means allowed, and refusal() turns that
 * callback into an awaitable with a time limit. The one exception is a process-wide list of
 * loopback ports, empty until it is set.
 */
#include "services/web_destination.h"

#include <QCoro/QCoroSignal>
#include <QHostInfo>
#include <QPointer>

namespace {

QList<int>& allowedLoopbackPorts() {
    static QList<int> ports;
    return ports;
}

bool isPublicIPv4(quint32 a) {
    const auto in = [a](quint32 network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return !(in(0x00000000, 8)         // this network, unspecified
             || in(0x0A000000, 8)      // 10/8
             || in(0x64400000, 10)     // 100.64/10, shared
             || in(0x7F000000, 8)      // loopback
             || in(0xA9FE0000, 16)     // 169.254/16, link-local
             || in(0xAC100000, 12)     // 172.16/12
             || in(0xC0A80000, 16)     // 192.168/16
             || in(0xE0000000, 4)      // multicast
             || in(0xF0000000, 4));    // reserved and broadcast
}

bool isPublicIPv6(const Q_IPV6ADDR& a) {
    bool firstTenZero = true;
    for (int i = 0; i < 10; ++i) firstTenZero = firstTenZero && a[i] == 0;
    const quint32 tail = quint32(a[12]) << 24 | quint32(a[13]) << 16 | quint32(a[14]) << 8 | quint32(a[15]);
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which includes :: and ::1).
    if (firstTenZero && a[10] == 0xff && a[11] == 0xff) return isPublicIPv4(tail);
    // ::1 leaves a tail of 1, which falls into 0/8, so IPv6 loopback is refused here.
    if (firstTenZero && a[10] == 0 && a[11] == 0) return isPublicIPv4(tail);
    if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7, unique local
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10, link-local
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // fec0::/10, old site-local
    if (a[0] == 0xff) return false;                           // multicast
    return true;
}

// Carries the end of one lookup to an awaiting coroutine.
class LookupSignal : public QObject {
    Q_OBJECT
signals:
    void done();
};

}  // namespace

namespace WebDestination {

bool isPublicAddress(const QHostAddress& address) {
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        return isPublicIPv4(address.toIPv4Address());
    case QAbstractSocket::IPv6Protocol:
        return isPublicIPv6(address.toIPv6Address());
    default:
        return false;
    }
}

void check(const QUrl& url, QObject* context, std::function<void(std::optional<QString>)> done) {
    const QString scheme = url.scheme().toLower();
    // Early refusals also go through the event loop, so `done` does not run inside check() on
    // these paths. The lambda moves `done` away, so the caller must return right after it.
    const auto refuseLater = [context, &done](QString reason) {
        QMetaObject::invokeMethod(
            context, [done = std::move(done), reason = std::move(reason)] { done(reason); }, Qt::QueuedConnection);
    };
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        refuseLater(QStringLiteral("unsupported scheme ") + scheme);
        return;
    }
    const QString host = url.host();
    if (host.isEmpty()) {
        refuseLater(QStringLiteral("no host in the address"));
        return;
    }
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    QHostInfo::lookupHost(host, context, [host, port, done = std::move(done)](const QHostInfo& info) {
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            done(QStringLiteral("host ") + host + QStringLiteral(" not found"));
            return;
        }
        for (const QHostAddress& address : info.addresses()) {
            if (isPublicAddress(address)) continue;
            if (address.isLoopback() && allowedLoopbackPorts().contains(port)) continue;
            done(QStringLiteral("host ") + host + QStringLiteral(" is not public (") + address.toString() +
                 QLatin1Char(')'));
            return;
        }
        done(std::nullopt);
    });
}

QCoro::Task<std::optional<QString>> refusal(QUrl url, std::chrono::milliseconds timeout) {
    LookupSignal signal;
    // The outer optional tells whether check() has answered, the inner one holds the reason.
    std::optional<std::optional<QString>> result;
    check(url, &signal, [&](std::optional<QString> reason) {
        result.emplace(std::move(reason));
        emit signal.done();
    });
    // Awaiting a signal that was already emitted would only run into the timeout.
    if (!result) {
        const auto ended = co_await qCoro(&signal, &LookupSignal::done, timeout);
        // Returning destroys `signal`, the context of the lookup, so a late answer cannot touch
        // the dead locals captured by reference.
        if (!ended) co_return QStringLiteral("no address for the host within %1 ms").arg(timeout.count());
    }
    co_return *result;
}

void allowLoopbackPortsForTesting(QList<int> ports) { allowedLoopbackPorts() = std::move(ports); }

}  // namespace WebDestination

#include "web_destination.moc"
