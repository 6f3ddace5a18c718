#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <chrono>

// The desktop's light or dark preference, read from the desktop portal's settings
// (org.freedesktop.appearance color-scheme) and followed while the program runs. Every
// question is asynchronous: until the portal answers, and when nothing answers at all, the
// preference counts as light.
class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    // Values of the portal's color-scheme key.
    enum class Preference { noPreference = 0, preferDark = 1, preferLight = 2 };

    static constexpr std::chrono::milliseconds kTimeout{1500};

    // Follows the session bus.
    static DesktopColorScheme& instance();

    explicit DesktopColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);

    Preference preference() const { return m_preference; }
    bool prefersDark() const { return m_preference == Preference::preferDark; }
    // The portal has answered at least once (or told of a change).
    bool answered() const { return m_answered; }

    // Asks the portal again; `changed` follows when the answer differs.
    void refresh();

signals:
    void changed();
    // A question ended, answered or not.
    void refreshed();

public slots:
    // The portal's SettingChanged signal (QtDBus delivers signals to public slots only).
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void ask(const QString& method);
    void take(const QVariant& value);

    QDBusConnection m_bus;
    Preference m_preference = Preference::noPreference;
    bool m_answered = false;
};
