#include "utils/desktop_color_scheme.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Read wraps the value in one variant more than ReadOne; take off every layer.
QVariant unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}
}  // namespace

DesktopColorScheme& DesktopColorScheme::instance() {
    static DesktopColorScheme* const scheme = [] {
        auto* s = new DesktopColorScheme(QDBusConnection::sessionBus());
        s->refresh();
        return s;
    }();
    return *scheme;
}

DesktopColorScheme::DesktopColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {
    if (m_bus.isConnected()) {
        // QtDBus 6.4 builds the signal hook with the types it knows at this moment; until its own
        // types are set up (at the first marshalling), a QDBusVariant parameter never matches.
        QDBusMetaType::typeToSignature(QMetaType::fromType<QDBusVariant>());
        m_bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    }
}

void DesktopColorScheme::refresh() { ask(QStringLiteral("ReadOne")); }

void DesktopColorScheme::ask(const QString& method) {
    if (!m_bus.isConnected()) {
        emit refreshed();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kGroup << kKey;
    auto* watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(call, static_cast<int>(kTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError()) {
            // Portals before version 2 know only Read.
            if (method == u"ReadOne" && reply.error().type() == QDBusError::UnknownMethod) {
                ask(QStringLiteral("Read"));
                return;
            }
            emit refreshed();
            return;
        }
        take(reply.argumentAt(0));
        emit refreshed();
    });
}

void DesktopColorScheme::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != kGroup || key != kKey) return;
    take(value.variant());
}

void DesktopColorScheme::take(const QVariant& raw) {
    const QVariant value = unwrap(raw);
    bool ok = false;
    const uint number = value.toUInt(&ok);
    // Values the portal does not define count as no preference.
    const Preference next = ok && number <= 2 ? static_cast<Preference>(number) : Preference::noPreference;
    m_answered = true;
    if (next == m_preference) return;
    m_preference = next;
    emit changed();
}
