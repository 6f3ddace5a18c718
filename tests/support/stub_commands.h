#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Puts stub executables first on PATH for the life of the object. Each stub is a small
// shell script that records every call (its arguments and, when asked, its standard
// input), writes the given output and exits with the given code.
class StubCommands {
public:
    struct Options {
        QByteArray stdoutText;
        QByteArray stderrText;
        int exitCode = 0;
        // Read standard input to its end and record it (the caller must close it).
        bool readStdin = false;
        // Further shell lines run before the exit, with the arguments in "$@".
        QString extraScript;
    };

    struct Call {
        QStringList args;
        QByteArray stdinData;
    };

    StubCommands();
    ~StubCommands();
    StubCommands(const StubCommands&) = delete;
    StubCommands& operator=(const StubCommands&) = delete;

    // Creates (or replaces) the stub `name`; returns its path.
    QString add(const QString& name, const Options& options);
    QString add(const QString& name) { return add(name, Options{}); }
    // Takes `name` off the PATH the stubs offer (for "command not found").
    void remove(const QString& name);
    // Leaves only the stub directory on PATH, so that a removed stub is not found even where
    // the real program is installed.
    void hideSystemCommands();

    // The calls of `name` so far, oldest first.
    QList<Call> calls(const QString& name) const;
    QString binDir() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_savedPath;
};
