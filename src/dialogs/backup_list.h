#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "sync/sync_service.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

// "2024-03-05 09:15:02" in the local time zone.
QString formatBackupTime(const QDateTime& createdAt);

// What the cloud services dialog lends the backup list.
struct BackupListHost {
    // Starts a new list request; the dialog hands the answer back through setEntries.
    std::function<void()> refreshBackups;
    std::function<void(const QString& text, bool isError)> showBanner;
    // Closes the dialog the list is in (before the sign-in dialog opens).
    std::function<void()> closeDialog;
};

// The cloud backups under the cloud services dialog's backup heading: the seven newest, each
// with Import (download, preview, import under the task lock, then a manual sync) and Delete
// (after a confirmation). Signed out, a line that opens the sign-in instead. The buttons follow
// the engine's task lock.
class BackupListSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShown = 7;

    BackupListSection(SyncService& sync, BackupListHost host, QWidget* parent = nullptr);

    // Nothing: the list is still pending. Reads the sign-in again.
    void setEntries(std::optional<QList<BackupEntry>> entries);

    bool pending() const { return !m_entries.has_value(); }
    int rowCount() const { return int(m_rows.size()); }
    QLabel* timeLabel(int row) const;
    QPushButton* importButton(int row) const;
    QPushButton* deleteButton(int row) const;
    QPushButton* signInLine() const { return m_signIn; }
    QLabel* emptyLabel() const { return m_empty; }

signals:
    // An import or deletion ran to its end (whatever the outcome); tests wait for it.
    void actionFinished();

private:
    struct Row {
        BackupEntry entry;
        QLabel* time = nullptr;
        QPushButton* importButton = nullptr;
        QPushButton* deleteButton = nullptr;
    };

    void rebuild();
    void followLock();
    QCoro::Task<void> importBackup(BackupEntry entry);
    QCoro::Task<void> deleteBackup(BackupEntry entry);

    SyncService& m_sync;
    BackupListHost m_host;
    std::optional<QList<BackupEntry>> m_entries;
    QVBoxLayout* m_column;
    QList<Row> m_rows;
    QPushButton* m_signIn = nullptr;
    QLabel* m_empty = nullptr;
};
