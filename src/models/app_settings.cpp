#include "models/app_settings.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>

#include <cmath>
#include <limits>

#include "models/record_values.h"
#include "services/database_service.h"
#include "services/auth_service.h"
#include "services/global_config_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"
#include "utils/number_format.h"

namespace {

std::function<double()>& randomSource() {
    static std::function<double()> source;
    return source;
}

double nextRandom() {
    if (randomSource()) return randomSource()();
    return QRandomGenerator::global()->generateDouble();
}

// Unlike std::clamp, defined even when hi < lo.
template <typename T>
T clampTo(T v, T lo, T hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

std::optional<double> weightValue(const QVariant& element) {
    if (RecordValues::isNumber(element)) return element.toDouble();
    if (element.typeId() == QMetaType::QJsonValue && element.toJsonValue().isDouble()) {
        return element.toJsonValue().toDouble();
    }
    bool ok = false;
    const double parsed = element.toString().toDouble(&ok);
    if (!ok) return std::nullopt;
    return parsed;
}

}  // namespace

namespace {

// Typed reads of the settings cache with the table's rules; nothing when the key is
// missing or holds a value of another kind.
std::optional<bool> readBool(const QString& key) { return DatabaseService::readSetting<bool>(key); }

int toIntSaturated(qint64 v) {
    return static_cast<int>(clampTo<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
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

QList<int> allWeekdays() { return {0, 1, 2, 3, 4, 5, 6}; }

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    const auto ms = RecordValues::parseIsoInstant(text.trimmed());
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms);
}

}  // namespace

AppSettings::AppSettings() { resetForTesting(); }

AppSettings& AppSettings::instance() {
    static AppSettings settings;
    return settings;
}

QList<double> AppSettings::defaultFsrsWeights() {
    return {0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194, 0.001,  1.8722, 0.1666, 0.796,
            1.4835, 0.0614, 0.2629, 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};
}

std::optional<QList<double>> AppSettings::normalizeWeights(const QVariant& value) {
    // A text converts to a one-element list in QVariant; it is no list of weights.
    const int type = value.typeId();
    if (type == QMetaType::QString || type == QMetaType::QByteArray || !value.canConvert<QVariantList>()) {
        return std::nullopt;
    }
    const QVariantList elements = value.toList();
    if (elements.size() != weightCount) return std::nullopt;
    QList<double> weights;
    weights.reserve(weightCount);
    for (const QVariant& element : elements) {
        const std::optional<double> w = weightValue(element);
        if (!w) return std::nullopt;
        weights.append(*w);
    }
    if (weightsProblem(weights)) return std::nullopt;
    return weights;
}

std::optional<QString> AppSettings::weightsProblem(const QList<double>& weights) {
    // A non-finite weight, or w20 <= 0 (the forgetting curve divides by it), would make
    // every interval non-finite.
    for (qsizetype i = 0; i < weights.size(); ++i) {
        if (!std::isfinite(weights.at(i))) return QStringLiteral("Weight w%1 must be a finite number").arg(i);
    }
    if (weights.size() == weightCount && !(weights.last() > 0))
        return QStringLiteral("Weight w%1 must be greater than 0").arg(weightCount - 1);
    return std::nullopt;
}


double AppSettings::applyFuzz(double days) const {
    if (!m_fuzzEnabled || days < 2) return days;
    const double u = nextRandom();
    return clampTo(days + 0.05 * days * (2 * u - 1), 1.0, static_cast<double>(m_maximumInterval));
}

int AppSettings::clampToMaxInterval(int days) const { return clampTo(days, 1, m_maximumInterval); }

void AppSettings::setRandomSourceForTesting(std::function<double()> source) { randomSource() = std::move(source); }

void AppSettings::resetForTesting() {
    m_requestRetention = 0.9;
    m_maximumInterval = maxIntervalLimit;
    m_fsrsWeights = defaultFsrsWeights();
    m_newCardsPerDay = 50;
    m_maxReviewsPerDay = 200;
    m_fuzzEnabled = true;
    m_leechThreshold = 8;
    m_leechAction = LeechAction::tag;
    m_loadBalance = true;
    m_initialized = false;
    m_uid.reset();
    m_colorfulModeNotifier.setValue(true);
    m_autoBackupNotifier.setValue(false);
    m_autoSyncNotifier.setValue(false);
    m_readRangeNotifier.setValue(2);
    m_autoSpeakNotifier.setValue(false);
    m_listenModeNotifier.setValue(false);
    m_listenReadRangeNotifier.setValue(2);
    m_reviewFontSizeNotifier.setValue(28.0);
    m_rankingEnabledNotifier.setValue(true);
    m_rankingEnabled = true;
    m_rankingNickname = QStringLiteral("quibbet");
    m_lastUploadedRankingNickname.reset();
    m_lastRankingUploadDate.reset();
    m_reminderEnabled = true;
    m_reminderDays = allWeekdays();
    m_reminderTime = QStringLiteral("20:00");
    m_reminderEnabledNotifier.setValue(true);
    m_localApiEnabled = true;
    m_localApiEnabledNotifier.setValue(true);
    m_extensionEnabled = true;
    m_mcpEnabled = true;
    m_apiPort = 6868;
    m_apiPortNotifier.setValue(6868);
    m_mcpHints.clear();
}

QCoro::Task<void> AppSettings::init(bool force, std::optional<QString> uid) {
    co_await GlobalConfigService::instance().init();
    const QString target = uid.value_or(GlobalConfigService::instance().currentUid());
    if (!force && m_initialized && m_uid == target) co_return;
    m_initialized = true;
    m_uid = target;

    m_requestRetention = readDouble(QStringLiteral("fsrs_request_retention")).value_or(0.9);
    // Below one day the scheduler's interval arithmetic breaks down.
    m_maximumInterval = std::max(1, readInt(QStringLiteral("fsrs_maximum_interval")).value_or(maxIntervalLimit));
    m_newCardsPerDay = readInt(QStringLiteral("fsrs_new_cards_per_day")).value_or(50);
    m_maxReviewsPerDay = readInt(QStringLiteral("fsrs_max_reviews_per_day")).value_or(200);
    m_fuzzEnabled = readBool(QStringLiteral("fsrs_fuzz_enabled")).value_or(true);
    // fsrs_learning_steps is kept in the table for the settings dialog and sync; nothing here uses it.
    m_leechThreshold = readInt(QStringLiteral("fsrs_leech_threshold")).value_or(8);
    const auto leech = readInt(QStringLiteral("fsrs_leech_action"));
    m_leechAction = leech ? LeechActionUtil::fromIndex(*leech) : LeechAction::tag;
    m_loadBalance = readBool(QStringLiteral("fsrs_load_balance")).value_or(true);

    const auto stored = DatabaseService::getSettingValue(QStringLiteral("fsrs_weights"));
    const auto weights = stored ? normalizeWeights(*stored) : std::nullopt;
    if (weights) {
        m_fsrsWeights = *weights;
    } else {
        m_fsrsWeights = defaultFsrsWeights();
        co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), weightsVariant(m_fsrsWeights));
    }

    m_colorfulModeNotifier.setValue(readBool(QStringLiteral("colorful_mode")).value_or(true));

    // Auto-backup starts off the first time each profile is loaded.
    if (readBool(QStringLiteral("auto_backup_default_applied")) != true) {
        m_autoBackupNotifier.setValue(false);
        co_await DatabaseService::setSetting(QStringLiteral("auto_backup_enabled"), false);
        co_await DatabaseService::setSetting(QStringLiteral("auto_backup_default_applied"), true);
    } else {
        m_autoBackupNotifier.setValue(readBool(QStringLiteral("auto_backup_enabled")).value_or(false));
    }

    m_autoSyncNotifier.setValue(readBool(QStringLiteral("auto_sync_enabled")).value_or(false));
    m_readRangeNotifier.setValue(readInt(QStringLiteral("tts_read_range")).value_or(2));
    m_autoSpeakNotifier.setValue(readBool(QStringLiteral("tts_auto_read")).value_or(false));
    m_listenModeNotifier.setValue(readBool(QStringLiteral("tts_listen_mode")).value_or(false));
    m_listenReadRangeNotifier.setValue(readInt(QStringLiteral("tts_listen_read_range")).value_or(2));
    m_reviewFontSizeNotifier.setValue(readDouble(QStringLiteral("review_font_size")).value_or(28.0));

    if (const auto ranking = readBool(QStringLiteral("ranking_enabled"))) {
        m_rankingEnabled = *ranking;
    } else {
        m_rankingEnabled = true;
        co_await DatabaseService::setSetting(QStringLiteral("ranking_enabled"), true);
    }
    if (const auto nickname = readText(QStringLiteral("ranking_nickname"))) {
        m_rankingNickname = *nickname;
    } else {
        m_rankingNickname = QStringLiteral("quibbet");
        co_await DatabaseService::setSetting(QStringLiteral("ranking_nickname"), m_rankingNickname);
    }
    if (const auto uploaded = readText(QStringLiteral("ranking_last_upload_date"))) {
        m_lastRankingUploadDate = parseIsoDateTime(*uploaded);
    }
    m_lastUploadedRankingNickname = readText(QStringLiteral("ranking_last_uploaded_nickname"));
    m_rankingEnabledNotifier.setValue(m_rankingEnabled);

    if (const auto reminder = readBool(QStringLiteral("reminder_enabled"))) {
        m_reminderEnabled = *reminder;
    } else {
        m_reminderEnabled = true;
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
        m_reminderDays = days.isEmpty() ? allWeekdays() : days;
    } else {
        co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), joinDays(m_reminderDays));
    }
    if (const auto time = readText(QStringLiteral("reminder_time"))) {
        m_reminderTime = *time;
    } else {
        m_reminderTime = QStringLiteral("20:00");
        co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), m_reminderTime);
    }
    m_reminderEnabledNotifier.setValue(m_reminderEnabled);

    const std::optional<bool> legacyLocalApi = readBool(QStringLiteral("local_api_enabled"));
    m_extensionEnabled = readBool(QStringLiteral("extension_enabled")).value_or(legacyLocalApi.value_or(true));
    m_mcpEnabled = readBool(QStringLiteral("mcp_enabled")).value_or(legacyLocalApi.value_or(true));
    m_localApiEnabled = m_extensionEnabled || m_mcpEnabled;
    m_localApiEnabledNotifier.setValue(m_localApiEnabled);

    int port = 6868;
    if (const auto portText = readText(QStringLiteral("api_port"))) {
        bool ok = false;
        const int parsed = portText->trimmed().toInt(&ok);
        if (ok) port = parsed;
    }
    m_apiPort = port;
    m_apiPortNotifier.setValue(port);
}

