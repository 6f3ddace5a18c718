/*
 * Keeps the account session in static members and mirrors it in the profile's configuration file
 * (token, email, avatar version) and the settings table (user id, nickname). init fills the
 * members from both; validateSession then builds the device headers that later requests carry and
 * checks the token with the service. Most requests run through one shared client that hands back
 * every HTTP status, so the flows test the status themselves. A successful sign-in and a cleared
 * session both save the stores, inform ProfileManager and then call the listeners. Answers that
 * arrive after the token has changed are dropped by the profile and nickname fetches.
 */
#include "services/auth_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>

#include "exchange/text_service.h"
#include "services/app_settings_service.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "utils/clock.h"
#include "utils/http_connection_factory.h"
#include "utils/off_main_thread.h"
#include "utils/timers.h"

namespace {
// The avatar version before the user ever changed the picture.
constexpr qint64 kDefaultAvatarVersion = 1715400000000;
// Read when the program carries no version of its own.
constexpr auto kManifestFile = "quibbet.yaml";
// 1 << 20 is 1,048,576 bytes; it bounds the read, so a huge file of that name cannot fill the
// memory.
constexpr qint64 kManifestMaxBytes = 1 << 20;
constexpr qint64 kOsReleaseMaxBytes = 64 * 1024;

// Account requests get no answer-time limit from the service side; ours keep the window from
// waiting for ever. Sign-out's answer is ignored, so it waits least.
constexpr std::chrono::milliseconds kAccountTimeout{30'000};
constexpr std::chrono::milliseconds kSignOutTimeout{5'000};

// These names serve both the configuration file and the old preferences.ini. Renaming one makes
// values already saved under it unreadable, which for the token means a lost sign-in.
const QString kTokenKey = QStringLiteral("session_token");
const QString kEmailKey = QStringLiteral("user_email");
const QString kAvatarKey = QStringLiteral("avatar_v");

// Gathered in one struct so that resetForTesting can restore all the defaults with a single
// assignment, which also destroys the client.
struct AccountState {
    std::unique_ptr<ApiClient> client;
    std::chrono::milliseconds timeout = kAccountTimeout;
    std::chrono::milliseconds signOutTimeout = kSignOutTimeout;
    QString osReleasePath = QStringLiteral("/etc/os-release");
};

// Built on first use, so no order among static objects matters. The cleanup routine is registered
// in the same initializer and hence once. It resets only the client; the timeouts and the path
// live on.
AccountState& state() {
    static AccountState s = [] {
        // The client's network manager runs a thread of its own: it ends with the application,
        // not among the static destructors, where the TLS library may be cleaned up already.
        qAddPostRoutine([] { state().client.reset(); });
        return AccountState{};
    }();
    return s;
}

// Suspends the coroutine instead of blocking the thread, so the event loop keeps running during
// the wait.
QCoro::Task<void> pause(qint64 ms) { co_await Timers::wait(ms, QCoreApplication::instance()); }

// An integer of a JSON answer or file: a whole number, or (where allowed) a text holding one.
std::optional<qint64> integerOf(const QJsonValue& value, bool textAllowed) {
    // JSON numbers are doubles. The round trip through qint64 tells whole numbers from fractions:
    // 5.0 gives 5, while 5.5 gives nothing.
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d))) return static_cast<qint64>(d);
        return std::nullopt;
    }
    if (textAllowed && value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

// Missing, null, non-text and empty values all read as absent, so callers have a single case to
// handle.
std::optional<QString> settingText(const QString& key) {
    const std::optional<QVariant> value = DatabaseService::getSettingValue(key);
    if (!value || value->isNull()) return std::nullopt;
    if (value->typeId() == QMetaType::QString) {
        const QString text = value->toString();
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return std::nullopt;
}

// The stored id: an integer, or a text holding one.
std::optional<QString> settingUid() {
    const std::optional<QVariant> value = DatabaseService::getSettingValue(QStringLiteral("internal_uid"));
    if (!value || value->isNull()) return std::nullopt;
    bool ok = false;
    // The text form is tried first and covers integers and texts such as " 42 ". The double form
    // then accepts a whole number written with a fraction: "42.0" gives "42", while "12.5" gives
    // nothing.
    const qint64 n = value->toString().trimmed().toLongLong(&ok);
    if (ok) return QString::number(n);
    const double d = value->toDouble(&ok);
    if (ok && d == static_cast<double>(static_cast<qint64>(d))) return QString::number(static_cast<qint64>(d));
    return std::nullopt;
}

// A text entry of the configuration; another kind reads as absent, with a warning.
std::optional<QString> configText(const QJsonObject& config, const QString& key) {
    const QJsonValue value = config.value(key);
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (!value.isString()) {
        qWarning().noquote() << QStringLiteral("[AuthService] ignoring \"%1\" of the profile configuration: not a text").arg(key);
        return std::nullopt;
    }
    return value.toString();
}

// Zero stands for no known version. Missing and unusable entries give it, and negative numbers are
// raised to it, so callers can simply test for a value above zero.
qint64 configAvatarVersion(const QJsonObject& config) {
    const QJsonValue value = config.value(kAvatarKey);
    if (value.isUndefined() || value.isNull()) return 0;
    const std::optional<qint64> n = integerOf(value, /*textAllowed=*/true);
    if (!n) {
        qWarning().noquote() << "[AuthService] ignoring \"avatar_v\" of the profile configuration: not an integer";
        return 0;
    }
    return std::max<qint64>(0, *n);
}

// Every member is written as a JSON text, codes included, so leading zeros survive: {"otp",
// "0042"} becomes {"otp":"0042"}.
QByteArray bodyOf(std::initializer_list<std::pair<const char*, QString>> members) {
    QJsonObject object;
    for (const auto& [key, value] : members) object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

// ---- State ----

QCoro::Task<std::optional<QString>> AuthService::getSessionToken() {
    // A copy: QCoro's promise moves from an lvalue given to co_return, which would empty the static.
    std::optional<QString> token = s_sessionToken;
    // Falls back to the loaded configuration when the member is unset. Resetting s_sessionToken
    // alone is thus not a sign-out for callers of this method; clearSession removes the token from
    // both places.
    if (!token) token = configText(s_configData, kTokenKey);
    co_return token;
}

void AuthService::setSessionToken(std::optional<QString> token) { s_sessionToken = std::move(token); }

// A missing version is stored as zero, which makes the next avatarUrl call look into the
// configuration.
void AuthService::setUser(std::optional<QString> userId, std::optional<qint64> avatarVersion) {
    s_userId = std::move(userId);
    s_avatarVersion = avatarVersion.value_or(0);
}

// The version in the query changes with the picture, so a cache keyed by address fetches the new
// one. A version found in the configuration is kept in the member; with none at all the default
// constant is used. User 42 with version 7 gives a path ending in /a/42?v=7. Without a user id the
// result is empty.
QString AuthService::avatarUrl() {
    if (!s_userId || s_userId->isEmpty()) return {};
    if (s_avatarVersion == 0) {
        const qint64 stored = configAvatarVersion(s_configData);
        if (stored > 0) s_avatarVersion = stored;
    }
    const QString base = ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash);
    return QStringLiteral("%1/a/%2?v=%3").arg(base, *s_userId).arg(s_avatarVersion > 0 ? s_avatarVersion : kDefaultAvatarVersion);
}

// Keys are unique: registering a known key replaces its callback in place and keeps its position
// in the calling order, so a window that registers again is not called twice.
void AuthService::addListener(const QString& key, std::function<void()> callback) {
    for (auto& entry : s_listeners) {
        if (entry.first == key) {
            entry.second = std::move(callback);
            return;
        }
    }
    s_listeners.append({key, std::move(callback)});
}

void AuthService::removeListener(const QString& key) {
    s_listeners.removeIf([&key](const auto& entry) { return entry.first == key; });
}

void AuthService::notifyListeners() {
    // A copy: a listener may register or remove listeners while it runs.
    const auto listeners = s_listeners;
    // Because the round runs over the copy, a listener removed during it is still called this
    // once, and one added during it waits for the next round. What a callback captures must
    // outlive the round.
    for (const auto& entry : listeners) {
        if (entry.second) entry.second();
    }
}

void AuthService::resetForTesting() {
    s_sessionToken.reset();
    s_userNickname.reset();
    s_userId.reset();
    s_userEmail.reset();
    s_avatarVersion = 0;
    s_configData = {};
    s_cachedDeviceHeaders.clear();
    s_initialized = false;
    s_legacyMoved = false;
    s_avatarProcessor = {};
    // Replaces the whole state, so the shared client goes too and the next request builds a new
    // one with the default timeout.
    state() = AccountState();
}

void AuthService::setOsReleasePathForTesting(QString path) { state().osReleasePath = std::move(path); }

void AuthService::setTimeoutsForTesting(std::chrono::milliseconds account, std::chrono::milliseconds signOut) {
    state().timeout = account;
    state().signOutTimeout = signOut;
    // The account timeout is given to the client when it is built, so an existing client would
    // keep the old one. The sign-out timeout travels with its request and needs no rebuild.
    state().client.reset();
}

// ---- Start-up ----

QCoro::Task<void> AuthService::init() {
    if (s_initialized) co_return;
    // Set before the first wait, so a second call arriving meanwhile does not load again. That
    // call returns at once, without waiting for the first to finish.
    s_initialized = true;
    co_await loadConfig();
    s_userNickname = settingText(QStringLiteral("user_nickname"));
    s_sessionToken = configText(s_configData, kTokenKey);
    s_userEmail = configText(s_configData, kEmailKey);
    s_userId = settingUid();
    s_avatarVersion = configAvatarVersion(s_configData);
    // Runs after the members are filled, because it copies old values only where the configuration
    // has none.
    co_await migrateLegacyPreferences();
    if (!s_appVersion) co_await appVersion();
}

// The path is worked out first and copied into the lambda, since the file is read on another
// thread. The result is assigned back here, so s_configData is not touched from that thread.
QCoro::Task<void> AuthService::loadConfig() {
    const QString uid = GlobalConfigService::instance().currentUid();
    const QString path = co_await AppPathProvider::instance().getProfileConfigFile(uid);
    s_configData = co_await offMainThread([path] { return StorageService::readConfigObject(path); });
}

// The target follows the uid that is current at the time of the call. The JSON is built after the
// path has been awaited, so changes made to s_configData during that wait are written as well.
QCoro::Task<void> AuthService::saveConfig() {
    const QString uid = GlobalConfigService::instance().currentUid();
    const QString path = co_await AppPathProvider::instance().getProfileConfigFile(uid);
    StorageService::writeConfigFile(path, QJsonDocument(s_configData).toJson(QJsonDocument::Compact));
}

// Moves token, email and avatar version from an older preferences file into the profile
// configuration. Values already in the configuration win. The done flag is set only at the end, so
// an unreadable file or a failed save leaves the move open for another call.
QCoro::Task<void> AuthService::migrateLegacyPreferences() {
    if (s_legacyMoved) co_return;
    const QString file = AppPathProvider::instance().rootDirectory() + QStringLiteral("/preferences.ini");
    QSettings prefs(file, QSettings::IniFormat);
    if (prefs.status() != QSettings::NoError) co_return;
    bool copied = false;
    auto moveText = [&](const QString& key, std::optional<QString>& field) {
        const QJsonValue current = s_configData.value(key);
        if (!current.isUndefined() && !current.isNull()) return;
        const QVariant value = prefs.value(key);
        // A key missing from the file gives an invalid variant, whose type is not text, so this
        // test covers absent entries too.
        if (value.typeId() != QMetaType::QString) return;
        s_configData.insert(key, value.toString());
        if (!field || field->isEmpty()) field = value.toString();
        copied = true;
    };
    moveText(kTokenKey, s_sessionToken);
    moveText(kEmailKey, s_userEmail);
    const QJsonValue avatar = s_configData.value(kAvatarKey);
    if ((avatar.isUndefined() || avatar.isNull()) && prefs.contains(kAvatarKey)) {
        bool ok = false;
        const qint64 version = prefs.value(kAvatarKey).toString().toLongLong(&ok);
        if (ok) {
            s_configData.insert(kAvatarKey, static_cast<double>(version));
            copied = true;
        }
    }
    if (copied) {
        // The new file is written before the old keys are removed. If saving throws, the old
        // entries are still there and nothing is lost.
        co_await saveConfig();
        prefs.remove(kTokenKey);
        prefs.remove(kEmailKey);
        prefs.remove(kAvatarKey);
        prefs.sync();
    }
    s_legacyMoved = true;
}

// The multiline option lets ^ match at each line start, so the entry may stand anywhere in the
// text. The capture ends at the first white space: "version: 1.4.2+7 # note" gives "1.4.2+7".
std::optional<QString> AuthService::versionFromManifest(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"(^version:\s*(\S+))"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

QCoro::Task<QString> AuthService::appVersion() {
    // Returned through a local copy for the same reason as in getSessionToken: co_return may move
    // from its operand, and the cached value must stay filled.
    if (s_appVersion) {
        QString cached = *s_appVersion;
        co_return cached;
    }
    QString builtIn = QCoreApplication::applicationVersion();
    if (builtIn.isEmpty()) builtIn = QString::fromUtf8(QUIBBET_VERSION);
    const QString manifest = QDir::current().filePath(QString::fromLatin1(kManifestFile));
    // The version known to the program wins, and the manifest in the working directory is opened
    // only when that one is empty. An unreadable manifest, or one without a version entry, gives
    // an empty text, which becomes "0.0.0" below. That fallback is cached like any other result,
    // so the file is not read again.
    QString version = co_await offMainThread([builtIn, manifest]() -> QString {
        if (!builtIn.isEmpty()) return builtIn;
        QFile file(manifest);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return versionFromManifest(QString::fromUtf8(file.read(kManifestMaxBytes))).value_or(QString());
    });
    if (version.isEmpty()) version = QStringLiteral("0.0.0");
    s_appVersion = version;
    co_return version;
}

void AuthService::setLanguageUpdateObserverForTesting(std::function<void(QString, QString)> observer) {
    s_languageUpdateObserver = std::move(observer);
}

// ---- Headers ----

QString AuthService::deviceDescription(const std::optional<QByteArray>& osRelease, const QString& kernelVersion) {
    // Without the release file the kernel version is the whole description, as in "Linux (6.1.0)".
    // With it, the quoted name comes first: "Name 12 (Kernel 6.1.0)". A file that lacks the entry
    // keeps the plain "Linux".
    if (!osRelease) return QStringLiteral("Linux (") + kernelVersion + QLatin1Char(')');
    QString pretty = QStringLiteral("Linux");
    // The backslash before the last quote keeps the raw string from ending at the group's closing
    // parenthesis; to the expression it is just a quote.
    static const QRegularExpression entry(QStringLiteral(R"(PRETTY_NAME="([^"]+)\")"));
    const QRegularExpressionMatch match = entry.match(QString::fromUtf8(*osRelease));
    if (match.hasMatch()) pretty = match.captured(1);
    return pretty + QStringLiteral(" (Kernel ") + kernelVersion.section(QLatin1Char(' '), 0, 0) + QLatin1Char(')');
}

QCoro::Task<AuthService::Headers> AuthService::buildDeviceHeaders() {
    // The version is taken as it stands now. init fills it, so building these headers earlier
    // would fix the fallback in the cached list.
    Headers headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                    {QStringLiteral("X-App-Version"), s_appVersion.value_or(QStringLiteral("1.0.0"))},
                    {QStringLiteral("X-OS-Platform"), QStringLiteral("Linux")}};
    const QString path = state().osReleasePath;
    const std::optional<QByteArray> osRelease = co_await offMainThread([path]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return file.read(kOsReleaseMaxBytes);
    });
    headers.append({QStringLiteral("X-Device-Model"), deviceDescription(osRelease, QSysInfo::kernelVersion())});
    co_return headers;
}

QString AuthService::timezoneLabel(int offsetSeconds) {
    // Minutes are dropped: 19800 seconds (5:30) gives UTC+5, and -1800 gives zero hours and thus
    // UTC+0. A negative number brings its own sign, so only the plus is added by hand.
    const int hours = offsetSeconds / 3600;  // truncated toward zero: -3:30 is UTC-3
    return QStringLiteral("UTC") + (hours >= 0 ? QStringLiteral("+") : QString()) + QString::number(hours);
}

// Only the part before the underscore is sent: "pt_BR" becomes "pt", while "de" passes unchanged.
// An unset or non-text setting counts as "auto" and gives the system language.
QString AuthService::requestLanguage(const QVariant& localeSetting, const QString& systemLanguage) {
    const QString value = localeSetting.typeId() == QMetaType::QString ? localeSetting.toString() : QStringLiteral("auto");
    if (value == QLatin1String("auto")) return systemLanguage;
    const qsizetype underscore = value.indexOf(QLatin1Char('_'));
    return underscore >= 0 ? value.left(underscore) : value;
}

QString AuthService::currentLanguage() {
    const QVariant locale = DatabaseService::getSettingValue(QStringLiteral("locale")).value_or(QVariant());
    // QLocale already gives current subtags ("he", never "iw").
    const QString system = QLocale::system().name().section(QLatin1Char('_'), 0, 0);
    return requestLanguage(locale, system);
}

QString AuthService::currentTimezone() { return timezoneLabel(QDateTime::currentDateTime().offsetFromUtc()); }

// Language and time zone are worked out for each request, so a changed setting shows in the next
// one, while the device part comes from the cache. Until validateSession has filled that cache,
// only these two are present.
AuthService::Headers AuthService::dynamicHeaders() {
    Headers headers = s_cachedDeviceHeaders;
    headers.append({QStringLiteral("X-App-Language"), currentLanguage()});
    headers.append({QStringLiteral("X-Timezone"), currentTimezone()});
    return headers;
}

// An extra header replaces one of the same name whatever its case, since HTTP names ignore case;
// otherwise Content-Type would go out twice. Authorization is appended last, and only with a token
// present.
AuthService::Headers AuthService::authHeaders(const Headers& extra) {
    Headers headers = dynamicHeaders();
    for (const auto& entry : extra) {
        headers.removeIf([&](const auto& h) { return h.first.compare(entry.first, Qt::CaseInsensitive) == 0; });
        headers.append(entry);
    }
    if (s_sessionToken) headers.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *s_sessionToken});
    return headers;
}

// ---- Requests ----

ApiClient& AuthService::client() {
    // Built on first use and shared afterwards. Its base address is empty because the requests
    // pass complete addresses from url().
    if (!state().client) {
        state().client = std::make_unique<ApiClient>(QUrl(), state().timeout, ApiClientFactory::connectionFactory());
    }
    return *state().client;
}

QString AuthService::url(const char* path) {
    return ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash) + QLatin1String(path);
}

