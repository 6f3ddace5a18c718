#include <gtest/gtest.h>

#include <QStandardPaths>

#include "notification_fixture.h"
#include "services/profile_manager.h"
#include "storage/deferred_cards.h"
#include "storage/global_config_service.h"
#include "support/scoped_env.h"

using namespace notification_test;

namespace {

class NotificationDesktopTest : public NotificationTest {};

TEST_F(NotificationDesktopTest, RealNotifySendReachesTheDaemonAsText) {
    if (QStandardPaths::findExecutable("notify-send").isEmpty()) GTEST_SKIP() << "notify-send is not installed";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    initService();
    // The service's own call fails once, so the command shows it on the same daemon.
    daemon->failNotifies = 1;
    QJsonObject item = remote(1, now() - kHour);
    item["title"] = "-u critical";
    item["body"] = "<b>x</b> & y";
    serve({item});
    sync();
    waitUntil([&] { return !daemon->shown().isEmpty(); }, 10000);
    ASSERT_EQ(daemon->shown().size(), 1);
    EXPECT_EQ(daemon->shown().first().summary, "-u critical");
    EXPECT_EQ(daemon->shown().first().body, "&lt;b&gt;x&lt;/b&gt; &amp; y");
    EXPECT_EQ(daemon->shown().first().icon, "dialog-information");
}

TEST_F(NotificationDesktopTest, BodyIsEscapedOnlyForMarkupDaemons) {
    QJsonObject item = remote(1, now() - kHour);
    item["body"] = "<i>a</i> && \"b\"";
    daemon->capabilities = {"body"};
    serve({item});
    initService();
    sync();
    ASSERT_EQ(daemon->shown().size(), 1);
    EXPECT_EQ(daemon->shown().first().body, "<i>a</i> && \"b\"");

    service().resetForTesting();
    service().setBusForTesting(bus.connect());
    daemon->capabilities = {"body", "body-markup"};
    item["ver"] = 2;
    serve({item});
    initService();
    sync();
    ASSERT_EQ(daemon->shown().size(), 2);
    EXPECT_EQ(daemon->shown().last().body, "&lt;i&gt;a&lt;/i&gt; &amp;&amp; \"b\"");
}

// Start-up opens the profile without its cards and reads them after the first frame. With a
// daemon that answers, init used to arm the reminder by counting the due cards, which waits for
// that read: whoever awaited init (start-up, before the first frame) waited for good.
TEST_F(NotificationDesktopTest, InitDoesNotWaitForTheCardsReadAfterTheFirstFrame) {
    await(DatabaseService::close());
    ProfileManager::instance().resetForTesting();
    await(ProfileManager::instance().initWithoutCards());
    ASSERT_TRUE(DeferredCards::pending());

    bool done = false;
    auto start = markDone(service().init(), &done);
    waitUntil([&] { return done; }, 5000);
    EXPECT_TRUE(done) << "init waited for the card read";
    EXPECT_EQ(daemon->readinessCalls(), 1);
    EXPECT_TRUE(service().pluginReady());

    // Armed once the cards are in.
    await(ProfileManager::instance().finishInit());
    waitUntil([&] { return service().reminderPending(); });
    EXPECT_TRUE(service().reminderPending());
    ProfileManager::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
}

TEST_F(NotificationDesktopTest, SignInFromTheGuestLeavesNothingOfTheGuestBehind) {
    // Opened the way the program does, so the switch runs as after a real sign-in.
    await(DatabaseService::close());
    ProfileManager::instance().resetForTesting();
    await(ProfileManager::instance().init());
    initService();
    serve({remote(1, now() - kHour), remote(2, now() + 2 * kHour)});
    sync();
    AuthService::setSessionToken(std::nullopt);
    ASSERT_EQ(listed(), QList<qint64>{1});
    ASSERT_EQ(NotificationServiceTestAccess::inboxTimerIds(), QList<qint64>{2});
    ASSERT_TRUE(service().reminderPending());
    const int shown = daemon->shown().size();

    int lists = 0;
    QObject listening;
    QObject::connect(&service().inboxNotifier(), &ValueNotifier::changed, &listening, [&] { ++lists; });
    await(ProfileManager::instance().handleAuthChange(QString("42")));
    waitUntil([&] { return lists >= 2 && service().reminderPending(); });
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_TRUE(NotificationServiceTestAccess::inboxTimerIds().isEmpty());
    EXPECT_TRUE(service().reminderPending()) << "the new profile's reminder";

    timers->advance(3 * kHour);
    settle();
    EXPECT_EQ(daemon->shown().size(), shown) << "the guest's timer never fires";
    EXPECT_TRUE(listed().isEmpty());
    ProfileManager::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
}

}  // namespace
