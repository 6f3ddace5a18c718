#include "support/stub_commands.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QThread>

#include <csignal>
#include <unistd.h>

#include <algorithm>

namespace {

QByteArray shellQuote(const QByteArray& text) {
    QByteArray quoted = text;
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

QByteArray readProcFile(pid_t pid, const char* name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The state letter and parent of a process from /proc/<pid>/stat; the name before them may hold
// blanks and parentheses, so the fields are read after its last ')'.
bool readStat(pid_t pid, char* state, pid_t* parent) {
    const QByteArray stat = readProcFile(pid, "stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty()) return false;
    *state = fields[0].at(0);
    *parent = pid_t(fields[1].toInt());
    return true;
}

// Every process whose command line names a file under `root`, with all its descendants (a stub's
// `sleep` names nothing of the stub's).
QList<pid_t> processesUnder(const QByteArray& root) {
    QHash<pid_t, QList<pid_t>> children;
    QList<pid_t> found;
    const pid_t self = ::getpid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric || pid == self) continue;
        char state = 0;
        pid_t parent = 0;
        if (!readStat(pid, &state, &parent) || state == 'Z') continue;
        children[parent].append(pid);
        if (readProcFile(pid, "cmdline").contains(root)) found.append(pid);
    }
    for (qsizetype i = 0; i < found.size(); ++i) {
        for (pid_t child : children.value(found[i])) {
            if (!found.contains(child)) found.append(child);
        }
    }
    return found;
}

bool alive(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return readStat(pid, &state, &parent) && state != 'Z';
}

}  // namespace

StubCommands::StubCommands() : m_savedPath(qgetenv("PATH")) {
    QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
    QDir(m_dir.path()).mkpath(QStringLiteral("calls"));
    qputenv("PATH", QFile::encodeName(binDir()) + ':' + m_savedPath);
}

StubCommands::~StubCommands() {
    qputenv("PATH", m_savedPath);
    // A call still running (a probe nobody awaits, a stub that blocks) ends with the test.
    const QList<pid_t> running = processesUnder(QFile::encodeName(m_dir.path()) + '/');
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    const QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() && std::any_of(running.begin(), running.end(), alive)) QThread::msleep(5);
}

QString StubCommands::binDir() const { return m_dir.filePath(QStringLiteral("bin")); }

QString StubCommands::add(const QString& name, const Options& options) {
    const QByteArray calls = QFile::encodeName(m_dir.filePath(QStringLiteral("calls/") + name));
    QDir().mkpath(QString::fromLocal8Bit(calls));
    QByteArray script = "#!/bin/sh\n";
    // The stub's own tools (mkdir, cat, sleep...) are found even when PATH holds only the stubs.
    script += "PATH=/usr/local/bin:/usr/bin:/bin\n";
    // A numbered directory per call; mkdir is atomic, so calls running at once do not mix.
    script += "d=" + shellQuote(calls) + "\n";
    // Gives up, as a missing command would, once the test's directory is gone (a call still
    // in flight at tear-down) or after a bounded number of tries.
    script += "i=0\nwhile ! mkdir \"$d/$i\" 2>/dev/null; do\n";
    script += "  [ -d \"$d\" ] && [ $i -lt 10000 ] || exit 127\n";
    script += "  i=$((i+1))\ndone\n";
    // Renamed into place, so that a call is seen only with all its arguments.
    script += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/$i/args.part\"\n";
    script += "mv \"$d/$i/args.part\" \"$d/$i/args\"\n";
    if (options.readStdin) {
        script += "cat > \"$d/$i/stdin\"\n";
    } else {
        script += ": > \"$d/$i/stdin\"\n";
    }
    if (!options.stdoutText.isEmpty()) script += "printf '%s' " + shellQuote(options.stdoutText) + "\n";
    if (!options.stderrText.isEmpty()) script += "printf '%s' " + shellQuote(options.stderrText) + " >&2\n";
    if (!options.extraScript.isEmpty()) script += options.extraScript.toUtf8() + "\n";
    script += "exit " + QByteArray::number(options.exitCode) + "\n";

    const QString path = QDir(binDir()).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script) != script.size()) {
        qFatal("cannot write stub %s", qPrintable(path));
    }
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    return path;
}

void StubCommands::remove(const QString& name) { QFile::remove(QDir(binDir()).filePath(name)); }

void StubCommands::hideSystemCommands() { qputenv("PATH", QFile::encodeName(binDir())); }

QList<StubCommands::Call> StubCommands::calls(const QString& name) const {
    QDir dir(m_dir.filePath(QStringLiteral("calls/") + name));
    QList<int> numbers;
    for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFile::exists(dir.filePath(entry + QStringLiteral("/args")))) numbers.append(entry.toInt());
    }
    std::sort(numbers.begin(), numbers.end());
    QList<Call> result;
    for (int n : numbers) {
        Call call;
        QFile args(dir.filePath(QStringLiteral("%1/args").arg(n)));
        if (args.open(QIODevice::ReadOnly)) {
            QByteArray data = args.readAll();
            if (data.endsWith('\0')) data.chop(1);
            if (!data.isEmpty() || args.size() > 0) {
                for (const QByteArray& part : data.split('\0')) call.args.append(QString::fromUtf8(part));
            }
        }
        QFile input(dir.filePath(QStringLiteral("%1/stdin").arg(n)));
        if (input.open(QIODevice::ReadOnly)) call.stdinData = input.readAll();
        result.append(call);
    }
    return result;
}
