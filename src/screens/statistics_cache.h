#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "models/statistics_view_data.h"

// One load of the dashboard data, shared by everyone who waits for it: the start-up preload,
// dashboards built later and repeated loads. Finished, it keeps its data or its failure.
class StatisticsPrefetch : public QObject {
    Q_OBJECT
public:
    bool isFinished() const { return m_finished; }
    const StatisticsViewDataPtr& data() const { return m_data; }
    const QString& error() const { return m_error; }

    void finish(StatisticsViewDataPtr data);
    void fail(QString error);

signals:
    void finished();

private:
    bool m_finished = false;
    StatisticsViewDataPtr m_data;
    QString m_error;
};

// The dashboard data, loaded once and shared: the shell makes one at start-up and hands it to
// the screens that show or change it. A page built later takes the stored data at once; every
// change of the data beneath drops it. A generation counter keeps a late build out: its data
// reaches whoever waits for it but enters the cache only while no newer load has begun.
class StatisticsCache : public QObject {
    Q_OBJECT
public:
    using BuildFunction = std::function<QCoro::Task<StatisticsViewDataPtr>()>;

    // `build` runs every load; empty means the real batch of queries (tests bring their own).
    explicit StatisticsCache(BuildFunction build = {}, QObject* parent = nullptr);
    ~StatisticsCache() override;

    // Follows the sync, log and group counters and the sign-in state; once, later calls do nothing.
    void wireInvalidation();
    // Starts filling the cache in the background unless a load is stored already.
    void preload();
    // Drops the stored load and data; the next load builds afresh.
    void invalidate();
    // A dashboard's load, as a new generation: the stored data (finished at once), else the
    // stored load, else a new build.
    std::shared_ptr<StatisticsPrefetch> load();

    // The data of the current generation, none while unfilled.
    const StatisticsViewDataPtr& data() const { return m_prefetchData; }
    // The stored load (running or finished), none after an invalidation.
    const std::shared_ptr<StatisticsPrefetch>& storedLoad() const { return m_prefetchFuture; }
    quint64 generation() const { return m_prefetchGeneration; }

private:
    std::shared_ptr<StatisticsPrefetch> startBuild(quint64 generation);
    QCoro::Task<void> runBuild(std::shared_ptr<StatisticsPrefetch> prefetch, quint64 generation);

    BuildFunction m_build;
    std::shared_ptr<StatisticsPrefetch> m_prefetchFuture;
    StatisticsViewDataPtr m_prefetchData;
    quint64 m_prefetchGeneration = 0;
    QString m_authListenerKey;
    QList<QMetaObject::Connection> m_invalidationConnections;
};
