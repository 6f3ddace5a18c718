#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

// Where the program's own web downloads may go. Addresses in card text come from web pages,
// extensions and AI clients; fetching them must not reach this machine (the local API
// server among others) or the user's local network. Only http and https to hosts whose every
// address is public pass.
namespace WebDestination {

// False for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// (169.254/16, fe80::/10), shared (100.64/10), unspecified or "this network" (0/8, ::),
// multicast, broadcast and reserved (240/4) addresses, the documentation and benchmark
// ranges (192.0.2/24, 198.51.100/24, 203.0.113/24, 198.18/15, 2001:db8::/32), and for
// IPv4-mapped, -compatible, NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms of these. The
// checks below also refuse every address of this machine's own interfaces.
bool isPublicAddress(const QHostAddress& address);

// The outcome of one check: the refusal, or the address that passed.
struct Checked {
    std::optional<QString> refusal;
    QHostAddress address;
};

// Resolves the host of `url` and checks every address it has; `done` gets the first one,
// which is the one to connect to (a second lookup could answer differently). `done` is not
// called once `context` is gone.
void resolve(const QUrl& url, QObject* context, std::function<void(Checked)> done);
// The same, awaited; a lookup that takes longer than `timeout` refuses.
QCoro::Task<Checked> resolved(QUrl url, std::chrono::milliseconds timeout);

// A request for `url` that connects to the checked `address` but keeps the host name for
// the server: in Host for http, and for https in the certificate check and TLS server name.
QNetworkRequest pinnedRequest(const QUrl& url, const QHostAddress& address);

// Resolves the host of `url` and calls `done` with nothing when it may be fetched, else with
// the reason. `done` is not called once `context` is gone.
void check(const QUrl& url, QObject* context, std::function<void(std::optional<QString>)> done);

// The same, awaited; a lookup that takes longer than `timeout` refuses.
QCoro::Task<std::optional<QString>> refusal(QUrl url, std::chrono::milliseconds timeout);

// Tests serve their fixtures on 127.0.0.1: these loopback ports pass (empty: none).
void allowLoopbackPortsForTesting(QList<int> ports);

}  // namespace WebDestination