ApiHeaders AuthService::wire(const Headers& headers) {
    ApiHeaders out;
    bool typed = false;
    for (const auto& [name, value] : headers) {
        typed = typed || name.compare(QLatin1String("Content-Type"), Qt::CaseInsensitive) == 0;
        out.append({name.toLatin1(), value.toUtf8()});
    }
    // Every account body is JSON, also before the device headers (which name it) are built.
    if (!typed) out.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
    return out;
}

// Arguments are taken by value because the coroutine may outlive the caller's temporaries. Error
// statuses come back as answers, so callers have to test statusCode; an exception means that no
// usable answer came. Without a timeout of its own the request is left to the client's.
QCoro::Task<ApiResponse> AuthService::request(QByteArray method, const char* path, QByteArray body, Headers headers,
                                              std::optional<std::chrono::milliseconds> timeout) {
    ApiRequest request;
    request.headers = wire(headers);
    request.body = std::move(body);
    request.acceptEveryStatus = true;
    request.timeout = timeout;
    co_return co_await client().send(std::move(method), url(path), std::move(request));
}

// Known error types are judged by their data first. The search through the message text then
// catches errors of other types, for instance one whose text contains "Connection refused".
bool AuthService::isRetryableAuthError(const std::exception& error) {
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
        return status->status() == 502 || status->status() == 503 || status->status() == 504 ||
               status->body().contains("Server error");
    }
    if (const auto* network = dynamic_cast<const NetworkError*>(&error); network && network->isConnectionFailure()) return true;
    const QString text = errorText(error);
    for (const char* mark : {"Server error", "Connection refused", "502", "503", "504"}) {
        if (text.contains(QLatin1String(mark))) return true;
    }
    return false;
}

