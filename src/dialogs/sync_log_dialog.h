#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QWidget>

#include <optional>

#include "l10n/app_localizations.h"
#include "services/activity_log.h"

class CloudLogger;
class ProgressIndicator;
class QLabel;
class QListView;
class SyncService;

// The sync log's filters, in the order of its chips: all, error, sync, media, backup, MCP.
namespace SyncLogFilter {
constexpr int all = 0;
constexpr int count = 6;
}  // namespace SyncLogFilter

// The chip that shows entries of this type.
int logTypeToFilter(LogType type);
// The type's label on a tile ("MCP" for the local API's entries in every language).
QString logTypeLabel(LogType type, const AppLocalizations& l10n);
// The type's dot colour (the light shade of blue, purple, green, red or amber).
QColor logTypeColor(LogType type);
// The label of a filter chip.
QString logFilterLabel(int filter, const AppLocalizations& l10n);

// "just now", "5m ago", "14:03" (the same day, under a day ago) or "03-04 14:03"; "-"
// without a time. Whole units cut toward zero; a time in the future is "just now".
QString formatRelativeTime(const std::optional<QDateTime>& time, const AppLocalizations& l10n, const QDateTime& now);
// The same against the program's clock.
QString formatRelativeTime(const std::optional<QDateTime>& time, const AppLocalizations& l10n);
// "2024-03-05 07:08:09", the time stamp of the log file's lines.
inline QString formatTimestamp(const QDateTime& time) { return formatLogTimestamp(time); }

// Writes the logger's entries (every type, oldest first) as their log lines joined by one line
// feed to the file the user picks, in UTF-8. No entries: a message and no dialog. A cancelled
// dialog or a failed write changes nothing on disk.
QCoro::Task<void> exportSyncLog(CloudLogger& logger, AppLocalizations l10n);

// The logger's entries that one filter shows, in the logger's order.
class LogEntryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogEntryListModel(QObject* parent = nullptr);

    void setEntries(const QList<LogEntry>& entries);
    void setFilter(int filter);
    int filter() const { return m_filter; }
    const LogEntry& entry(int row) const { return m_shown.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    // Display: the message; tooltip: the whole log line (plain text).
    QVariant data(const QModelIndex& index, int role) const override;

private:
    void reload();

    QList<LogEntry> m_all;
    QList<LogEntry> m_shown;
    int m_filter = SyncLogFilter::all;
};

// One entry's tile: the type's dot, "<label>  <time>", the message (3 lines at most) and the
// error text (2 lines at most), each cut with an ellipsis.
class LogEntryTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LogEntryTileDelegate(QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The lines a text takes in `width`, at most `maxLines`, the last cut with an ellipsis.
    static QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines);

private:
    int textWidth() const;
    QListView* m_view;
};

// A button of the log's bottom bar: white icon and label on blue; while busy a small
// spinner in their place, and it takes no clicks.
class LogActionButton : public QPushButton {
    Q_OBJECT
public:
    LogActionButton(const QString& iconName, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconName;
    bool m_busy = false;
    ProgressIndicator* m_spinner;
};

// The sync log: when the last sync and backup happened, how many entries and errors there are,
// the entries of the chosen type (live), and the bar to sync, export, clear and delete.
class SyncLogDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kLongPressMs = 500;
    static constexpr qint64 kClockRefreshMs = 60'000;
    inline static const QString kExportFileName = QStringLiteral("quibbet_cloud_log.txt");

    explicit SyncLogDialog(QWidget* parent = nullptr);

    int selectedFilter() const { return m_model->filter(); }
    void selectFilter(int filter);
    bool clearing() const { return m_clearing; }
    bool deleting() const { return m_deleting; }

    LogEntryListModel* model() const { return m_model; }
    QListView* listView() const { return m_list; }
    QLabel* emptyLabel() const { return m_empty; }
    QLabel* lastSyncLabel() const { return m_lastSync; }
    QLabel* lastBackupLabel() const { return m_lastBackup; }
    QLabel* entriesLabel() const { return m_entries; }
    QLabel* errorBadge() const { return m_errorBadge; }
    QPushButton* chip(int filter) const { return m_chips[filter]; }
    LogActionButton* syncButton() const { return m_sync; }
    LogActionButton* exportButton() const { return m_export; }
    LogActionButton* clearButton() const { return m_clear; }
    LogActionButton* deleteButton() const { return m_delete; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshTexts();
    void refreshHeader();
    void refreshEntries();
    void styleChips();
    void copyEntry(int row);
    void cancelLongPress();
    void clearEntries();
    QCoro::Task<void> deleteEntries();

    LogEntryListModel* m_model;
    bool m_clearing = false;
    bool m_deleting = false;
    QPointer<QObject> m_longPressTimer;

    QLabel* m_syncIcon = nullptr;
    QLabel* m_lastSync = nullptr;
    QLabel* m_backupIcon = nullptr;
    QLabel* m_lastBackup = nullptr;
    QLabel* m_entries = nullptr;
    QLabel* m_errorBadge = nullptr;
    QPushButton* m_chips[SyncLogFilter::count] = {};
    QListView* m_list = nullptr;
    QLabel* m_empty = nullptr;
    LogActionButton* m_sync = nullptr;
    LogActionButton* m_export = nullptr;
    LogActionButton* m_clear = nullptr;
    LogActionButton* m_delete = nullptr;
};

// Opens the sync log on the window of `context`; does not wait for it to close.
void showSyncLogDialog(QWidget* context);
