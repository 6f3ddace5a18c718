#include "storage/global_config_service.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>

#include "storage/app_path_provider.h"
#include "utils/errors.h"

GlobalConfigService::GlobalConfigService() = default;
GlobalConfigService::~GlobalConfigService() = default;

GlobalConfigService& GlobalConfigService::instance() {
    static GlobalConfigService service;
    return service;
}

void GlobalConfigService::resetForTesting() {
    m_prefs.reset();
    m_initialized = false;
}

void GlobalConfigService::flush() {
    m_prefs->sync();
    if (m_prefs->status() != QSettings::NoError) {
        throw FileSystemError(QStringLiteral("Could not write the global configuration %1").arg(m_prefs->fileName()));
    }
}

namespace {

// Why the preference file cannot be used as it is, or nothing when it can. A missing file is
// fine; one that does not parse, or whose active uid could not name a profile, is not.
// Checked before the store reads it: reading a FIFO would never end.
std::optional<QString> notAFile(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) return QStringLiteral("it is not a regular file");
    return std::nullopt;
}

std::optional<QString> damage(QSettings& prefs, const QString& path) {
    if (!QFileInfo::exists(path)) return std::nullopt;
    if (prefs.status() != QSettings::NoError) return QStringLiteral("it cannot be parsed");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        static_cast<void>(decoder.decode(bytes));
        if (decoder.hasError() || bytes.contains('\0')) return QStringLiteral("it is not text");
    }
    const QVariant uid = prefs.value(QLatin1String(GlobalConfigService::kCurrentActiveUidKey));
    if (uid.isValid() && (uid.typeId() != QMetaType::QString || !AppPathProvider::isValidUid(uid.toString()))) {
        return QStringLiteral("its active profile is not a valid uid");
    }
    return std::nullopt;
}

}  // namespace

QCoro::Task<void> GlobalConfigService::init() {
    if (m_initialized) co_return;
    const QString root = co_await AppPathProvider::instance().getRootDirectory();
    const QString path = root + QStringLiteral("/preferences.ini");
    std::optional<QString> problem = notAFile(path);
    if (!problem) {
        m_prefs = std::make_unique<QSettings>(path, QSettings::IniFormat);
        problem = damage(*m_prefs, path);
    }
    if (problem) {
        // Moved aside rather than lost or trusted; the program starts on the guest profile.
        m_prefs.reset();
        const QString aside = path + QStringLiteral(".damaged");
        QFile::remove(aside);
        if (!QFile::rename(path, aside)) {
            throw FileSystemError(QStringLiteral("Could not move the damaged global configuration %1 aside").arg(path));
        }
        qWarning().noquote() << QStringLiteral("[GlobalConfigService] %1 was moved to %2: %3").arg(path, aside, *problem);
        m_prefs = std::make_unique<QSettings>(path, QSettings::IniFormat);
    }

    const bool migrated = co_await _migrateFromConfigJson();
    if (!migrated) {
        if (!m_prefs->contains(QLatin1String(kCurrentActiveUidKey))) {
            m_prefs->setValue(QLatin1String(kCurrentActiveUidKey), QString::fromLatin1(AppPathProvider::kGuestUid));
        }
        if (!m_prefs->contains(QLatin1String(kKnownUidsKey))) {
            writeKnownUids({});
        }
        flush();
    }
    co_await _migrateLegacyGuestProfile();
    m_initialized = true;
}

