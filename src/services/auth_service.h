#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

// The signed-in user's session. So far the token, the user's name and avatar held in memory,
// the sign-in listeners and the start-up calls.
class AuthService {
public:
    AuthService() = delete;

    // Loads the profile's sign-in; runs once.
    static QCoro::Task<void> init();
    // Checks the stored sign-in with the cloud service; absorbs its own failures.
    static QCoro::Task<void> validateSession();

    // The session token held in memory, or nothing when no user is signed in. Sends no request.
    static QCoro::Task<std::optional<QString>> getSessionToken();
    static void setSessionToken(std::optional<QString> token);
    // The token held in memory, read at once; none while signed out.
    static std::optional<QString> sessionToken() { return s_sessionToken; }
    static std::optional<QString> userNickname() { return s_userNickname; }
    static void setUserNickname(std::optional<QString> nickname) { s_userNickname = std::move(nickname); }

    // The signed-in user's id and avatar version, kept in memory.
    static void setUser(std::optional<QString> userId, std::optional<qint64> avatarVersion = std::nullopt);
    // The avatar address: empty when no user id is known.
    static QString avatarUrl();

    // Callbacks told, in registration order, after each sign-in change, profile update and
    // avatar change. A key registered again replaces its callback in place.
    static void addListener(const QString& key, std::function<void()> callback);
    static void removeListener(const QString& key);
    static void notifyListeners();

    // The application's version: the one built into the program, else the "version:" line of
    // the manifest file in the working directory, else "0.0.0". Looked up once (off the
    // user-interface thread), then cached.
    static QCoro::Task<QString> appVersion();
    // The first "version:" value at the start of a line of a manifest text, or none.
    static std::optional<QString> versionFromManifest(const QString& text);
    static void forgetAppVersionForTesting() { s_appVersion.reset(); }

    // Tells the account the user's language and time zone ("UTC+8") while a user is signed
    // in; not sent anywhere yet. Tests watch what it is handed.
    static void updateLanguageAndTimezone(const QString& language, const QString& timezone);
    static void setLanguageUpdateObserverForTesting(std::function<void(QString, QString)> observer);

private:
    static inline std::optional<QString> s_sessionToken;
    static inline std::optional<QString> s_userNickname;
    static inline std::optional<QString> s_userId;
    static inline std::optional<qint64> s_avatarVersion;
    static inline QList<QPair<QString, std::function<void()>>> s_listeners;
    static inline std::optional<QString> s_appVersion;
    static inline std::function<void(QString, QString)> s_languageUpdateObserver;
};
