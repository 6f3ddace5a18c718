#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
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
// multicast, broadcast and reserved (240/4) addresses, and for IPv4-mapped or -compatible
// IPv6 forms of these.
bool isPublicAddress(const QHostAddress& address);

// Resolves the host of `url` and calls `done` with nothing when it may be fetched, else with
// the reason. `done` is not called once `context` is gone.
void check(const QUrl& url, QObject* context, std::function<void(std::optional<QString>)> done);

// The same, awaited; a lookup that takes longer than `timeout` refuses.
QCoro::Task<std::optional<QString>> refusal(QUrl url, std::chrono::milliseconds timeout);

// Tests serve their fixtures on 127.0.0.1: these loopback ports pass (empty: none).
void allowLoopbackPortsForTesting(QList<int> ports);

}  // namespace WebDestination
