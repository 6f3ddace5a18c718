#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QSettings;

// The small configuration that outlives every profile: which profile opens at start-up and
// which profiles have been used. Kept in root/preferences.ini.
class GlobalConfigService {
public:
    static constexpr const char* kCurrentActiveUidKey = "global_current_active_uid";
    static constexpr const char* kKnownUidsKey = "global_known_uids";
    static constexpr const char* kGuestBackupNoMorePromptKey = "guest_backup_no_more_prompt";

    static GlobalConfigService& instance();
    ~GlobalConfigService();

    // Opens the store and runs the legacy migrations; returns at once after the first
    // completed run.
    QCoro::Task<void> init();
    bool isInitialized() const { return m_initialized; }

    // "00000000" while the entry is missing or the store is not open.
    QString currentUid() const;
    // Records uid as current and appends it to the known uids when new. Requires init.
    QCoro::Task<void> setCurrentUid(const QString& uid);
    // Empty while the entry is missing or the store is not open.
    QStringList knownUids() const;

    // The text under key; nothing while the store is not open or the entry is missing.
    std::optional<QString> getValue(const QString& key) const;
    // Stores a text; does nothing while the store is not open.
    QCoro::Task<void> setValue(const QString& key, const QString& value);

    // Closes the store and clears the initialised flag.
    void resetForTesting();

private:
    GlobalConfigService();

    // True when the legacy config.json was taken over (and deleted). Never fails.
    QCoro::Task<bool> _migrateFromConfigJson();
    QCoro::Task<void> _migrateLegacyGuestProfile();
    void flush();
    void writeKnownUids(const QStringList& uids);

    std::unique_ptr<QSettings> m_prefs;
    bool m_initialized = false;
};
