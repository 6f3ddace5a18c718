#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

#include "models/leech_action.h"
#include "utils/value_notifier.h"

// The user settings of the open profile, held in memory so every part of the program can
// read them synchronously. One object per process. AppSettingsService loads them and is the
// only writer, so that every change reaches the settings table.
class AppSettings : public QObject {
    Q_OBJECT

public:
    static constexpr int weightCount = 21;
    static constexpr int maxIntervalLimit = 36500;

    static AppSettings& instance();

    // The published FSRS-6 default weights w0..w20.
    static QList<double> defaultFsrsWeights();

    // A list of exactly 21 finite numbers (or texts that parse as such) with w20 > 0, as
    // doubles; anything else gives nothing.
    static std::optional<QList<double>> normalizeWeights(const QVariant& value);
    // Why the scheduler cannot use these 21 weights ("Weight w3 must be a finite number",
    // "Weight w20 must be greater than 0"), or nothing when it can.
    static std::optional<QString> weightsProblem(const QList<double>& weights);

    bool initialized() const { return m_initialized; }
    const std::optional<QString>& uid() const { return m_uid; }

    // Scheduling.
    double requestRetention() const { return m_requestRetention; }
    int maximumInterval() const { return m_maximumInterval; }
    QList<double> fsrsWeights() const { return m_fsrsWeights; }
    int newCardsPerDay() const { return m_newCardsPerDay; }
    int maxReviewsPerDay() const { return m_maxReviewsPerDay; }
    bool fuzzEnabled() const { return m_fuzzEnabled; }
    int leechThreshold() const { return m_leechThreshold; }
    LeechAction leechAction() const { return m_leechAction; }
    bool loadBalance() const { return m_loadBalance; }

    // Appearance, backup, sync, speech.
    Notifier<bool>& colorfulModeNotifier() { return m_colorfulModeNotifier; }
    Notifier<bool>& autoBackupNotifier() { return m_autoBackupNotifier; }
    Notifier<bool>& autoSyncNotifier() { return m_autoSyncNotifier; }
    Notifier<int>& readRangeNotifier() { return m_readRangeNotifier; }
    Notifier<bool>& autoSpeakNotifier() { return m_autoSpeakNotifier; }
    Notifier<bool>& listenModeNotifier() { return m_listenModeNotifier; }
    Notifier<int>& listenReadRangeNotifier() { return m_listenReadRangeNotifier; }
    Notifier<double>& reviewFontSizeNotifier() { return m_reviewFontSizeNotifier; }
    bool colorfulModeEnabled() const { return m_colorfulModeNotifier.value(); }
    bool autoBackupEnabled() const { return m_autoBackupNotifier.value(); }
    bool autoSyncEnabled() const { return m_autoSyncNotifier.value(); }
    int readRange() const { return m_readRangeNotifier.value(); }
    bool autoSpeakEnabled() const { return m_autoSpeakNotifier.value(); }
    bool listenModeEnabled() const { return m_listenModeNotifier.value(); }
    int listenReadRange() const { return m_listenReadRangeNotifier.value(); }
    double reviewFontSize() const { return m_reviewFontSizeNotifier.value(); }

    // Ranking.
    Notifier<bool>& rankingEnabledNotifier() { return m_rankingEnabledNotifier; }
    bool rankingEnabled() const { return m_rankingEnabled; }
    const QString& rankingNickname() const { return m_rankingNickname; }
    const std::optional<QString>& lastUploadedRankingNickname() const { return m_lastUploadedRankingNickname; }
    const std::optional<QDateTime>& lastRankingUploadDate() const { return m_lastRankingUploadDate; }

    // Reminders; weekdays run from 0 (Monday) to 6 (Sunday).
    bool reminderEnabled() const { return m_reminderEnabled; }
    QList<int> reminderDays() const { return m_reminderDays; }
    const QString& reminderTime() const { return m_reminderTime; }
    Notifier<bool>& reminderEnabledNotifier() { return m_reminderEnabledNotifier; }

    // Local API server.
    bool localApiEnabled() const { return m_localApiEnabled; }
    Notifier<bool>& localApiEnabledNotifier() { return m_localApiEnabledNotifier; }
    bool extensionEnabled() const { return m_extensionEnabled; }
    bool mcpEnabled() const { return m_mcpEnabled; }
    int apiPort() const { return m_apiPort; }
    Notifier<int>& apiPortNotifier() { return m_apiPortNotifier; }

    // MCP tool descriptions from the cloud service, memory only.
    const QHash<QString, QString>& mcpHints() const { return m_mcpHints; }
    // The hint under key when present and not empty, else the fallback.
    QString getMcpHint(const QString& key, const QString& fallback) const;
    // Throws TypeError when the body is not a JSON object or its "hints" is not an object.
    static QHash<QString, QString> parseMcpHintsPayload(const QString& body);

    // Moves an interval of at least 2 days by up to 5 % either way when fuzz is on.
    double applyFuzz(double days) const;
    int clampToMaxInterval(int days) const;

    // Uniform doubles in [0, 1) for the fuzz; an empty function restores the default source.
    static void setRandomSourceForTesting(std::function<double()> source);
    // Back to the built-in defaults, not loaded, no hints.
    void resetForTesting();

private:
    friend class AppSettingsLoader;
    friend class AppSettingsService;

    AppSettings();
    void updateLocalApiEnabled();
    // Unlike std::clamp, defined even when hi < lo.
    template <typename T>
    static T clampTo(T v, T lo, T hi) {
        if (v < lo) return lo;
        if (v > hi) return hi;
        return v;
    }
    static QList<int> allWeekdays() { return {0, 1, 2, 3, 4, 5, 6}; }

    double m_requestRetention = 0.9;
    int m_maximumInterval = maxIntervalLimit;
    QList<double> m_fsrsWeights;
    int m_newCardsPerDay = 50;
    int m_maxReviewsPerDay = 200;
    bool m_fuzzEnabled = true;
    int m_leechThreshold = 8;
    LeechAction m_leechAction = LeechAction::tag;
    bool m_loadBalance = true;
    bool m_initialized = false;
    std::optional<QString> m_uid;
    Notifier<bool> m_colorfulModeNotifier{true};
    Notifier<bool> m_autoBackupNotifier{false};
    Notifier<bool> m_autoSyncNotifier{false};
    Notifier<int> m_readRangeNotifier{2};
    Notifier<bool> m_autoSpeakNotifier{false};
    Notifier<bool> m_listenModeNotifier{false};
    Notifier<int> m_listenReadRangeNotifier{2};
    Notifier<double> m_reviewFontSizeNotifier{28.0};
    Notifier<bool> m_rankingEnabledNotifier{true};
    bool m_rankingEnabled = true;
    QString m_rankingNickname;
    std::optional<QString> m_lastUploadedRankingNickname;
    std::optional<QDateTime> m_lastRankingUploadDate;
    bool m_reminderEnabled = true;
    QList<int> m_reminderDays;
    QString m_reminderTime;
    Notifier<bool> m_reminderEnabledNotifier{true};
    bool m_localApiEnabled = true;
    Notifier<bool> m_localApiEnabledNotifier{true};
    bool m_extensionEnabled = true;
    bool m_mcpEnabled = true;
    int m_apiPort = 6868;
    Notifier<int> m_apiPortNotifier{6868};
    QHash<QString, QString> m_mcpHints;
};