QCoro::Task<void> AppSettings::setRequestRetention(double value) {
    m_requestRetention = clampTo(value, 0.7, 0.99);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_request_retention"), m_requestRetention);
}

QCoro::Task<void> AppSettings::setMaximumInterval(int days) {
    m_maximumInterval = clampTo(days, 1, maxIntervalLimit);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_maximum_interval"), m_maximumInterval);
}

QCoro::Task<void> AppSettings::setFsrsWeights(QList<double> weights) {
    if (weights.size() != weightCount) co_return;
    if (const auto problem = weightsProblem(weights)) throw ArgumentError(*problem);
    m_fsrsWeights = weights;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), weightsVariant(weights));
}

QCoro::Task<void> AppSettings::setNewCardsPerDay(int value) {
    m_newCardsPerDay = clampTo(value, 0, 999);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_new_cards_per_day"), m_newCardsPerDay);
}

QCoro::Task<void> AppSettings::setMaxReviewsPerDay(int value) {
    m_maxReviewsPerDay = clampTo(value, 0, 9999);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_max_reviews_per_day"), m_maxReviewsPerDay);
}

QCoro::Task<void> AppSettings::setFuzzEnabled(bool enabled) {
    m_fuzzEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_fuzz_enabled"), enabled);
}

QCoro::Task<void> AppSettings::setLeechThreshold(int value) {
    m_leechThreshold = clampTo(value, 3, 15);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_leech_threshold"), m_leechThreshold);
}

