/*
 * Checks the statistics dashboard from the outside: where its blocks lie, what it shows before,
 * after and instead of its data, how the start control and its group menu behave, and when its
 * colours change. Most tests serve fixed plans and drive the screen alone with synthetic mouse,
 * key and enter events. The screenshot test uses the real build over a seeded year, and the last
 * two tests start the whole program. After each change a test runs frame() or steps the timers
 * before it looks, since much of the update arrives through the event loop.
 */
#include "statistics_dashboard_fixture.h"
#include "statistics_state_access.h"

#include <QLabel>

#include "screens/statistics_module.h"
#include "services/auth_service.h"
#include "widgets/dialog_host.h"
#include "widgets/floating_snack_bar.h"

namespace {

TEST_F(DashboardTest, ArrangementFollowsTheSizeAndKeepsTheWidgets) {
    serve(plans({}));
    struct Case {
        QSize size;
        bool wide;
    };
    // The cases sit on two borders. 899 against 900 tests the width while the window is taller
    // than wide; 850x849 against the square 850x850 tests width against height. Either a width of
    // 900 or being wider than tall is enough for the wide arrangement.
    const Case cases[] = {{{899, 1000}, false}, {{850, 849}, true}, {{850, 850}, false}, {{900, 2000}, true}};
    show(cases[0].size);
    const auto& p = page();
    // Remembers the pointers, so the check at the end of each round can tell moved widgets from
    // rebuilt ones.
    const QList<QWidget*> widgets{p.startControl, p.todayCard, p.mastery, p.trend, p.ranking};
    for (const Case& c : cases) {
        // Packs both sides into one number for the failure message: 899 by 1000 reads 8991000.
        SCOPED_TRACE(c.size.width() * 10000 + c.size.height());
        screen->resize(c.size);
        frame();
        EXPECT_EQ(StatisticsScreen::isWideArrangement(c.size), c.wide);
        const int contentWidth = p.content->width();
        // Two columns share the width with three gaps of 10, a single column has two. A content
        // width of 900 gives (900 - 30) / 2 = 435 in the wide case.
        const int column = c.wide ? (contentWidth - 30) / 2 : contentWidth - 20;
        // Rows 1 to 3 open the (left) column: 40, 90, 90 high, 10 apart, inset 10.
        EXPECT_EQ(p.startControl->geometry(), QRect(10, 10, column, 40));
        EXPECT_EQ(p.todayCard->geometry(), QRect(10, 60, column, 90));
        EXPECT_EQ(p.achievementCard->geometry(), QRect(10, 160, column, 90));
        // Mastery and focus: two halves 10 apart.
        EXPECT_EQ(p.mastery->geometry().topLeft(), QPoint(10, 260));
        EXPECT_EQ(p.mastery->height(), 240);
        // QRect::right() is left + width - 1, which is why the edge checks here subtract 1.
        EXPECT_EQ(p.focus->geometry().right(), 10 + column - 1);
        EXPECT_EQ(p.focus->x() - p.mastery->geometry().right() - 1, 10);
        // Two rows of 240 with a gap of 10 each lie between the top of mastery and the forecast:
        // 260 + 500 = 760.
        EXPECT_EQ(p.forecast->y(), 260 + 2 * 250);
        if (c.wide) {
            const int right = 10 + column + 10;
            EXPECT_EQ(p.ranking->geometry().topLeft(), QPoint(right, 10));
            // Ends 10 short of the right edge. From 60 it is 440 high and stops at 500, so the
            // heatmap starts at 510, and the rating trend at 760 lines up with the forecast in the
            // left column.
            EXPECT_EQ(p.trend->geometry(), QRect(right, 60, contentWidth - 10 - right, 440));
            EXPECT_EQ(p.heatmap->y(), 510);
            EXPECT_EQ(p.ratingTrend->y(), 760);
        } else {
            // In one column the right-hand blocks follow the forecast: 760 + 250 = 1010 for the
            // ranking, 50 more for the trend, then 1060 + 460 + 10 = 1530 for the heatmap.
            EXPECT_EQ(p.ranking->geometry().topLeft(), QPoint(10, 1010));
            EXPECT_EQ(p.trend->geometry(), QRect(10, 1060, column, 460));
            EXPECT_EQ(p.heatmap->y(), 1530);
            EXPECT_EQ(p.ratingTrend->y(), 1780);
            EXPECT_EQ(p.content->minimumHeight(), 1780 + 240 + 10);
        }
        // The same widgets, moved.
        EXPECT_EQ((QList<QWidget*>{p.startControl, p.todayCard, p.mastery, p.trend, p.ranking}), widgets);
    }
}

TEST_F(DashboardTest, PlaceholderBeforeTheDataFadesIn) {
    addGroup(QStringLiteral("Verbs"));
    reload();
    // The build never finishes, so the screen stays in its waiting state for the whole test.
    serve(nullptr, true);
    // Made by hand because show() would run the fade to its end before the first opacity could be
    // read.
    screen = std::make_unique<StatisticsScreen>(cache.get(), [] {}, [](std::optional<QString>) {});
    screen->resize(480, 900);
    // Fully transparent until the first frame.
    ASSERT_NE(page().fade, nullptr);
    EXPECT_EQ(page().fade->opacity(), 0.0);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    frame();
    ASSERT_NE(page().fadeAnimation, nullptr);
    // Halfway through the 360 ms the opacity must lie strictly between its ends; the exact value
    // depends on the easing and is not pinned.
    page().fadeAnimation->setCurrentTime(180);
    EXPECT_GT(page().fade->opacity(), 0.0);
    EXPECT_LT(page().fade->opacity(), 1.0);
    page().fadeAnimation->setCurrentTime(360);
    frame();
    EXPECT_EQ(page().fade, nullptr);  // opacity 1, the effect gone
    EXPECT_EQ(page().scroll->graphicsEffect(), nullptr);

    QList<int> heights;
    for (QWidget* block : page().placeholders) {
        // Only visible blocks count, so the list below gives the placeholders of this narrow
        // arrangement in order.
        if (block->isVisible()) heights << block->height();
    }
    EXPECT_EQ(heights, (QList<int>{90, 90, 240, 240, 240, 240, 240, 440, 240, 240}));
    EXPECT_FALSE(page().todayCard->isVisible());
    EXPECT_FALSE(startButton()->isEnabled());
    // Without data there is no count to add, so the label is the bare group name.
    EXPECT_EQ(startButton()->label(), "All groups");
    EXPECT_TRUE(page().ranking->isVisible());

    StatsGroupMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList rows;
    // The group names are there although no data has come, so the menu can list "Verbs" with zero
    // counts.
    for (StatsGroupDropdownItem* item : menu->items()) rows << item->label() + " | " + item->countText();
    EXPECT_EQ(rows, (QStringList{"All groups | New: 0, Recall: 0", "Default | New: 0, Recall: 0",
                                 "Verbs | New: 0, Recall: 0"}));
    saveScreenshot(screen.get(), QStringLiteral("statistics_placeholder"));
    menu->close();
}

TEST_F(DashboardTest, AFailedLoadShowsItsReasonUntilALaterLoadBringsData) {
    // The message host needs the screen as its argument, so the service has none while show() runs
    // the first failing load.
    FloatingSnackBarService::instance().setNavigator(nullptr);
    failure = QStringLiteral("database disk image is malformed");
    show(QSize(480, 900));
    FloatingSnackBarService::instance().setNavigator(new DialogHost(screen.get()));
    ASSERT_EQ(state().loadError(), failure);
    QLabel* reason = page().loadFailure;
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), "Error: database disk image is malformed");
    // With plain text, markup characters inside an error are shown as they are.
    EXPECT_EQ(reason->textFormat(), Qt::PlainText);
    for (QWidget* block : page().placeholders) EXPECT_FALSE(block->isVisible());
    EXPECT_TRUE(startButton()->isVisible());
    EXPECT_FALSE(startButton()->isEnabled());
    saveScreenshot(screen.get(), QStringLiteral("statistics_load_failure"));

    // A new try shows the placeholder while it runs, and its data replaces the message.
    failure.reset();
    serve(nullptr, true);
    // The notification makes the screen load again, which asks build() for the newly served
    // result.
    AuthService::notifyListeners();
    frame();
    EXPECT_FALSE(state().loadError());
    EXPECT_FALSE(reason->isVisible());
    EXPECT_TRUE(page().placeholders.first()->isVisible());
    // The held build is still pending here. The next notification starts another one, and its data
    // is shown without waiting for the first.
    serve(plans({{QStringLiteral("Default"), GroupPlanCounts(2, 3)}}));
    AuthService::notifyListeners();
    frame();
    ASSERT_NE(state().viewData(), nullptr);
    EXPECT_FALSE(reason->isVisible());
    EXPECT_TRUE(page().todayCard->isVisible());

    // Data already shown stays when a reload fails; the reason comes as a message.
    const StatisticsViewDataPtr shown = state().viewData();
    // `current` is still set, but build() looks at `failure` first.
    failure = QStringLiteral("disk I/O error");
    AuthService::notifyListeners();
    frame();
    EXPECT_EQ(state().viewData(), shown);
    // The error state is for a screen with nothing to show; with data on screen the failure goes
    // to the snack bar alone.
    EXPECT_FALSE(state().loadError());
    EXPECT_FALSE(reason->isVisible());
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), QStringLiteral("Error: disk I/O error"));
    // The service is a singleton and outlives the screen, so its host is taken away before
    // TearDown destroys the screen.
    FloatingSnackBarService::instance().setNavigator(nullptr);
}