// Sends at most three times. An answer is repeated only when it is a 5xx whose body contains
// "Server error"; other answers return at once, a 401 for wrong credentials included. After the
// third try the last answer is returned, or the last exception goes on to the caller.
QCoro::Task<ApiResponse> AuthService::postWithRetry(QString target, QByteArray body, Headers headers) {
    for (int attempt = 1;; ++attempt) {
        try {
            ApiRequest request;
            // The request is built anew on each round because sending moves it away; body and
            // headers are therefore copied, not moved.
            request.headers = wire(headers);
            request.body = body;
            request.acceptEveryStatus = true;
            const ApiResponse response = co_await client().send("POST", target, std::move(request));
            const bool serverError = response.statusCode >= 500 && response.body.contains("Server error");
            if (!serverError || attempt >= 3) co_return response;
        } catch (const std::exception& e) {
            if (attempt >= 3 || !isRetryableAuthError(e)) throw;
        }
        // Stands after the try block because C++ does not allow co_await inside a catch handler.
        // Three attempts mean two pauses, so four seconds of waiting at most on top of the
        // requests.
        co_await pause(2000);
    }
}

// Returns an object or throws a TypeError, so callers can look up members without checking the
// document's kind. An empty body counts as a parse error.
QJsonObject AuthService::parseAuthPayload(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        throw TypeError(QStringLiteral("The account service answered with something that is not JSON: ") + error.errorString());
    }
    if (!document.isObject()) throw TypeError(QStringLiteral("The account service answered with JSON that is not an object"));
    return document.object();
}