QCoro::Task<void> AppSettings::setLeechAction(LeechAction action) {
    m_leechAction = action;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_leech_action"), static_cast<int>(action));
}

QCoro::Task<void> AppSettings::setLoadBalance(bool enabled) {
    m_loadBalance = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_load_balance"), enabled);
}

QCoro::Task<void> AppSettings::setColorfulModeEnabled(bool enabled) {
    m_colorfulModeNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("colorful_mode"), enabled);
}

QCoro::Task<void> AppSettings::setAutoBackupEnabled(bool enabled) {
    m_autoBackupNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("auto_backup_enabled"), enabled);
}

QCoro::Task<void> AppSettings::setAutoSyncEnabled(bool enabled) {
    m_autoSyncNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("auto_sync_enabled"), enabled);
}

QCoro::Task<void> AppSettings::setReadRange(int value) {
    m_readRangeNotifier.setValue(clampTo(value, 0, 2));
    co_await DatabaseService::setSetting(QStringLiteral("tts_read_range"), value);
}

QCoro::Task<void> AppSettings::setListenReadRange(int value) {
    m_listenReadRangeNotifier.setValue(clampTo(value, 0, 2));
    co_await DatabaseService::setSetting(QStringLiteral("tts_listen_read_range"), value);
}

QCoro::Task<void> AppSettings::setAutoSpeakEnabled(bool enabled) {
    m_autoSpeakNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("tts_auto_read"), enabled);
}

