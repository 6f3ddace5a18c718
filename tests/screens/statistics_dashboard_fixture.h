/*
 * Puts a statistics screen, or the whole program, on top of a seeded profile and lets the test
 * decide what each data build returns. A test seeds cards and groups, sets the next result with
 * serve() or `failure`, then calls show(). The screen draws on `cache`, which calls build() for
 * data, so a changed result is seen only when something triggers another build. The two screen
 * callbacks write to `starts` and `chosenGroups`, where tests read what the start button did.
 */
#pragma once

// The dashboard page over a seeded profile, with its data served by the test.
#include <gtest/gtest.h>

#include <QCoro/QCoroSignal>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTest>

#include <memory>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/my_app.h"
#include "screens/review_screen.h"
#include "screens/statistics_screen.h"
#include "screens/statistics_start_control.h"
#include "services/profile_seed.h"
#include "services/statistics_data.h"
#include "storage/database_service.h"
#include "support/hold.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "utils/desktop_color_scheme.h"
#include "utils/errors.h"
#include "widgets/app_theme.h"
#include "widgets/responsive_scaffold.h"

namespace dashboard_fixture {

constexpr qint64 kDayMs = 86'400'000;

inline QCoro::Task<StatisticsViewDataPtr> ready(StatisticsViewDataPtr data) { co_return data; }

inline QCoro::Task<StatisticsViewDataPtr> failing(QString error) {
    // The co_return below is never reached but makes this a coroutine, so the exception is kept in
    // the task and appears when it is awaited, not when failing() is called.
    throw StateError(error);
    co_return StatisticsViewDataPtr{};
}

// Never finishes until `release` lets go; then it yields nothing.
inline QCoro::Task<StatisticsViewDataPtr> pending(test_support::Hold* release) {
    co_await release->wait();
    co_return StatisticsViewDataPtr{};
}

// Builds data whose total is the sum over the groups: {2, 3} and {3, 4} give a total of 5 new and
// 7 review. An empty list still gives non-null data, with both totals 0.
inline StatisticsViewDataPtr plans(QList<QPair<QString, GroupPlanCounts>> groups) {
    auto data = std::make_shared<StatisticsViewData>();
    qint64 newCount = 0, reviewCount = 0;
    for (const auto& [name, counts] : groups) {
        newCount += counts.newCount();
        reviewCount += counts.reviewCount();
    }
    // Moves the list only after the loop has read it.
    data->groupPlans = std::move(groups);
    data->totalPlan = GroupPlanCounts(newCount, reviewCount);
    return data;
}

class DashboardTest : public seed::Profile {
protected:
    void SetUp() override {
        seed::Profile::SetUp();
        setNow(QDateTime::currentMSecsSinceEpoch());
        AppTheme::apply(false);
    }
    void TearDown() override {
        // The screen goes before `release`, because a stalled build holds a raw pointer to it.
        // Locale and theme are process-wide, so they are put back for the next test.
        app.reset();
        screen.reset();
        release.reset();
        frame();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AppTheme::apply(false);
        seed::Profile::TearDown();
    }

    static void frame() {
        // Handling one event can post others, so a single pass may leave work behind.
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }

    // Every build yields `data` (the real build when none; never finishes when `stall`).
    void serve(StatisticsViewDataPtr data, bool stall = false) {
        current = std::move(data);
        stalled = stall;
    }
    // The order decides: `failure` beats a stall, and a stall beats `current`. A test must
    // therefore clear `failure` before anything it serves can show up.
    QCoro::Task<StatisticsViewDataPtr> build() {
        if (failure) return failing(*failure);
        if (stalled) return pending(release.get());
        if (current) return ready(current);
        return StatisticsData::build();
    }

    StatisticsScreen& show(QSize size) {
        screen = std::make_unique<StatisticsScreen>(cache.get(), [this] { ++starts; },
                                                    [this](std::optional<QString> group) { chosenGroups << group; });
        screen->resize(size);
        screen->show();
        // ASSERT_ macros need a function returning void, so a helper that returns a value can only
        // use EXPECT_.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        frame();
        finishAnimations();
        return *screen;
    }
    // The whole program in a window of `size`, once its dashboard has its data; none when
    // that does not come.
    StatisticsScreen* startApp(QSize size) {
        app = std::make_unique<MyApp>(&noDesktop);
        app->resize(size);
        app->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        // Polls for about two seconds (100 waits of 20 ms); callers must check for null.
        for (int i = 0; i < 100; ++i) {
            StatisticsScreen* dashboard = app->statisticsScreen();
            if (dashboard && dashboard->state()->viewData()) return dashboard;
            QTest::qWait(20);
        }
        return nullptr;
    }
    StatisticsScreenState& state() { return *screen->state(); }
    const StatisticsScreenState::Page& page() { return state().page(); }
    StartBarButton* startButton() { return page().startControl->startButton(); }

