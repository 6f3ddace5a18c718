#include "services/app_settings_service.h"

#include <QDebug>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

#include "models/record_values.h"
#include "services/auth_service.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"

namespace {

// Typed reads of the settings cache with the table's rules; nothing when the key is
// missing or holds a value of another kind.
std::optional<bool> readBool(const QString& key) { return DatabaseService::readSetting<bool>(key); }

int toIntSaturated(qint64 v) {
    return static_cast<int>(
        std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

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

QVariantList weightsVariant(const QList<double>& weights) {
    QVariantList list;
    list.reserve(weights.size());
    for (double w : weights) list.append(w);
    return list;
}

QString joinDays(const QList<int>& days) {
    QStringList parts;
    for (int d : days) parts.append(QString::number(d));
    return parts.join(QLatin1Char(','));
}

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    const auto ms = RecordValues::parseIsoInstant(text.trimmed());
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms);
}

}  // namespace

QCoro::Task<void> AppSettingsService::init(bool force, std::optional<QString> uid) {
    AppSettings& s = AppSettings::instance();
    co_await GlobalConfigService::instance().init();
    const QString target = uid.value_or(GlobalConfigService::instance().currentUid());
    if (!force && s.m_initialized && s.m_uid == target) co_return;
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
    s.m_leechAction = leech ? LeechActionUtil::fromIndex(*leech) : LeechAction::tag;
    s.m_loadBalance = readBool(QStringLiteral("fsrs_load_balance")).value_or(true);

    const auto stored = DatabaseService::getSettingValue(QStringLiteral("fsrs_weights"));
    const auto weights = stored ? AppSettings::normalizeWeights(*stored) : std::nullopt;
    if (weights) {
        s.m_fsrsWeights = *weights;
    } else {
        s.m_fsrsWeights = AppSettings::defaultFsrsWeights();
        co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), weightsVariant(s.m_fsrsWeights));
    }

    s.m_colorfulModeNotifier.setValue(readBool(QStringLiteral("colorful_mode")).value_or(true));

    // Auto-backup starts off the first time each profile is loaded.
    if (readBool(QStringLiteral("auto_backup_default_applied")) != true) {
        s.m_autoBackupNotifier.setValue(false);
        co_await DatabaseService::setSetting(QStringLiteral("auto_backup_enabled"), false);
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

    if (const auto ranking = readBool(QStringLiteral("ranking_enabled"))) {
        s.m_rankingEnabled = *ranking;
    } else {
        s.m_rankingEnabled = true;
        co_await DatabaseService::setSetting(QStringLiteral("ranking_enabled"), true);
    }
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
            if (ok) days.append(day);
        }
        s.m_reminderDays = days.isEmpty() ? AppSettings::allWeekdays() : days;
    } else {
        co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), joinDays(s.m_reminderDays));
    }
    if (const auto time = readText(QStringLiteral("reminder_time"))) {
        s.m_reminderTime = *time;
    } else {
        s.m_reminderTime = QStringLiteral("20:00");
        co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), s.m_reminderTime);
    }
    s.m_reminderEnabledNotifier.setValue(s.m_reminderEnabled);

    const std::optional<bool> legacyLocalApi = readBool(QStringLiteral("local_api_enabled"));
    s.m_extensionEnabled =
        readBool(QStringLiteral("extension_enabled")).value_or(legacyLocalApi.value_or(true));
    s.m_mcpEnabled = readBool(QStringLiteral("mcp_enabled")).value_or(legacyLocalApi.value_or(true));
    s.m_localApiEnabled = s.m_extensionEnabled || s.m_mcpEnabled;
    s.m_localApiEnabledNotifier.setValue(s.m_localApiEnabled);

    int port = 6868;
    if (const auto portText = readText(QStringLiteral("api_port"))) {
        bool ok = false;
        const int parsed = portText->trimmed().toInt(&ok);
        if (ok) port = parsed;
    }
    s.m_apiPort = port;
    s.m_apiPortNotifier.setValue(port);
}

QCoro::Task<void> AppSettingsService::setRequestRetention(double value) {
    AppSettings& s = AppSettings::instance();
    s.m_requestRetention = AppSettings::clampTo(value, 0.7, 0.99);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_request_retention"), s.m_requestRetention);
}

QCoro::Task<void> AppSettingsService::setMaximumInterval(int days) {
    AppSettings& s = AppSettings::instance();
    s.m_maximumInterval = AppSettings::clampTo(days, 1, AppSettings::maxIntervalLimit);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_maximum_interval"), s.m_maximumInterval);
}

QCoro::Task<void> AppSettingsService::setFsrsWeights(QList<double> weights) {
    AppSettings& s = AppSettings::instance();
    if (weights.size() != AppSettings::weightCount) co_return;
    if (const auto problem = AppSettings::weightsProblem(weights)) throw ArgumentError(*problem);
    s.m_fsrsWeights = weights;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), weightsVariant(weights));
}

QCoro::Task<void> AppSettingsService::setNewCardsPerDay(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_newCardsPerDay = AppSettings::clampTo(value, 0, 999);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_new_cards_per_day"), s.m_newCardsPerDay);
}

QCoro::Task<void> AppSettingsService::setMaxReviewsPerDay(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_maxReviewsPerDay = AppSettings::clampTo(value, 0, 9999);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_max_reviews_per_day"), s.m_maxReviewsPerDay);
}