QCoro::Task<void> AppSettings::setListenModeEnabled(bool enabled) {
    m_listenModeNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("tts_listen_mode"), enabled);
}

QCoro::Task<void> AppSettings::setReviewFontSize(double value) {
    const double clamped = clampTo(value, 12.0, 48.0);
    m_reviewFontSizeNotifier.setValue(clamped);
    co_await DatabaseService::setSetting(QStringLiteral("review_font_size"), clamped);
}

QCoro::Task<void> AppSettings::setRankingEnabled(bool enabled) {
    m_rankingEnabled = enabled;
    m_rankingEnabledNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("ranking_enabled"), enabled);
}

QCoro::Task<void> AppSettings::setRankingNickname(QString nickname) {
    m_rankingNickname = nickname;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_nickname"), nickname);
}

QCoro::Task<void> AppSettings::setLastRankingUploadDate(QDateTime when) {
    m_lastRankingUploadDate = when;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_last_upload_date"),
                                         when.toString(Qt::ISODateWithMs));
}

QCoro::Task<void> AppSettings::setLastUploadedRankingNickname(QString nickname) {
    m_lastUploadedRankingNickname = nickname;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_last_uploaded_nickname"), nickname);
}

QCoro::Task<void> AppSettings::setReminderEnabled(bool enabled) {
    m_reminderEnabled = enabled;
    m_reminderEnabledNotifier.setValue(enabled);
    co_await DatabaseService::setSetting(QStringLiteral("reminder_enabled"), enabled);
}

QCoro::Task<void> AppSettings::setReminderDays(QList<int> days) {
    m_reminderDays = days;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), joinDays(days));
}

QCoro::Task<void> AppSettings::setReminderTime(QString time) {
    m_reminderTime = time;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), time);
}

QCoro::Task<void> AppSettings::setExtensionEnabled(bool enabled) {
    m_extensionEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("extension_enabled"), enabled);
    _updateLocalApiEnabled();
}

QCoro::Task<void> AppSettings::setMcpEnabled(bool enabled) {
    m_mcpEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("mcp_enabled"), enabled);
    _updateLocalApiEnabled();
}

QCoro::Task<void> AppSettings::setApiPort(int port) {
    m_apiPort = port;
    m_apiPortNotifier.setValue(port);
    co_await DatabaseService::setSetting(QStringLiteral("api_port"), QString::number(port));
}

void AppSettings::_updateLocalApiEnabled() {
    const bool enabled = m_extensionEnabled || m_mcpEnabled;
    if (enabled == m_localApiEnabled) return;
    m_localApiEnabled = enabled;
    m_localApiEnabledNotifier.setValue(enabled);
}

QString AppSettings::getMcpHint(const QString& key, const QString& fallback) const {
    const QString hint = m_mcpHints.value(key);
    return hint.isEmpty() ? fallback : hint;
}

QHash<QString, QString> AppSettings::parseMcpHintsPayload(const QString& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw TypeError(QStringLiteral("MCP hints: ") + error.errorString());
    if (!doc.isObject()) throw TypeError(QStringLiteral("MCP hints: the payload is not a JSON object"));
    const QJsonValue hints = doc.object().value(QStringLiteral("hints"));
    QHash<QString, QString> out;
    if (hints.isUndefined() || hints.isNull()) return out;
    if (!hints.isObject()) throw TypeError(QStringLiteral("MCP hints: \"hints\" is not a JSON object"));
    const QJsonObject object = hints.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key(), NumberFormat::jsonValueText(it.value()));
    return out;
}

QCoro::Task<void> AppSettings::fetchMcpHints() {
    try {
        const std::optional<QString> token = co_await AuthService::getSessionToken();
        if (!token || token->isEmpty()) {
            m_mcpHints.clear();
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
        if (response.statusCode == 200) m_mcpHints = parseMcpHintsPayload(response.text());
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[MCP_HINTS] fetch failed: ") + QString::fromUtf8(e.what());
    }
}
