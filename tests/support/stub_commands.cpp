#include "support/stub_commands.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

QByteArray shellQuote(const QByteArray& text) {
    QByteArray quoted = text;
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

}  // namespace

StubCommands::StubCommands() : m_savedPath(qgetenv("PATH")) {
    QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
    QDir(m_dir.path()).mkpath(QStringLiteral("calls"));
    qputenv("PATH", QFile::encodeName(binDir()) + ':' + m_savedPath);
}

StubCommands::~StubCommands() { qputenv("PATH", m_savedPath); }

QString StubCommands::binDir() const { return m_dir.filePath(QStringLiteral("bin")); }

QString StubCommands::add(const QString& name, const Options& options) {
    const QByteArray calls = QFile::encodeName(m_dir.filePath(QStringLiteral("calls/") + name));
    QDir().mkpath(QString::fromLocal8Bit(calls));
    QByteArray script = "#!/bin/sh\n";
    // The stub's own tools (mkdir, cat, sleep...) are found even when PATH holds only the stubs.
    script += "PATH=/usr/local/bin:/usr/bin:/bin\n";
    // A numbered directory per call; mkdir is atomic, so calls running at once do not mix.
    script += "d=" + shellQuote(calls) + "\n";
    script += "i=0\nwhile ! mkdir \"$d/$i\" 2>/dev/null; do i=$((i+1)); done\n";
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