    void finishAnimations() {
        // The fade lasts 360 ms, so this jumps to its end instead of waiting.
        if (page().fadeAnimation) page().fadeAnimation->setCurrentTime(360);
        for (StatModule* module : screen->findChildren<StatModule*>()) module->finishEntrance();
        frame();
    }

    StatsGroupMenu* openMenu() {
        StartBarButton* trigger = page().startControl->trigger();
        QTest::mousePress(trigger, Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseRelease(trigger, Qt::LeftButton, {}, QPoint(20, 20));
        frame();
        return page().groupMenu;
    }
    // Takes the stored value, such as "Default" or "all", not the translated label. A failed
    // ASSERT_ or FAIL leaves only this helper; the calling test runs on.
    void choose(const QString& value) {
        StatsGroupMenu* menu = openMenu();
        ASSERT_NE(menu, nullptr);
        for (StatsGroupDropdownItem* item : menu->items()) {
            if (item->represents(value)) {
                QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(10, 10));
                frame();
                return;
            }
        }
        FAIL() << "no entry " << value.toStdString();
    }

    // About 500 cards in four groups and a year of daily reviews.
    void seedYear() {
        const QString verbs = addGroup(QStringLiteral("Verbs"));
        const QString nouns = addGroup(QStringLiteral("Nouns"));
        const QString idioms = addGroup(QStringLiteral("A very long group name that will not fit the menu row at all"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<seed::Card> cards;
        QList<seed::Log> logs;
        for (int i = 0; i < 500; ++i) {
            seed::Card card;
            // One letter and 31 zero-padded digits make a 32-character id that is unique per card.
            card.id = QStringLiteral("c%1").arg(i, 31, 10, QLatin1Char('0'));
            const QString groups[] = {seed::Card{}.groupId, verbs, nouns, idioms};
            card.groupId = groups[i % 4];
            // The test for 5 comes first: i = 35 gives 0, i = 7 gives 3 and i = 1 gives 2.
            card.state = i % 5 == 0 ? 0 : (i % 7 == 0 ? 3 : 2);
            card.reps = card.state == 0 ? 0 : 1 + i % 9;
            card.stability = card.state == 0 ? 0 : (i % 60) * 7.0;
            card.difficulty = 1 + i % 10;
            // Due times run from 8 days ago to 21 days ahead, so there are both overdue and future
            // cards.
            card.nextReview = now + (i % 30 - 8) * kDayMs;
            card.createdAt = now - 400 * kDayMs;
            cards << card;
        }
        for (int day = 0; day < 365; ++day) {
            // Leaves out days 4, 13, 22 and so on, so the history has gaps; today is never left
            // out.
            if (day % 9 == 4) continue;
            // Gives 3 to 13 reviews a day: 3 for day 0, 10 for day 1. They lie an hour apart,
            // going back from now.
            for (int k = 0; k < 3 + (day * 7) % 11; ++k) {
                logs << seed::Log{cards[(day * 13 + k) % 500].id, now - day * kDayMs - k * 3'600'000, (day + k) % 4,
                                  k == 0, 8 + k * 3};
            }
        }
        addCards(cards);
        addLogs(logs);
        reload();
    }

    ManualTimers timers;
    std::unique_ptr<test_support::Hold> release = std::make_unique<test_support::Hold>();
    StatisticsViewDataPtr current;
    bool stalled = false;
    std::optional<QString> failure;  // every build fails with it while set
    // Declared after the fields build() reads and before `screen`, which borrows it; members are
    // destroyed in reverse order, so the screen goes first.
    std::unique_ptr<StatisticsCache> cache = std::make_unique<StatisticsCache>([this] { return build(); });
    std::unique_ptr<StatisticsScreen> screen;
    // QDBusConnection only looks up a connection by name, and none is opened here under this one,
    // so the object has no bus to listen to.
    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    std::unique_ptr<MyApp> app;
    int starts = 0;
    // An entry without a value stands for all groups.
    QList<std::optional<QString>> chosenGroups;
};

}  // namespace dashboard_fixture

using namespace dashboard_fixture;
