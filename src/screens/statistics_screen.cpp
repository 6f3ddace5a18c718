#include "screens/statistics_screen.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QTimer>
#include <QVariantAnimation>

#include <exception>

#include "models/app_settings.h"
#include "services/auth_service.h"
#include "services/database_service.h"
#include "services/statistics_data.h"
#include "services/sync_service.h"
#include "utils/timers.h"

namespace {

constexpr int kChartEntranceMs = 1500;
constexpr int kLogsRefreshDebounceMs = 500;
constexpr int kTabTapThrottleMs = 2000;

QString failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Runs a build into `prefetch`; its data enters the cache only while `generation` is current.
QCoro::Task<void> runBuild(std::shared_ptr<StatisticsPrefetch> prefetch, qint64 generation) {
    StatisticsViewDataPtr data;
    std::exception_ptr error;
    try {
        data = co_await StatisticsScreen::_buildStatisticsData();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = failureText(error);
        qWarning().noquote() << "[Statistics] loading the dashboard data failed:" << text;
        prefetch->fail(text);
        co_return;
    }
    if (StatisticsScreen::_prefetchGeneration == generation) StatisticsScreen::_prefetchData = data;
    prefetch->finish(std::move(data));
}

}  // namespace

// ---- StatisticsPrefetch ----

void StatisticsPrefetch::finish(StatisticsViewDataPtr data) {
    m_data = std::move(data);
    m_finished = true;
    emit finished();
}

void StatisticsPrefetch::fail(QString error) {
    m_error = std::move(error);
    m_finished = true;
    emit finished();
}

// ---- StatisticsScreen: the page and the process-wide cache ----

StatisticsScreen::StatisticsScreen(std::function<void()> onStartReview,
                                   std::function<void(std::optional<QString> group)> onSelectReviewGroup,
                                   QWidget* parent)
    : QWidget(parent), m_onStartReview(std::move(onStartReview)), m_onSelectReviewGroup(std::move(onSelectReviewGroup)) {
    setObjectName(QStringLiteral("statisticsScreen"));
    m_state = new StatisticsScreenState(this);
    m_state->initState();
}

StatisticsScreen::~StatisticsScreen() {
    m_state->dispose();
    delete m_state;
}

void StatisticsScreen::onTabTapped() { m_state->onTabTapped(); }

QCoro::Task<StatisticsViewDataPtr> StatisticsScreen::_buildStatisticsData() {
    if (s_buildForTesting) return s_buildForTesting();
    return StatisticsScreenState::buildStatisticsData();
}

std::shared_ptr<StatisticsPrefetch> StatisticsScreen::startBuild(qint64 generation) {
    auto prefetch = std::make_shared<StatisticsPrefetch>();
    _prefetchFuture = prefetch;
    runBuild(prefetch, generation);
    return prefetch;
}

void StatisticsScreen::ensureCacheInvalidationWired() {
    if (_invalidationWired) return;
    _invalidationWired = true;
    s_invalidationConnections = {
        QObject::connect(&SyncService::instance().syncCounter(), &ValueNotifier::changed, [] { invalidatePrefetch(); }),
        QObject::connect(&DatabaseService::logsNotifier(), &ValueNotifier::changed, [] { invalidatePrefetch(); }),
        QObject::connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, [] { invalidatePrefetch(); }),
    };
    AuthService::addListener(QStringLiteral("statistics_cache"), [] { invalidatePrefetch(); });
}

void StatisticsScreen::preloadStatistics() {
    ensureCacheInvalidationWired();
    const qint64 generation = ++_prefetchGeneration;
    if (!_prefetchFuture) startBuild(generation);
}

void StatisticsScreen::invalidatePrefetch() {
    ++_prefetchGeneration;
    _prefetchFuture.reset();
    _prefetchData.reset();
}

void StatisticsScreen::setBuildForTesting(BuildFunction build) { s_buildForTesting = std::move(build); }

void StatisticsScreen::resetCacheForTesting() {
    for (const auto& connection : s_invalidationConnections) QObject::disconnect(connection);
    s_invalidationConnections.clear();
    AuthService::removeListener(QStringLiteral("statistics_cache"));
    _invalidationWired = false;
    _prefetchFuture.reset();
    _prefetchData.reset();
}

// ---- StatisticsScreenState ----

StatisticsScreenState::StatisticsScreenState(StatisticsScreen* widget) : m_widget(widget) {}

StatisticsScreenState::~StatisticsScreenState() {
    if (m_mounted) dispose();
}

QCoro::Task<StatisticsViewDataPtr> StatisticsScreenState::buildStatisticsData() { return StatisticsData::build(); }

