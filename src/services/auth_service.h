#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "utils/api_client_factory.h"
#include "utils/errors.h"

class ApiClient;

// A refusal of the account service, with its "error" text or our fixed English text.
class AuthError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
    // `status`: the HTTP status of the refusal (0 when none is known).
    AuthError(const QString& message, int status) : QuibbetError(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status = 0;
};

// The signed-in user of the current profile and the flows that change it: start-up loading,
// the session check after start, sign-in, sign-up and password reset with e-mailed codes,
// sign-out. The sign-in is kept in the profile's quibbet.json (owner-only).
class AuthService {
public:
    AuthService() = delete;

    using Headers = QList<QPair<QString, QString>>;

    // Loads the current profile's sign-in; runs once per process.
    static QCoro::Task<void> init();
    // Builds the device headers and checks the stored sign-in with the service; never fails.
    static QCoro::Task<void> validateSession();

    // The session token, or nothing when no user is signed in. Sends no request.
    static QCoro::Task<std::optional<QString>> getSessionToken();
    static void setSessionToken(std::optional<QString> token);
    // The token held in memory, read at once; none while signed out.
    static std::optional<QString> sessionToken() { return s_sessionToken; }
    static std::optional<QString> userNickname() { return s_userNickname; }
    static void setUserNickname(std::optional<QString> nickname) { s_userNickname = std::move(nickname); }
    static std::optional<QString> userEmail() { return s_userEmail; }
    // The user's id at the service, as text; none until known.
    static std::optional<QString> userId() { return s_userId; }
    static qint64 avatarVersion() { return s_avatarVersion; }

    // Sets the user's id and avatar version in memory.
    static void setUser(std::optional<QString> userId, std::optional<qint64> avatarVersion = std::nullopt);
    // The avatar address: empty when no user id is known.
    static QString avatarUrl();

    // Callbacks told, in the order their keys were first added, after each sign-in change,
    // profile update and avatar change. A key registered again replaces its callback in place.
    static void addListener(const QString& key, std::function<void()> callback);
    static void removeListener(const QString& key);
    static void notifyListeners();

    // Sign-in flows. Failures carry the service's "error" text, or "Invalid credentials",
    // "Failed to send OTP", "Failed to verify OTP", "Failed to reset password".
    static QCoro::Task<void> signInWithPassword(QString email, QString password);
    static QCoro::Task<void> sendSignupOtp(QString email);
    static QCoro::Task<void> verifySignupOtp(QString email, QString code, QString password);
    static QCoro::Task<void> sendPasswordResetOtp(QString email);
    static QCoro::Task<void> verifyPasswordResetOtp(QString email, QString newPassword, QString code);
    // Tells the service (answer ignored, 5 s at most), then opens the guest profile.
    static QCoro::Task<void> signOut();

    // An answer body as a JSON object; anything else fails.
    static QJsonObject parseAuthPayload(const QByteArray& body);

    // The application's version: the one built into the program, else the "version:" line of
    // the manifest file in the working directory, else "0.0.0". Looked up once, then cached.
    static QCoro::Task<QString> appVersion();
    // The first "version:" value at the start of a line of a manifest text, or none.
    static std::optional<QString> versionFromManifest(const QString& text);
    static void forgetAppVersionForTesting() { s_appVersion.reset(); }

    // ---- Account operations ----
    // Failures are AuthErrors with the service's "error" text or a fixed English text; a
    // transport failure passes on as it is.

    // The trimmed nickname (blank: none) is stored locally first, then sent with the language
    // and time zone; "Profile update rejected by server (<status>)" when refused.
    static QCoro::Task<void> updateProfile(QString nickname);
    // The picture as a 256 x 256 JPEG of at most kMaxAvatarBytes: "Image decode failed",
    // "Image too large". Refused or failed uploads fail as updateProfile's do and leave the
    // avatar version as it was.
    static QCoro::Task<void> setAvatar(QByteArray imageBytes);
    // Tells the account the user's language and time zone ("UTC+8") while a user is signed
    // in; never fails. Tests may watch what it is handed.
    static QCoro::Task<void> updateLanguageAndTimezone(QString language, QString timezone);
    static void setLanguageUpdateObserverForTesting(std::function<void(QString, QString)> observer);
    // "Not logged in" without a request while signed out.
    static QCoro::Task<void> updatePassword(QString currentPassword, QString newPassword);
    static QCoro::Task<void> sendEmailUpdateOtp(QString newEmail, QString currentPassword);
    // Stores the new address locally once the service took the code.
    static QCoro::Task<void> verifyEmailUpdateOtp(QString newEmail, QString code);
    // "Unexpected response" when the service does not say the code went out.
    static QCoro::Task<void> sendDeleteAccountOTP(QString password);
    // Ends on the guest profile; the deleted user's profile directory stays on disk.
    static QCoro::Task<void> confirmDeleteAccount(QString password, QString code);