QCoro::Task<bool> GlobalConfigService::_migrateFromConfigJson() {
    try {
        const QString path = co_await AppPathProvider::instance().getGlobalConfigFile();
        if (!QFileInfo(path).isFile()) co_return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) co_return false;
        const QByteArray bytes = file.readAll();
        file.close();
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError() || text.isEmpty()) co_return false;

        // Older versions wrote this file by hand; it is read line by line, not as JSON.
        static const QRegularExpression currentPattern(QStringLiteral(R"re("current_active_uid"\s*:\s*"([^"]+)")re"));
        static const QRegularExpression knownPattern(QStringLiteral(R"re("known_uids"\s*:\s*\[(.*?)\])re"));
        std::optional<QString> current;
        std::optional<QStringList> known;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("current_active_uid"))) {
                const QRegularExpressionMatch match = currentPattern.match(line);
                if (match.hasMatch()) current = match.captured(1);
            }
            if (line.contains(QLatin1String("known_uids"))) {
                const QRegularExpressionMatch match = knownPattern.match(line);
                if (match.hasMatch()) {
                    QStringList uids;
                    for (const QString& piece : match.captured(1).split(QLatin1Char(','))) {
                        QString uid = piece.trimmed();
                        uid.remove(QLatin1Char('"'));
                        if (!uid.isEmpty()) uids << uid;
                    }
                    known = uids;
                }
            }
        }

        // A uid becomes a directory name: a file naming anything else is refused as a whole
        // and kept for the user, not deleted.
        bool refused = current && !AppPathProvider::isValidUid(*current);
        for (const QString& uid : known.value_or(QStringList())) refused = refused || !AppPathProvider::isValidUid(uid);
        if (refused) {
            qWarning().noquote() << "[GlobalConfigService] " + path + " names an invalid profile uid; it is left as it is";
            co_return false;
        }
        if (current) {
            m_prefs->setValue(QLatin1String(kCurrentActiveUidKey), *current);
            flush();
        }
        if (known) {
            writeKnownUids(*known);
            flush();
        }
        if (!QFile::remove(path)) co_return false;
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<void> GlobalConfigService::_migrateLegacyGuestProfile() {
    co_await AppPathProvider::instance().renameProfileDirectory(QString::fromLatin1(AppPathProvider::kLegacyGuestDirName),
                                                                QString::fromLatin1(AppPathProvider::kGuestUid));
}

QString GlobalConfigService::currentUid() const {
    if (m_prefs) {
        const QVariant value = m_prefs->value(QLatin1String(kCurrentActiveUidKey));
        // Never a path out of anything but a valid uid.
        if (value.typeId() == QMetaType::QString && AppPathProvider::isValidUid(value.toString())) return value.toString();
    }
    return QString::fromLatin1(AppPathProvider::kGuestUid);
}

QStringList GlobalConfigService::knownUids() const {
    if (!m_prefs) return {};
    // The INI format reads a one-element list back as a plain text and the empty list as an
    // empty text (or, from older files, an invalid value); no uid is empty.
    QStringList uids = m_prefs->value(QLatin1String(kKnownUidsKey)).toStringList();
    uids.removeAll(QString());
    return uids;
}

void GlobalConfigService::writeKnownUids(const QStringList& uids) {
    // QSettings writes an empty list as "@Invalid()"; an empty text reads back as no uid.
    if (uids.isEmpty()) {
        m_prefs->setValue(QLatin1String(kKnownUidsKey), QString());
    } else {
        m_prefs->setValue(QLatin1String(kKnownUidsKey), uids);
    }
}

QCoro::Task<void> GlobalConfigService::setCurrentUid(const QString& uid) {
    AppPathProvider::requireValidUid(uid);
    if (!m_prefs) throw StateError(QStringLiteral("GlobalConfigService.init has not run"));
    m_prefs->setValue(QLatin1String(kCurrentActiveUidKey), uid);
    flush();
    QStringList known = knownUids();
    known.removeDuplicates();
    if (!known.contains(uid)) known << uid;
    writeKnownUids(known);
    flush();
    co_return;
}

std::optional<QString> GlobalConfigService::getValue(const QString& key) const {
    if (!m_prefs) return std::nullopt;
    const QVariant value = m_prefs->value(key);
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

QCoro::Task<void> GlobalConfigService::setValue(const QString& key, const QString& value) {
    if (!m_prefs) co_return;
    m_prefs->setValue(key, value);
    flush();
}
