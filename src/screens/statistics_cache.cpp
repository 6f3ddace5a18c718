/*
 * Builds the dashboard data in a coroutine and shares one load among its callers. With nothing
 * stored, preload() and load() go through startBuild() to runBuild(), which hands the result to
 * the shared object and, if the generation still matches, to the cache. Change signals lead to
 * invalidate(), which drops the stored pointers but does not stop a running build.
 */
#include "screens/statistics_cache.h"

#include <QDebug>
#include <QPointer>

#include <exception>

#include "services/auth_service.h"
#include "services/statistics_data.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"

// ---- StatisticsPrefetch ----

void StatisticsPrefetch::finish(StatisticsViewDataPtr data) {
    // State is set before the signal, so slots already find isFinished() true and the data in
    // place.
    m_data = std::move(data);
    m_finished = true;
    emit finished();
}

void StatisticsPrefetch::fail(QString error) {
    m_error = std::move(error);
    m_finished = true;
    emit finished();
}

// ---- StatisticsCache ----

StatisticsCache::StatisticsCache(BuildFunction build, QObject* parent)
    : QObject(parent), m_build(build ? std::move(build) : BuildFunction(&StatisticsData::build)) {}

StatisticsCache::~StatisticsCache() {
    if (!m_authListenerKey.isEmpty()) AuthService::removeListener(m_authListenerKey);
}

void StatisticsCache::wireInvalidation() {
    if (!m_authListenerKey.isEmpty()) return;
    // The address keeps the key distinct among living caches; once non-empty, it also marks the
    // wiring as done.
    m_authListenerKey = QStringLiteral("statistics_cache_%1").arg(quintptr(this), 0, 16);
    m_invalidationConnections = {
        connect(&SyncService::instance().syncCounter(), &ValueNotifier::changed, this, &StatisticsCache::invalidate),
        connect(&DatabaseService::logsNotifier(), &ValueNotifier::changed, this, &StatisticsCache::invalidate),
        connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, this, &StatisticsCache::invalidate),
    };
    AuthService::addListener(m_authListenerKey, [self = QPointer(this)] {
        if (self) self->invalidate();
    });
}

void StatisticsCache::preload() {
    wireInvalidation();
    const quint64 generation = ++m_prefetchGeneration;
    if (!m_prefetchFuture) startBuild(generation);
}

void StatisticsCache::invalidate() {
    ++m_prefetchGeneration;
    m_prefetchFuture.reset();
    m_prefetchData.reset();
}

std::shared_ptr<StatisticsPrefetch> StatisticsCache::load() {
    // If preload() starts a build as generation 1 and load() arrives while it runs, the counter
    // becomes 2 and the same object is returned. At the end 1 differs from 2, so m_prefetchData
    // stays empty, yet m_prefetchFuture still serves the finished object.
    const quint64 generation = ++m_prefetchGeneration;
    if (m_prefetchData) {
        auto served = std::make_shared<StatisticsPrefetch>();
        // The signal fires before the caller can connect, so callers must check isFinished().
        served->finish(m_prefetchData);
        return served;
    }
    return m_prefetchFuture ? m_prefetchFuture : startBuild(generation);
}

std::shared_ptr<StatisticsPrefetch> StatisticsCache::startBuild(quint64 generation) {
    auto prefetch = std::make_shared<StatisticsPrefetch>();
    m_prefetchFuture = prefetch;
    startTask(this, runBuild(prefetch, generation));
    return prefetch;
}

// Never throws: a failure is stored in the load, for whoever waits for it.
QCoro::Task<void> StatisticsCache::runBuild(std::shared_ptr<StatisticsPrefetch> prefetch, quint64 generation) {
    // The cache may be destroyed while the build is suspended, so after the await its members are
    // reached only through this pointer.
    QPointer<StatisticsCache> self(this);
    const BuildFunction build = m_build;
    StatisticsViewDataPtr data;
    std::exception_ptr error;
    try {
        data = co_await build();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = errorText(error);
        qWarning().noquote() << "[Statistics] loading the dashboard data failed:" << text;
        prefetch->fail(text);
        co_return;
    }
    if (self && self->m_prefetchGeneration == generation) self->m_prefetchData = data;
    prefetch->finish(std::move(data));
}
