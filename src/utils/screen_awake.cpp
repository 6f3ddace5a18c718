/*
 * Inhibits the desktop's screen saver over D-Bus for as long as an object lives. The constructor
 * sends Inhibit and returns at once; the reply handler puts the cookie into a State it shares with
 * the object. A cookie that arrives is handed back once: by the destructor if it is already
 * stored, else by the handler, which sees the released flag.
 */
#include "utils/screen_awake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

std::optional<QDBusConnection>& testBus() {
    static std::optional<QDBusConnection> bus;
    return bus;
}

QDBusConnection bus() { return testBus() ? *testBus() : QDBusConnection::sessionBus(); }

void unInhibit(const QDBusConnection& connection, uint cookie) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
    call << cookie;
    connection.asyncCall(call);
}

}  // namespace

struct ScreenAwake::State {
    QDBusConnection connection{QString()};
    // Stays empty when Inhibit fails or has no answer yet; the destructor then sends nothing.
    std::optional<uint> cookie;
    bool released = false;
};

ScreenAwake::ScreenAwake(const QString& reason) : m_state(std::make_shared<State>()) {
    m_state->connection = bus();
    if (!m_state->connection.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    call << QStringLiteral("quibbet") << reason;
    auto* watcher = new QDBusPendingCallWatcher(m_state->connection.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state = m_state](QDBusPendingCallWatcher* self) {
                         const QDBusPendingReply<uint> reply = *self;
                         // The watcher has no parent and is still emitting its signal, so its
                         // deletion waits for the event loop.
                         self->deleteLater();
                         if (reply.isError()) return;
                         // Released before the answer came: give the cookie back at once.
                         if (state->released) {
                             unInhibit(state->connection, reply.value());
                         } else {
                             state->cookie = reply.value();
                         }
                     });
}

ScreenAwake::~ScreenAwake() {
    m_state->released = true;
    if (m_state->cookie) unInhibit(m_state->connection, *m_state->cookie);
}

void ScreenAwake::setBusForTesting(std::optional<QDBusConnection> bus) { testBus() = std::move(bus); }
