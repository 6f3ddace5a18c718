/*
 * Covers the study reminder: choosing its next moment from days and time, composing its text from
 * due cards and past reviews, showing it and arming the one after. Two fixtures split the work.
 * NotificationReminderTest has init done in SetUp and checks the planning and the text;
 * NotificationStartTest leaves init to the test, which first picks how the daemon or the bus
 * behaves. Delays are read from the manual timers, so each wait must end with the expected timer
 * armed before the clock is moved again.
 */
#include <gtest/gtest.h>

#include "notification_fixture.h"
#include "services/app_settings_service.h"
#include "services/profile_manager.h"
#include "support/stub_commands.h"

using namespace notification_test;
using seed::localMs;

namespace {

class NotificationReminderTest : public NotificationTest {
protected:
    // With init done here, a reminder may already be armed before a test begins; the tests replace
    // it by calling updateStudyReminders.
    void SetUp() override {
        NotificationTest::SetUp();
        initService();
        ASSERT_TRUE(service().pluginReady());
    }

    // Arms with the settings and answers the pending delay, or nothing.
    std::optional<qint64> armWith(bool enabled, const QList<int>& days, const QString& time) {
        // The settings are stored first, because the update call is given the texts alone and
        // takes days and time from the settings.
        await(AppSettingsService::setReminderEnabled(enabled));
        await(AppSettingsService::setReminderDays(days));
        await(AppSettingsService::setReminderTime(time));
        await(service().updateStudyReminders(NotificationService::ReminderTexts{"T", "B"}));
        const QList<qint64> pending = timers->pendingMs();
        // Arming again must replace the earlier timer; a second entry would mean two reminders.
        // The service's own view has to agree with the timers.
        EXPECT_LE(pending.size(), 1);
        EXPECT_EQ(service().reminderPending(), !pending.isEmpty());
        if (pending.isEmpty()) return std::nullopt;
        return pending.first();
    }
};

// The chosen moment lies strictly after now: at 20:00 on the chosen day the answer is a week
// later. Hours and minutes past their range carry over, so 19:90 becomes 20:30 and 25:00 becomes
// 01:00 the next day. Weeks are counted on the calendar: the one across the spring change lasts
// 167 hours, the one in autumn 169. A time the clock skips, 02:30, moves to 03:00.
TEST_F(NotificationReminderTest, ArmsTheNextChosenMoment) {
    struct Case {
        const char* name;
        qint64 now;
        QList<int> days;  // 0 = Monday
        QString time;
        // The expected moment itself, not a delay; empty where nothing may be armed.
        std::optional<qint64> at;
    };
    // 2024-05-15 is a Wednesday; Berlin moves to summer time on 2024-03-31 at 02:00.
    const QList<Case> cases = {
        {"later today", localMs(2024, 5, 15, 19), {0, 2}, "20:00", localMs(2024, 5, 15, 20)},
        {"exactly now: a week later", localMs(2024, 5, 15, 20), {2}, "20:00", localMs(2024, 5, 22, 20)},
        {"next morning in the next month", localMs(2024, 6, 30, 21), {0}, "08:00", localMs(2024, 7, 1, 8)},
        {"next morning in the next year", localMs(2023, 12, 31, 21), {0}, "08:00", localMs(2024, 1, 1, 8)},
        {"a week on across the clock change", localMs(2024, 3, 30, 20), {5}, "20:00", localMs(2024, 4, 6, 20)},
        {"a week on across the autumn change", localMs(2024, 10, 26, 20), {5}, "20:00", localMs(2024, 11, 2, 20)},
        {"a time the clock skips", localMs(2024, 3, 30, 12), {6}, "02:30", localMs(2024, 3, 31, 3)},
        {"short numbers", localMs(2024, 5, 15, 6), {2}, "7:5", localMs(2024, 5, 15, 7, 5)},
        {"an unreadable minute is 30", localMs(2024, 5, 15, 6), {2}, "20:xx", localMs(2024, 5, 15, 20, 30)},
        {"an unreadable hour is 8", localMs(2024, 5, 15, 6), {2}, "x:15", localMs(2024, 5, 15, 8, 15)},
        {"25:00 is one o'clock the next day", localMs(2024, 5, 15, 6), {2}, "25:00", localMs(2024, 5, 16, 1)},
        {"minutes carry into hours", localMs(2024, 5, 15, 6), {2}, "19:90", localMs(2024, 5, 15, 20, 30)},
        {"the earliest of several days", localMs(2024, 5, 15, 21), {6, 3, 4}, "20:00", localMs(2024, 5, 16, 20)},
        {"defaults started at ten", localMs(2024, 5, 15, 10), {0, 1, 2, 3, 4, 5, 6}, "20:00", localMs(2024, 5, 15, 20)},
        {"defaults started at nine in the evening", localMs(2024, 5, 15, 21), {0, 1, 2, 3, 4, 5, 6}, "20:00",
         localMs(2024, 5, 16, 20)},
        {"no colon", localMs(2024, 5, 15, 6), {2}, "2000", std::nullopt},
        {"two colons", localMs(2024, 5, 15, 6), {2}, "20:00:00", std::nullopt},
        {"no day", localMs(2024, 5, 15, 6), {}, "20:00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh timers for each case, so a delay left from the one before cannot be mistaken for
        // this one.
        startClockAt(c.now);
        const auto delay = armWith(true, c.days, c.time);
        EXPECT_EQ(delay.has_value(), c.at.has_value());
        // The delay counts from the case's own start: 19:00 plus 3,600,000 ms gives 20:00. A
        // missing value on one side was reported above, so it is not dereferenced here.
        if (delay && c.at) EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(c.now + *delay), QDateTime::fromMSecsSinceEpoch(*c.at));
    }
}

// Three ways to end up without a reminder: switched off, no day chosen, or a time that cannot be
// read. Each starts from an armed one, so its timer has to be cancelled and not merely left
// unarmed.
TEST_F(NotificationReminderTest, OffOrNoDayCancelsThePendingOne) {
    ASSERT_TRUE(armWith(true, {2}, "20:00"));
    EXPECT_FALSE(armWith(false, {2}, "20:00"));
    ASSERT_TRUE(armWith(true, {2}, "20:00"));
    EXPECT_FALSE(armWith(true, {}, "20:00"));
    ASSERT_TRUE(armWith(true, {2}, "20:00"));
    EXPECT_FALSE(armWith(true, {2}, "2000"));
}

TEST_F(NotificationReminderTest, ShowsTheCountsThenArmsTheNextDay) {
    startClockAt(localMs(2024, 5, 15, 19));
    // 3 new and 10 recall cards due; two cards reviewed today in 18 s: 9 s a card.
    QList<seed::Card> cards;
    for (int i = 0; i < 3; ++i) cards.append({.id = QStringLiteral("n%1").arg(i), .nextReview = now() - kHour});
    for (int i = 0; i < 10; ++i) {
        cards.append({.id = QStringLiteral("r%1").arg(i), .state = 2, .reps = 3, .nextReview = now() - kHour});
    }
    // Due in five days, so it must stay out of both counts; its review still feeds the average.
    cards.append({.id = "later", .state = 2, .reps = 1, .nextReview = now() + 5 * kDay});
    addCards(cards);
    addLogs({{.cardId = "later", .reviewedAt = now() - kHour, .duration = 8},
             {.cardId = "other", .reviewedAt = now() - 2 * kHour, .duration = 10}});
    reload();
    await(AppSettingsService::setReminderDays({0, 2}));
    await(AppSettingsService::setReminderTime("20:00"));

    // Called without texts, so the body is built from the counts: 13 cards at 9 s are 117 s, given
    // as about 2 minutes.
    await(service().updateStudyReminders());
    ASSERT_EQ(timers->pendingMs(), QList<qint64>{kHour});
    timers->advance(kHour);
    // Then Monday 20:00; the shown notification's reply time-out may still be pending a moment.
    const QList<qint64> nextDay{localMs(2024, 5, 20, 20) - now()};
    waitUntil([&] { return !daemon->shown().isEmpty() && timers->pendingMs() == nextDay; });
    ASSERT_EQ(daemon->shown().size(), 1);
    EXPECT_EQ(daemon->shown().first().summary, "Time to review");
    EXPECT_EQ(daemon->shown().first().body, "3 new, 10 recall \u00B7 ~2 min");
    EXPECT_EQ(timers->pendingMs(), nextDay);
}

// The dialog arms with texts in the user's language; the reminders after the first keep them.
TEST_F(NotificationReminderTest, TheNextReminderKeepsTheDialogsTexts) {
    startClockAt(localMs(2024, 5, 15, 19));
    ASSERT_EQ(armWith(true, {2, 3}, "20:00"), kHour);
    // Wednesday, Thursday, then the Wednesday after. The shown notification's reply time-out
    // may be the one timer pending a moment before the next reminder is armed.
    const QList<qint64> nextReminders = {localMs(2024, 5, 16, 20), localMs(2024, 5, 22, 20)};
    for (const int shown : {1, 2}) {
        SCOPED_TRACE(shown);
        // Moves straight to the armed reminder, whose delay differs each time.
        timers->advance(timers->pendingMs().constFirst());
        // One day from Wednesday to Thursday, then six to the following Wednesday.
        const QList<qint64> next{nextReminders[shown - 1] - now()};
        waitUntil([&] { return daemon->shown().size() == shown && timers->pendingMs() == next; });
        ASSERT_EQ(daemon->shown().size(), shown);
        EXPECT_EQ(daemon->shown().last().summary, "T");
        EXPECT_EQ(daemon->shown().last().body, "B");
        EXPECT_EQ(timers->pendingMs(), next);
    }
}

TEST_F(NotificationReminderTest, CountsAndAverages) {
    // The estimate is cards times seconds in whole minutes. It does not drop below 1, even with no
    // cards, and is not turned into hours: 1000 cards at 60 s stay 1000 minutes.
    EXPECT_EQ(NotificationService::reminderBody(3, 10, 9), "3 new, 10 recall \u00B7 ~2 min");
    EXPECT_EQ(NotificationService::reminderBody(0, 0, 12), "0 new, 0 recall \u00B7 ~1 min");
    EXPECT_EQ(NotificationService::reminderBody(1000, 0, 60), "1000 new, 0 recall \u00B7 ~1000 min");

    // Today's reviews come first: 50 s over 4 cards are 12.5, rounded to 13. Without any today,
    // the last 30 days count if they hold enough logs: five are too few and give the default of
    // 12, six with 60 s give 10.
    struct Case {
        const char* name;
        QList<seed::Log> logs;
        qint64 average;
    };
    // The fixture's clock stands at noon, so an hour earlier is still the same day.
    const qint64 today = now() - kHour;
    const qint64 lastWeek = now() - 7 * kDay;
    const auto logsAt = [](qint64 at, int count, qint64 duration) {
        QList<seed::Log> logs;
        for (int i = 0; i < count; ++i) logs.append({.cardId = QStringLiteral("c%1").arg(i), .reviewedAt = at, .duration = duration});
        return logs;
    };
    const QList<Case> cases = {
        {"nothing at all", {}, 12},
        {"4 cards today in 50 s",
         {{.cardId = "a", .reviewedAt = today, .duration = 12},
          {.cardId = "b", .reviewedAt = today, .duration = 12},
          {.cardId = "c", .reviewedAt = today, .duration = 13},
          {.cardId = "d", .reviewedAt = today, .duration = 13}},
         13},
        {"5 logs in 30 days", logsAt(lastWeek, 5, 30), 12},
        {"6 logs with 60 s", logsAt(lastWeek, 6, 10), 10},
        {"older than 30 days do not count", logsAt(now() - 31 * kDay, 6, 10), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logs of the case before would otherwise enter this average.
        onDb([](SqliteDatabase& db) { db.execute("DELETE FROM cardsrecord"); });
        addLogs(c.logs);
        EXPECT_EQ(await(service().fetchAverageSecondsPerCard()), c.average);
    }
}

TEST_F(NotificationReminderTest, ShownByNotifySendWhenTheDaemonRefuses) {
    StubCommands stubs;
    stubs.add("notify-send");
    daemon->notify = FakeNotificationDaemon::Mode::fail;
    startClockAt(localMs(2024, 5, 15, 19));
    ASSERT_EQ(armWith(true, {2}, "20:00"), kHour);
    timers->advance(kHour);
    // The command may run before the next reminder is armed, so both are awaited.
    waitUntil([&] { return !stubs.calls("notify-send").isEmpty() && !timers->pendingMs().isEmpty(); });
    ASSERT_EQ(stubs.calls("notify-send").size(), 1);
    EXPECT_EQ(stubs.calls("notify-send").first().args, (QStringList{"--icon=dialog-information", "--", "T", "B"}));
    // Wednesday is the single chosen day and no clock change lies between, so the gap is exactly
    // seven days.
    EXPECT_EQ(timers->pendingMs(), QList<qint64>{7 * kDay});
}

// Adds nothing to SetUp, so the service is not started yet and the tests can first set how the
// daemon behaves.
class NotificationStartTest : public NotificationTest {};

TEST_F(NotificationStartTest, SilentDaemonLetsStartUpGoOnAfterFiveSeconds) {
    daemon->readiness = FakeNotificationDaemon::Mode::silent;
    bool done = false;
    // Started without awaiting: init cannot finish until the clock moves, and blocking here would
    // keep the test from moving it.
    auto start = markDone(service().init(), &done);
    waitUntil([&] { return daemon->readinessCalls() == 1 && !timers->pendingMs().isEmpty(); });
    // The time-out is the one pending timer, so the reminder is not armed before the daemon has
    // answered or been given up.
    EXPECT_EQ(timers->pendingMs(), QList<qint64>{NotificationService::kBusTimeoutMs});
    EXPECT_FALSE(done);
    // One millisecond short of the limit init must still be waiting.
    timers->advance(NotificationService::kBusTimeoutMs - 1);
    settle();
    EXPECT_FALSE(done);
    timers->advance(1);
    waitUntil([&] { return done; });
    ASSERT_TRUE(done);
    EXPECT_TRUE(service().pluginReady());
    EXPECT_TRUE(service().reminderPending());
}

// Whatever the daemon does, the inbox loads and the study reminder is armed. The due reminder
// reaches the user through Notify where the daemon takes it, else through notify-send, else
// only one log line says so.
TEST_F(NotificationStartTest, EveryDaemonStateArmsTheReminderAndItReachesTheUser) {
    using Mode = FakeNotificationDaemon::Mode;
    // A due notification stored in advance. It must be listed after each start, however the daemon
    // behaves.
    NotificationItem due;
    due.id = 4;
    due.scheduled = now() - kHour;
    putRow(due);
    enum class Way { notify, notifySend, logOnly };
    struct Case {
        const char* name;
        // Asked during init, and it decides the way for later: where it fails or goes unanswered,
        // the reminder uses notify-send although this daemon would accept Notify.
        std::optional<Mode> readiness;  // none: no bus at all
        Mode notify;
        bool notifySendInstalled;
        Way way;
    };
    const QList<Case> cases = {
        {"daemon answers", Mode::answer, Mode::answer, true, Way::notify},
        {"daemon answers but refuses to show", Mode::answer, Mode::fail, true, Way::notifySend},
        {"daemon fails", Mode::fail, Mode::answer, true, Way::notifySend},
        {"daemon never answers", Mode::silent, Mode::answer, true, Way::notifySend},
        {"no bus", std::nullopt, Mode::answer, true, Way::notifySend},
        {"no bus and no notify-send", std::nullopt, Mode::answer, false, Way::logOnly},
    };
    // Static, because a message handler is a plain function pointer: its lambda can capture
    // nothing, but it may use a static local.
    static QStringList lines;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { lines.append(text); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        // A row of the older reminder scheme, gone after every start.
        NotificationItem legacy;
        // Stored again for each case, since the start before has removed it.
        legacy.id = 5;
        legacy.type = NotificationService::kReminderType;
        putRow(legacy);
        startClockAt(localMs(2024, 5, 15, 19));
        service().resetForTesting();
        // One daemon serves the whole table and keeps its history, so later checks compare with
        // this count.
        const int shownBefore = daemon->shown().size();
        if (c.readiness) {
            daemon->readiness = *c.readiness;
            daemon->notify = c.notify;
            service().setBusForTesting(bus.connect());
        } else {
            // No connection was opened under this name, so the object is a disconnected bus.
            service().setBusForTesting(QDBusConnection(QStringLiteral("quibbet-test-no-bus")));
        }
        StubCommands stubs;
        stubs.add("notify-send");
        if (!c.notifySendInstalled) {
            stubs.remove("notify-send");
            stubs.hideSystemCommands();
        }

        bool done = false;
        auto start = markDone(service().init(), &done);
        // Just this case needs the clock moved for init to end. An empty readiness compares
        // unequal, so the cases without a bus skip it.
        if (c.readiness == Mode::silent) {
            waitUntil([&] { return !timers->pendingMs().isEmpty(); });
            timers->advance(NotificationService::kBusTimeoutMs);
        }
        waitUntil([&] { return done; });
        ASSERT_TRUE(done);
        EXPECT_TRUE(service().pluginReady());
        EXPECT_EQ(listed(), QList<qint64>{4});
        EXPECT_TRUE(await(DatabaseService::getNotificationsOfType(DatabaseService::generation(),
                                                                  NotificationService::kReminderType))
                        .isEmpty());
        ASSERT_TRUE(service().reminderPending());
        // The wait is measured from the present clock, as the silent case has already used up the
        // bus time-out.
        ASSERT_EQ(timers->pendingMs(), QList<qint64>{localMs(2024, 5, 15, 20) - now()}) << "today at 20:00";

        timers->advance(timers->pendingMs().constFirst());
        // Tells whether the reminder came out by the way this case expects; the checks after the
        // wait then rule out the other way.
        const auto reached = [&] {
            switch (c.way) {
                case Way::notify:
                    return daemon->shown().size() > shownBefore;
                case Way::notifySend:
                    return !stubs.calls("notify-send").isEmpty();
                case Way::logOnly:
                    return lines.filter("not shown on the desktop").size() > 0;
            }
            return false;
        };
        // The next reminder may be armed only after the current one is dealt with, so one
        // condition alone could end the wait too soon.
        waitUntil([&] { return reached() && service().reminderPending(); });
        ASSERT_TRUE(reached());
        EXPECT_TRUE(service().reminderPending()) << "the next one is armed";
        if (c.way == Way::notify) {
            EXPECT_EQ(daemon->shown().last().summary, "Time to review");
            EXPECT_TRUE(stubs.calls("notify-send").isEmpty());
        } else if (c.way == Way::notifySend) {
            // The first three arguments are fixed; the body after them depends on the card counts
            // and is left out.
            const QStringList args = stubs.calls("notify-send").first().args;
            EXPECT_EQ(args.mid(0, 3), (QStringList{"--icon=dialog-information", "--", "Time to review"}));
            EXPECT_EQ(daemon->shown().size(), shownBefore);
        } else {
            // The failure must be logged, but exactly once.
            EXPECT_EQ(lines.filter("not shown on the desktop").size(), 1) << lines.join('\n').toStdString();
        }
    }
    // Later tests get the earlier message handler back.
    qInstallMessageHandler(previous);
}

// The session bus goes away while the program runs: the reminder goes to notify-send and the
// next one is armed.
TEST_F(NotificationStartTest, ABusThatDiesLeavesNotifySend) {
    // A second bus of its own, so that killing it leaves the fixture's bus and daemon alone.
    PrivateSessionBus dying;
    ASSERT_TRUE(dying.available());
    FakeNotificationDaemon dyingDaemon(dying.connect());
    // Copies of a QDBusConnection refer to the same connection, so this one shows when the
    // service's has dropped.
    const QDBusConnection connection = dying.connect();
    service().setBusForTesting(connection);
    startClockAt(localMs(2024, 5, 15, 19));
    initService();
    // Proves that the service started on the bus that is about to die.
    ASSERT_EQ(dyingDaemon.readinessCalls(), 1);
    ASSERT_TRUE(service().reminderPending());

    StubCommands stubs;
    stubs.add("notify-send");
    dying.kill();
    // The loss is noticed through the event loop; moving the clock earlier could let the reminder
    // fire while the connection still looks alive.
    waitUntil([&] { return !connection.isConnected(); });
    timers->advance(timers->pendingMs().constFirst());
    waitUntil([&] { return !stubs.calls("notify-send").isEmpty() && service().reminderPending(); });
    ASSERT_EQ(stubs.calls("notify-send").size(), 1);
    EXPECT_EQ(stubs.calls("notify-send").first().args.mid(0, 3),
              (QStringList{"--icon=dialog-information", "--", "Time to review"}));
    EXPECT_TRUE(service().reminderPending());
}

}  // namespace