TEST_F(DashboardTest, StartControlFollowsTheSelectedGroup) {
    addGroup(QStringLiteral("Nouns"));
    addGroup(QStringLiteral("Verbs"));
    reload();
    // "Verbs" is in the profile but has no plan here, which is how a group with nothing due looks.
    // The totals are 5 and 7, hence 12 cards for all groups.
    serve(plans({{QStringLiteral("Default"), {2, 3}}, {QStringLiteral("Nouns"), {3, 4}}}));
    show({480, 900});
    const AppLocalizations l10n = AppLocalizations::of();

    EXPECT_EQ(startButton()->label(), QString::fromUtf8("All groups \u00B7 12 cards to review"));
    EXPECT_TRUE(startButton()->isEnabled());

    struct Case {
        QString choose, label;
        bool enabled;
    };
    const Case cases[] = {
        {"Verbs", "Verbs", false},  // nothing due
        {"Default", l10n.defaultGroupLabel() + QString::fromUtf8(" \u00B7 5 cards to review"), true},
        {"Nouns", QString::fromUtf8("Nouns \u00B7 7 cards to review"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choose.toStdString());
        choose(c.choose);
        // The selection holds the stored value "Default", while the button shows the translated
        // label.
        EXPECT_EQ(state().selectedGroup(), c.choose);
        EXPECT_EQ(startButton()->label(), c.label);
        EXPECT_EQ(startButton()->isEnabled(), c.enabled);
    }

    // The menu: counts per group, "Default" shown by its label, the selection marked. It opens
    // left of the pointer, so the page moves right to leave it room on the screen.
    screen->move(300, 0);
    frame();
    StatsGroupMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // Must be the same point that openMenu() presses, since the menu is placed by the pointer.
    const QPoint press = page().startControl->trigger()->mapToGlobal(QPoint(20, 20));
    EXPECT_EQ(menu->width(), page().startControl->width());
    // The menu's right edge touches the pointer: right() + 1 is the first pixel past it.
    EXPECT_EQ(menu->geometry().right() + 1, press.x());
    // The control is 40 high, and the menu hangs 4 below it.
    EXPECT_EQ(menu->y(), page().startControl->mapToGlobal(QPoint(0, 40)).y() + 4);
    QStringList rows;
    for (StatsGroupDropdownItem* item : menu->items()) {
        rows << item->label() + " | " + item->countText() + (item->isSelected() ? " *" : "");
    }
    EXPECT_EQ(rows, (QStringList{"All groups | New: 5, Recall: 7", l10n.defaultGroupLabel() + " | New: 2, Recall: 3",
                                 "Nouns | New: 3, Recall: 4 *", "Verbs | New: 0, Recall: 0"}));
    // Escape keeps the selection; so does a close without a choice.
    QTest::keyClick(menu, Qt::Key_Escape);
    frame();
    EXPECT_EQ(state().selectedGroup(), "Nouns");
    menu = openMenu();
    menu->close();
    frame();
    EXPECT_EQ(state().selectedGroup(), "Nouns");

    // The selected group is deleted: its name stays, with nothing due; the menu marks nothing.
    test_support::await(DatabaseService::deleteGroup(QStringLiteral("Nouns")));
    serve(plans({{QStringLiteral("Default"), {5, 7}}}));
    // Raising the counter makes the screen reload, so the new plans must be served before it.
    SyncService::instance().syncCounter().raise();
    frame();
    EXPECT_EQ(startButton()->label(), "Nouns");
    EXPECT_FALSE(startButton()->isEnabled());
    menu = openMenu();
    QStringList values;
    for (StatsGroupDropdownItem* item : menu->items()) {
        values << item->value();
        EXPECT_FALSE(item->isSelected());
    }
    // "all" is the stored value of the entry for all groups; the deleted group is no longer
    // offered although it is still selected.
    EXPECT_EQ(values, (QStringList{"all", "Default", "Verbs"}));
    menu->close();

    // Starting hands the group over, then starts.
    choose(QStringLiteral("Default"));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    // One entry after all the choices made above: picking in the menu alone does not report a
    // group, only the start button does.
    EXPECT_EQ(chosenGroups, (QList<std::optional<QString>>{QStringLiteral("Default")}));
    EXPECT_EQ(starts, 1);
    choose(QStringLiteral("all"));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    // Choosing "all" is handed over as no group at all.
    EXPECT_EQ(chosenGroups.last(), std::nullopt);
}

TEST_F(DashboardTest, ColourfulModeDrawsAndRecoloursOnTriggers) {
    AppSettings::instance().colorfulModeNotifier().setValue(true);
    serve(plans({}));
    show({1280, 800});
    auto& s = state();
    // The colours are random, so many draws are checked against the range. The slack of 0.005
    // allows for rounding in the colour conversion.
    for (int i = 0; i < 3000; ++i) {
        const QColor c = StatisticsScreenStateTestAccess(s).randomStatAccentColor().toHsl();
        ASSERT_GE(c.hslSaturationF(), 0.48 - 0.005);
        ASSERT_LE(c.hslSaturationF(), 0.83 + 0.005);
        ASSERT_GE(c.lightnessF(), 0.45 - 0.005);
        ASSERT_LE(c.lightnessF(), 0.70 + 0.005);
        ASSERT_LE(StatisticsScreenState::lightenColor(c, 0.15).lightnessF(), 1.0);
    }

    const auto& p = page();
    // Reads the modules anew on each call, so two results can be compared across a change.
    auto accents = [&] {
        return QList<QColor>{p.todayModule->accent(), p.achievementModule->accent(), p.mastery->accent(),
                             p.stability->accent(), p.forecast->accent(), p.trend->accent(), p.heatmap->accent()};
    };
    const QList<QColor> first = accents();
    // Rebuilds without a trigger keep every colour.
    StatisticsScreenStateTestAccess(s).rebuild();
    // 700x900 is taller than wide and under 900, so this also switches to the single column, and
    // the colours must survive that too.
    screen->resize(700, 900);
    frame();
    EXPECT_EQ(accents(), first);

    // A chart module recolours everything 200 ms after the pointer entered it.
    const qint64 trigger = s.colorTrigger();
    // The chart module gets a plain enter event, while the summary card below gets a QEnterEvent
    // with a position.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(p.mastery, &enter);
    // Stopping at 199 and then adding 1 pins the delay to exactly 200 ms.
    timers.advance(199);
    EXPECT_EQ(s.colorTrigger(), trigger);
    timers.advance(1);
    EXPECT_EQ(s.colorTrigger(), trigger + 1);
    // All seven random colours would have to repeat for this to fail by chance.
    EXPECT_NE(accents(), first);
    // A summary card at once, on entering and on a press.
    QEnterEvent cardEnter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(p.todayCard, &cardEnter);
    EXPECT_EQ(s.colorTrigger(), trigger + 2);
    QTest::mouseClick(p.achievementCard, Qt::LeftButton, {}, QPoint(30, 30));
    // A click is a press and a release, yet the count goes up by one only.
    EXPECT_EQ(s.colorTrigger(), trigger + 3);

    // Off: theme colours at once, and the pointer changes nothing.
    AppSettings::instance().colorfulModeNotifier().setValue(false);
    const QColor primary = AppTheme::current().primary;
    for (const QColor& accent : accents()) EXPECT_EQ(accent, primary);
    // The trend's fill follows the theme as well: the primary colour at 18 % and then 8 % opacity.
    EXPECT_EQ(p.trend->gradient().colors,
              (QList<QColor>{StatColors::withAlpha(primary, 0.18), StatColors::withAlpha(primary, 0.08)}));
    const qint64 off = s.colorTrigger();
    QCoreApplication::sendEvent(p.mastery, &enter);
    QCoreApplication::sendEvent(p.todayCard, &cardEnter);
    // Well past the 200 ms delay, so a recolouring that was still scheduled would show up here.
    timers.advance(500);
    EXPECT_EQ(s.colorTrigger(), off);
    EXPECT_EQ(p.todayCard->cursor().shape(), Qt::PointingHandCursor);
    // The dark theme's primary follows at once.
    AppTheme::apply(true);
    frame();
    EXPECT_EQ(p.mastery->accent(), AppTheme::current().primary);
    AppSettings::instance().colorfulModeNotifier().setValue(true);
    EXPECT_NE(p.mastery->accent(), AppTheme::current().primary);
}

TEST_F(DashboardTest, ScreenshotsOfTheSeededDashboard) {
    seedYear();
    // With nothing served and no stall, build() falls through to the real computation over the
    // seeded year.
    serve(nullptr);
    struct Case {
        const char* name;
        bool dark, colorful;
        int width;
        const char* locale;
    };
    const Case cases[] = {
        {"statistics_light_wide", false, true, 1280, "en"},    {"statistics_dark_wide", true, true, 1280, "en"},
        {"statistics_light_plain_narrow", false, false, 480, "en"}, {"statistics_dark_narrow", true, false, 480, "en"},
        {"statistics_ja_wide", false, true, 1280, "ja"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTheme::apply(c.dark);
        LocalizationScope::instance().setLocaleSetting(QString::fromLatin1(c.locale));
        AppSettings::instance().colorfulModeNotifier().setValue(c.colorful);
        // Drops the result of the previous case, so each screenshot comes from a fresh build.
        cache->invalidate();
        show({c.width, 900});
        // The real build may finish after show() has returned, so this waits up to about a second
        // for it.
        for (int i = 0; i < 50 && !state().viewData(); ++i) QTest::qWait(20);
        ASSERT_NE(state().viewData(), nullptr);
        frame();
        // show() may have finished the animations before the data was there; modules that arrived
        // since still need their entrance ended.
        finishAnimations();
        EXPECT_TRUE(startButton()->isEnabled());
        EXPECT_TRUE(startButton()->toolTip().isEmpty()) << startButton()->label().toStdString();
        // The whole dashboard, not only the part in view.
        QWidget* content = page().content;
        saveScreenshot(content, QString::fromLatin1(c.name));
        // Destroyed here so that the old screen does not live through the theme and locale changes
        // of the next case.
        screen.reset();
    }
}

TEST_F(DashboardTest, StartingFromTheDashboardOpensReviewOfTheChosenGroup) {
    const QString verbs = addGroup(QStringLiteral("Verbs"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // All three cards were due yesterday, two of them in "Verbs": 3 to review for all groups, 2
    // after choosing that one.
    addCards({{QStringLiteral("v1"), verbs, 2, 3, now - kDayMs, now - 10 * kDayMs, 5.0},
              {QStringLiteral("v2"), verbs, 0, 0, now - kDayMs, now - 10 * kDayMs},
              {QStringLiteral("d1"), seed::Card{}.groupId, 2, 3, now - kDayMs, now - 10 * kDayMs, 5.0}});
    reload();
    serve(nullptr);
    StatisticsScreen* dashboard = startApp({1000, 800});
    ASSERT_NE(dashboard, nullptr);
    frame();
    StartBarButton* start = dashboard->state()->page().startControl->startButton();
    EXPECT_EQ(start->label(), QString::fromUtf8("All groups \u00B7 3 cards to review"));

    // openMenu() and page() work on the fixture's own `screen`, which is not created here, so the
    // steps are spelled out on the program's dashboard. The press alone opens the menu.
    StartBarButton* trigger = dashboard->state()->page().startControl->trigger();
    QTest::mousePress(trigger, Qt::LeftButton, {}, QPoint(20, 20));
    frame();
    StatsGroupMenu* menu = dashboard->state()->page().groupMenu;
    ASSERT_NE(menu, nullptr);
    for (StatsGroupDropdownItem* item : menu->items()) {
        if (item->represents(QStringLiteral("Verbs"))) QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(10, 10));
    }
    frame();
    EXPECT_EQ(start->label(), QString::fromUtf8("Verbs \u00B7 2 cards to review"));
    QTest::mouseClick(start, Qt::LeftButton);
    frame();

    EXPECT_EQ(app->selectedIndexNotifier().value(), 1);
    EXPECT_EQ(app->reviewGroupNotifier().value(), std::optional<QString>(QStringLiteral("Verbs")));
    auto* review = app->findChild<ReviewScreen*>();
    ASSERT_NE(review, nullptr);
    // Review loads its cards on its own, so this gives it up to about a second.
    for (int i = 0; i < 50 && review->state()->isLoading(); ++i) QTest::qWait(20);
    QStringList ids;
    for (const FlashCard& card : review->state()->cards()) ids << card.id();
    // Sorted because the test is about which cards come, not their order.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"v1", "v2"}));
}

}  // namespace

TEST_F(DashboardTest, AJapaneseStartShowsNoEnglishLabelOnTheFirstFrame) {
    seedYear();
    serve(nullptr);
    // Japanese is only stored in the database while the running locale is English, so the program
    // has to pick it up itself as it starts.
    test_support::await(DatabaseService::setSetting(QStringLiteral("locale"), QStringLiteral("ja")));
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));  // as before start-up
    StatisticsScreen* dashboard = startApp({1280, 900});
    ASSERT_NE(dashboard, nullptr);
    // Collected right after startApp() returns, without another frame(), so labels translated only
    // later would still be caught in English.
    QStringList shown;
    for (QLabel* label : dashboard->findChildren<QLabel*>()) shown << label->text();
    for (DashboardButton* button : dashboard->findChildren<DashboardButton*>()) shown << button->label();
    // resolve() gives the English texts for comparison while the program runs in Japanese.
    const AppLocalizations english = LocalizationScope::resolve(QStringLiteral("en"));
    for (const QString& word : {english.rankingTitle(), english.shareProgress(), english.memoryStability(),
                                english.cardDifficulty(), english.statHeatmap()}) {
        EXPECT_FALSE(shown.contains(word)) << word.toStdString();
    }
    // Shows that the list was really filled with dashboard texts; on an empty list the checks
    // above would pass as well.
    EXPECT_TRUE(shown.contains(LocalizationScope::resolve(QStringLiteral("ja")).rankingTitle()));
}
