#include "services/auth_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "utils/api_client_factory.h"
#include "utils/off_main_thread.h"

namespace {
// The avatar version before the user ever changed the picture.
constexpr qint64 kDefaultAvatarVersion = 1715400000000;
// Read when the program carries no version of its own.
constexpr auto kManifestFile = "quibbet.yaml";
constexpr qint64 kManifestMaxBytes = 1 << 20;
}  // namespace

QCoro::Task<std::optional<QString>> AuthService::getSessionToken() {
    // A copy: QCoro's promise moves from an lvalue given to co_return, which would empty the static.
    std::optional<QString> token = s_sessionToken;
    co_return token;
}

void AuthService::setSessionToken(std::optional<QString> token) { s_sessionToken = std::move(token); }

QCoro::Task<void> AuthService::init() { co_return; }

QCoro::Task<void> AuthService::validateSession() { co_return; }

void AuthService::setUser(std::optional<QString> userId, std::optional<qint64> avatarVersion) {
    s_userId = std::move(userId);
    s_avatarVersion = avatarVersion;
}

QString AuthService::avatarUrl() {
    if (!s_userId || s_userId->isEmpty()) return {};
    QString base = ApiClientFactory::cloudBaseUrl().toString();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return QStringLiteral("%1/a/%2?v=%3").arg(base, *s_userId).arg(s_avatarVersion.value_or(kDefaultAvatarVersion));
}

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
    for (const auto& entry : listeners) {
        if (entry.second) entry.second();
    }
}

std::optional<QString> AuthService::versionFromManifest(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"(^version:\s*(\S+))"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

QCoro::Task<QString> AuthService::appVersion() {
    if (s_appVersion) {
        QString cached = *s_appVersion;
        co_return cached;
    }
    QString builtIn = QCoreApplication::applicationVersion();
    if (builtIn.isEmpty()) builtIn = QString::fromUtf8(QUIBBET_VERSION);
    const QString manifest = QDir::current().filePath(QString::fromLatin1(kManifestFile));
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

void AuthService::updateLanguageAndTimezone(const QString& language, const QString& timezone) {
    if (s_languageUpdateObserver) s_languageUpdateObserver(language, timezone);
}

void AuthService::setLanguageUpdateObserverForTesting(std::function<void(QString, QString)> observer) {
    s_languageUpdateObserver = std::move(observer);
}
