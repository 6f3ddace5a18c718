/*
 * Applies settings changes in two steps: the shared AppSettings object or its notifier takes the
 * new value first, then DatabaseService stores it under a text key. A QCoro::Task starts running
 * when it is called, so a caller sees the new value in memory even before it awaits the task, and
 * a failing write leaves that value in place. The stored form of lists comes from
 * AppSettingsLoader, which also does the loading. The extension and MCP switches recompute a
 * combined state after their write. The MCP hints take another path: they are requested over HTTP
 * with the session token from AuthService.
 */
#include "services/app_settings_service.h"

#include <QDebug>
#include <QVariant>

#include "services/auth_service.h"
#include "storage/app_settings_loader.h"
#include "storage/database_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"

QCoro::Task<void> AppSettingsService::init(bool force, std::optional<QString> uid) {
    co_await AppSettingsLoader::load(force, uid);
}

// The clamped number, not the argument, goes to the table, so both places agree: 0.5 is kept and
// stored as 0.7, 1.2 as 0.99.
QCoro::Task<void> AppSettingsService::setRequestRetention(double value) {
    AppSettings& s = AppSettings::instance();
    s.m_requestRetention = AppSettings::clampTo(value, 0.7, 0.99);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_request_retention"), s.m_requestRetention);
}

// Zero and negative values become 1, so the stored interval is at least one; the upper bound is
// the shared constant AppSettings::maxIntervalLimit.
QCoro::Task<void> AppSettingsService::setMaximumInterval(int days) {
    AppSettings& s = AppSettings::instance();
    s.m_maximumInterval = AppSettings::clampTo(days, 1, AppSettings::maxIntervalLimit);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_maximum_interval"), s.m_maximumInterval);
}

// Both checks come before the first change, so a refused list leaves memory and table as they
// were. The length test runs first: a list of 19 weights returns quietly and never reaches the
// check that throws. The ArgumentError travels in the task and surfaces where the caller awaits
// it.
QCoro::Task<void> AppSettingsService::setFsrsWeights(QList<double> weights) {
    AppSettings& s = AppSettings::instance();
    if (weights.size() != AppSettings::weightCount) co_return;
    if (const auto problem = AppSettings::weightsProblem(weights)) throw ArgumentError(*problem);
    s.m_fsrsWeights = weights;
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_weights"), AppSettingsLoader::weightsValue(weights));
}

// Zero is a valid limit. Out-of-range values move to the nearest end: -5 becomes 0 and 1200
// becomes 999.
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

// Values outside 3 to 15 move to the nearest end, so 0 becomes 3 and 20 becomes 15.
QCoro::Task<void> AppSettingsService::setLeechThreshold(int value) {
    AppSettings& s = AppSettings::instance();
    s.m_leechThreshold = AppSettings::clampTo(value, 3, 15);
    co_await DatabaseService::setSetting(QStringLiteral("fsrs_leech_threshold"), s.m_leechThreshold);
}

// The row holds the enumerator's number. Reordering LeechAction would therefore change the meaning
// of rows already stored.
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

// The notifier itself holds this value; there is no plain field to keep in step here, unlike in
// setRankingEnabled.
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

// Clamped once into a local, so the notifier and the table get the same number: 60 becomes 48 in
// both.
QCoro::Task<void> AppSettingsService::setReviewFontSize(double value) {
    AppSettings& s = AppSettings::instance();
    const double clamped = AppSettings::clampTo(value, 12.0, 48.0);
    s.m_reviewFontSizeNotifier.setValue(clamped);
    co_await DatabaseService::setSetting(QStringLiteral("review_font_size"), clamped);
}

// The value is held twice, as a plain field and in the notifier. The field is set first, so code
// reacting to the notifier already finds the new value in it; both must be changed together.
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

// Stored as ISO text with milliseconds, such as 2024-05-01T09:03:07.250. Qt adds a trailing Z for
// a UTC time but no offset for a local one, so the time's zone decides what the text says.
QCoro::Task<void> AppSettingsService::setLastRankingUploadDate(QDateTime when) {
    AppSettings& s = AppSettings::instance();
    s.m_lastRankingUploadDate = when;
    co_await DatabaseService::setSetting(QStringLiteral("ranking_last_upload_date"),
                                         when.toString(Qt::ISODateWithMs));
}

// Has a field and a key of its own, so setRankingNickname can change the current name without
// touching the one last uploaded.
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

// The list is kept in memory as given, with no check for range or duplicates; daysValue builds the
// form that is stored.
QCoro::Task<void> AppSettingsService::setReminderDays(QList<int> days) {
    AppSettings& s = AppSettings::instance();
    s.m_reminderDays = days;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_days"), AppSettingsLoader::daysValue(days));
}

QCoro::Task<void> AppSettingsService::setReminderTime(QString time) {
    AppSettings& s = AppSettings::instance();
    s.m_reminderTime = time;
    co_await DatabaseService::setSetting(QStringLiteral("reminder_time"), time);
}

// The combined local API state is recomputed after the write has finished. Until then
// m_extensionEnabled is already new while that state is still the old one, and a write that throws
// skips the update.
QCoro::Task<void> AppSettingsService::setExtensionEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_extensionEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("extension_enabled"), enabled);
    s.updateLocalApiEnabled();
}

// Follows the same order as setExtensionEnabled: field, table, then the state that the two
// switches share.
QCoro::Task<void> AppSettingsService::setMcpEnabled(bool enabled) {
    AppSettings& s = AppSettings::instance();
    s.m_mcpEnabled = enabled;
    co_await DatabaseService::setSetting(QStringLiteral("mcp_enabled"), enabled);
    s.updateLocalApiEnabled();
}

// Stored as decimal text, so 8080 becomes "8080", and a reader of this row has to parse it. No
// range is enforced here; field and notifier both take the number as given.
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
            // Without a token nobody is signed in, so hints left from an earlier user are dropped
            // and no request is sent.
            s.m_mcpHints.clear();
            co_return;
        }
        ApiClientFactory::Options options;
        options.connectTimeout = std::chrono::seconds(10);
        options.receiveTimeout = std::chrono::seconds(10);
        // The client is a local of the coroutine, so it stays alive while the request is awaited
        // and ends with this call.
        const auto client = ApiClientFactory::create(options);
        const ApiResponse response = co_await client->get(
            QStringLiteral("/v1/u/mcphints"),
            {{"content-type", "application/json"}, {"Authorization", "Bearer " + token->toUtf8()}},
            /*acceptEveryStatus=*/true);
        // Other statuses arrive here as ordinary answers because of acceptEveryStatus. A 401 or
        // 500 therefore replaces nothing and throws nothing.
        if (response.statusCode == 200) s.m_mcpHints = AppSettings::parseMcpHintsPayload(response.text());
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[MCP_HINTS] fetch failed: ") + QString::fromUtf8(e.what());
    }
}
