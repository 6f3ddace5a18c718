/*
 * Exercises the test helpers that replace external programs and the passing of time. Stub commands
 * are launched as real child processes and then asked what they received. Manual timers are
 * reached through the ordinary Clock and Timers calls and move only when a test calls advance().
 * The last test uses real timers and a running event loop instead.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <memory>

#include "support/manual_timers.h"
#include "support/stub_commands.h"
#include "utils/clock.h"
#include "utils/timers.h"

namespace {

TEST(StubCommands, RecordArgumentsAndStandardInputOfRealCalls) {
    StubCommands stubs;
    stubs.add(QStringLiteral("piper"), {.stdoutText = "spoken\n", .exitCode = 3, .readStdin = true});
    stubs.add(QStringLiteral("notify-send"));

    QProcess piper;
    // The space, the quote and the empty last argument would be split or lost if the stub recorded
    // its arguments carelessly.
    piper.start(QStringLiteral("piper"), {QStringLiteral("--model"), QStringLiteral("a b's"), QString()});
    ASSERT_TRUE(piper.waitForStarted());
    piper.write("Hallo Welt\n");
    // Closing the channel gives the child end-of-file; a stub that reads its whole input would
    // otherwise keep waiting and never finish.
    piper.closeWriteChannel();
    ASSERT_TRUE(piper.waitForFinished());
    EXPECT_EQ(piper.exitCode(), 3);
    EXPECT_EQ(piper.readAllStandardOutput(), "spoken\n");

    for (const char* title : {"first", "second"}) {
        QProcess notify;
        notify.start(QStringLiteral("notify-send"), {QString::fromLatin1(title)});
        ASSERT_TRUE(notify.waitForFinished());
        EXPECT_EQ(notify.exitCode(), 0);
    }

    const auto piperCalls = stubs.calls(QStringLiteral("piper"));
    ASSERT_EQ(piperCalls.size(), 1);
    EXPECT_EQ(piperCalls[0].args, (QStringList{"--model", "a b's", ""}));
    EXPECT_EQ(piperCalls[0].stdinData, "Hallo Welt\n");
    const auto notifyCalls = stubs.calls(QStringLiteral("notify-send"));
    ASSERT_EQ(notifyCalls.size(), 2);
    EXPECT_EQ(notifyCalls[0].args, QStringList{"first"});
    EXPECT_EQ(notifyCalls[1].args, QStringList{"second"});

    stubs.remove(QStringLiteral("notify-send"));
    QProcess missing;
    missing.start(QStringLiteral("notify-send"), {});
    EXPECT_FALSE(missing.waitForStarted());
}

TEST(ManualTimers, FireInOrderAsTimeAdvancesAndNeverAfterTheirContext) {
    ManualTimers timers(1000);
    EXPECT_EQ(Clock::nowMs(), 1000);
    QObject context;
    QList<QString> fired;
    Timers::singleShot(300, &context, [&] { fired << QStringLiteral("300 at %1").arg(Clock::nowMs()); });
    Timers::singleShot(100, &context, [&] {
        fired << QStringLiteral("100");
        // A timer started by a timer falls due in the same advance when it fits.
        Timers::singleShot(50, &context, [&] { fired << QStringLiteral("150"); });
    });
    // The returned object stands for the pending timer, so deleting it cancels the shot.
    QObject* cancelled = Timers::singleShot(200, &context, [&] { fired << QStringLiteral("cancelled"); });
    delete cancelled;
    {
        QObject shortLived;
        Timers::singleShot(10, &shortLived, [&] { fired << QStringLiteral("gone"); });
    }
    // Values are delays from now, soonest first, whatever the order of starting; the deleted timer
    // and the one whose context died are gone.
    EXPECT_EQ(timers.pendingMs(), (QList<qint64>{100, 300}));
    // Reaches 1299: the shot due at 1100 starts another due at 1150, and both fire, while the one
    // due at 1300 is 1 ms short.
    timers.advance(299);
    EXPECT_EQ(fired, (QList<QString>{"100", "150"}));
    timers.advance(1);
    EXPECT_EQ(fired.last(), "300 at 1300");
    EXPECT_EQ(Clock::nowMs(), 1300);
    EXPECT_TRUE(timers.pendingMs().isEmpty());
}

}  // namespace

namespace {

TEST(ManualTimers, PeriodicTimersTickAtEveryPeriodInOrderWithOneShots) {
    ManualTimers timers(0);
    QList<QString> fired;
    auto context = std::make_unique<QObject>();
    // Reading the clock inside the callback shows that it stands at each due time during an
    // advance, not already at the target.
    Timers::periodic(200, context.get(), [&] { fired << QStringLiteral("tick %1").arg(Clock::nowMs()); });
    Timers::singleShot(500, context.get(), [&] { fired << QStringLiteral("once %1").arg(Clock::nowMs()); });
    // Same instant as a tick: the timer started first fires first.
    Timers::singleShot(400, context.get(), [&] { fired << QStringLiteral("once %1").arg(Clock::nowMs()); });
    timers.advance(1000);
    EXPECT_EQ(fired, (QList<QString>{"tick 200", "tick 400", "once 400", "once 500", "tick 600", "tick 800",
                                     "tick 1000"}));

    // A tick may stop its own timer.
    QObject* self = nullptr;
    int selfTicks = 0;
    // Captured by reference because self is assigned only once periodic() has returned, before any
    // tick can run.
    self = Timers::periodic(100, context.get(), [&] {
        if (++selfTicks == 2) delete self;
    });
    fired.clear();
    // Goes from 1000 to 1400: ticks at 1100 and 1200 count, and the deletion prevents those at
    // 1300 and 1400.
    timers.advance(400);
    EXPECT_EQ(selfTicks, 2);
    EXPECT_EQ(fired, (QList<QString>{"tick 1200", "tick 1400"}));

    context.reset();
    fired.clear();
    timers.advance(1000);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_TRUE(timers.pendingMs().isEmpty());
}

TEST(Timers, RealPeriodicTimerStopsWithItsObject) {
    QObject context;
    int ticks = 0;
    QObject* timer = Timers::periodic(1, &context, [&] { ++ticks; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000));
    delete timer;
    const int stopped = ticks;
    // Long enough for several 1 ms ticks, had the timer survived.
    QTest::qWait(20);
    EXPECT_EQ(ticks, stopped);
}

}  // namespace
