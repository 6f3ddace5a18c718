#include <gtest/gtest.h>

#include <QCoro/QCoroSignal>
#include <QCoreApplication>
#include <QTest>
#include <QVariantAnimation>

#include <memory>

#include "screens/statistics_screen.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/manual_timers.h"
#include "support/temp_home.h"
#include "sync/sync_service.h"
#include "utils/errors.h"

using test_support::await;

namespace {

// One build of the dashboard data that the test finishes (or fails) when it likes.
class PendingBuild : public QObject {
    Q_OBJECT
public:
    explicit PendingBuild(int number) : number(number) {}
    void finish() {
        data = std::make_shared<StatisticsViewData>();
        const_cast<StatisticsViewData&>(*data).streak = number;
        done = true;
        emit settled();
    }
    void fail() {
        failed = true;
        done = true;
        emit settled();
    }
    int number;
    bool done = false;
    bool failed = false;
    StatisticsViewDataPtr data;

signals:
    void settled();
};

QCoro::Task<StatisticsViewDataPtr> awaitBuild(std::shared_ptr<PendingBuild> build) {
    if (!build->done) co_await qCoro(build.get(), &PendingBuild::settled);
    if (build->failed) throw StateError(QStringLiteral("no data"));
    StatisticsViewDataPtr data = build->data;  // co_return moves from what it is given
    co_return data;
}

class StatisticsCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache = std::make_unique<StatisticsCache>([this] {
            auto build = std::make_shared<PendingBuild>(int(builds.size()) + 1);
            builds << build;
            return awaitBuild(build);
        });
    }
    void TearDown() override {
        // A build left waiting would keep its suspended loads alive past the test.
        for (const auto& build : builds)
            if (!build->done) build->finish();
        frame();
        screen.reset();
        cache.reset();
        SyncService::instance().lockStateNotifier().setValue(TaskLockState::idle);
    }

    // Runs the zero-time "after the frame" steps.
    static void frame() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    void show() {
        screen = std::make_unique<StatisticsScreen>(cache.get(), [] {}, [](std::optional<QString>) {});
    }
    StatisticsScreenState& state() { return *screen->state(); }
    qint64 shown() { return state().viewData() ? state().viewData()->streak : 0; }

    TempHome home;
    ManualTimers timers;
    QList<std::shared_ptr<PendingBuild>> builds;
    std::unique_ptr<StatisticsCache> cache;
    std::unique_ptr<StatisticsScreen> screen;
};

TEST_F(StatisticsCacheTest, PreloadSharesOneBuildAndAFilledCacheServesAtOnce) {
    cache->preload();
    cache->preload();
    ASSERT_EQ(builds.size(), 1);

    // A dashboard built while the preload runs waits for that build.
    show();
    EXPECT_EQ(builds.size(), 1);
    EXPECT_EQ(state().viewData(), nullptr);
    builds[0]->finish();
    frame();
    EXPECT_EQ(shown(), 1);
    // The preload's generation was overtaken by the dashboard's load: the cache stays unfilled,
    // but the stored build serves the next one.
    EXPECT_EQ(cache->data(), nullptr);
    screen.reset();
    show();
    EXPECT_EQ(shown(), 1);
    EXPECT_EQ(builds.size(), 1);

    // A preload after a filled cache starts nothing; a new dashboard has the data before any event.
    cache->invalidate();
    cache->preload();
    builds.last()->finish();
    frame();
    ASSERT_NE(cache->data(), nullptr);
    const qsizetype before = builds.size();
    cache->preload();
    screen.reset();
    show();
    EXPECT_EQ(state().viewData(), cache->data());
    EXPECT_EQ(builds.size(), before);
}

TEST_F(StatisticsCacheTest, OverlappingBuildsShowTheLastToFinishAndCacheOnlyTheCurrent) {
    show();
    ASSERT_EQ(builds.size(), 1);
    frame();
    cache->invalidate();
    state().onTabTapped();  // nothing shown yet: no reload
    frame();
    EXPECT_EQ(builds.size(), 1);

    AuthService::notifyListeners();  // a sign-in change reloads at once
    ASSERT_EQ(builds.size(), 2);
    builds[1]->finish();
    frame();
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(cache->data(), builds[1]->data);
    builds[0]->finish();  // older, finishing last: shown, never cached
    frame();
    EXPECT_EQ(shown(), 1);
    EXPECT_EQ(cache->data(), builds[1]->data);
}

TEST_F(StatisticsCacheTest, TabChoicesReloadAtMostOnceInTwoSeconds) {
    show();
    builds[0]->finish();
    frame();
    state().onTabTapped();
    state().onTabTapped();
    frame();
    EXPECT_EQ(builds.size(), 2);
    timers.advance(1999);
    state().onTabTapped();
    frame();
    EXPECT_EQ(builds.size(), 2);
    timers.advance(1);
    state().onTabTapped();
    frame();
    EXPECT_EQ(builds.size(), 3);
    // The data shown stays until the new data arrives.
    EXPECT_EQ(shown(), 1);
}

