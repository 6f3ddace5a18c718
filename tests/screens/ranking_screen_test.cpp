/*
 * Drives the ranking dialog and its settings sheet as a user would, against a local fake cloud
 * service and a clock set by hand. The fixture signs a user in and points the API client at the
 * fake; tests then publish ranking files or arm faults before opening the dialog, since opening
 * starts the first fetch. Results are read back from the widgets, the stored settings and the
 * service's request log. Much of the state lives in singletons, so TearDown puts it back, and a
 * dialog is dismissed and its deferred deletion flushed before another is opened in the same test.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <memory>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/ranking_screen.h"
#include "screens/ranking_settings_sheet.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/profile_seed.h"
#include "services/ranking_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/wait_until.h"
#include "support/widget_fixture.h"
#include "utils/api_client_factory.h"
#include "utils/file_bytes.h"
#include "widgets/app_theme.h"
#include "widgets/avatar_loader.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/toggle_switch.h"

namespace {

using test_support::await;
using test_support::waitUntil;
using namespace std::chrono_literals;
using Fault = FakeCloudService::Fault;
using C = RankingDialogContent;

// A moment in March 2026 given as UTC day, hour and minute: utcMs(10, 12, 0) is noon UTC on 10
// March.
qint64 utcMs(int d, int h, int m) { return QDateTime(QDate(2026, 3, d), QTime(h, m), QTimeZone::utc()).toMSecsSinceEpoch(); }

// One ranking file: `count` users, user n with n * 10 new cards and so on; the same list
// under every metric.
// `avatars` gives the first users' picture addresses.
QByteArray rankingFile(int count, const QString& prefix = QStringLiteral("User"), const QStringList& avatars = {}) {
    QJsonArray items;
    for (int n = 1; n <= count; ++n) {
        // value() yields an empty string past the end of `avatars`, so a short list, or none,
        // serves for a longer ranking.
        items.append(QJsonObject{{"user_id", n},
                                 {"nickname", QStringLiteral("%1 %2").arg(prefix).arg(n)},
                                 {"avatar_url", avatars.value(n - 1)},
                                 {"newcards", n * 10},
                                 {"recall", n * 7},
                                 {"reviews", n * 17},
                                 {"duration", n * 3671}});
    }
    QJsonObject lists;
    for (const QString& key : RankingContainer::metricKeys()) lists.insert(key, items);
    return QJsonDocument(QJsonObject{{"date", "x"}, {"period", "day"}, {"rankings", lists}}).toJson();
}

class RankingScreenTest : public WidgetTest {
protected:
    // The order matters: the clock is set before the services start, and the cloud has to be
    // running before its base URL is read and handed to the API client.
    void SetUp() override {
        WidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        timers = std::make_unique<ManualTimers>(utcMs(10, 12, 0));
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
        ASSERT_TRUE(cloud.start());
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        // Shorter than the 5 and 8 second waits in the tests, so a request that times out can end
        // within one wait.
        RankingService::setTimeoutForTesting(2000ms);
        AuthService::resetForTesting();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        AuthService::setSessionToken(cloud.issueToken(uid));
        FloatingSnackBarService::instance().setNavigator(host);
    }
    // Undoes SetUp roughly backwards. Widgets go first, while the database, settings and timers
    // they may use still exist.
    void TearDown() override {
        cloud.releaseHeld();
        // The snack bar service outlives the test, so it must let go of `host` before the window
        // is destroyed.
        FloatingSnackBarService::instance().setNavigator(nullptr);
        window.reset();
        // Widgets closed with a deferred delete are destroyed here and not at some later moment
        // when the database is closed.
        flushDeletes();
        RankingService::setTimeoutForTesting(std::nullopt);
        ApiClientFactory::setBaseUrlForTesting({});
        AuthService::resetForTesting();
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
        // Kept until the services are shut down, because ending the timers brings the system clock
        // back.
        timers.reset();
        WidgetTest::TearDown();
    }

    // findChild returns the first match under the window, so an earlier dialog must be dismissed
    // and flushed first or this could return the old one. The result is null if no dialog
    // appeared.
    C* open() {
        showRankingDialog(window.get());
        QCoreApplication::processEvents();
        return window->findChild<C*>();
    }
    // Requests for the ranking files, as "d2026-03-09" and so on.
    QStringList fetched() const {
        QStringList out;
        for (const auto& r : cloud.requestLog()) {
            // Cuts "/r/" from the front and ".json" from the end: "/r/d2026-03-09.json" becomes
            // "d2026-03-09". Other requests are left out, and the order of the log is kept.
            if (r.path.startsWith("/r/")) out.append(r.path.mid(3).chopped(5));
        }
        return out;
    }
    // True when none of the three tabs is loading, which also holds for a tab that has not begun
    // to fetch. After a tab change the tests therefore wait for the number of fetched files as
    // well.
    static bool settled(C* c) { return !c->isLoading(0) && !c->isLoading(1) && !c->isLoading(2); }
    // Expects the date picker to be the top panel already. A failed assertion ends only this
    // helper, not the calling test.
    void pickInDialog(const QDate& date) {
        QWidget* panel = host->topPanel();
        ASSERT_TRUE(panel);
        auto* calendar = panel->findChild<QCalendarWidget*>("rankingCalendar");
        ASSERT_TRUE(calendar);
        calendar->setSelectedDate(date);
        QTest::mouseClick(panel->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // The old timers go first: their end restores the system clock.
    void setClock(qint64 ms) {
        // Assigning directly would build the new timers before destroying the old ones, whose end
        // would then undo the new clock.
        timers.reset();
        timers = std::make_unique<ManualTimers>(ms);
    }
    // Counts over the whole request log, so a caller that wants one step's deletions clears the
    // log before that step.
    int deletes() const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) n += r.method == "DELETE";
        return n;
    }
    // Null once the sheet is closed and destroyed, which lets the tests poll it to see a save
    // finish.
    RankingSettingsSheet* sheet() const { return window->findChild<RankingSettingsSheet*>(); }
    RankingSettingsSheet* openSheet(C* c) {
        QTest::mouseClick(c->settingsButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        return sheet();
    }

    std::unique_ptr<ManualTimers> timers;
    FakeCloudService cloud;
    qint64 uid = 0;
};

// The lists open on the newest day list the service has published, read as a local calendar
// day: today's or yesterday's file, or today when none of the last days has one. 02:00 UTC on
// 10 March is 11:00 on 10 March in Tokyo and 22:00 on 9 March in New York.
TEST_F(RankingScreenTest, OpensOnTheLocalDayOfTheNewestDayList) {
    setClock(utcMs(10, 2, 0));
    const auto dayKey = [](const QDate& d) { return d.toString(QStringLiteral("yyyy-MM-dd")); };
    const struct {
        const char* zone;
        QDate today;
    } zones[] = {{"Asia/Tokyo", QDate(2026, 3, 10)}, {"America/New_York", QDate(2026, 3, 9)}};
    for (const auto& zone : zones) {
        seed::ScopedTimeZone scope(zone.zone);
        EXPECT_EQ(C::defaultRankingDate(), zone.today) << zone.zone;
        // 0 publishes today's file, 1 yesterday's, and -1 publishes none.
        for (const int fileDaysBack : {0, 1, -1}) {
            SCOPED_TRACE(std::string(zone.zone) + ", file " + std::to_string(fileDaysBack) + " days back");
            // Drops the file and the log of the pass before, so that fetched() lists only what
            // this dialog asks for.
            cloud.reset();
            const QDate fileDay = zone.today.addDays(-fileDaysBack);
            if (fileDaysBack >= 0) cloud.setRankingFile("d" + dayKey(fileDay) + ".json", rankingFile(2));
            C* c = open();
            ASSERT_TRUE(c);
            ASSERT_TRUE(waitUntil([&] { return settled(c); }, 5000));
            const QDate shown = fileDaysBack >= 0 ? fileDay : zone.today;
            EXPECT_EQ(c->selectedDate(), shown);
            EXPECT_EQ(c->tabBar()->tabText(0), dayKey(shown));
            EXPECT_EQ(c->tabBar()->tabText(1), shown.toString(QStringLiteral("yyyy-MM")));
            EXPECT_EQ(c->tabBar()->tabText(2), QString::number(shown.year()));
            // Today first, then back day by day; the month and year wait for their tabs.
            QStringList asked;
            // A file n days back costs n + 1 requests: in Tokyo with yesterday's file these are
            // d2026-03-10 and d2026-03-09. With no file the search goes on through
            // kLatestDaySearch days back before it gives up.
            for (int back = 0; back <= (fileDaysBack >= 0 ? fileDaysBack : C::kLatestDaySearch); ++back) {
                asked << "d" + dayKey(zone.today.addDays(-back));
            }
            EXPECT_EQ(fetched(), asked);
            if (fileDaysBack >= 0) {
                EXPECT_EQ(c->tiles(0).size(), 2);
            } else {
                ASSERT_TRUE(c->emptyView(0));
                EXPECT_EQ(c->emptyText(0), "No ranking data yet.");
            }
            // Without the dismissal and the flush, the next open() could find this dialog again.
            host->dismissTop();
            flushDeletes();
        }
    }
    EXPECT_EQ(C::firstHistoryDate(), QDate(2026, 1, 1));
    // 60 days before 1 March 2026 is 31 December 2025, earlier than the first history date. That
    // date then falls back to the default one, so the range offered does not run backwards. The LL
    // suffix is needed: 60 * 86,400,000 is 5,184,000,000, too large for a 32-bit int.
    setClock(utcMs(1, 0, 0) - 60LL * 86'400'000);
    EXPECT_EQ(C::firstHistoryDate(), C::defaultRankingDate());
}

// A service that cannot be reached or fails says so, not that there is no data; the technical
// reason stays in the log.
TEST_F(RankingScreenTest, NoNetworkAndAFailingServiceShowTheCatalogueTexts) {
    const AppLocalizations l10n = AppLocalizations::of();
    // Listening and closing again yields a port number that was free a moment ago, so connections
    // to it are refused at once instead of waiting for a timeout.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    const struct {
        const char* name;
        std::function<void()> arrange;
        QString expected;
    } cases[] = {
        {"no network", [&] { ApiClientFactory::setBaseUrlForTesting(nowhere); }, l10n.networkError()},
        {"service answers 500",
         [&] {
             Fault fault = Fault::answer(500, QByteArray(), -1);
             // Limits the fault to ranking files. It has to last beyond the first request, since
             // the month tab is opened later and must fail as well.
             fault.pathPrefix = QStringLiteral("/r/");
             cloud.addFault(fault);
         },
         l10n.errorServerTryAgain()},
        {"service answers no ranking file",
         [&] {
             // Both files are needed because the loop looks at the day tab and then at the month
             // tab. The body arrives but is no ranking, which counts as a server error and not as
             // an empty list.
             cloud.setRankingFile("d2026-03-10.json", "<html>not a ranking</html>");
             cloud.setRankingFile("m2026-03.json", "<html>not a ranking</html>");
         },
         l10n.errorServerTryAgain()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.reset();
        // Runs before open(), which sends the first request.
        c.arrange();
        C* dialog = open();
        ASSERT_TRUE(waitUntil([&] { return settled(dialog); }, 8000));
        ASSERT_TRUE(dialog->emptyView(0));
        EXPECT_EQ(dialog->emptyText(0), c.expected);
        EXPECT_EQ(dialog->selectedDate(), QDate(2026, 3, 10));
        if (c.expected == l10n.networkError()) saveScreenshot(window.get(), QStringLiteral("ranking_no_network"));
        // The other tabs say the same.
        dialog->tabBar()->setCurrentIndex(C::month);
        ASSERT_TRUE(waitUntil([&] { return settled(dialog); }, 8000));
        EXPECT_EQ(dialog->emptyText(1), c.expected);
        host->dismissTop();
        flushDeletes();
        // Undoes the "no network" case; cloud.reset() does not touch the client's base URL.
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
    }
}

TEST_F(RankingScreenTest, HeaderShowsTheLocalUpdateTime) {
    struct Case {
        const char* zone;
        const char* time;
    };
    // 12:00 UTC is 20:00 in Shanghai (UTC+8) and 07:00 in Bogota (UTC-5), so the cases cover a
    // shift in both directions and none at all.
    for (const Case& c : {Case{"Asia/Shanghai", "20:00"}, Case{"America/Bogota", "07:00"}, Case{"UTC", "12:00"}}) {
        seed::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(C::formatUtc12ToLocal(), c.time) << c.zone;
        C* dialog = open();
        EXPECT_EQ(dialog->updateLabel()->text(), QStringLiteral("· Update at ") + c.time);
        host->dismissTop();
        flushDeletes();
    }
}

TEST_F(RankingScreenTest, CompactDurationAndInitials) {
    // At most two units are shown, largest first, and the rest is cut off, not rounded: 12007 s is
    // 3 h 20 min 7 s and gives "3h20m", while 86459 s is one day and 59 s and gives "1d". Zero and
    // negative values give a bare "0".
    const QList<std::pair<qint64, const char*>> durations{
        {0, "0"},       {-5, "0"},        {59, "59s"},   {60, "1m"},      {61, "1m1s"},  {3600, "1h"},
        {3660, "1h1m"}, {86400, "1d"},    {86459, "1d"}, {90000, "1d1h"}, {12007, "3h20m"}, {307, "5m7s"},
    };
    for (const auto& [seconds, text] : durations) EXPECT_EQ(RankingTile::compactDuration(seconds), text) << seconds;
    EXPECT_EQ(RankingTile::initialFor("  ann"), "A");
    EXPECT_EQ(RankingTile::initialFor("   "), "?");
    EXPECT_EQ(RankingTile::initialFor(""), "?");
    // This emoji takes two UTF-16 units in a QString, so taking a single QChar would leave half a
    // character.
    EXPECT_EQ(RankingTile::initialFor(QString::fromUtf8("\xF0\x9F\x98\x80x")), QString::fromUtf8("\xF0\x9F\x98\x80"));
}

TEST_F(RankingScreenTest, MedalsForTheFirstThreeAndTheMetricRecoloursTheList) {
    // The clock stands at 10 March and only the file for the 9th exists, so the dialog steps back
    // one day to reach it.
    cloud.setRankingFile("d2026-03-09.json", rankingFile(5));
    C* c = open();
    ASSERT_TRUE(waitUntil([&] { return c->tiles(0).size() == 5; }, 5000));
    const QList<RankingTile*> tiles = c->tiles(0);
    EXPECT_EQ(tiles.at(0)->medalColor(), RankingTile::kGold);
    EXPECT_EQ(tiles.at(1)->medalColor(), RankingTile::kSilver);
    EXPECT_EQ(tiles.at(2)->medalColor(), RankingTile::kBronze);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tiles.at(i)->elevation(), 1);
        EXPECT_FALSE(tiles.at(i)->rankLabel());
    }
    ASSERT_TRUE(tiles.at(3)->rankLabel());
    EXPECT_EQ(tiles.at(3)->rankLabel()->text(), "4");
    EXPECT_EQ(tiles.at(3)->elevation(), 0);
    // An invalid colour is how a tile says it has no medal.
    EXPECT_FALSE(tiles.at(3)->medalColor().isValid());
    // The file's order is kept; the nickname is plain text in the avatar's tooltip.
    EXPECT_EQ(tiles.at(0)->item().nickname, "User 1");
    EXPECT_TRUE(tiles.at(0)->avatar()->toolTip().contains("User 1"));
    // User 1 has 3671 seconds, which is 1 h 1 min 11 s; the seconds are cut.
    EXPECT_EQ(tiles.at(0)->cells().at(3)->text(), "1h1m");

    // Copies size and colour out as plain values, so the looks can be compared after the metric
    // change even if the tiles are rebuilt.
    const auto cellLooks = [](RankingTile* tile) {
        QList<std::pair<int, QColor>> out;
        for (QLabel* cell : tile->cells()) out.append({cell->font().pixelSize(), cell->palette().color(QPalette::WindowText)});
        return out;
    };
    const QList<std::pair<int, QColor>> before = cellLooks(tiles.at(0));
    // The list starts sorted by new cards: column 0 has the larger 16 px text and the duration in
    // column 3 the plain 14 px.
    EXPECT_EQ(before.at(0).first, 16);
    EXPECT_EQ(before.at(3).first, 14);
    const qsizetype requests = cloud.requestLog().size();
    QTest::mouseClick(c->sortLabel("duration"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(c->sortMetric(), "duration");
    // The tiles are asked for again, because pointers taken before the click may no longer be the
    // ones on show.
    const QList<RankingTile*> now = c->tiles(0);
    ASSERT_EQ(now.size(), 5);
    EXPECT_EQ(now.at(0)->sortMetric(), "duration");
    const QList<std::pair<int, QColor>> after = cellLooks(now.at(0));
    EXPECT_EQ(after.at(3).first, 16);
    EXPECT_EQ(after.at(3).second, QColor(0x9C27B0));
    EXPECT_EQ(after.at(0).first, 14);
    // Column 0 has lost its emphasis, so it must now be dimmed exactly as the duration column was
    // before.
    EXPECT_EQ(after.at(0).second.alphaF(), before.at(3).second.alphaF());
    // Changing the metric fetches nothing.
    EXPECT_EQ(cloud.requestLog().size(), requests);
}

TEST_F(RankingScreenTest, TabsFetchOncePerPeriodAndAPickFetchesOnlyTheCurrentTab) {
    cloud.setRankingFile("d2026-03-09.json", rankingFile(2));
    C* c = open();
    ASSERT_TRUE(waitUntil([&] { return settled(c); }, 5000));
    c->tabBar()->setCurrentIndex(C::month);
    // Three files by now: the missing one for 10 March, the one for the 9th, and the month. The
    // count matters because settled() alone could be true before the month request starts.
    ASSERT_TRUE(waitUntil([&] { return settled(c) && fetched().size() == 3; }, 5000));
    // Both periods have been fetched already, so going back and forth must add nothing to the log.
    c->tabBar()->setCurrentIndex(C::day);
    c->tabBar()->setCurrentIndex(C::month);
    QCoreApplication::processEvents();
    EXPECT_EQ(fetched(), (QStringList{"d2026-03-10", "d2026-03-09", "m2026-03"}));

    QTest::mouseClick(c->historyButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    auto* calendar = host->topPanel()->findChild<QCalendarWidget*>("rankingCalendar");
    ASSERT_TRUE(calendar);
    EXPECT_EQ(calendar->minimumDate(), QDate(2026, 1, 1));
    EXPECT_EQ(calendar->maximumDate(), QDate(2026, 3, 10));
    // Picked while the month tab is current: m2026-02 is fetched, and the day tab gets its new
    // label without a request for its file.
    pickInDialog(QDate(2026, 2, 14));
    ASSERT_TRUE(waitUntil([&] { return settled(c) && fetched().size() == 4; }, 5000));
    EXPECT_EQ(c->tabBar()->tabText(0), "2026-02-14");
    EXPECT_EQ(fetched().last(), "m2026-02");
    // The year of the new date is fetched only now that its tab is opened.
    c->tabBar()->setCurrentIndex(C::year);
    ASSERT_TRUE(waitUntil([&] { return settled(c) && fetched().size() == 5; }, 5000));
    EXPECT_EQ(fetched().last(), "y2026");

    // Cancelling the picker changes nothing.
    QTest::mouseClick(c->historyButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    QTest::mouseClick(host->topPanel()->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(c->selectedDate(), QDate(2026, 2, 14));
    EXPECT_EQ(fetched().size(), 5);
}

TEST_F(RankingScreenTest, ALateAnswerForAnEarlierDateIsNotShown) {
    cloud.setRankingFile("d2026-03-09.json", rankingFile(2, "Old"));
    cloud.setRankingFile("d2026-03-05.json", rankingFile(3, "New"));
    // Only the file for the 9th is held back. The request for the 10th is answered as missing
    // first, so one held request means that the search has reached the 9th and is waiting there.
    Fault hold = Fault::of(Fault::Kind::Hold);
    hold.pathPrefix = "/r/d2026-03-09";
    cloud.addFault(hold);
    C* c = open();
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }, 5000));
    EXPECT_TRUE(c->isLoading(C::day));
    EXPECT_TRUE(c->progress(C::day));
    c->pickDate(QDate(2026, 3, 5));
    // Three tiles can only come from the "New" file, as the "Old" one has two users.
    ASSERT_TRUE(waitUntil([&] { return c->tiles(0).size() == 3; }, 5000));
    cloud.releaseHeld();
    // The late answer is stored under its own date. Waiting for that proves it has been handled,
    // so the checks below do not pass merely because it is still on its way.
    ASSERT_TRUE(waitUntil([&] { return c->cached(C::day, "2026-03-09"); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(c->isLoading(C::day));
    ASSERT_EQ(c->tiles(0).size(), 3);
    EXPECT_EQ(c->tiles(0).first()->item().nickname, "New 1");
}

TEST_F(RankingScreenTest, SheetSavesTheSwitchAndNickname) {
    await(AppSettingsService::setRankingNickname("Ann"));
    C* c = open();
    // Closed with its close button, nothing is stored.
    RankingSettingsSheet* s = openSheet(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nicknameField()->text(), "Ann");
    EXPECT_FALSE(s->lastUploadLabel());
    // Switching off hides the nickname field at once, but only in the sheet; the stored setting
    // changes on saving.
    QTest::mouseClick(s->enabledSwitch(), Qt::LeftButton);
    EXPECT_FALSE(s->enabled());
    EXPECT_FALSE(s->nicknameField()->isVisible());
    QTest::mouseClick(s->findChild<DialogTitleBar*>()->closeButton(), Qt::LeftButton);
    // Destroys the closed sheet, so that sheet() no longer finds it.
    flushDeletes();
    EXPECT_FALSE(sheet());
    EXPECT_TRUE(AppSettings::instance().rankingEnabled());
    s = openSheet(c);
    EXPECT_TRUE(s->enabled());
    EXPECT_TRUE(s->enabledSwitch()->isChecked());

    // At most 20 characters; a blank nickname keeps the stored one.
    s->nicknameField()->clear();
    // Typed key by key, so that the length limit acts as it does for a user: of 26 letters the
    // first 20 stay, ending in "t".
    QTest::keyClicks(s->nicknameField(), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(s->nicknameField()->text(), "abcdefghijklmnopqrst");
    EXPECT_EQ(s->counterLabel()->text(), "20/20");
    s->nicknameField()->setText("   ");
    QTest::mouseClick(s->enabledSwitch(), Qt::LeftButton);
    QTest::mouseClick(s->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet(); }, 5000));
    EXPECT_FALSE(AppSettings::instance().rankingEnabled());
    // Read from the database as well as from AppSettings. The default passed is true, so a value
    // that was never written would fail here.
    EXPECT_EQ(DatabaseService::getSetting<bool>("ranking_enabled", true), false);
    EXPECT_EQ(AppSettings::instance().rankingNickname(), "Ann");
    EXPECT_TRUE(c->showsDisabledView());

    // Joining again from the disabled view's button.
    QTest::mouseClick(c->disabledView()->findChild<QPushButton*>("rankingJoinButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    s = sheet();
    ASSERT_TRUE(s);
    QTest::mouseClick(s->enabledSwitch(), Qt::LeftButton);
    // The spaces around the name are trimmed on saving, which leaves "Bo".
    s->nicknameField()->setText("  Bo  ");
    QTest::mouseClick(s->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet(); }, 5000));
    EXPECT_TRUE(AppSettings::instance().rankingEnabled());
    EXPECT_EQ(AppSettings::instance().rankingNickname(), "Bo");
    EXPECT_FALSE(c->showsDisabledView());
}

TEST_F(RankingScreenTest, SheetClearsRecordsAndShowsTheLastUpload) {
    await(AppSettingsService::setLastRankingUploadDate(QDateTime(QDate(2026, 3, 7), QTime(0, 0))));
    C* c = open();
    // The search for the newest day list is over before the faults below are armed.
    ASSERT_TRUE(waitUntil([&] { return settled(c); }, 5000));
    RankingSettingsSheet* s = openSheet(c);
    ASSERT_TRUE(s->lastUploadLabel());
    EXPECT_EQ(s->lastUploadLabel()->text(), "Last upload: 3/7/2026");
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool signedIn;
        const char* message;
    };
    // A 404 counts as success, since there is nothing left to delete, while a 500 is reported as a
    // failure. The signed-out case stands last because it removes the session token and the loop
    // does not put it back.
    const QList<Case> cases{
        {"deleted", std::nullopt, true, "Ranking data deleted"},
        {"nothing to delete", Fault::answer(404), true, "Ranking data deleted"},
        {"refused", Fault::answer(500), true, "Failed to clear ranking records"},
        {"signed out", std::nullopt, false, "Failed to clear ranking records"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.fault) cloud.addFault(*k.fault);
        if (!k.signedIn) AuthService::setSessionToken(std::nullopt);
        // Makes deletes() count this case alone.
        cloud.clearLog();
        // A fresh spy for this case, made before the click, so a count of one means that this
        // deletion has finished.
        QSignalSpy done(s, &RankingSettingsSheet::deleteFinished);
        QTest::mouseClick(s->deleteButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return done.size() == 1; }, 5000));
        EXPECT_EQ(FloatingSnackBarService::instance().currentMessage().value_or(""), k.message);
        // Without a session token the failure is reported without sending a request.
        EXPECT_EQ(deletes(), k.signedIn ? 1 : 0);
        // No confirmation, and the sheet stays open.
        EXPECT_EQ(sheet(), s);
        cloud.clearFaults();
    }
    // The order of day, month and year and the separator follow the locale, with no leading zeros.
    EXPECT_EQ(RankingSettingsSheet::numericDate(QDate(2026, 3, 7), QLocale("de")), "7.3.2026");
    EXPECT_EQ(RankingSettingsSheet::numericDate(QDate(2026, 3, 7), QLocale("ja")), "2026/3/7");
}

// Pictures come through the avatar loader from the cloud service only; any other address keeps
// the letter and is never asked for.
TEST_F(RankingScreenTest, AvatarsLoadOnlyFromTheCloudService) {
    // The loader is shared by the whole process, so results from earlier tests are dropped before
    // this one and its own afterwards.
    AvatarLoader::resetForTesting();
    const QColor paint(201, 17, 93);
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(paint);
    cloud.user(uid)->avatar = encodePng(picture);
    const QString own = cloud.baseUrl() + QStringLiteral("/a/%1?v=1").arg(uid);
    // Another host over http, a local file and another host over https. They fill rows 1 to 3,
    // after the user's own picture in row 0, hence refused.at(row - 1).
    const QStringList refused = {QStringLiteral("http://10.0.0.1/x"), QStringLiteral("file:///etc/passwd"),
                                 QStringLiteral("https://other.example/a.png")};
    cloud.setRankingFile("d2026-03-09.json", rankingFile(4, QStringLiteral("User"), QStringList{own} + refused));
    C* c = open();
    ASSERT_TRUE(waitUntil([&] { return c->tiles(0).size() == 4; }, 5000));
    // The test picture has one colour throughout, so the middle pixel tells it from the letter
    // however the picture is scaled or its edges are clipped.
    const auto centre = [&](int row) {
        QWidget* avatar = c->tiles(0).at(row)->avatar();
        return avatar->grab().toImage().pixelColor(avatar->width() / 2, avatar->height() / 2);
    };
    EXPECT_TRUE(waitUntil([&] { return centre(0) == paint; }, 5000));
    for (int row = 1; row <= 3; ++row) {
        SCOPED_TRACE(refused.at(row - 1).toStdString());
        EXPECT_TRUE(AvatarLoader::instance().hasFailed(refused.at(row - 1)));
        EXPECT_NE(centre(row), paint);
    }
    int pictures = 0;
    // startsWith() adds 0 or 1 per request; the single one expected is the user's own picture.
    for (const auto& r : cloud.requestLog()) pictures += r.path.startsWith("/a/");
    EXPECT_EQ(pictures, 1);
    AvatarLoader::resetForTesting();
}

TEST_F(RankingScreenTest, Screenshots) {
    cloud.setRankingFile("d2026-03-09.json", rankingFile(6, QStringLiteral("A rather long nickname")));
    await(AppSettingsService::setLastRankingUploadDate(QDateTime(QDate(2026, 3, 7), QTime(0, 0))));
    const ScreenshotLook looks[] = {
        {"light_1280", false, {1280, 900}, "en"},
        {"dark_480", true, {480, 800}, "en"},
        {"ja_480", false, {480, 800}, "ja"},
        {"ja_1280_dark", true, {1280, 900}, "ja"},
    };
    for (const ScreenshotLook& look : looks) {
        SCOPED_TRACE(look.name);
        applyLook(look.dark, look.size, look.locale);
        // The pass before ended with the ranking switched off, and the dialog would then open
        // without its list.
        await(AppSettingsService::setRankingEnabled(true));
        C* c = open();
        ASSERT_TRUE(waitUntil([&] { return c->tiles(0).size() == 6; }, 5000));
        QTest::qWait(250);  // the underline's animation
        // Every number reads on its row, medal tint included, dimmed or not.
        for (RankingTile* tile : c->tiles(0)) {
            for (QLabel* cell : tile->cells()) {
                const double ratio = AppTheme::contrast(cell->palette().color(QPalette::WindowText), tile->rowFill());
                EXPECT_GE(ratio, AppTheme::kTextContrast) << tile->rank() << " " << cell->objectName().toStdString();
            }
            if (tile->rankLabel()) {
                EXPECT_GE(AppTheme::contrast(tile->rankLabel()->palette().color(QPalette::WindowText), tile->rowFill()),
                          AppTheme::kTextContrast);
            }
        }
        saveScreenshot(window.get(), QStringLiteral("ranking_list_%1").arg(look.name));
        RankingSettingsSheet* s = openSheet(c);
        ASSERT_TRUE(s);
        saveScreenshot(window.get(), QStringLiteral("ranking_sheet_%1").arg(look.name));
        // Closes the sheet only; the dialog below it is dismissed after the setting is changed.
        // Reopening it then shows the disabled view.
        host->dismissTop();
        flushDeletes();
        await(AppSettingsService::setRankingEnabled(false));
        host->dismissTop();
        flushDeletes();
        c = open();
        saveScreenshot(window.get(), QStringLiteral("ranking_disabled_%1").arg(look.name));
        host->dismissTop();
        flushDeletes();
    }
    // The last look leaves Japanese set in a shared object that outlives this test.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
}

}  // namespace
