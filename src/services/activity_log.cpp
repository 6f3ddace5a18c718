#include "services/activity_log.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "utils/clock.h"
#include "utils/errors.h"

namespace {

constexpr LogType kTypes[] = {LogType::sync, LogType::media, LogType::backup, LogType::error, LogType::mcp};

const QString kStack = QStringLiteral("\nStack: ");

QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

constexpr qint64 kChunkBytes = 64 * 1024;

// The log file opened without blocking; only a regular file counts. A FIFO or a device under
// the log's name (or a link to one) would hang the start or feed it without end.
class LogFile {
public:
    LogFile(const QString& path, int flags) {
        m_fd = ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        struct stat st {};
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(m_fd);
            m_fd = -1;
            warnNotRegular(path);
            return;
        }
        m_size = st.st_size;
    }
    ~LogFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    qint64 size() const { return m_size; }

    // The bytes [from, from + n).
    QByteArray read(qint64 from, qint64 n) const {
        QByteArray out(n, Qt::Uninitialized);
        qint64 done = 0;
        while (done < n) {
            const ssize_t got = ::pread(m_fd, out.data() + done, static_cast<size_t>(n - done), from + done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += got;
        }
        out.truncate(done);
        return out;
    }

    // Where the last `lines` lines begin: 0 when the file holds no more than that many (then
    // `whole` is set), found by reading backwards so a large file costs only its tail.
    // Gives up (nothing) once `maxBytes` have been read.
    std::optional<qint64> startOfLastLines(int lines, qint64 maxBytes, bool* whole) const {
        *whole = false;
        qint64 end = m_size;
        // A final line feed ends the last line; it does not start another.
        if (end > 0 && read(end - 1, 1) == "\n") --end;
        int seen = 0;
        qint64 pos = end;
        while (pos > 0) {
            if (m_size - pos >= maxBytes) return std::nullopt;
            const qint64 from = std::max<qint64>(0, pos - kChunkBytes);
            const QByteArray chunk = read(from, pos - from);
            for (qsizetype i = chunk.size() - 1; i >= 0; --i) {
                if (chunk.at(i) == '\n' && ++seen == lines) return from + i + 1;
            }
            pos = from;
        }
        *whole = true;
        return 0;
    }

private:
    static void warnNotRegular(const QString& path) {
        static QSet<QString> warned;
        if (warned.contains(path)) return;
        warned.insert(path);
        qWarning().noquote() << "[CloudLogger] " + path + " is not a regular file; the activity log skips it";
    }

    int m_fd = -1;
    qint64 m_size = 0;
};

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

QString formatLogTimestamp(const QDateTime& time) {
    const QDate d = time.date();
    const QTime t = time.time();
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(QString::number(d.year()), twoDigits(d.month()), twoDigits(d.day()), twoDigits(t.hour()),
             twoDigits(t.minute()), twoDigits(t.second()));
}

QString LogEntry::toLogLine() const {
    QString line = QStringLiteral("[%1] [%2] ").arg(formatLogTimestamp(m_timestamp.toLocalTime()), logTypeName(m_type)) +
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
        {
            LogFile file(path, O_WRONLY | O_APPEND | O_CREAT);
            if (!file.isOpen()) co_return;
            const QByteArray line = (entry.toLogLine() + QLatin1Char('\n')).toUtf8();
            if (::write(file.fd(), line.constData(), static_cast<size_t>(line.size())) < 0) co_return;
        }
        _trimFileIfNeeded(path);
    } catch (const std::exception&) {
        // The log file is best effort.
    }
}

void CloudLogger::_trimFileIfNeeded(const QString& path) {
    LogFile file(path, O_RDONLY);
    if (!file.isOpen() || file.size() <= kMaxFileBytes) return;
    bool whole = false;
    const std::optional<qint64> start = file.startOfLastLines(kKeptLines, file.size() + 1, &whole);
    if (!start || whole) return;
    // Replaced as a whole, so a failed write never leaves half a log; copied in pieces, so a
    // large file never sits in memory.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    for (qint64 pos = *start; pos < file.size(); pos += kChunkBytes) {
        const QByteArray chunk = file.read(pos, std::min(kChunkBytes, file.size() - pos));
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            return;
        }
    }
    if (file.size() > 0 && file.read(file.size() - 1, 1) != "\n") out.write("\n");
    // A failed last buffered write (a full disk) is seen only by the flush; the commit would
    // replace the log with a cut copy.
    if (!out.flush()) {
        out.cancelWriting();
        return;
    }
    out.commit();
}

QCoro::Task<void> CloudLogger::_loadExisting() {
    try {
        const QString path = co_await _logFile();
        if (!QFileInfo::exists(path)) co_return;
        LogFile file(path, O_RDONLY);
        if (!file.isOpen()) co_return;
        // Only the tail the log keeps is read, so a log grown huge costs no more than a small one.
        bool whole = false;
        const qint64 start = file.startOfLastLines(kKeptLines, kMaxFileBytes, &whole).value_or(-1);
        QByteArray tail;
        if (start >= 0) {
            tail = file.read(start, file.size() - start);
        } else {
            // Lines too long to keep: the newest ones within the byte budget, minus the first,
            // which may be cut.
            tail = file.read(file.size() - kMaxFileBytes, kMaxFileBytes);
            tail.remove(0, tail.indexOf('\n') + 1);
        }
        const QStringList lines = QString::fromUtf8(tail).split(QLatin1Char('\n'));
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
        const QString path = co_await _logFile();
        LogFile file(path, O_WRONLY | O_CREAT);
        if (file.isOpen()) static_cast<void>(::ftruncate(file.fd(), 0));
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
