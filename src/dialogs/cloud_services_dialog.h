#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "l10n/app_localizations.h"
#include "models/storage_summary.h"

class BackupListSection;
class DialogBanner;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SyncService;
class ToggleSwitch;

// "512 B", "1.5 KB", "1.0 MB", "2.3 GB".
QString formatStorageBytes(qint64 bytes);
// "120 / Unlimited", "250 / 1000 (25%)", "120 / 0 (0%)".
QString cardFigureText(qint64 cardCount, qint64 cardLimit, const AppLocalizations& l10n);
// "1.5 MB / 100.0 MB (1.5%)"; the storage in use is active + redundant + backups.
QString storageFigureText(const StorageSummary& summary);
qint64 storageInUse(const StorageSummary& summary);
// The quota less the storage in use, never below 0.
qint64 freeStorage(const StorageSummary& summary);

// One piece of the storage bar.
struct StorageSegment {
    qint64 bytes = 0;
    QColor color;
    int flex = 0;
    bool operator==(const StorageSegment&) const = default;
};

// The segmented bar of cloud storage: active (blue), redundant (orange), backups (purple) and
// the free storage (the track colour), each by its share of the quota; none of them: an empty
// track.
class StorageBar : public QWidget {
    Q_OBJECT
public:
    static const QColor kActive, kRedundant, kBackup;

    explicit StorageBar(StorageSummary summary, QWidget* parent = nullptr);
    // The segments of more than 0 bytes, in order, each with its flex factor.
    static QList<StorageSegment> segmentsOf(const StorageSummary& summary, const QColor& track);
    QList<StorageSegment> segments() const;
    QSize sizeHint() const override { return {200, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StorageSummary m_summary;
};

// The cloud cards against the card limit: the filled share, nothing for a limit below 1.
class CardProgressBar : public QWidget {
    Q_OBJECT
public:
    CardProgressBar(qint64 cardCount, qint64 cardLimit, QWidget* parent = nullptr);
    qreal fraction() const;
    QSize sizeHint() const override { return {200, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 m_count;
    qint64 m_limit;
};

// The last step of the wipe: what will be cleared, three boxes to tick and the account
// password. Answers the password as typed (the field is emptied when the dialog goes).
class WipeDangerDialog : public QWidget {
    Q_OBJECT
public:
    explicit WipeDangerDialog(QWidget* parent = nullptr);
    ~WipeDangerDialog() override;
    QCheckBox* box(int index) const { return m_boxes[index]; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* executeButton() const { return m_execute; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    void refresh();
    QCheckBox* m_boxes[3] = {};
    QLineEdit* m_password;
    QPushButton* m_execute;
    QPushButton* m_cancel;
};

// The cloud services: cloud cards and storage against their limits, the clean-up of unused
// cloud media, the wipe of all card data, the auto-sync and auto-backup switches, "Backup now"
// and the backup list. Work that changes data takes the engine's task lock; the controls follow
// the lock while another task holds it.
class CloudServicesDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kBannerMs = 3000;
    enum class StorageView { signedOut, loading, figures, notReady };

    CloudServicesDialog(std::function<void()> refresh, QWidget* parent = nullptr);

    void showBanner(const QString& text, bool isError);
    // Fetches the figures again (one request; a failure keeps the figures held before).
    QCoro::Task<void> refreshStorage();
    void refreshBackups();

    StorageView storageView() const { return m_storageView; }
    std::optional<StorageSummary> storage() const { return m_storage; }
    bool backupRunning() const { return m_backupRunning; }
    DialogBanner* banner() const { return m_banner; }
    QLabel* cardText() const { return m_cardText; }
    QLabel* storageText() const { return m_storageText; }
    QLabel* storageStateLabel() const { return m_stateLabel; }
    CardProgressBar* cardBar() const { return m_cardBar; }
    StorageBar* storageBar() const { return m_storageBar; }
    QLabel* legendLabel(int index) const { return m_legend[index]; }
    QPushButton* wipeButton() const { return m_wipe; }
    QPushButton* cleanButton() const { return m_clean; }
    QPushButton* signInRow() const { return m_signIn; }
    ToggleSwitch* autoSyncSwitch() const { return m_autoSync; }
    ToggleSwitch* autoBackupSwitch() const { return m_autoBackup; }
    QPushButton* backupNowButton() const { return m_backupNow; }
    BackupListSection* backupList() const { return m_backupList; }

signals:
    // A clean-up, wipe, backup or switch ran to its end; tests wait for it.
    void actionFinished();
    void storageChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void rebuildStorage();
    void followLock();
    void refreshSwitches();
    void placeBanner();
    QCoro::Task<void> clearUnusedMedia();
    QCoro::Task<void> wipeAllData();
    QCoro::Task<void> backupNow();
    QCoro::Task<void> handleCloudToggle(bool value, bool isAutoBackup);
    QCoro::Task<void> loadBackups();

    SyncService& m_sync;
    std::function<void()> m_refresh;
    std::optional<StorageSummary> m_storage;
    bool m_storageLoading = false;
    bool m_storageTried = false;
    bool m_backupRunning = false;
    quint64 m_backupRequest = 0;
    StorageView m_storageView = StorageView::signedOut;
    QPointer<QObject> m_bannerTimer;

    DialogBanner* m_banner;
    QWidget* m_storageBox;
    QLabel* m_stateLabel = nullptr;
    QLabel* m_cardText = nullptr;
    QLabel* m_storageText = nullptr;
    CardProgressBar* m_cardBar = nullptr;
    StorageBar* m_storageBar = nullptr;
    QLabel* m_legend[3] = {};
    QPushButton* m_wipe = nullptr;
    QPushButton* m_clean = nullptr;
    QPushButton* m_signIn = nullptr;
    ToggleSwitch* m_autoSync;
    ToggleSwitch* m_autoBackup;
    QPushButton* m_backupNow;
    BackupListSection* m_backupList;
};

// Opens the cloud services on the window of `context` and returns at once. `refresh`
// rebuilds the opener after a change.
void showCloudServicesDialog(QWidget* context, std::function<void()> refresh);
