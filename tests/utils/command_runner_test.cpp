#include <gtest/gtest.h>

#include <QCoreApplication>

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

TEST(CommandRunner, ArgumentsAndInputArriveUnchangedAndTheResultComesBack) {
    StubCommands stubs;
    stubs.add(QStringLiteral("echoer"), {.stdoutText = "out", .stderrText = "err", .exitCode = 3, .readStdin = true});
    const QStringList arguments{"-n", "--flag=x", "a b", "  ", "", "it's", "\"q\"", "$(id)", "`id`", "*", "a;b|c",
                                QString::fromUtf8("\xc3\xbcn\xc3\xaf \xe2\x82\xac \xe6\xbc\xa2")};
    const CommandResult result =
        await(runCommand(QStringLiteral("echoer"), arguments, {.input = QByteArray("line 1\nline 2\n")}));
    EXPECT_EQ(result.status, Status::Exited);
    EXPECT_EQ(result.exitCode, 3);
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
    stubs.add(QStringLiteral("chatty"), {.extraScript = "i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done"});
    const CommandResult capped = await(runCommand(QStringLiteral("chatty"), {}, {.maxOutputBytes = 100}));
    EXPECT_TRUE(capped.succeeded());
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
    EXPECT_EQ(await(terminated.exited()).status, Status::Crashed);

    auto running = std::make_unique<CommandProcess>(QStringLiteral("sleeper"), QStringList{});
    ASSERT_TRUE(await(running->started()));
    const qint64 pid = running->processId();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processGone(pid));
    running.reset();
    EXPECT_TRUE(processGone(pid));

    // Destroyed before the start was even seen: still killed and reaped.
    auto early = std::make_unique<CommandProcess>(QStringLiteral("sleeper"), QStringList{});
    const qint64 earlyPid = early->processId();
    early.reset();
    if (earlyPid > 0) {
        EXPECT_TRUE(processGone(earlyPid));
    }

    CommandProcess missing(QStringLiteral("no-such-program-here"), {});
    EXPECT_FALSE(await(missing.started()));
    EXPECT_EQ(await(missing.exited()).status, Status::NotStarted);
}

}  // namespace
