#include "services/activity_log.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "services/app_path_provider.h"
#include "services/global_config_service.h"
#include "utils/clock.h"
#include "utils/errors.h"

namespace {

constexpr LogType kTypes[] = {LogType::sync, LogType::media, LogType::backup, LogType::error, LogType::mcp};

const QString kStack = QStringLiteral("\nStack: ");

QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

// The file's lines, without the empty piece after the final line feed.
QStringList linesOf(const QByteArray& content) {
    QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

QString logTypeName(LogType type) {
    switch (type) {
        case LogType::sync: return QStringLiteral("SYNC");
        case LogType::media: return QStringLiteral("MEDIA");
        case LogType::backup: return QStringLiteral("BACKUP");
        case LogType::error: return QStringLiteral("ERROR");
        case LogType::mcp: return QStringLiteral("MCP");
    }
    return {};
}

QString toString(LogType type) {
    switch (type) {
        case LogType::sync: return QStringLiteral("LogType.sync");
        case LogType::media: return QStringLiteral("LogType.media");
        case LogType::backup: return QStringLiteral("LogType.backup");
        case LogType::error: return QStringLiteral("LogType.error");
        case LogType::mcp: return QStringLiteral("LogType.mcp");
    }
    return {};
}

LogEntry::LogEntry(QDateTime timestamp, LogType type, QString message, std::optional<QString> error)
    : m_timestamp(std::move(timestamp)), m_type(type), m_message(std::move(message)), m_error(std::move(error)) {}

QString LogEntry::toLogLine() const {
    const QDateTime local = m_timestamp.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    QString line = QStringLiteral("[%1-%2-%3 %4:%5:%6] [%7] ")
                       .arg(QString::number(d.year()), twoDigits(d.month()), twoDigits(d.day()),
                            twoDigits(t.hour()), twoDigits(t.minute()), twoDigits(t.second()), logTypeName(m_type)) +
                   m_message;
    if (m_error) line += kStack + *m_error;
    return line;
}

std::optional<LogEntry> LogEntry::fromLogLine(const QString& line) {
    if (line.size() < 22) return std::nullopt;
    const QDateTime timestamp =
        QDateTime::fromString(line.mid(1, 19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!timestamp.isValid()) return std::nullopt;
    static const QRegularExpression typePattern(QStringLiteral(R"(\[(\w+)\])"));
    const QRegularExpressionMatch match = typePattern.match(line, 21);
    if (!match.hasMatch()) return std::nullopt;
    std::optional<LogType> type;
    for (LogType candidate : kTypes) {
        if (logTypeName(candidate) == match.captured(1)) type = candidate;
    }
    if (!type) return std::nullopt;
    QString message = line.mid(match.capturedEnd() + 1).trimmed();
    std::optional<QString> error;
    const qsizetype stack = message.indexOf(kStack);
    if (stack >= 0) {
        error = message.mid(stack + kStack.size());
        message = message.left(stack);
    }
    return LogEntry(timestamp, *type, message, error);
}

CloudLogger& CloudLogger::instance() {
    static CloudLogger logger;
    return logger;
}

QCoro::Task<void> CloudLogger::init() {
    if (m_initialized) co_return;
    co_await _loadExisting();
    m_initialized = true;
}

QCoro::Task<void> CloudLogger::reloadForCurrentProfile() {
    m_entries.clear();
    m_notifier.publish(m_entries);
    co_await _loadExisting();
    m_initialized = true;
}

QCoro::Task<void> CloudLogger::logSync(QString message) { return _write(LogType::sync, std::move(message), {}); }
QCoro::Task<void> CloudLogger::logMedia(QString message) { return _write(LogType::media, std::move(message), {}); }
QCoro::Task<void> CloudLogger::logBackup(QString message) { return _write(LogType::backup, std::move(message), {}); }
QCoro::Task<void> CloudLogger::logMcp(QString message) { return _write(LogType::mcp, std::move(message), {}); }

QCoro::Task<void> CloudLogger::logError(QString message, std::optional<QString> error) {
    return _write(LogType::error, std::move(message), std::move(error));
}

QCoro::Task<void> CloudLogger::logError(QString message, const std::exception& error) {
    return _write(LogType::error, std::move(message), errorText(error));
}

QCoro::Task<void> CloudLogger::_write(LogType type, QString message, std::optional<QString> error) {
    LogEntry entry(QDateTime::fromMSecsSinceEpoch(Clock::nowMs()), type, std::move(message), std::move(error));
    // Memory and listeners first: a failing file still shows the entry, in call order.
    m_entries.append(entry);
    while (m_entries.size() > kMaxEntries) m_entries.removeFirst();
    m_notifier.publish(m_entries);
    co_await _appendToFile(std::move(entry));
}

QCoro::Task<QString> CloudLogger::_logFile() {
    const QString uid = GlobalConfigService::instance().currentUid();
    const QString dir = co_await AppPathProvider::instance().getProfileDirectory(uid);
    co_return dir + QStringLiteral("/quibbet.log");
}

QCoro::Task<void> CloudLogger::_appendToFile(LogEntry entry) {
    try {
        const QString path = co_await _logFile();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) co_return;
        file.write((entry.toLogLine() + QLatin1Char('\n')).toUtf8());
        file.close();
        _trimFileIfNeeded(path);
    } catch (const std::exception&) {
        // The log file is best effort.
    }
}

void CloudLogger::_trimFileIfNeeded(const QString& path) {
    if (QFileInfo(path).size() <= kMaxFileBytes) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QStringList lines = linesOf(file.readAll());
    file.close();
    if (lines.size() <= kKeptLines) return;
    // Replaced as a whole, so a failed write never leaves half a log.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write((lines.mid(lines.size() - kKeptLines).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    out.commit();
}

QCoro::Task<void> CloudLogger::_loadExisting() {
    try {
        const QString path = co_await _logFile();
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) co_return;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // Newest lines first, each put in front, until the memory is full.
        for (qsizetype i = lines.size() - 1; i >= 0 && m_entries.size() < kMaxEntries; --i) {
            const QString& line = lines[i];
            if (line.trimmed().isEmpty() || line.startsWith(QStringLiteral("Stack:"))) continue;
            if (auto entry = LogEntry::fromLogLine(line)) m_entries.prepend(*entry);
        }
        m_notifier.publish(m_entries);
    } catch (const std::exception&) {
        // An unreadable log loads nothing.
    }
}

void CloudLogger::clearMemory() {
    m_entries.clear();
    m_notifier.publish(m_entries);
}

QCoro::Task<void> CloudLogger::clearFile() {
    try {
        QFile file(co_await _logFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
    } catch (const std::exception&) {
        // Best effort, like every file step of the log.
    }
}

QCoro::Task<void> CloudLogger::clearLogs() {
    clearMemory();
    co_await clearFile();
}

void CloudLogger::resetForTesting() {
    m_initialized = false;
    m_entries.clear();
    m_notifier.publish(m_entries);
}
