#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QProcess;
class QTimer;

// External programs, always started with an argument list and never through a shell, so
// nothing in an argument can change what runs.
struct CommandOptions {
    // Written to standard input, which is then closed; without it standard input is closed at
    // once, so a program reading it never waits.
    std::optional<QByteArray> input;
    // False: standard output and error go nowhere.
    bool captureOutput = true;
    // Per channel; what comes beyond is read and dropped, so the program never blocks on a full pipe.
    qint64 maxOutputBytes = 1024 * 1024;
    // Killed when still running after this long.
    std::optional<std::chrono::milliseconds> timeout;
};

struct CommandResult {
    enum class Status {
        NotStarted,  // missing, not executable, ... (see `error`)
        Exited,      // ended by itself with `exitCode`
        Crashed,     // ended by a signal (also when killed through the handle)
        TimedOut,    // killed at the time-out
    };
    Status status = Status::NotStarted;
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;
    QString error;

    bool succeeded() const { return status == Status::Exited && exitCode == 0; }
};

// A running external program. It is started by the constructor; destroying the handle kills
// the program and reaps it, so no process and no zombie outlives its owner.
class CommandProcess : public QObject {
    Q_OBJECT

public:
    CommandProcess(const QString& program, const QStringList& arguments, const CommandOptions& options = {},
                   QObject* parent = nullptr);
    ~CommandProcess() override;

    // True once the program runs, false when it could not be started (see result()).
    QCoro::Task<bool> started();
    // The result once the program has ended (at once for one that never started).
    QCoro::Task<CommandResult> exited();

    bool running() const;
    bool hasExited() const { return m_done; }
    // Valid once hasExited().
    const CommandResult& result() const { return m_result; }
    qint64 processId() const;

    // SIGTERM and SIGKILL.
    void terminate();
    void kill();

    // Kills and reaps every program still running, also those of tasks nobody awaits any more.
    // Runs by itself when the application object goes, so no program outlives the process.
    static void endAll();

signals:
    // Emitted from the event loop after the end, so the receiver may destroy the handle.
    void finished(const CommandResult& result);

private:
    void readOutput();
    void finish(CommandResult::Status status);

    QProcess* m_process;
    QTimer* m_timeout = nullptr;
    CommandOptions m_options;
    CommandResult m_result;
    bool m_done = false;
    bool m_timedOut = false;
    struct Promises;
    std::shared_ptr<Promises> m_promises;
};

// Runs a program to its end.
QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments, CommandOptions options = {});