QString AuthService::failureText(const ApiResponse& response, const QString& fallback) {
    // Below 500 an unreadable body throws the TypeError out of here, so the caller's AuthError is
    // never built in that case.
    if (response.statusCode < 500) return failureText(parseAuthPayload(response.body), fallback);
    // A failing service often answers with a page that is no JSON: the refusal keeps that
    // reason, and its status.
    try {
        return failureText(parseAuthPayload(response.body), fallback);
    } catch (const std::exception& e) {
        return errorText(e);
    }
}

// Takes the service's own words only when they are a non-empty text; otherwise the caller's
// fallback is used.
QString AuthService::failureText(const QJsonObject& answer, const QString& fallback) {
    const QJsonValue error = answer.value(QStringLiteral("error"));
    return error.isString() && !error.toString().isEmpty() ? error.toString() : fallback;
}

// ---- Flows ----

QCoro::Task<void> AuthService::signInWithPassword(QString email, QString password) {
    qDebug().noquote() << QStringLiteral("[AuthService] signing in at ") + ApiClientFactory::cloudBaseUrl().toString();
    // Of the account flows, this one uses the retrying send. The cached device headers and the
    // language go along, but no token.
    const ApiResponse response = co_await postWithRetry(
        url("/v1/u/signin"), bodyOf({{"email", email}, {"password", password}}), dynamicHeaders());
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Invalid credentials")), response.statusCode);
    co_await signInSuccess(response);
}

