#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

// Keeps the screen awake from construction to destruction through the desktop's
// org.freedesktop.ScreenSaver service. Neither call is waited for; without the service
// (or without a session bus) nothing happens and nothing fails.
class ScreenAwake {
public:
    explicit ScreenAwake(const QString& reason);
    ~ScreenAwake();
    ScreenAwake(const ScreenAwake&) = delete;
    ScreenAwake& operator=(const ScreenAwake&) = delete;

    // The bus used instead of the session bus; nothing restores the session bus.
    static void setBusForTesting(std::optional<QDBusConnection> bus);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
