#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

// The Statistics section. So far an empty page with what the application shell calls.
class StatisticsScreen : public QWidget {
    Q_OBJECT
public:
    StatisticsScreen(std::function<void()> onStartReview,
                     std::function<void(std::optional<QString> group)> onGroupSelected, QWidget* parent = nullptr);

    // The section was chosen in the navigation bar.
    void onTabTapped();

    // Once per process: the statistics cache follows the sync, log and group counters and
    // the sign-in state.
    static void ensureCacheInvalidationWired();
    // Starts loading the dashboard data in the background unless a load is running.
    static void preloadStatistics();
    // Discards the cached dashboard data so the next showing loads afresh.
    static void invalidatePrefetch();
    static quint64 cacheGeneration() { return s_cacheGeneration; }

private:
    static inline quint64 s_cacheGeneration = 0;
    std::function<void()> m_onStartReview;
    std::function<void(std::optional<QString>)> m_onGroupSelected;
};