// Sent a single time, without the retries of sign-in. Success changes nothing locally; the account
// is entered only through verifySignupOtp.
QCoro::Task<void> AuthService::sendSignupOtp(QString email) {
    const ApiResponse response = co_await request("POST", "/v1/u/signup", bodyOf({{"email", email}}), dynamicHeaders());
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to send OTP")), response.statusCode);
}

QCoro::Task<void> AuthService::verifySignupOtp(QString email, QString code, QString password) {
    const ApiResponse response = co_await request(
        "POST", "/v1/u/verify", bodyOf({{"email", email}, {"otp", code}, {"password", password}}), dynamicHeaders());
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to verify OTP")), response.statusCode);
    // The answer has the form of a sign-in answer, so a verified sign-up leaves the user signed in
    // without a second request.
    co_await signInSuccess(response);
}

QCoro::Task<void> AuthService::sendPasswordResetOtp(QString email) {
    const ApiResponse response = co_await request("POST", "/v1/u/resetpw", bodyOf({{"email", email}}), dynamicHeaders());
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to send OTP")), response.statusCode);
}

// Uses the same path as sendPasswordResetOtp; the code and the new password in the body mark the
// second step. The session on this device is cleared after success, so the user signs in again
// with the new password. A refusal throws before that and keeps the session.
QCoro::Task<void> AuthService::verifyPasswordResetOtp(QString email, QString newPassword, QString code) {
    const ApiResponse response = co_await request(
        "POST", "/v1/u/resetpw", bodyOf({{"email", email}, {"otp", code}, {"password", newPassword}}), dynamicHeaders());
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to reset password")),
                        response.statusCode);
    co_await clearSession();
}

// Takes the response by reference across several waits. That holds because the callers keep it as
// a local of their own coroutine and await this one before they return.
QCoro::Task<void> AuthService::signInSuccess(const ApiResponse& response) {
    // Checked before anything changes: a sign-in without a token is no sign-in.
    const QJsonObject answer = parseAuthPayload(response.body);
    const QJsonValue token = answer.value(QStringLiteral("token"));
    const QJsonObject user = answer.value(QStringLiteral("user")).toObject();
    const std::optional<qint64> id = integerOf(user.value(QStringLiteral("id")), /*textAllowed=*/false);
    if (!token.isString() || token.toString().isEmpty() || !id) {
        throw TypeError(QStringLiteral("The account service's sign-in answer lacks a token or a user id"));
    }
    s_sessionToken = token.toString();
    s_userId = QString::number(*id);
    const QJsonValue email = user.value(QStringLiteral("email"));
    s_userEmail = email.isString() ? std::optional<QString>(email.toString()) : std::nullopt;

    s_configData.insert(kTokenKey, *s_sessionToken);
    if (s_userEmail) {
        s_configData.insert(kEmailKey, *s_userEmail);
    } else {
        s_configData.remove(kEmailKey);
    }
    // Token and email are saved, and the id is stored, before ProfileManager hears of the new
    // user. saveConfig looks up the current uid on each call, so moving it behind handleAuthChange
    // could direct it to a different file.
    co_await saveConfig();
    co_await DatabaseService::setSetting(QStringLiteral("internal_uid"), *id);
    co_await ProfileManager::instance().handleAuthChange(s_userId);
    co_await notifyAuthStateChange();
}

