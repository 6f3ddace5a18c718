/*
 * Runs an external program through a QProcess and reports its start and its end to coroutines,
 * through two promises, and its end also by a signal. The process's signals lead to finish(),
 * which seals the result once, settles both promises and queues the signal. A handle destroyed
 * earlier settles them itself, so a waiting coroutine still gets an answer. Live handles are kept
 * in one set, from which endAll() kills what still runs when the application object goes.
 */
#include "utils/command_runner.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QMetaObject>
#include <QProcess>
#include <QPromise>
#include <QSet>
#include <QTimer>

namespace {

// Every handle alive now; handles are made and destroyed on the main thread only.
QSet<CommandProcess*>& liveHandles() {
    static QSet<CommandProcess*> handles;
    return handles;
}

// The exit routine is registered once, with the first handle made while an application object
// exists; earlier handles are still entered in the set and so are covered by it too.
void track(CommandProcess* handle) {
    static bool endAtExit = false;
    if (!endAtExit && QCoreApplication::instance()) {
        endAtExit = true;
        qAddPostRoutine(&CommandProcess::endAll);
    }
    liveHandles().insert(handle);
}

}  // namespace

// The two answers coroutines wait for. Each is given at most once: finish() calls setStarted(true)
// again for a program whose start was already reported, and the flag drops that second call.
struct CommandProcess::Promises {
    QPromise<bool> started;
    QPromise<CommandResult> exited;
    bool startedSet = false;
    bool exitedSet = false;

    void setStarted(bool value) {
        if (startedSet) return;
        startedSet = true;
        started.addResult(value);
        started.finish();
    }
    void setExited(const CommandResult& result) {
        if (exitedSet) return;
        exitedSet = true;
        exited.addResult(result);
        exited.finish();
    }
};

CommandProcess::CommandProcess(const QString& program, const QStringList& arguments, const CommandOptions& options,
                               QObject* parent)
    : QObject(parent), m_process(new QProcess(this)), m_options(options), m_promises(std::make_shared<Promises>()) {
    m_promises->started.start();
    m_promises->exited.start();
    if (m_options.captureOutput) {
        connect(m_process, &QProcess::readyReadStandardOutput, this, &CommandProcess::readOutput);
        connect(m_process, &QProcess::readyReadStandardError, this, &CommandProcess::readOutput);
    } else {
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
    }
    if (!m_options.input) m_process->setStandardInputFile(QProcess::nullDevice());

    // The time-out counts from here, when the program runs, not from the construction of the
    // handle. Closing the write channel takes effect only after the buffered input is written.
    connect(m_process, &QProcess::started, this, [this] {
        if (m_options.input) {
            m_process->write(*m_options.input);
            m_process->closeWriteChannel();
        }
        if (m_options.timeout) {
            m_timeout = new QTimer(this);
            m_timeout->setSingleShot(true);
            connect(m_timeout, &QTimer::timeout, this, [this] {
                m_timedOut = true;
                m_process->kill();
            });
            m_timeout->start(*m_options.timeout);
        }
        m_promises->setStarted(true);
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start ends here, since QProcess sends no finished signal for it; after a
        // crash that signal still comes and brings the exit status.
        if (error != QProcess::FailedToStart || m_done) return;
        m_result.error = m_process->errorString();
        finish(CommandResult::Status::NotStarted);
    });
    connect(m_process, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        // Takes what is still buffered before the result is sealed.
        readOutput();
        m_result.exitCode = exitCode;
        // Asked first, because a program killed at the time-out would otherwise count as crashed.
        if (m_timedOut) {
            m_result.error = QStringLiteral("timed out after %1 ms").arg(m_options.timeout->count());
            finish(CommandResult::Status::TimedOut);
        } else {
            finish(status == QProcess::NormalExit ? CommandResult::Status::Exited : CommandResult::Status::Crashed);
        }
    });
    track(this);
    // Comes last: a start can fail inside this call, and the handlers must be connected by then.
    m_process->start(program, arguments);
}

CommandProcess::~CommandProcess() {
    liveHandles().remove(this);
    // The wait below makes QProcess emit its signals, which must not reach a handle being
    // destroyed.
    m_process->disconnect(this);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Reaped here: the program must not outlive its handle, not even as a zombie.
        m_process->waitForFinished(5000);
    }
    if (!m_done) {
        m_done = true;
        // The flag is tested first because result() would block on a promise not yet settled.
        const bool wasStarted = m_promises->startedSet && m_promises->started.future().result();
        m_result.status = wasStarted ? CommandResult::Status::Crashed : CommandResult::Status::NotStarted;
        m_result.error = QStringLiteral("killed with its handle");
        m_promises->setStarted(wasStarted);
        m_promises->setExited(m_result);
    }
}

QCoro::Task<bool> CommandProcess::started() {
    // The future is a local of the coroutine and shares the promise's state, so the wait ends
    // properly even if the handle is destroyed meanwhile.
    QFuture<bool> future = m_promises->started.future();
    co_return co_await future;
}

QCoro::Task<CommandResult> CommandProcess::exited() {
    QFuture<CommandResult> future = m_promises->exited.future();
    co_return co_await future;
}

bool CommandProcess::running() const { return m_process->state() == QProcess::Running; }

qint64 CommandProcess::processId() const { return m_process->processId(); }

void CommandProcess::terminate() {
    if (running()) m_process->terminate();
}

void CommandProcess::kill() {
    // Unlike terminate(), this also reaches a program that is still starting.
    if (m_process->state() != QProcess::NotRunning) m_process->kill();
}

void CommandProcess::endAll() {
    const QSet<CommandProcess*> handles = liveHandles();
    // All are killed before the first wait, so they end side by side and not one after another.
    for (CommandProcess* handle : handles) handle->kill();
    for (CommandProcess* handle : handles) {
        if (handle->m_process->state() != QProcess::NotRunning) handle->m_process->waitForFinished(5000);
    }
}

void CommandProcess::readOutput() {
    if (!m_options.captureOutput) return;
    const auto append = [this](QByteArray& into, const QByteArray& data) {
        // With a limit of 1,000 bytes, 900 kept and 300 arriving, room is 100, so 100 are added
        // and 200 dropped. Later data finds no room but is still read from the pipe.
        const qint64 room = m_options.maxOutputBytes - into.size();
        if (room > 0) into += data.left(room);
    };
    append(m_result.output, m_process->readAllStandardOutput());
    append(m_result.errorOutput, m_process->readAllStandardError());
}

// The first end wins. The result is complete before the promises are settled, as they hand out
// copies of it.
void CommandProcess::finish(CommandResult::Status status) {
    if (m_done) return;
    m_done = true;
    m_result.status = status;
    if (m_timeout) m_timeout->stop();
    m_promises->setStarted(status != CommandResult::Status::NotStarted);
    m_promises->setExited(m_result);
    // Queued: QProcess is still inside its own signal here, and the receiver may delete us.
    QMetaObject::invokeMethod(this, [this] { emit finished(m_result); }, Qt::QueuedConnection);
}

QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments, CommandOptions options) {
    // The handle lives in the coroutine's frame across the wait. A failed start is returned as a
    // status, not thrown.
    CommandProcess process(program, arguments, options);
    co_return co_await process.exited();
}
