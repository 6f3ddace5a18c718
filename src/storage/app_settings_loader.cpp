/*
 * Fills the shared AppSettings object from the settings that DatabaseService holds, putting a
 * default where a value is missing or of the wrong kind. load() waits for the global configuration
 * to learn the current uid, returns early when that profile is already loaded, and then reads key
 * after key. Some defaults are written back to the table, others exist only in memory. Notifiers
 * are set along the way, so their listeners can run before the later fields are filled.
 */
#include "storage/app_settings_loader.h"

#include <QDebug>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

#include "models/app_settings.h"
#include "models/record_values.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"

namespace {

// Typed reads of the settings cache with the table's rules; nothing when the key is
// missing or holds a value of another kind.
std::optional<bool> readBool(const QString& key) { return DatabaseService::readSetting<bool>(key); }

// Clamps before narrowing, as a plain cast would wrap: 3000000000 becomes 2147483647 instead of
// -1294967296.
int toIntSaturated(qint64 v) {
    return static_cast<int>(
        std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Reads the full 64 bits first, so a number too large for int ends at the limit and is not treated
// as missing.
std::optional<int> readInt(const QString& key) {
    const auto v = DatabaseService::readSetting<qint64>(key);
    if (!v) return std::nullopt;
    return toIntSaturated(*v);
}

std::optional<double> readDouble(const QString& key) { return DatabaseService::readSetting<double>(key); }

// Text-valued keys are read in their text form whatever the cache decoded them to
// ("2024" comes back as an integer after a reload); only a missing or null value is absent.
std::optional<QString> readText(const QString& key) {
    const auto v = DatabaseService::getSettingValue(key);
    if (!v || v->isNull() || !v->isValid()) return std::nullopt;
    if (v->typeId() == QMetaType::QString) return v->toString();
    return DatabaseService::encodeSettingValue(*v);
}

// Gives the instant in local time, or nothing when the text cannot be parsed.
std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    const auto ms = RecordValues::parseIsoInstant(text.trimmed());
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms);
}

}  // namespace

QVariantList AppSettingsLoader::weightsValue(const QList<double>& weights) {
    QVariantList list;
    list.reserve(weights.size());
    for (double w : weights) list.append(w);
    return list;
}

// {1, 3, 5} becomes "1,3,5", the form that load() splits at the commas again.
QString AppSettingsLoader::daysValue(const QList<int>& days) {
    QStringList parts;
    for (int d : days) parts.append(QString::number(d));
    return parts.join(QLatin1Char(','));
}