// Hints and nickname are fetched before the listeners run, so these find fresh values. Failures in
// either fetch are logged and do not stop the notification, so a successful sign-in is not undone
// by them.
QCoro::Task<void> AuthService::notifyAuthStateChange() {
    try {
        co_await AppSettingsService::fetchMcpHints();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[AuthService] MCP hints failed: ") + errorText(e);
    }
    co_await fetchNicknameFromServer();
    notifyListeners();
}

QCoro::Task<void> AuthService::signOut() {
    if (s_sessionToken) {
        try {
            // The token must still be set here because authHeaders reads it; clearing the session
            // first would send the request without it. A failure or timeout is logged only, so
            // signing out works offline too.
            co_await request("POST", "/v1/u/signout", {}, authHeaders(), state().signOutTimeout);
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[AuthService] sign-out request failed: ") + errorText(e);
        }
    }
    co_await clearSession();
}

// Memory is cleared before the first wait. A profile request still under way then sees a changed
// token and drops its answer instead of restoring the old user.
QCoro::Task<void> AuthService::clearSession() {
    s_sessionToken.reset();
    s_userId.reset();
    s_userNickname.reset();
    s_userEmail.reset();
    s_avatarVersion = 0;
    s_configData.remove(kTokenKey);
    s_configData.remove(kEmailKey);
    s_configData.remove(kAvatarKey);
    co_await saveConfig();
    // A null value is what settingUid reads as no user, so the next start does not bring the old
    // id back.
    co_await DatabaseService::setSetting(QStringLiteral("internal_uid"), QVariant());
    co_await ProfileManager::instance().handleAuthChange(std::nullopt);
    notifyListeners();
}

QCoro::Task<void> AuthService::validateSession() {
    try {
        // Done even when nobody is signed in, because sign-in and sign-up send these headers too.
        // If building fails the list stays empty, and the next call tries again.
        if (s_cachedDeviceHeaders.isEmpty()) s_cachedDeviceHeaders = co_await buildDeviceHeaders();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[AuthService] device headers failed: ") + errorText(e);
    }
    if (!s_sessionToken) co_return;
    try {
        // A network failure or an unreadable answer is only logged and keeps the session, so the
        // user stays signed in offline. A 401 is what ends it.
        co_await fetchProfile();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[AuthService] session check failed: ") + errorText(e);
    }
}

QCoro::Task<void> AuthService::fetchProfile() {
    if (!s_sessionToken) co_return;
    // Kept as a copy, since the member can change while the request is awaited. An unset optional
    // compares as different from any text, so a sign-out is noticed as well as a new sign-in.
    const QString sent = *s_sessionToken;
    const ApiResponse response = co_await request("GET", "/v1/u/me", {}, authHeaders());
    // A sign-in or sign-out since the question makes the answer old news.
    if (s_sessionToken != sent) co_return;
    if (response.statusCode == 401) {
        co_await clearSession();
        co_return;
    }
    // Only a 401 proves the token invalid; other failures, such as a 503, leave the session
    // untouched.
    if (response.statusCode != 200) co_return;
    const QJsonObject answer = parseAuthPayload(response.body);
    const QJsonValue user = answer.value(QStringLiteral("user"));
    if (answer.value(QStringLiteral("success")) != QJsonValue(true) || !user.isObject()) co_return;
    const QJsonObject userObject = user.toObject();
    const std::optional<qint64> id = integerOf(userObject.value(QStringLiteral("id")), /*textAllowed=*/true);
    s_userId = id ? std::optional<QString>(QString::number(*id)) : std::nullopt;
    const QJsonValue email = userObject.value(QStringLiteral("email"));
    s_userEmail = email.isString() ? std::optional<QString>(email.toString())
                  : email.isDouble() ? std::optional<QString>(email.toVariant().toString())
                                     : std::nullopt;
    const qint64 updatedAt = extractUpdatedAtFromMap(answer);
    if (updatedAt > 0) {
        s_avatarVersion = updatedAt;
        // JSON has no integer type of its own, hence the double. Millisecond times are around
        // 1.7e12, far below 2^53, so they are kept exactly.
        s_configData.insert(kAvatarKey, static_cast<double>(updatedAt));
        co_await saveConfig();
    }
    co_await DatabaseService::setSetting(QStringLiteral("internal_uid"), id ? QVariant(*id) : QVariant());
    co_await ProfileManager::instance().handleAuthChange(s_userId);
    if (s_userEmail) {
        s_configData.insert(kEmailKey, *s_userEmail);
        // Saved after handleAuthChange, so the email goes to the file of the profile that is
        // current then.
        co_await saveConfig();
    }
}

