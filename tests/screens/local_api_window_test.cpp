/*
 * Runs the local HTTP API, the card database and the main window in one process, posts cards to
 * the API with curl and checks that the window reports them. A request travels from curl to the
 * service, into the database, and back through the success handler to the floating message. These
 * parts are process-wide singletons or statics, so the test wires them before the server starts
 * and undoes that wiring at the end.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QVariantAnimation>

#include <memory>

#include "localapi/local_api_service.h"
#include "screens/my_app.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/http_client.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "sync/sync_service.h"
#include "utils/desktop_color_scheme.h"
#include "utils/navigator_key.h"
#include "widgets/floating_snack_bar.h"

using test_support::await;

namespace {

// Gives an empty string while no message is up, so the polling below can compare it at any moment
// without meeting a null card.
QString shownMessage() {
    TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
    return card ? card->text() : QString();
}

// What a new user does: the program is open, a card is posted with curl, the window says so.
TEST(LocalApiWindow, CardPostedWithCurlShowsTheSavedMessage) {
    TempHome home;
    ManualTimers timers;  // the message stays until time moves on
    SyncService sync;
    SyncService::setInstanceForTesting(&sync);
    await(DatabaseService::init(QStringLiteral("00000000")));
    FloatingSnackBarService::instance().setNavigatorKey(&navigatorKey());
    LocalApiService& api = LocalApiService::instance();
    api.setNavigatorKey(&navigatorKey());
    // As the shell wires it at start-up.
    api.setSuccessMessageHandler([](const QString& text) { FloatingSnackBarService::instance().showSuccess(text); });
    const int port = test_support::freeLoopbackPort();
    // start() takes no port, so the free port has to be in the settings before it is called.
    await(AppSettingsService::setApiPort(port));
    ASSERT_TRUE(await(api.start()));

    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    auto window = std::make_unique<MyApp>(&noDesktop);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    const test_support::HttpReply reply = test_support::curlRequest(
        port, "/v1/cards/new", {"-d", R"({"front":"What is the capital of Peru?","back":"Lima","group":"Geography"})"});
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // qWaitFor keeps the event loop turning while it polls, so a message that arrives after curl
    // has returned is still seen.
    EXPECT_TRUE(QTest::qWaitFor([] { return shownMessage() == QStringLiteral("Card saved successfully!"); }, 5000))
        << shownMessage().toStdString();
    EXPECT_EQ(await(DatabaseService::searchCards("Peru", {}, 10)).size(), 1);
    EXPECT_TRUE(DatabaseService::getGroups().contains("Geography"));
    // The message has faded in completely.
    if (TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry())
        card->fadeIn()->setCurrentTime(card->fadeIn()->duration());
    QCoreApplication::processEvents();
    saveScreenshot(window.get(), QStringLiteral("local_api_card_saved"));

    // Two at once: one message with the count.
    EXPECT_EQ(test_support::curlRequest(port, "/v1/cards/batch", {"-d", R"({"cards":[{"front":"a"},{"front":"b"}]})"})
                  .status,
              200);
    EXPECT_TRUE(QTest::qWaitFor([] { return shownMessage() == QStringLiteral("2 cards saved successfully!"); }, 5000))
        << shownMessage().toStdString();

    api.stop();
    api.setSuccessMessageHandler({});
    window.reset();
    // Objects handed to deleteLater() with the window are destroyed here, while the database is
    // still open.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    await(DatabaseService::close());
    SyncService::setInstanceForTesting(nullptr);
}

}  // namespace
