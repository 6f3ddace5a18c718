/*
 * Runs real child processes through runCommand and CommandProcess, with small stub programs that
 * StubCommands puts in place, and checks how each run is reported: exit code, captured output,
 * time-out, termination and failure to start. Results come back asynchronously, so they are
 * fetched with await. Where a process must be gone, the operating system is asked by process id as
 * well, since a reported status says nothing about zombies or grandchildren. The last two tests
 * turn to StubCommands itself: what it leaves behind at tear-down, and how a stub exits once its
 * record directory is gone.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include "support/async.h"
#include "support/stub_commands.h"
#include "utils/command_runner.h"

using namespace std::chrono_literals;
using test_support::await;
using Status = CommandResult::Status;

namespace {

// Gone for good: neither running nor left as a zombie (kill(pid, 0) succeeds for a zombie).
bool processGone(qint64 pid) { return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH; }

// Not running any more; a zombie left for its parent to reap counts as ended.
bool processEnded(qint64 pid) {
    // On Linux a process has its entry under /proc until it is reaped, so a file that cannot be
    // opened means the process has ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses.
    // So the last ')' ends the name and the state letter stands two further on: in "12 (a) b) Z 1"
    // the ')' is at 8 and the Z at 10.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.size() > close + 2 && text.at(close + 2) == 'Z';
}

TEST(CommandRunner, ArgumentsAndInputArriveUnchangedAndTheResultComesBack) {
    StubCommands stubs;
    stubs.add(QStringLiteral("echoer"), {.stdoutText = "out", .stderrText = "err", .exitCode = 3, .readStdin = true});
    // Texts that a shell on the way would split, expand or drop: blanks, an empty argument,
    // quotes, command substitution, a glob and separators, then non-ASCII letters.
    const QStringList arguments{"-n", "--flag=x", "a b", "  ", "", "it's", "\"q\"", "$(id)", "`id`", "*", "a;b|c",
                                QString::fromUtf8("\xc3\xbcn\xc3\xaf \xe2\x82\xac \xe6\xbc\xa2")};
    const CommandResult result =
        await(runCommand(QStringLiteral("echoer"), arguments, {.input = QByteArray("line 1\nline 2\n")}));
    EXPECT_EQ(result.status, Status::Exited);
    EXPECT_EQ(result.exitCode, 3);
    // Exited says that the program ended by itself; with code 3 that is still no success.
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "out");
    EXPECT_EQ(result.errorOutput, "err");

    // Without input, standard input is closed at once: a program reading it does not wait.
    const CommandResult noInput = await(runCommand(QStringLiteral("echoer"), {}));
    EXPECT_EQ(noInput.status, Status::Exited);

    const auto calls = stubs.calls(QStringLiteral("echoer"));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].args, arguments);
    EXPECT_EQ(calls[0].stdinData, "line 1\nline 2\n");
    EXPECT_TRUE(calls[1].args.isEmpty());
    EXPECT_EQ(calls[1].stdinData, "");
}

TEST(CommandRunner, OutputIsCappedOrDiscarded) {
    StubCommands stubs;
    // Writes 2000 lines of 11 bytes, 22,000 bytes in all, far more than the cap of 100.
    stubs.add(QStringLiteral("chatty"), {.extraScript = "i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done"});
    const CommandResult capped = await(runCommand(QStringLiteral("chatty"), {}, {.maxOutputBytes = 100}));
    EXPECT_TRUE(capped.succeeded());
    // Nine whole lines make 99 bytes, so the kept text ends with the first "0" of the tenth. Going
    // over the cap does not fail the run.
    EXPECT_EQ(capped.output, QByteArray("0123456789\n").repeated(10).left(100));
    const CommandResult discarded = await(runCommand(QStringLiteral("chatty"), {}, {.captureOutput = false}));
    EXPECT_TRUE(discarded.succeeded());
    EXPECT_TRUE(discarded.output.isEmpty());
}

TEST(CommandRunner, MissingProgramIsNotStartedAndASleeperIsKilledAtItsTimeOut) {
    StubCommands stubs;
    stubs.hideSystemCommands();
    const CommandResult missing = await(runCommand(QStringLiteral("ffplay"), {QStringLiteral("x")}));
    EXPECT_EQ(missing.status, Status::NotStarted);
    EXPECT_FALSE(missing.error.isEmpty());

    // exec puts sleep in the place of the stub's shell, so the kill hits the sleeper itself and
    // leaves no child of a shell behind.
    stubs.add(QStringLiteral("sleeper"), {.extraScript = "exec sleep 30"});
    const CommandResult slow = await(runCommand(QStringLiteral("sleeper"), {}, {.timeout = 200ms}));
    EXPECT_EQ(slow.status, Status::TimedOut);
    EXPECT_FALSE(slow.succeeded());
}

TEST(CommandRunner, HandleTerminatesAndLeavesNoProcessBehind) {
    StubCommands stubs;
    stubs.add(QStringLiteral("sleeper"), {.extraScript = "exec sleep 30"});

    CommandProcess terminated(QStringLiteral("sleeper"), {});
    ASSERT_TRUE(await(terminated.started()));
    EXPECT_TRUE(terminated.running());
    terminated.terminate();
    // An end brought about from outside is reported as Crashed, even when terminate() asked for
    // it.
    EXPECT_EQ(await(terminated.exited()).status, Status::Crashed);

    auto running = std::make_unique<CommandProcess>(QStringLiteral("sleeper"), QStringList{});
    ASSERT_TRUE(await(running->started()));
    const qint64 pid = running->processId();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processGone(pid));
    running.reset();
    // There is no waiting here: the destructor must have killed and reaped the child before it
    // returns.
    EXPECT_TRUE(processGone(pid));

    // Destroyed before the start was even seen: still killed and reaped.
    auto early = std::make_unique<CommandProcess>(QStringLiteral("sleeper"), QStringList{});
    const qint64 earlyPid = early->processId();
    early.reset();
    // Without a process id there is nothing to look up, and kill() with pid 0 would address the
    // test's own process group.
    if (earlyPid > 0) {
        EXPECT_TRUE(processGone(earlyPid));
    }

    CommandProcess missing(QStringLiteral("no-such-program-here"), {});
    EXPECT_FALSE(await(missing.started()));
    EXPECT_EQ(await(missing.exited()).status, Status::NotStarted);
}

TEST(StubCommandsFixture, EndsItsStubsAndTheirChildrenAtTearDown) {
    QTemporaryDir outside;
    const QString pidFile = outside.filePath(QStringLiteral("child.pid"));
    std::unique_ptr<CommandProcess> dropped;  // outlives the fixture, like a probe nobody awaits
    qint64 stubPid = 0;
    {
        StubCommands stubs;
        // The stub starts a child in the background, writes the child's pid and waits, so
        // tear-down has two processes to end.
        stubs.add(QStringLiteral("blocker"),
                  {.extraScript = QStringLiteral("sleep 30 & echo $! > '%1'; wait").arg(pidFile)});
        dropped = std::make_unique<CommandProcess>(QStringLiteral("blocker"), QStringList{});
        ASSERT_TRUE(await(dropped->started()));
        stubPid = dropped->processId();
        // The shell creates the file before echo fills it, so its size is polled, not its
        // existence.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(pidFile).size() > 0; }, 5000));
    }
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 childPid = file.readAll().trimmed().toLongLong();
    ASSERT_GT(childPid, 0);
    // The handle still owns the stub and may not have reaped it yet, so a zombie is accepted here.
    EXPECT_TRUE(processEnded(stubPid));
    EXPECT_TRUE(QTest::qWaitFor([&] { return processEnded(childPid); }, 2000));
    EXPECT_EQ(await(dropped->exited()).status, Status::Crashed);
}

TEST(StubCommandsFixture, AStubWhoseDirectoryIsGoneExitsAsMissing) {
    StubCommands stubs;
    const QString stub = stubs.add(QStringLiteral("espeak"));
    // The record directory vanishes, as when a probe is still starting at tear-down.
    ASSERT_TRUE(QDir(QFileInfo(stub).dir().filePath(QStringLiteral("../calls/espeak"))).removeRecursively());
    const CommandResult result = await(runCommand(stub, {}, {.timeout = 10s}));
    EXPECT_EQ(result.status, Status::Exited);
    // Shells use 127 for a command that was not found.
    EXPECT_EQ(result.exitCode, 127);
}

}  // namespace