    // The language and time-zone label sent with requests and profile updates.
    static QString currentLanguage();
    static QString currentTimezone();

    static constexpr qint64 kMaxAvatarBytes = 204800;
    using AvatarProcessor = std::function<std::optional<QByteArray>(const QByteArray&)>;
    // Tests: stands in for the image processing (empty: the real one).
    static void setAvatarProcessorForTesting(AvatarProcessor processor);

    // "UTC+8": whole hours of the offset, truncated toward zero.
    static QString timezoneLabel(int offsetSeconds);
    // The language subtag sent to the service: the `locale` setting's ("pt_BR" -> "pt"), or
    // the system's for "auto", a missing or a non-text value.
    static QString requestLanguage(const QVariant& localeSetting, const QString& systemLanguage);
    // "<PRETTY_NAME> (Kernel <release>)" from an os-release text; none when there is no text.
    static QString deviceDescription(const std::optional<QByteArray>& osRelease, const QString& kernelVersion);

    static bool isRetryableAuthError(const std::exception& error);

    // Tests.
    static void resetForTesting();
    static void setOsReleasePathForTesting(QString path);
    static void setTimeoutsForTesting(std::chrono::milliseconds account, std::chrono::milliseconds signOut);

private:
    friend class AuthServiceTestAccess;

    static ApiClient& client();
    static QString url(const char* path);
    static ApiHeaders wire(const Headers& headers);
    static QCoro::Task<ApiResponse> request(QByteArray method, const char* path, QByteArray body, Headers headers,
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    static QString failureText(const ApiResponse& response, const QString& fallback);
    static QString failureText(const QJsonObject& answer, const QString& fallback);
    // The token, or "Not logged in".
    static QString requireToken();
    static ApiHeaders profileUpdateHeaders();

    // The profile form (PUT /v1/u/me) while signed in. Yields the version the service gave
    // (0 when none or nothing was sent); with `raise` off, failures are only logged.
    static QCoro::Task<qint64> syncProfileToServer(std::optional<QString> nickname, QString language, QString timezone,
                                                    std::optional<QByteArray> avatar = std::nullopt, bool raise = false);
    // Header sets of account requests.
    static QCoro::Task<Headers> buildDeviceHeaders();
    static Headers dynamicHeaders();
    static Headers authHeaders(const Headers& extra = {});
    // A sign-in POST, tried again (2 s later, three times in all) while the service reports a
    // server error or the connection fails.
    static QCoro::Task<ApiResponse> postWithRetry(QString url, QByteArray body, Headers headers);

    static QCoro::Task<void> loadConfig();
    static QCoro::Task<void> saveConfig();
    static QCoro::Task<void> migrateLegacyPreferences();
    static QCoro::Task<void> fetchProfile();
    static QCoro::Task<void> signInSuccess(const ApiResponse& response);
    static QCoro::Task<void> clearSession();
    static QCoro::Task<void> notifyAuthStateChange();
    static QCoro::Task<void> fetchNicknameFromServer();
    static qint64 extractUpdatedAtFromMap(const QJsonObject& answer);
    static qint64 parseUpdatedAt(const QJsonValue& value);

    static inline std::optional<QString> s_sessionToken;
    static inline std::optional<QString> s_userNickname;
    static inline std::optional<QString> s_userId;
    static inline std::optional<QString> s_userEmail;
    static inline qint64 s_avatarVersion = 0;
    static inline QJsonObject s_configData;
    static inline Headers s_cachedDeviceHeaders;
    static inline QList<QPair<QString, std::function<void()>>> s_listeners;
    static inline bool s_initialized = false;
    static inline bool s_legacyMoved = false;
    static inline std::optional<QString> s_appVersion;
    static inline std::function<void(QString, QString)> s_languageUpdateObserver;
    static inline AvatarProcessor s_avatarProcessor;
};
