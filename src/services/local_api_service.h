#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

class NavigatorKey;

// The local HTTP server of the browser extension and the MCP clients. One per process. So far
// only what start-up calls.
class LocalApiService {
public:
    static LocalApiService& instance();

    // The root navigator, handed over at start-up.
    void setNavigatorKey(NavigatorKey* key) { m_navigatorKey = key; }
    NavigatorKey* navigatorKey() const { return m_navigatorKey; }

    // Listens to the settings that start, stop and restart the server; starts nothing.
    void init();
    // True when the server runs afterwards; false on any error. Never throws.
    QCoro::Task<bool> start();

private:
    LocalApiService() = default;

    QPointer<NavigatorKey> m_navigatorKey;
};
