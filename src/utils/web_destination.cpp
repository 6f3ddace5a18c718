/*
 * Decides whether a URL may be fetched by looking up its host and testing the addresses found.
 * resolve does the work and reports through a callback; check and refusal keep only its reason,
 * and resolved wraps it for coroutines with a time limit. Passing the address that came back to
 * pinnedRequest makes the connection go to the one that was tested, not to the result of a second
 * lookup. The list of loopback ports let through is shared by the whole process.
 */
#include "utils/web_destination.h"

#include <QCoro/QCoroSignal>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>

#include <algorithm>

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
             || in(0xC0000200, 24)     // 192.0.2/24, documentation
             || in(0xC6336400, 24)     // 198.51.100/24, documentation
             || in(0xCB007100, 24)     // 203.0.113/24, documentation
             || in(0xC6120000, 15)     // 198.18/15, benchmarking
             || in(0xC0000000, 24)     // 192.0.0/24, protocol assignments
             || in(0xE0000000, 4)      // multicast
             || in(0xF0000000, 4));    // reserved and broadcast
}

bool isPublicIPv6(const Q_IPV6ADDR& a) {
    bool firstTenZero = true;
    for (int i = 0; i < 10; ++i) firstTenZero = firstTenZero && a[i] == 0;
    const quint32 tail = quint32(a[12]) << 24 | quint32(a[13]) << 16 | quint32(a[14]) << 8 | quint32(a[15]);
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which includes :: and ::1).
    if (firstTenZero && a[10] == 0xff && a[11] == 0xff) return isPublicIPv4(tail);
    // For ::1 the tail is 1, which falls in 0/8 and is refused there; no separate loopback test is
    // needed.
    if (firstTenZero && a[10] == 0 && a[11] == 0) return isPublicIPv4(tail);
    // 64:ff9b::a.b.c.d (NAT64) and 2002:aabb:ccdd:: (6to4) reach the IPv4 address inside.
    const bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b &&
                       std::all_of(a.c + 4, a.c + 12, [](quint8 b) { return b == 0; });
    if (nat64) return isPublicIPv4(tail);
    if (a[0] == 0x20 && a[1] == 0x02)
        return isPublicIPv4(quint32(a[2]) << 24 | quint32(a[3]) << 16 | quint32(a[4]) << 8 | quint32(a[5]));
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // 2001:db8::/32, documentation
    if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7, unique local
    // The mask keeps the top two bits of the second byte, so fe80 to febf match here and fec0 to
    // feff on the next line.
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
    // A null address is neither protocol and counts as not public.
    default:
        return false;
    }
}

void resolve(const QUrl& url, QObject* context, std::function<void(Checked)> done) {
    const QString scheme = url.scheme().toLower();
    // Posts the refusal to the context's event loop, so done is not called from inside resolve and
    // is dropped if the context goes first. It moves done out, so it can be used once and the
    // caller must return right after.
    const auto refuseLater = [context, &done](QString reason) {
        QMetaObject::invokeMethod(
            context, [done = std::move(done), reason = std::move(reason)] { done(Checked{reason, {}}); },
            Qt::QueuedConnection);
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
    // A port written in the URL wins; the scheme's default is filled in so that the loopback list
    // can be compared with a real number.
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    QHostInfo::lookupHost(host, context, [host, port, done = std::move(done)](const QHostInfo& info) {
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            done(Checked{QStringLiteral("host ") + host + QStringLiteral(" not found"), {}});
            return;
        }
        const QList<QHostAddress> own = QNetworkInterface::allAddresses();
        // One refused address refuses the whole host, even when others are public.
        for (const QHostAddress& address : info.addresses()) {
            // Must come before the test against this machine's own addresses, which include
            // loopback and would refuse it.
            if (address.isLoopback() && allowedLoopbackPorts().contains(port)) continue;
            // This machine under any of its names is as local as loopback.
            const bool ours = std::any_of(own.begin(), own.end(), [&address](const QHostAddress& mine) {
                return mine.isEqual(address, QHostAddress::TolerantConversion);
            });
            if (isPublicAddress(address) && !ours) continue;
            done(Checked{QStringLiteral("host ") + host + QStringLiteral(" is not public (") + address.toString() +
                             QLatin1Char(')'),
                         {}});
            return;
        }
        done(Checked{std::nullopt, info.addresses().first()});
    });
}

void check(const QUrl& url, QObject* context, std::function<void(std::optional<QString>)> done) {
    resolve(url, context, [done = std::move(done)](Checked checked) { done(std::move(checked.refusal)); });
}

QCoro::Task<Checked> resolved(QUrl url, std::chrono::milliseconds timeout) {
    // Serves as the lookup's context too: when a timeout ends this coroutine, the signal dies with
    // it and a late answer is dropped instead of writing to a result that is gone.
    LookupSignal signal;
    std::optional<Checked> result;
    resolve(url, &signal, [&](Checked checked) {
        result.emplace(std::move(checked));
        emit signal.done();
    });
    // Awaiting a signal that was already emitted would last until the timeout, so the result is
    // looked at first.
    if (!result) {
        const auto ended = co_await qCoro(&signal, &LookupSignal::done, timeout);
        if (!ended) co_return Checked{QStringLiteral("no address for the host within %1 ms").arg(timeout.count()), {}};
    }
    co_return *result;
}

QCoro::Task<std::optional<QString>> refusal(QUrl url, std::chrono::milliseconds timeout) {
    co_return (co_await resolved(std::move(url), timeout)).refusal;
}

QNetworkRequest pinnedRequest(const QUrl& url, const QHostAddress& address) {
    // Without a checked address the request goes out by name, with the usual lookup.
    if (address.isNull()) return QNetworkRequest(url);
    QUrl direct = url;
    direct.setHost(address.toString());
    QNetworkRequest request(direct);
    // The name stays what the server sees: in Host, and for https in the certificate check
    // and the TLS server name.
    QByteArray host = QUrl::toAce(url.host());
    // port() is -1 when the URL names none; an explicit 8080 appends ":8080".
    if (url.port() != -1) host += ':' + QByteArray::number(url.port());
    request.setRawHeader("Host", host);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) request.setPeerVerifyName(url.host());
    return request;
}

void allowLoopbackPortsForTesting(QList<int> ports) { allowedLoopbackPorts() = std::move(ports); }

}  // namespace WebDestination

#include "web_destination.moc"