// Asks the same address as fetchProfile but takes over only the nickname and the picture's
// version. Errors are swallowed here, so notifyAuthStateChange can go on to its listeners. A
// nickname that is not a text leaves the old one in place.
QCoro::Task<void> AuthService::fetchNicknameFromServer() {
    if (!s_sessionToken) co_return;
    const QString sent = *s_sessionToken;
    try {
        const ApiResponse response = co_await request("GET", "/v1/u/me", {}, authHeaders());
        if (s_sessionToken != sent || response.statusCode != 200) co_return;
        const QJsonObject answer = parseAuthPayload(response.body);
        const QJsonValue user = answer.value(QStringLiteral("user"));
        if (!user.isObject()) co_return;
        const QJsonValue nickname = user.toObject().value(QStringLiteral("nickname"));
        if (nickname.isString()) {
            s_userNickname = nickname.toString();
            co_await DatabaseService::setSetting(QStringLiteral("user_nickname"), nickname.toString());
        }
        if (user.toObject().contains(QStringLiteral("updated_at"))) {
            const qint64 updatedAt = extractUpdatedAtFromMap(answer);
            if (updatedAt > 0) {
                s_avatarVersion = updatedAt;
                s_configData.insert(kAvatarKey, static_cast<double>(updatedAt));
                co_await saveConfig();
            }
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[AuthService] nickname refresh failed: ") + errorText(e);
    }
}

// The top-level member wins, and the user object is consulted only when that member is missing. A
// null at the top level is present and so gives zero without a look at the user.
qint64 AuthService::extractUpdatedAtFromMap(const QJsonObject& answer) {
    QJsonValue value = answer.value(QStringLiteral("updated_at"));
    if (value.isUndefined()) value = answer.value(QStringLiteral("user")).toObject().value(QStringLiteral("updated_at"));
    return parseUpdatedAt(value);
}

// A fraction is cut off: 1715400000000.5 gives 1715400000000. A text has to hold an integer, so
// "1715400000000" is taken while a written-out date gives zero, which callers read as no version.
qint64 AuthService::parseUpdatedAt(const QJsonValue& value) {
    if (value.isDouble()) return integerOf(value, false).value_or(static_cast<qint64>(value.toDouble()));
    if (value.isString() && !value.toString().isEmpty()) return integerOf(value, true).value_or(0);
    return 0;
}

// ---- Account operations ----

QString AuthService::requireToken() {
    // Serves as a guard at the start of operations that need a session, so they fail before any
    // request goes out. The coroutines calling it pass the error on when they are awaited.
    if (!s_sessionToken || s_sessionToken->isEmpty()) throw AuthError(QStringLiteral("Not logged in"));
    return *s_sessionToken;
}

void AuthService::setAvatarProcessorForTesting(AvatarProcessor processor) { s_avatarProcessor = std::move(processor); }

ApiHeaders AuthService::profileUpdateHeaders() {
    // The form names its own content type; language and time zone travel in the form.
    ApiHeaders headers{{"Authorization", "Bearer " + s_sessionToken.value_or(QString()).toUtf8()},
                       {"X-App-Version", s_appVersion.value_or(QStringLiteral("1.0.0")).toUtf8()}};
    // Picks two names from the cached list instead of copying it, because the list also holds a
    // JSON content type, which would be wrong for a form.
    for (const auto& [name, value] : s_cachedDeviceHeaders) {
        if (name == QLatin1String("X-OS-Platform") || name == QLatin1String("X-Device-Model")) {
            headers.append({name.toLatin1(), value.toUtf8()});
        }
    }
    return headers;
}

// Returns the picture's new version, or zero when there is no session, when the service named
// none, or when an error was swallowed. With raise set, errors reach the caller instead, which
// lets updateProfile and setAvatar report a refusal.
QCoro::Task<qint64> AuthService::syncProfileToServer(std::optional<QString> nickname, QString language, QString timezone,
                                                      std::optional<QByteArray> avatar, bool raise) {
    if (!s_sessionToken) co_return 0;
    try {
        ApiRequest request;
        request.headers = profileUpdateHeaders();
        request.acceptEveryStatus = true;
        // The form is built by a function that holds copies of all its inputs, so it does not
        // depend on the caller's variables when the client runs it.
        request.multipart = [nickname, language, timezone, avatar]() {
            auto form = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
            auto text = [&form](const char* name, const QString& value) {
                QHttpPart part;
                part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(QLatin1String(name)));
                part.setBody(value.toUtf8());
                form->append(part);
            };
            // An absent nickname is left out of the form rather than sent as an empty text; the
            // same holds for a missing or empty picture below.
            if (nickname) text("nickname", *nickname);
            text("language", language);
            text("timezone", timezone);
            if (avatar && !avatar->isEmpty()) {
                QHttpPart part;
                part.setHeader(QNetworkRequest::ContentDispositionHeader,
                               QStringLiteral("form-data; name=\"avatar\"; filename=\"avatar.jpg\""));
                part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/jpeg"));
                part.setBody(*avatar);
                form->append(part);
            }
            return form;
        };
        const ApiResponse response = co_await client().send("PUT", url("/v1/u/me"), std::move(request));
        if (response.statusCode != 200) {
            throw AuthError(QStringLiteral("Profile update rejected by server (%1)").arg(response.statusCode));
        }
        const qint64 updatedAt = parseUpdatedAt(parseAuthPayload(response.body).value(QStringLiteral("updated_at")));
        // Without a usable version nothing is stored, and the zero lets setAvatar choose one
        // itself.
        if (updatedAt <= 0) co_return 0;
        s_avatarVersion = updatedAt;
        s_configData.insert(kAvatarKey, static_cast<double>(updatedAt));
        co_await saveConfig();
        co_return updatedAt;
    } catch (const std::exception& e) {
        if (raise) throw;
        qDebug().noquote() << QStringLiteral("[AuthService] profile update failed: ") + errorText(e);
    }
    co_return 0;
}

