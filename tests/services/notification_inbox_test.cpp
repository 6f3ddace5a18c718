/*
 * Follows cloud notifications through the service: fetched as a list, reconciled with the stored
 * rows, then shown at once or armed on a timer for later. After a sync the tests compare the
 * stored rows, the listed inbox, the armed timers and what the daemon showed or closed, since a
 * mistake may appear in just one of them. Restarts are played by resetting the service, giving it
 * a bus again and calling init while the database stays.
 */
#include <gtest/gtest.h>

#include <QTimer>

#include "notification_fixture.h"
#include "services/app_settings_service.h"
#include "support/stub_commands.h"

using namespace notification_test;
using Fault = FakeCloudService::Fault;

namespace {

class NotificationInboxTest : public NotificationTest {
protected:
    // The reminder is turned off before init, because init would arm it and its delay would appear
    // among the pending timers the tests compare.
    void SetUp() override {
        NotificationTest::SetUp();
        // Only the inbox's timers.
        await(AppSettingsService::setReminderEnabled(false));
        initService();
    }
};

// Sets up a known state, then lets one bad fetch after another run against it. Rows, timers,
// listing and desktop must stay as they were through the whole series.
TEST_F(NotificationInboxTest, FailedOrEmptyFetchesChangeNothing) {
    // Stored: one due and read, one two hours ahead with its timer.
    serve({remote(1, now() - kHour), remote(2, now() + 2 * kHour)});
    sync();
    // Written behind the service's back, so the inbox has to be loaded again before its state is
    // taken as the baseline.
    await(DatabaseService::run([](SqliteDatabase& db) { db.execute("UPDATE notifications SET is_read = 1 WHERE id = 1"); }));
    await(service().loadLocalInbox());
    const QList<NotificationItem> before = rows();
    ASSERT_EQ(before.size(), 2);
    ASSERT_EQ(NotificationServiceTestAccess::inboxTimerIds(), QList<qint64>{2});
    const int shownBefore = daemon->shown().size();

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Applied even in part, this list would show: 1 has a higher version, 3 is new and due, and 2
    // is missing and would count as withdrawn.
    const QJsonArray other{remote(1, now() - kHour, 5), remote(3, now() - kHour)};
    const QList<Case> cases = {
        {"empty array", [&] { serve({}); }},
        {"401", [&] { serve(other); cloud.addFault(Fault::answer(401, R"({"error":"Unauthorized"})", -1)); }},
        {"429", [&] { serve(other); cloud.addFault(Fault::answer(429, {}, -1)); }},
        {"500", [&] { serve(other); cloud.addFault(Fault::answer(500, {}, -1)); }},
        {"dropped connection", [&] { serve(other); cloud.addFault(Fault::of(Fault::Kind::Drop, -1)); }},
        {"cut answer", [&] { serve(other); cloud.addFault(Fault::of(Fault::Kind::Cut, -1)); }},
        {"no answer", [&] { serve(other); cloud.addFault(Fault::of(Fault::Kind::Hold, -1)); }},
        {"an object", [&] { serve(other); cloud.addFault(Fault::answer(200, R"({"items": []})", -1)); }},
        {"not JSON", [&] { serve(other); cloud.addFault(Fault::answer(200, "<html>", -1)); }},
        {"a text id refuses the whole list", [&] {
             // The valid element comes first with a higher version, so storing elements one by one
             // before checking the rest would change row 1.
             QJsonObject bad = remote(4, now() - kHour);
             bad["id"] = "4";
             serve({remote(1, now() - kHour, 5), bad});
         }},
        {"an element that is no object", [&] { serve({remote(1, now() - kHour, 5), 17}); }},
        {"signed out", [&] {
             // Serving signs the user in, so the token is removed afterwards.
             serve(other);
             AuthService::setSessionToken(std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Leaves just this case's requests in the log, which the signed-out case expects to be
        // empty: without a token nothing is sent.
        cloud.clearLog();
        sync();
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(NotificationServiceTestAccess::inboxTimerIds(), QList<qint64>{2});
        EXPECT_EQ(daemon->shown().size(), shownBefore);
        EXPECT_EQ(listed(), QList<qint64>{1});
        if (QLatin1String(c.name) == QLatin1String("signed out")) EXPECT_TRUE(cloud.requestLog().isEmpty());
        // Lets go of the request held by the "no answer" case before the next case begins.
        cloud.releaseHeld();
    }
}

// Walks one inbox through successive answers. Each answer is the complete list: a missing id is
// withdrawn, an equal version keeps the user's marks, and a higher one replaces the row and clears
// them.
TEST_F(NotificationInboxTest, ReconcilesVersionsMarksAndWithdrawals) {
    QJsonObject expired = remote(5, now() - 2 * kHour);
    // Scheduled two hours ago and expired one hour ago, so it was due once but is out of date when
    // first seen.
    expired["expires"] = now() - kHour;
    serve({remote(1, now() - kHour), remote(2, now() + 2 * kHour), expired});
    sync();
    EXPECT_EQ(cloud.requestLog().size(), 1);
    EXPECT_EQ(cloud.requestLog().first().header("Authorization").value_or(""), "Bearer " + AuthService::sessionToken()->toUtf8());
    EXPECT_FALSE(row(5)) << "an expired new notification is not stored";
    EXPECT_EQ(shownSummaries(), QStringList{"Title 1"}) << "due: shown; ahead or expired: not";
    EXPECT_EQ(daemon->shown().first().body, "Body 1");
    EXPECT_EQ(listed(), QList<qint64>{1});

    // The user reads and deletes 1; the same version keeps the marks.
    await(DatabaseService::run([](SqliteDatabase& db) {
        db.execute("UPDATE notifications SET is_read = 1, is_user_deleted = 1 WHERE id = 1");
    }));
    serve({remote(1, now() - kHour), remote(2, now() + 2 * kHour)});
    sync();
    EXPECT_TRUE(row(1)->isRead);
    EXPECT_TRUE(row(1)->isUserDeleted);
    EXPECT_EQ(listed(), QList<qint64>{});
    EXPECT_EQ(daemon->shown().size(), 1);

    // A higher version comes back unread and undeleted, shown and listed again.
    serve({remote(1, now() - kHour, 2), remote(2, now() + 2 * kHour)});
    sync();
    EXPECT_EQ(row(1)->ver, 2);
    EXPECT_FALSE(row(1)->isRead);
    EXPECT_FALSE(row(1)->isUserDeleted);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(shownSummaries(), (QStringList{"Title 1", "Title 1"}));
    EXPECT_EQ(listed(), QList<qint64>{1});
    // Its earlier desktop notification was closed before the new one.
    EXPECT_EQ(daemon->closed(), QList<uint>{1001});

    // A higher version that has expired takes the row away.
    QJsonObject expiredAgain = remote(1, now() - kHour, 3);
    // One millisecond in the past is already expired.
    expiredAgain["expires"] = now() - 1;
    serve({expiredAgain, remote(2, now() + 2 * kHour)});
    sync();
    EXPECT_FALSE(row(1));
    // A close is sent without waiting for its answer; it reaches the daemon a moment later.
    test_support::waitUntil([this] { return daemon->closed().size() >= 2; });
    EXPECT_EQ(daemon->closed(), (QList<uint>{1001, 1002}));

    // The future one withdrawn: row and timer gone, and no close for a notification never shown.
    serve({remote(7, now() - kHour)});
    sync();
    EXPECT_FALSE(row(2));
    EXPECT_EQ(NotificationServiceTestAccess::inboxTimerIds(), QList<qint64>{});
    EXPECT_EQ(daemon->closed(), (QList<uint>{1001, 1002}));
    // Goes past the two hours at which 2 was due, so a timer left behind would show it now.
    timers->advance(3 * kHour);
    settle();
    EXPECT_EQ(shownSummaries(), (QStringList{"Title 1", "Title 1", "Title 7"}));

    // Shown, then withdrawn: closed with the daemon's id, never with the inbox id.
    serve({remote(8, now() - kHour)});
    sync();
    test_support::waitUntil([this] { return daemon->closed().size() >= 3; });
    // The daemon numbered its notifications from 1001: two for Title 1, then 1003 for Title 7,
    // which this list no longer contains.
    EXPECT_EQ(daemon->closed(), (QList<uint>{1001, 1002, 1003}));
    EXPECT_EQ(ids(rows()), QList<qint64>{8});
}

TEST_F(NotificationInboxTest, NotifySendShowsWhatTheDaemonRefuses) {
    StubCommands stubs;
    stubs.add("notify-send");
    daemon->notify = FakeNotificationDaemon::Mode::fail;
    QJsonObject item = remote(3, now() - kHour);
    item["title"] = "-u critical";
    item["body"] = "plain body";
    serve({item});
    sync();
    ASSERT_EQ(stubs.calls("notify-send").size(), 1);
    // The "--" ends the options, so a title that begins with a dash arrives as text and not as an
    // urgency switch.
    EXPECT_EQ(stubs.calls("notify-send").first().args,
              (QStringList{"--icon=dialog-information", "--", "-u critical", "plain body"}));
    EXPECT_EQ(listed(), QList<qint64>{3});

    // Nothing answers and no command either: still stored and listed.
    stubs.hideSystemCommands();
    // Both steps are needed: one hides an installed notify-send, the other takes away the stub.
    stubs.remove("notify-send");
    serve({item, remote(4, now() - kHour / 2)});
    sync();
    // The later scheduled time is listed first: half an hour ago before one hour ago.
    EXPECT_EQ(listed(), (QList<qint64>{4, 3}));
    // The daemon never handed out an id, so nothing is ever closed.
    serve({remote(4, now() - kHour / 2)});
    sync();
    EXPECT_TRUE(daemon->closed().isEmpty());
}

TEST_F(NotificationInboxTest, SilentDaemonFallsBackAfterItsTimeOut) {
    StubCommands stubs;
    stubs.add("notify-send");
    daemon->notify = FakeNotificationDaemon::Mode::silent;
    serve({remote(3, now() - kHour)});
    // The fetch does not wait for the desktop.
    await(service().syncNotifications());
    EXPECT_EQ(listed(), QList<qint64>{3});
    // Waits for the call and for its time-out timer, since the clock may be moved only once that
    // timer exists.
    waitUntil([&] { return daemon->notifyCalls() == 1 && !timers->pendingMs().isEmpty(); });
    EXPECT_EQ(timers->pendingMs(), QList<qint64>{NotificationService::kBusTimeoutMs});
    // The command must not run while the daemon still has time to answer, or the user could see
    // the notification twice.
    EXPECT_TRUE(stubs.calls("notify-send").isEmpty());
    timers->advance(NotificationService::kBusTimeoutMs);
    waitUntil([&] { return !stubs.calls("notify-send").isEmpty(); });
    EXPECT_EQ(stubs.calls("notify-send").size(), 1);
}

TEST_F(NotificationInboxTest, SecondFetchJoinsTheRunningOne) {
    serve({remote(1, now() - kHour)});
    cloud.addFault(Fault::of(Fault::Kind::Hold));
    bool first = false;
    bool second = false;
    auto a = markDone(service().syncNotifications(), &first);
    // The second fetch must start while the first is under way; starting it sooner would not prove
    // that.
    waitUntil([&] { return cloud.heldCount() == 1; });
    auto b = markDone(service().syncNotifications(), &second);
    // These 50 ms lie well within the 500 ms fetch time-out, so the first request is still held
    // when the flag is checked.
    settle();
    EXPECT_FALSE(second);
    cloud.releaseHeld();
    waitUntil([&] { return first && second; });
    EXPECT_TRUE(second);
    EXPECT_EQ(cloud.requestLog().size(), 1);
    EXPECT_EQ(listed(), QList<qint64>{1});
}

TEST_F(NotificationInboxTest, FutureNotificationShowsAtItsTime) {
    serve({remote(2, now() + 2 * kHour)});
    sync();
    EXPECT_TRUE(row(2));
    EXPECT_EQ(listed(), QList<qint64>{});
    EXPECT_TRUE(daemon->shown().isEmpty());
    // Stops one millisecond early to show that the timer does not fire ahead of time; the next
    // step of 1 ms reaches it.
    timers->advance(2 * kHour - 1);
    settle();
    EXPECT_TRUE(daemon->shown().isEmpty());
    timers->advance(1);
    waitUntil([&] { return listed() == QList<qint64>{2}; });
    EXPECT_EQ(shownSummaries(), QStringList{"Title 2"});
    EXPECT_EQ(listed(), QList<qint64>{2});
}

TEST_F(NotificationInboxTest, RestartBeforeItsTimeReArmsItAndAfterListsItSilently) {
    // Notification 3 is due one minute before 2, which fixes the order in which they must appear.
    serve({remote(2, now() + 2 * kHour), remote(3, now() + 2 * kHour - 60'000)});
    sync();
    // Signed out, the restarted service sends no fetch, so what it arms can come only from the
    // stored rows.
    AuthService::setSessionToken(std::nullopt);

    // Restart an hour later: the timers are armed again and fire at the old times.
    service().resetForTesting();
    service().setBusForTesting(bus.connect());
    // The hour passes while the service is down. One more hour after init reaches the original
    // time of 2, so delays must be worked out from the stored time and not started over.
    timers->advance(kHour);
    initService();
    EXPECT_EQ(NotificationServiceTestAccess::inboxTimerIds(), (QList<qint64>{2, 3}));
    timers->advance(kHour);
    waitUntil([&] { return daemon->shown().size() == 2; });
    EXPECT_EQ(shownSummaries(), (QStringList{"Title 3", "Title 2"}));

    // Another one, and a restart only after its time: listed, not shown.
    serve({remote(2, now()), remote(3, now()), remote(4, now() + kHour)});
    sync();
    AuthService::setSessionToken(std::nullopt);
    service().resetForTesting();
    service().setBusForTesting(bus.connect());
    // Notification 4 was due after one hour, so at this start it is an hour late.
    timers->advance(2 * kHour);
    initService();
    EXPECT_EQ(listed(), (QList<qint64>{4, 2, 3}));
    EXPECT_EQ(daemon->shown().size(), 2);
    EXPECT_TRUE(NotificationServiceTestAccess::inboxTimerIds().isEmpty());
}

// Thirty days in milliseconds exceed the 2,147,483,647 of a signed 32-bit timer, so the service
// waits one longest step and then arms the rest.
TEST_F(NotificationInboxTest, ThirtyDaysAheadIsArmedInSteps) {
    serve({remote(2, now() + 30 * kDay)});
    sync();
    EXPECT_EQ(timers->pendingMs(), QList<qint64>{NotificationService::kLongestTimerMs});
    // Well past the first step of 24 days, yet 5.2 days early: the end of a step must not show
    // anything.
    timers->advance(qint64(24.8 * kDay));
    settle();
    EXPECT_TRUE(daemon->shown().isEmpty());
    EXPECT_EQ(listed(), QList<qint64>{});
    // The same rounded expression is subtracted here, so both advances add up to exactly 30 days
    // less 1 ms.
    timers->advance(30 * kDay - qint64(24.8 * kDay) - 1);
    settle();
    EXPECT_TRUE(daemon->shown().isEmpty());
    timers->advance(1);
    waitUntil([&] { return !daemon->shown().isEmpty(); });
    EXPECT_EQ(shownSummaries(), QStringList{"Title 2"});
    waitUntil([&] { return !listed().isEmpty(); });
    EXPECT_EQ(listed(), QList<qint64>{2});
}

TEST_F(NotificationInboxTest, ThirtyDaysAheadOnRealTimers) {
    timers.reset();
    // The manual clock is gone, so the time comes from the real one.
    const qint64 realNow = Clock::nowMs();
    serve({remote(2, realNow + 30 * kDay)});
    sync();
    // The service keeps a handle object and the QTimer is its child, so it has to be looked up to
    // read the real remaining time.
    QObject* handle = NotificationServiceTestAccess::inboxTimer(2);
    ASSERT_TRUE(handle);
    auto* timer = handle->findChild<QTimer*>();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    // 24 days (long timers round to whole seconds), not the 24.8 days of a clamped 30.
    EXPECT_LE(timer->remainingTime(), NotificationService::kLongestTimerMs + 1000);
    // A minute of slack covers the time the test has taken since arming.
    EXPECT_GT(timer->remainingTime(), NotificationService::kLongestTimerMs - 60'000);
}

}  // namespace