// `uid` only serves to recognise a profile that is already loaded. The reads below do not receive
// it, so the database of that profile must be the open one before this is called.
QCoro::Task<void> AppSettingsLoader::load(bool force, std::optional<QString> uid) {
    AppSettings& s = AppSettings::instance();
    co_await GlobalConfigService::instance().init();
    // Needs the finished init() above: currentUid() is evaluated even when a uid was given,
    // because value_or() takes its argument ready-made.
    const QString target = uid.value_or(GlobalConfigService::instance().currentUid());
    if (!force && s.m_initialized && s.m_uid == target) co_return;
    // Both marks are set before the writes below are awaited, so an unforced call for the same
    // profile that arrives meanwhile returns at once and starts no second load.
    s.m_initialized = true;
    s.m_uid = target;

    s.m_requestRetention = readDouble(QStringLiteral("fsrs_request_retention")).value_or(0.9);
    // Below one day the scheduler's interval arithmetic breaks down.
    s.m_maximumInterval =
        std::max(1, readInt(QStringLiteral("fsrs_maximum_interval")).value_or(AppSettings::maxIntervalLimit));
    s.m_newCardsPerDay = readInt(QStringLiteral("fsrs_new_cards_per_day")).value_or(50);
    s.m_maxReviewsPerDay = readInt(QStringLiteral("fsrs_max_reviews_per_day")).value_or(200);
    s.m_fuzzEnabled = readBool(QStringLiteral("fsrs_fuzz_enabled")).value_or(true);
    // fsrs_learning_steps is kept in the table for the settings dialog and sync; nothing here uses it.
    s.m_leechThreshold = readInt(QStringLiteral("fsrs_leech_threshold")).value_or(8);
    const auto leech = readInt(QStringLiteral("fsrs_leech_action"));
    // Only a missing index is settled here; a stored one, whatever its number, is left to
    // fromIndex().
    s.m_leechAction = leech ? LeechActionUtil::fromIndex(*leech) : LeechAction::tag;
    s.m_loadBalance = readBool(QStringLiteral("fsrs_load_balance")).value_or(true);

    const auto stored = DatabaseService::getSettingValue(QStringLiteral("fsrs_weights"));
    // Missing weights and weights that normalizeWeights() rejects end alike: the defaults are used
    // and also replace what the table held.
    const auto weights = stored ? AppSettings::normalizeWeights(*stored) : std::nullopt;
    if (weights) {
        s.m_fsrsWeights = *weights;
    } else {
        s.m_fsrsWeights = AppSettings::defaultFsrsWeights();
        co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), weightsValue(s.m_fsrsWeights));
    }

    s.m_colorfulModeNotifier.setValue(readBool(QStringLiteral("colorful_mode")).value_or(true));

    // Auto-backup starts off the first time each profile is loaded.
    if (readBool(QStringLiteral("auto_backup_default_applied")) != true) {
        // Comparing the optional with true lets a missing flag in as well as a stored false. An
        // earlier auto_backup_enabled is overwritten with false in this branch.
        s.m_autoBackupNotifier.setValue(false);
        co_await DatabaseService::setSetting(QStringLiteral("auto_backup_enabled"), false);
        // Written after the setting itself: if loading breaks off between the two writes, the flag
        // is still missing and the next load repeats the step.
        co_await DatabaseService::setSetting(QStringLiteral("auto_backup_default_applied"), true);
    } else {
        s.m_autoBackupNotifier.setValue(readBool(QStringLiteral("auto_backup_enabled")).value_or(false));
    }

    s.m_autoSyncNotifier.setValue(readBool(QStringLiteral("auto_sync_enabled")).value_or(false));
    s.m_readRangeNotifier.setValue(readInt(QStringLiteral("tts_read_range")).value_or(2));
    s.m_autoSpeakNotifier.setValue(readBool(QStringLiteral("tts_auto_read")).value_or(false));
    s.m_listenModeNotifier.setValue(readBool(QStringLiteral("tts_listen_mode")).value_or(false));
    s.m_listenReadRangeNotifier.setValue(readInt(QStringLiteral("tts_listen_read_range")).value_or(2));
    s.m_reviewFontSizeNotifier.setValue(readDouble(QStringLiteral("review_font_size")).value_or(28.0));

    // An absent value is stored as well as assumed, so the table then holds an explicit choice,
    // unlike the value_or() reads above.
    if (const auto ranking = readBool(QStringLiteral("ranking_enabled"))) {
        s.m_rankingEnabled = *ranking;
    } else {
        s.m_rankingEnabled = true;
        co_await DatabaseService::setSetting(QStringLiteral("ranking_enabled"), true);
    }
    // A stored empty text counts as present, so an empty nickname is kept and not replaced by the
    // default.
    if (const auto nickname = readText(QStringLiteral("ranking_nickname"))) {
        s.m_rankingNickname = *nickname;
    } else {
        s.m_rankingNickname = QStringLiteral("quibbet");
        co_await DatabaseService::setSetting(QStringLiteral("ranking_nickname"), s.m_rankingNickname);
    }
    if (const auto uploaded = readText(QStringLiteral("ranking_last_upload_date"))) {
        s.m_lastRankingUploadDate = parseIsoDateTime(*uploaded);
    }
    s.m_lastUploadedRankingNickname = readText(QStringLiteral("ranking_last_uploaded_nickname"));
    // Set only after the nickname and the upload data are filled, so a listener that reads those
    // fields sees the values of this load.
    s.m_rankingEnabledNotifier.setValue(s.m_rankingEnabled);

    if (const auto reminder = readBool(QStringLiteral("reminder_enabled"))) {
        s.m_reminderEnabled = *reminder;
    } else {
        s.m_reminderEnabled = true;
        co_await DatabaseService::setSetting(QStringLiteral("reminder_enabled"), true);
    }
    const auto daysText = readText(QStringLiteral("reminder_days"));
    if (daysText && !daysText->isEmpty()) {
        QList<int> days;
        for (const QString& piece : daysText->split(QLatin1Char(','))) {
            bool ok = false;
            const int day = piece.trimmed().toInt(&ok);
            // Pieces that are not numbers are dropped: "1, x,3" gives 1 and 3. When nothing is
            // left, all weekdays apply, and the stored text stays as it is.
            if (ok) days.append(day);
        }
        s.m_reminderDays = days.isEmpty() ? AppSettings::allWeekdays() : days;
    } else {
        co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), daysValue(s.m_reminderDays));
    }
    if (const auto time = readText(QStringLiteral("reminder_time"))) {
        s.m_reminderTime = *time;
    } else {
        s.m_reminderTime = QStringLiteral("20:00");
        co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), s.m_reminderTime);
    }
    s.m_reminderEnabledNotifier.setValue(s.m_reminderEnabled);

    // Serves as the fallback for the two switches below. With local_api_enabled false and neither
    // switch stored, both are off; a stored switch wins over it, and only when all three are
    // missing does true apply.
    const std::optional<bool> legacyLocalApi = readBool(QStringLiteral("local_api_enabled"));
    s.m_extensionEnabled =
        readBool(QStringLiteral("extension_enabled")).value_or(legacyLocalApi.value_or(true));
    s.m_mcpEnabled = readBool(QStringLiteral("mcp_enabled")).value_or(legacyLocalApi.value_or(true));
    // Derived from the two switches, so the stored local_api_enabled has no direct say: the API is
    // on as soon as one of them is.
    s.m_localApiEnabled = s.m_extensionEnabled || s.m_mcpEnabled;
    s.m_localApiEnabledNotifier.setValue(s.m_localApiEnabled);

    int port = 6868;
    // Read as text, so a port stored as a number or as a string works. " 7000 " gives 7000, while
    // "abc" leaves 6868.
    if (const auto portText = readText(QStringLiteral("api_port"))) {
        bool ok = false;
        const int parsed = portText->trimmed().toInt(&ok);
        if (ok) port = parsed;
    }
    // The field is set before the notifier, so a listener that reads it finds the new port.
    s.m_apiPort = port;
    s.m_apiPortNotifier.setValue(port);
}

