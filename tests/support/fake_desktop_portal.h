#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

// A D-Bus session bus of the test's own (a dbus-daemon child process), so that nothing on
// the machine's bus is touched. available() is false when dbus-daemon is not installed.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) return;
        m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                 QStringLiteral("--print-address=1")});
        if (!m_process.waitForStarted(5000)) return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) {
        }
        m_address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateSessionBus() {
        for (const QString& name : m_names) QDBusConnection::disconnectFromBus(name);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool available() const { return !m_address.isEmpty(); }
    const QString& address() const { return m_address; }
    // The bus dies under its connections, as when the desktop session's bus goes away.
    void kill() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // A new connection to this bus.
    QDBusConnection connect() {
        static int counter = 0;
        const QString name = QStringLiteral("private-bus-%1").arg(++counter);
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_process;
    QString m_address;
    QStringList m_names;
};

// The settings interface of the desktop portal, answering the color-scheme key. Older
// portals know only Read, which wraps the value in one more variant.
class FakeDesktopPortal : public QDBusVirtualObject {
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

    // Registers the portal on `bus` (a connection of its own).
    FakeDesktopPortal(QDBusConnection bus, std::optional<uint> colorScheme, bool knowsReadOne = true)
        : m_bus(std::move(bus)), m_colorScheme(colorScheme), m_knowsReadOne(knowsReadOne) {
        m_bus.registerService(kService);
        m_bus.registerVirtualObject(kPath, this);
    }
    ~FakeDesktopPortal() override {
        m_bus.unregisterObject(kPath);
        m_bus.unregisterService(kService);
    }

    // Tells listeners that the preference changed.
    void announce(uint colorScheme) {
        m_colorScheme = colorScheme;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(colorScheme));
        m_bus.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kInterface) return false;
        const bool readOne = message.member() == u"ReadOne";
        if (!(readOne && m_knowsReadOne) && message.member() != u"Read") {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method")));
            return true;
        }
        const QVariantList args = message.arguments();
        if (!m_colorScheme || args.size() != 2 || args[0].toString() != u"org.freedesktop.appearance" ||
            args[1].toString() != u"color-scheme") {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        QVariant value = QVariant::fromValue(QDBusVariant(*m_colorScheme));
        if (!readOne) value = QVariant::fromValue(QDBusVariant(value));
        connection.send(message.createReply(value));
        return true;
    }

private:
    QDBusConnection m_bus;
    std::optional<uint> m_colorScheme;
    bool m_knowsReadOne;
};