QCoro::Task<void> AuthService::updateProfile(QString nickname) {
    const QString trimmed = TextService::trimText(nickname);
    const std::optional<QString> value = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    // The trimmed name is set in memory and in the table before the upload. If that fails, the
    // exception leaves here with the local name already changed and the listeners not called.
    s_userNickname = value;
    co_await DatabaseService::setSetting(QStringLiteral("user_nickname"), value ? QVariant(*value) : QVariant());
    co_await syncProfileToServer(value, currentLanguage(), currentTimezone(), std::nullopt, /*raise=*/true);
    notifyListeners();
}

QCoro::Task<void> AuthService::setAvatar(QByteArray imageBytes) {
    const AvatarProcessor processor = s_avatarProcessor ? s_avatarProcessor : AvatarProcessor(&MediaService::processAvatar);
    // Decoding runs on another thread so that a large picture does not stall the window; processor
    // and bytes are copied into the lambda for it. The size limit below applies to the resulting
    // JPEG, not to the picture chosen.
    const std::optional<QByteArray> jpeg = co_await offMainThread([processor, imageBytes] { return processor(imageBytes); });
    if (!jpeg) throw AuthError(QStringLiteral("Image decode failed"));
    if (jpeg->size() > kMaxAvatarBytes) throw AuthError(QStringLiteral("Image too large"));
    // A refused upload fails here: the old picture and its version stay.
    const qint64 version = co_await syncProfileToServer(s_userNickname, currentLanguage(), currentTimezone(), *jpeg, /*raise=*/true);
    if (version <= 0) {
        // The service named no version: a new one of our own, so the cached picture is replaced.
        s_avatarVersion = Clock::nowMs();
        s_configData.insert(kAvatarKey, static_cast<double>(s_avatarVersion));
        co_await saveConfig();
    }
    notifyListeners();
}

QCoro::Task<void> AuthService::updateLanguageAndTimezone(QString language, QString timezone) {
    // The observer runs before the token test, so it sees the call even when nobody is signed in
    // and no request follows.
    if (s_languageUpdateObserver) s_languageUpdateObserver(language, timezone);
    if (!s_sessionToken) co_return;
    try {
        co_await request("PUT", "/v1/u/me", bodyOf({{"language", language}, {"timezone", timezone}}),
                         authHeaders({{QStringLiteral("Content-Type"), QStringLiteral("application/json")}}));
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[AuthService] language update failed: ") + errorText(e);
    }
}

namespace {
const AuthService::Headers kJsonExtra{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}  // namespace

// Shares its path with the reset by code; here the token and the current password identify the
// request. The session stays as it is after success, unlike in verifyPasswordResetOtp.
QCoro::Task<void> AuthService::updatePassword(QString currentPassword, QString newPassword) {
    requireToken();
    const ApiResponse response = co_await request(
        "POST", "/v1/u/resetpw", bodyOf({{"currentPassword", currentPassword}, {"newPassword", newPassword}}), authHeaders(kJsonExtra));
    if (response.statusCode != 200) throw AuthError(failureText(response, QStringLiteral("Failed to update password")));
}

// The current password in the body marks the first step; verifyEmailUpdateOtp uses the same path
// with the code instead. The local email does not change yet.
QCoro::Task<void> AuthService::sendEmailUpdateOtp(QString newEmail, QString currentPassword) {
    requireToken();
    const ApiResponse response = co_await request(
        "POST", "/v1/u/resetem", bodyOf({{"newEmail", newEmail}, {"currentPassword", currentPassword}}), authHeaders(kJsonExtra));
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to send OTP")), response.statusCode);
}

QCoro::Task<void> AuthService::verifyEmailUpdateOtp(QString newEmail, QString code) {
    requireToken();
    const ApiResponse response =
        co_await request("POST", "/v1/u/resetem", bodyOf({{"newEmail", newEmail}, {"otp", code}}), authHeaders(kJsonExtra));
    if (response.statusCode != 200)
        throw AuthError(failureText(response, QStringLiteral("Failed to verify OTP")), response.statusCode);
    // Changed only after the service has accepted the code, so memory and configuration never show
    // an unconfirmed address.
    s_userEmail = newEmail;
    s_configData.insert(kEmailKey, newEmail);
    co_await saveConfig();
}

QCoro::Task<void> AuthService::sendDeleteAccountOTP(QString password) {
    requireToken();
    const ApiResponse response = co_await request("POST", "/v1/u/deleteac", bodyOf({{"password", password}}), authHeaders(kJsonExtra));
    // Parsed before the status is looked at, so a body that is not a JSON object throws a
    // TypeError whatever the status.
    const QJsonObject answer = parseAuthPayload(response.body);
    if (response.statusCode == 200) {
        // A 200 alone is not enough: the answer must also say that the code was sent, or the
        // caller would ask the user for a code that may not exist.
        if (answer.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("otp_sent"))) co_return;
        throw AuthError(QStringLiteral("Unexpected response"));
    }
    throw AuthError(failureText(answer, QStringLiteral("Failed to send verification code")));
}

QCoro::Task<void> AuthService::confirmDeleteAccount(QString password, QString code) {
    requireToken();
    const ApiResponse response =
        co_await request("POST", "/v1/u/deleteac", bodyOf({{"password", password}, {"otp", code}}), authHeaders(kJsonExtra));
    const QJsonObject answer = parseAuthPayload(response.body);
    if (response.statusCode != 200) throw AuthError(failureText(answer, QStringLiteral("Failed to delete account")));
    // Reached only after a 200, so a wrong code or password leaves the user signed in. Clearing
    // also informs ProfileManager and the listeners, as a sign-out does.
    co_await clearSession();
}
