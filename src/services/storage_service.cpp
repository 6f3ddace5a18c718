#include "services/storage_service.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "utils/errors.h"

namespace {

const QString kSessionTokenKey = QStringLiteral("session_token");

// The top-level keys of a JSON object text in the order they are written; the text has already
// been parsed successfully, so only strings and nesting need tracking.
QStringList topLevelKeysInOrder(const QByteArray& text) {
    QStringList keys;
    int depth = 0;
    bool expectKey = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"') {
            const qsizetype start = i;
            for (++i; i < text.size() && text.at(i) != '"'; ++i) {
                if (text.at(i) == '\\') ++i;
            }
            if (depth == 1 && expectKey) {
                const QByteArray literal = '[' + text.mid(start, i - start + 1) + ']';
                const QString key = QJsonDocument::fromJson(literal).array().at(0).toString();
                if (!keys.contains(key)) keys.append(key);
                expectKey = false;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
            if (depth == 1) expectKey = true;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

QByteArray jsonString(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Any JSON value as it is written inside an object.
QByteArray jsonLiteral(const QJsonValue& value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

using JsonEntries = QList<QPair<QString, QJsonValue>>;

constexpr qint64 kMaxConfigFileBytes = 1024 * 1024;

// Keeps a damaged configuration file for the user to look at, out of the way of the next write.
void moveAside(const QString& path) {
    const QString aside = path + QStringLiteral(".damaged");
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0) {
        throw FileSystemError(QStringLiteral("Could not move %1 aside: %2").arg(path, errnoText(errno)));
    }
    qWarning().noquote() << "[StorageService] " + path + " could not be read; moved to " + aside;
}

// The entries of a configuration file in file order, values as they are. `damaged` is set for
// a file that holds something other than one JSON object, or cannot be read.
JsonEntries readJsonEntries(const QString& path, bool* damaged) {
    *damaged = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *damaged = file.exists();
        return {};
    }
    // A sign-in file is a few hundred bytes; anything past the cap is not one and is never
    // read whole into memory.
    const QByteArray text = file.read(kMaxConfigFileBytes + 1);
    if (text.size() > kMaxConfigFileBytes) {
        *damaged = true;
        return {};
    }
    if (text.isEmpty()) return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *damaged = true;
        return {};
    }
    const QJsonObject object = document.object();
    JsonEntries entries;
    for (const QString& key : topLevelKeysInOrder(text)) {
        const QJsonValue value = object.value(key);
        // A null token means nobody is signed in; as the text "null" it would be sent as a token.
        if (key == kSessionTokenKey && value.isNull()) continue;
        entries.append({key, value});
    }
    return entries;
}

QByteArray encodeJsonEntries(const JsonEntries& entries) {
    QByteArray out = "{";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += jsonString(entries[i].first) + ':' + jsonLiteral(entries[i].second);
    }
    out += '}';
    return out;
}

}  // namespace

QString storageModeText(StorageMode mode) {
    return mode == StorageMode::encrypted ? QStringLiteral("StorageMode.encrypted")
                                          : QStringLiteral("StorageMode.plaintext");
}

StorageService& StorageService::instance() {
    static StorageService service;
    return service;
}

void StorageService::resetForTesting() {
    m_mode = StorageMode::plaintext;
    m_initialized = false;
    m_modeNotifier.setValue(StorageMode::plaintext);
}

QCoro::Task<void> StorageService::init() {
    if (m_initialized) co_return;
    co_await GlobalConfigService::instance().init();
    m_mode = probeSecureStorage();
    m_modeNotifier.setValue(m_mode);
    // Secrets would move into the secure store only in the encrypted mode, never chosen here.
    m_initialized = true;
    qDebug().noquote() << QStringLiteral("[StorageService] mode=") + storageModeText(m_mode);
}

StorageMode StorageService::probeSecureStorage() {
    qDebug().noquote() << "[StorageService] skipping libsecret probe on Linux";
    return StorageMode::plaintext;
}

QCoro::Task<void> StorageService::migrateGuestConfigTo(QString uid) {
    const QString guestUid = QString::fromLatin1(AppPathProvider::kGuestUid);
    if (uid == guestUid) co_return;
    auto& paths = AppPathProvider::instance();
    const QString guestFile = co_await paths.getProfileConfigFile(guestUid);
    const QString userFile = co_await paths.getProfileConfigFile(uid);
    bool guestDamaged = false;
    const JsonEntries guest = readJsonEntries(guestFile, &guestDamaged);
    if (guest.isEmpty()) co_return;
    bool userDamaged = false;
    JsonEntries merged = readJsonEntries(userFile, &userDamaged);
    // Kept for the user to look at rather than overwritten.
    if (userDamaged) moveAside(userFile);
    for (const auto& entry : guest) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& e) { return e.first == entry.first; });
        if (it != merged.end()) {
            it->second = entry.second;
        } else {
            merged.append(entry);
        }
    }
    writeConfigFile(userFile, encodeJsonEntries(merged));
    writeConfigFile(guestFile, QByteArrayLiteral("{}"));
}

QJsonObject StorageService::readConfigObject(const QString& path) {
    bool damaged = false;
    QJsonObject object;
    for (const auto& [key, value] : readJsonEntries(path, &damaged)) object.insert(key, value);
    if (damaged && QFileInfo(path).size() > kMaxConfigFileBytes) moveAside(path);
    return object;
}

void StorageService::writeConfigFile(const QString& path, const QByteArray& content) {
    // Written beside the file and renamed over it, so a crash never leaves half a token behind.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(errno)));
    }
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.constData());
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(error)));
    };
    if (::fchmod(fd, 0600) != 0) fail(errno);
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += n;
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(error)));
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, errnoText(error)));
    }
}