TEST_F(StatisticsCacheTest, LogBurstsRefreshOnce500MsAfterTheLast) {
    show();
    DatabaseService::logsNotifier().raise();  // before the first frame: only drops the cache
    EXPECT_EQ(cache->storedLoad(), nullptr);
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    builds[0]->finish();
    frame();
    ASSERT_TRUE(state().contentVisible());
    ASSERT_TRUE(state().chartsReady());

    for (int i = 0; i < 3; ++i) {
        DatabaseService::logsNotifier().raise();
        timers.advance(100);
    }
    EXPECT_EQ(builds.size(), 1);
    timers.advance(399);
    EXPECT_EQ(builds.size(), 1);
    timers.advance(1);
    ASSERT_EQ(builds.size(), 2);
    // The placeholder shows, the charts are empty boxes until the next frame.
    EXPECT_EQ(state().viewData(), nullptr);
    EXPECT_FALSE(state().chartsReady());
    frame();
    EXPECT_TRUE(state().chartsReady());
    builds[1]->finish();
    frame();
    EXPECT_EQ(shown(), 2);

    // While a sync holds the lock, logs only drop the cache; the sync's end reloads.
    SyncService::instance().lockStateNotifier().setValue(TaskLockState::syncing);
    DatabaseService::logsNotifier().raise();
    EXPECT_EQ(cache->data(), nullptr);
    timers.advance(1000);
    EXPECT_EQ(builds.size(), 2);
    SyncService::instance().lockStateNotifier().setValue(TaskLockState::idle);
    SyncService::instance().syncCounter().raise();
    EXPECT_EQ(builds.size(), 3);
    EXPECT_EQ(shown(), 2);
}

TEST_F(StatisticsCacheTest, InvalidationListenersDropTheCacheWithoutADashboard) {
    cache->wireInvalidation();
    const std::function<void()> changes[] = {
        [] { SyncService::instance().syncCounter().raise(); },
        [] { DatabaseService::logsNotifier().raise(); },
        [] { DatabaseService::groupsNotifier().raise(); },
        [] { AuthService::notifyListeners(); },
    };
    for (const auto& change : changes) {
        cache->preload();
        builds.last()->finish();
        frame();
        ASSERT_NE(cache->data(), nullptr);
        change();
        EXPECT_EQ(cache->data(), nullptr);
        EXPECT_EQ(cache->storedLoad(), nullptr);
    }
}

TEST_F(StatisticsCacheTest, FailedBuildStaysStoredAndADisposedDashboardIsLeftAlone) {
    show();
    EXPECT_FALSE(state().loadError());
    builds[0]->fail();
    frame();
    EXPECT_EQ(state().viewData(), nullptr);
    EXPECT_EQ(state().loadError(), QStringLiteral("no data"));
    ASSERT_NE(cache->storedLoad(), nullptr);
    // A later load takes the failed result again instead of building.
    screen.reset();
    show();
    EXPECT_EQ(builds.size(), 1);
    EXPECT_EQ(state().viewData(), nullptr);
    EXPECT_EQ(state().loadError(), QStringLiteral("no data"));

    // A dashboard disposed while its load runs is never touched; the cache still fills.
    cache->invalidate();
    screen.reset();
    show();
    ASSERT_EQ(builds.size(), 2);
    screen.reset();
    builds[1]->finish();
    frame();
    EXPECT_EQ(cache->data(), builds[1]->data);
}

TEST_F(StatisticsCacheTest, EntranceAnimationRestartsWithEachResult) {
    show();
    builds[0]->finish();
    frame();
    QVariantAnimation* entrance = state().chartEntranceController();
    ASSERT_NE(entrance, nullptr);
    EXPECT_EQ(entrance->duration(), 1500);
    EXPECT_EQ(entrance->state(), QAbstractAnimation::Running);
    entrance->setCurrentTime(1500);
    EXPECT_DOUBLE_EQ(entrance->currentValue().toDouble(), 1.0);
    EXPECT_EQ(entrance->state(), QAbstractAnimation::Stopped);

    // A second result plays the entrance again from its start.
    AuthService::notifyListeners();
    ASSERT_EQ(builds.size(), 2);
    builds[1]->finish();
    frame();
    ASSERT_EQ(shown(), 2);
    EXPECT_EQ(state().chartEntranceController(), entrance);
    EXPECT_EQ(entrance->state(), QAbstractAnimation::Running);
    EXPECT_LT(entrance->currentTime(), 1500);
    EXPECT_LT(entrance->currentValue().toDouble(), 1.0);
}

// The real build on a real profile: a dashboard made while the cache is filled needs no query.
TEST(StatisticsScreenTest, FilledCacheShowsWithTheDatabaseClosed) {
    TempHome home;
    StatisticsCache cache;
    await(DatabaseService::init(QStringLiteral("00000000")));
    cache.preload();
    for (int i = 0; i < 200 && !cache.data(); ++i) QTest::qWait(10);
    ASSERT_NE(cache.data(), nullptr);
    await(DatabaseService::close());

    StatisticsScreen screen(&cache, [] {}, [](std::optional<QString>) {});
    EXPECT_EQ(screen.state()->viewData(), cache.data());
    EXPECT_EQ(screen.state()->viewData()->dailyNew.size(), 14);
}

}  // namespace

#include "statistics_screen_test.moc"
