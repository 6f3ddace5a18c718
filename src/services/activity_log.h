#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <exception>
#include <optional>

// The kind of an activity-log entry; the sync-log dialog orders its filters by this order.
enum class LogType { sync, media, backup, error, mcp };

// "SYNC", "MEDIA", "BACKUP", "ERROR" or "MCP": the name in a log line.
QString logTypeName(LogType type);
// "LogType.sync" and so on.
QString toString(LogType type);
// "2024-03-05 07:08:09": the time as it stands in its own zone. The time stamp of log lines,
// exports and the sync log's tiles.
QString formatLogTimestamp(const QDateTime& time);

// One entry of the activity log.
class LogEntry {
public:
    LogEntry(QDateTime timestamp, LogType type, QString message, std::optional<QString> error = std::nullopt);

    const QDateTime& timestamp() const { return m_timestamp; }
    LogType type() const { return m_type; }
    const QString& message() const { return m_message; }
    const std::optional<QString>& error() const { return m_error; }

    // "[2024-05-01 09:03:07] [BACKUP] message", then "\nStack: " and the error when there is one.
    QString toLogLine() const;
    // The reverse; nothing for a line that is not an entry.
    static std::optional<LogEntry> fromLogLine(const QString& line);

private:
    QDateTime m_timestamp;
    LogType m_type;
    QString m_message;
    std::optional<QString> m_error;
};

// Holds the newest entries; every change publishes a fresh copy and tells the listeners.
class LogEntriesNotifier : public QObject {
    Q_OBJECT
public:
    const QList<LogEntry>& value() const { return m_value; }
    void publish(QList<LogEntry> entries) {
        m_value = std::move(entries);
        emit changed();
    }

signals:
    void changed();

private:
    QList<LogEntry> m_value;
};

// The activity log of the cloud features and the local API: the newest 200 entries in
// memory, every entry appended to the current profile's quibbet.log. Never fails towards its
// callers: file trouble is swallowed and the memory is updated regardless.
class CloudLogger {
public:
    static constexpr int kMaxEntries = 200;
    static constexpr qint64 kMaxFileBytes = 5'242'880;
    static constexpr int kKeptLines = 1000;

    static CloudLogger& instance();

    // Loads the file's entries once per process.
    QCoro::Task<void> init();
    // For a profile switch: drops the entries of the profile left behind and loads those of
    // the now current profile, so one account never shows another's activity.
    QCoro::Task<void> reloadForCurrentProfile();

    QCoro::Task<void> logSync(QString message);
    QCoro::Task<void> logMedia(QString message);
    QCoro::Task<void> logBackup(QString message);
    QCoro::Task<void> logMcp(QString message);
    QCoro::Task<void> logError(QString message, std::optional<QString> error = std::nullopt);
    QCoro::Task<void> logError(QString message, const std::exception& error);

    void clearMemory();
    QCoro::Task<void> clearLogs();
    QCoro::Task<void> clearFile();

    const QList<LogEntry>& entries() const { return m_entries; }
    LogEntriesNotifier& entriesNotifier() { return m_notifier; }

    // Forgets the entries and the loaded state, as at process start.
    void resetForTesting();

private:
    CloudLogger() = default;

    QCoro::Task<void> _write(LogType type, QString message, std::optional<QString> error);
    QCoro::Task<void> _appendToFile(LogEntry entry);
    // root/uid/quibbet.log of the current profile, its directory created when missing.
    QCoro::Task<QString> _logFile();
    static void _trimFileIfNeeded(const QString& path);
    QCoro::Task<void> _loadExisting();

    bool m_initialized = false;
    QList<LogEntry> m_entries;
    LogEntriesNotifier m_notifier;
};