QCoro::Task<void> AppSettingsService::setFuzzEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_fuzzEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_fuzz_enabled"), enabled);
}

QCoro::Task<void> AppSettingsService::setLeechThreshold(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_leechThreshold = AppSettings::clampTo(value, 3, 15);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_leech_threshold"), s.m_leechThreshold);
}

QCoro::Task<void> AppSettingsService::setLeechAction(LeechAction action) {
    AppSettings& s = AppSettings::instance();
    s.m_leechAction = action;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_leech_action"), static_cast<int>(action));
}

QCoro::Task<void> AppSettingsService::setLoadBalance(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_loadBalance = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_load_balance"), enabled);
}

QCoro::Task<void> AppSettingsService::setColorfulModeEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_colorfulModeNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("colorful_mode"), enabled);
}

QCoro::Task<void> AppSettingsService::setAutoBackupEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_autoBackupNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("auto_backup_enabled"), enabled);
}

QCoro::Task<void> AppSettingsService::setAutoSyncEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_autoSyncNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("auto_sync_enabled"), enabled);
}

QCoro::Task<void> AppSettingsService::setReadRange(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_readRangeNotifier.setValue(AppSettings::clampTo(value, 0, 2));
    co_await DatabaseService::setSetting(QStringLiteral("tts_read_range"), value);
}

QCoro::Task<void> AppSettingsService::setListenReadRange(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_listenReadRangeNotifier.setValue(AppSettings::clampTo(value, 0, 2));
    co_await DatabaseService::setSetting(QStringLiteral("tts_listen_read_range"), value);
}

QCoro::Task<void> AppSettingsService::setAutoSpeakEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_autoSpeakNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("tts_auto_read"), enabled);
}

QCoro::Task<void> AppSettingsService::setListenModeEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_listenModeNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("tts_listen_mode"), enabled);
}

QCoro::Task<void> AppSettingsService::setReviewFontSize(double value) {
    AppSettings& s = AppSettings::instance();
    const double clamped = AppSettings::clampTo(value, 12.0, 48.0);
    s.m_reviewFontSizeNotifier.setValue(clamped);
    co_await DatabaseService::setSetting(QStringLiteral("review_font_size"), clamped);
}

QCoro::Task<void> AppSettingsService::setRankingEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_rankingEnabled = enabled;
    s.m_rankingEnabledNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("ranking_enabled"), enabled);
}

QCoro::Task<void> AppSettingsService::setRankingNickname(QString nickname) {
    AppSettings& s = AppSettings::instance();
    s.m_rankingNickname = nickname;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_nickname"), nickname);
}

QCoro::Task<void> AppSettingsService::setLastRankingUploadDate(QDateTime when) {
    AppSettings& s = AppSettings::instance();
    s.m_lastRankingUploadDate = when;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_last_upload_date"),
                                         when.toString(Qt::ISODateWithMs));
}

QCoro::Task<void> AppSettingsService::setLastUploadedRankingNickname(QString nickname) {
    AppSettings& s = AppSettings::instance();
    s.m_lastUploadedRankingNickname = nickname;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_last_uploaded_nickname"), nickname);
}

QCoro::Task<void> AppSettingsService::setReminderEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_reminderEnabled = enabled;
    s.m_reminderEnabledNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("reminder_enabled"), enabled);
}

QCoro::Task<void> AppSettingsService::setReminderDays(QList<int> days) {
    AppSettings& s = AppSettings::instance();
    s.m_reminderDays = days;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), joinDays(days));
}

QCoro::Task<void> AppSettingsService::setReminderTime(QString time) {
    AppSettings& s = AppSettings::instance();
    s.m_reminderTime = time;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), time);
}

QCoro::Task<void> AppSettingsService::setExtensionEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_extensionEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("extension_enabled"), enabled);
    s.updateLocalApiEnabled();
}

QCoro::Task<void> AppSettingsService::setMcpEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_mcpEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("mcp_enabled"), enabled);
    s.updateLocalApiEnabled();
}

QCoro::Task<void> AppSettingsService::setApiPort(int port) {
    AppSettings& s = AppSettings::instance();
    s.m_apiPort = port;
    s.m_apiPortNotifier.setValue(port);
    co_await DatabaseService::setSetting(QStringLiteral("api_port"), QString::number(port));
}

QCoro::Task<void> AppSettingsService::fetchMcpHints() {
    AppSettings& s = AppSettings::instance();
    try {
        const std::optional<QString> token = co_await AuthService::getSessionToken();
        if (!token || token->isEmpty()) {
            s.m_mcpHints.clear();
            co_return;
        }
        ApiClientFactory::Options options;
        options.connectTimeout = std::chrono::seconds(10);
        options.receiveTimeout = std::chrono::seconds(10);
        const auto client = ApiClientFactory::create(options);
        const ApiResponse response = co_await client->get(
            QStringLiteral("/v1/u/mcphints"),
            {{"content-type", "application/json"}, {"Authorization", "Bearer " + token->toUtf8()}},
            /*acceptEveryStatus=*/true);
        if (response.statusCode == 200) s.m_mcpHints = AppSettings::parseMcpHintsPayload(response.text());
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[MCP_HINTS] fetch failed: ") + QString::fromUtf8(e.what());
    }
}
