#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include "models/app_settings.h"
#include "models/leech_action.h"

// Fills AppSettings from the settings table of the open profile and stores every change to
// it. Loaded values are taken as stored, except where the scheduler would compute a
// non-finite number from them; setters clamp, change memory and notifiers first, then wait
// for the table write.
class AppSettingsService {
public:
    AppSettingsService() = delete;

    // Loads the settings of the open profile from the settings cache; once per uid unless
    // forced (AppSettingsLoader::load, which the database runs after each open).
    static QCoro::Task<void> init(bool force = false, std::optional<QString> uid = std::nullopt);

    static QCoro::Task<void> setRequestRetention(double value);
    static QCoro::Task<void> setMaximumInterval(int days);
    // Only a list of exactly 21 weights is taken; any other length changes nothing. Weights
    // the scheduler cannot use (see AppSettings::weightsProblem) are refused with an ArgumentError.
    static QCoro::Task<void> setFsrsWeights(QList<double> weights);
    static QCoro::Task<void> setNewCardsPerDay(int value);
    static QCoro::Task<void> setMaxReviewsPerDay(int value);
    static QCoro::Task<void> setFuzzEnabled(bool enabled);
    static QCoro::Task<void> setLeechThreshold(int value);
    static QCoro::Task<void> setLeechAction(LeechAction action);
    static QCoro::Task<void> setLoadBalance(bool enabled);
    static QCoro::Task<void> setColorfulModeEnabled(bool enabled);
    static QCoro::Task<void> setAutoBackupEnabled(bool enabled);
    static QCoro::Task<void> setAutoSyncEnabled(bool enabled);
    static QCoro::Task<void> setReadRange(int value);
    static QCoro::Task<void> setListenReadRange(int value);
    static QCoro::Task<void> setAutoSpeakEnabled(bool enabled);
    static QCoro::Task<void> setListenModeEnabled(bool enabled);
    static QCoro::Task<void> setReviewFontSize(double value);
    static QCoro::Task<void> setRankingEnabled(bool enabled);
    static QCoro::Task<void> setRankingNickname(QString nickname);
    static QCoro::Task<void> setLastRankingUploadDate(QDateTime when);
    static QCoro::Task<void> setLastUploadedRankingNickname(QString nickname);
    static QCoro::Task<void> setReminderEnabled(bool enabled);
    static QCoro::Task<void> setReminderDays(QList<int> days);
    static QCoro::Task<void> setReminderTime(QString time);
    static QCoro::Task<void> setExtensionEnabled(bool enabled);
    static QCoro::Task<void> setMcpEnabled(bool enabled);
    static QCoro::Task<void> setApiPort(int port);

    // The MCP tool descriptions of the signed-in user from the cloud service, into memory
    // only. Never fails: errors are logged and leave the hints as they were.
    static QCoro::Task<void> fetchMcpHints();
};
