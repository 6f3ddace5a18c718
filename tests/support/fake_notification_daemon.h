/*
 * Answers D-Bus calls to the notification interface so a test can play the desktop side. A test
 * sets the public fields, which are read afresh at each call, so behaviour can change between two
 * calls. All calls arrive in handleMessage, which picks a reply by member name and stores what was
 * shown or closed for the accessors. The object owns the service name and path on its connection
 * for as long as it lives.
 */
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QStringList>

// The desktop notification daemon (org.freedesktop.Notifications) on a test's bus: answers,
// fails or stays silent on demand, hands out ids from 1 and records what it was asked.
class FakeNotificationDaemon : public QDBusVirtualObject {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

    // With silent the call is still counted but gets no reply, so the caller waits until its own
    // timeout.
    enum class Mode { answer, fail, silent };

    struct Shown {
        uint id;
        QString appName;
        QString icon;
        QString summary;
        QString body;
    };

    // What the readiness call (GetServerInformation) and Notify do; `failNotifies` Notify calls
    // fail before the mode applies. Ids start at 1001.
    Mode readiness = Mode::answer;
    Mode notify = Mode::answer;
    int failNotifies = 0;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup")};

    // Registers the daemon on `bus` (a connection of its own).
    explicit FakeNotificationDaemon(QDBusConnection bus) : m_bus(std::move(bus)) {
        // Callers find the daemon by the service name and reach handleMessage through the virtual
        // object at the path, so both are needed.
        m_bus.registerService(kService);
        m_bus.registerVirtualObject(kPath, this);
    }
    ~FakeNotificationDaemon() override {
        // The connection may outlive this object, so the path is released before it could route a
        // call to a destroyed handler.
        m_bus.unregisterObject(kPath);
        m_bus.unregisterService(kService);
    }

    const QList<Shown>& shown() const { return m_shown; }
    const QList<uint>& closed() const { return m_closed; }
    int readinessCalls() const { return m_readinessCalls; }
    int notifyCalls() const { return m_notifyCalls; }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        // The interface must match exactly: a call that names none is refused as well.
        if (message.interface() != kInterface) {
            connection.send(message.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("No such interface")));
            return true;
        }
        if (member == u"GetServerInformation") {
            ++m_readinessCalls;
            // Returning true claims the message as handled; with false Qt would send an error
            // reply itself and the silence would be lost.
            if (readiness == Mode::silent) return true;
            if (readiness == Mode::fail) {
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("daemon broken")));
                return true;
            }
            connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("tests"),
                                                             QStringLiteral("1.0"), QStringLiteral("1.2")}));
            return true;
        }
        if (member == u"GetCapabilities") {
            // The QVariant wrapper sends the list as one string-array argument.
            connection.send(message.createReply(QVariant(capabilities)));
            return true;
        }
        if (member == u"Notify") {
            ++m_notifyCalls;
            // The mode is chosen before the countdown. With failNotifies = 2 and notify = answer,
            // calls one and two fail and the third is shown with id 1001.
            const Mode mode = failNotifies > 0 ? Mode::fail : notify;
            if (failNotifies > 0) --failNotifies;
            if (mode == Mode::silent) return true;
            if (mode == Mode::fail) {
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("cannot show")));
                return true;
            }
            const QVariantList args = message.arguments();
            if (args.size() != 8) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("bad arguments")));
                return true;
            }
            const uint id = ++m_lastId;
            // args[1], the id to replace, is not looked at: a replacing call adds a new entry with
            // a new id.
            m_shown.append({id, args[0].toString(), args[2].toString(), args[3].toString(), args[4].toString()});
            connection.send(message.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (member == u"CloseNotification") {
            // The id is recorded even if it was never handed out, and a call without arguments
            // records 0. Entries in m_shown stay.
            m_closed.append(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method")));
        return true;
    }

private:
    QDBusConnection m_bus;
    QList<Shown> m_shown;
    QList<uint> m_closed;
    uint m_lastId = 1000;  // far from inbox ids, so a mix-up shows
    int m_readinessCalls = 0;
    int m_notifyCalls = 0;
};