void StatisticsScreenState::initState() {
    m_mounted = true;
    _settings = &AppSettings::instance();

    _chartEntranceController = new QVariantAnimation(this);
    _chartEntranceController->setStartValue(0.0);
    _chartEntranceController->setEndValue(1.0);
    _chartEntranceController->setDuration(kChartEntranceMs);
    connect(_chartEntranceController, &QVariantAnimation::valueChanged, this, [this] { rebuild(); });

    _loadGroupOptions();
    m_connections << connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, this,
                             [this] { _loadGroupOptions(); })
                  << connect(&DatabaseService::logsNotifier(), &ValueNotifier::changed, this, [this] { _onLogsChanged(); })
                  << connect(&SyncService::instance().syncCounter(), &ValueNotifier::changed, this,
                             [this] { _onSyncCompleted(); });

    // With a filled cache the data is in place before the first paint.
    _loadStatistics();

    afterFrame([this] {
        _contentVisible.setValue(true);
        _chartsReady = true;
        rebuild();
    });

    m_connections << connect(&_settings->colorfulModeNotifier(), &ValueNotifier::changed, this,
                             [this] { _handleColorfulModePreferenceChange(); });
    AuthService::addListener(QStringLiteral("statistics_screen"), [self = QPointer(this)] {
        if (self) self->_handleAuthChange();
    });
}

void StatisticsScreenState::dispose() {
    if (!m_mounted) return;
    m_mounted = false;
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    delete _hoverColorTimer.data();
    delete _logsRefreshTimer.data();
    delete _tabTapTimer.data();
    AuthService::removeListener(QStringLiteral("statistics_screen"));
    if (_chartEntranceController) _chartEntranceController->stop();
}

void StatisticsScreenState::afterFrame(std::function<void()> callback) {
    QTimer::singleShot(0, this, [this, callback = std::move(callback)] {
        if (m_mounted) callback();
    });
}

void StatisticsScreenState::rebuild() {
    if (m_mounted) emit changed();
}

void StatisticsScreenState::applyData(const StatisticsViewDataPtr& data) {
    if (!m_mounted || !data) return;
    _viewData = data;
    rebuild();
    _chartEntranceController->stop();
    _chartEntranceController->setCurrentTime(0);
    _chartEntranceController->start();
}

void StatisticsScreenState::_loadStatistics() {
    const qint64 generation = ++StatisticsScreen::_prefetchGeneration;
    if (StatisticsScreen::_prefetchData) {
        applyData(StatisticsScreen::_prefetchData);
        return;
    }
    auto prefetch = StatisticsScreen::_prefetchFuture ? StatisticsScreen::_prefetchFuture
                                                       : StatisticsScreen::startBuild(generation);
    if (prefetch->isFinished()) {
        // A failed load stays stored until the next invalidation; what is shown stays.
        if (prefetch->data()) applyData(prefetch->data());
        return;
    }
    awaitLoad(std::move(prefetch));
}

QCoro::Task<void> StatisticsScreenState::awaitLoad(std::shared_ptr<StatisticsPrefetch> prefetch) {
    QPointer<StatisticsScreenState> self(this);
    if (!prefetch->isFinished()) co_await qCoro(prefetch.get(), &StatisticsPrefetch::finished);
    if (self && prefetch->data()) self->applyData(prefetch->data());
}

void StatisticsScreenState::_loadGroupOptions() {
    if (!m_mounted) return;
    _groupOptions = DatabaseService::getGroups();
    rebuild();
}

void StatisticsScreenState::_onSyncCompleted() {
    if (!m_mounted) return;
    StatisticsScreen::invalidatePrefetch();
    _loadStatistics();
}

void StatisticsScreenState::_handleAuthChange() { _onSyncCompleted(); }

void StatisticsScreenState::_onLogsChanged() {
    StatisticsScreen::invalidatePrefetch();
    if (!m_mounted || !_contentVisible.value()) return;
    if (SyncService::instance().lockStateNotifier().value() == TaskLockState::syncing) return;
    delete _logsRefreshTimer.data();
    _logsRefreshTimer = Timers::singleShot(kLogsRefreshDebounceMs, this, [this] {
        _logsRefreshTimer.clear();
        if (m_mounted) _refreshStatistics();
    });
}

void StatisticsScreenState::_refreshStatistics() {
    StatisticsScreen::invalidatePrefetch();
    _viewData.reset();
    _chartsReady = false;
    rebuild();
    _incrementColorTrigger();
    _loadStatistics();
    afterFrame([this] {
        _chartsReady = true;
        rebuild();
    });
}

void StatisticsScreenState::onTabTapped() {
    if (!m_mounted || _tabTapTimer) return;
    _tabTapTimer = Timers::singleShot(kTabTapThrottleMs, this, [this] { _tabTapTimer.clear(); });
    afterFrame([this] {
        if (!_viewData) return;
        StatisticsScreen::invalidatePrefetch();
        _loadStatistics();
    });
}

// The colourful mode arrives with the module frames.
void StatisticsScreenState::_incrementColorTrigger() {}

void StatisticsScreenState::_handleColorfulModePreferenceChange() {}
