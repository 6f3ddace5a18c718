#include "screens/statistics_screen.h"

StatisticsScreen::StatisticsScreen(std::function<void()> onStartReview,
                                   std::function<void(std::optional<QString> group)> onGroupSelected, QWidget* parent)
    : QWidget(parent), m_onStartReview(std::move(onStartReview)), m_onGroupSelected(std::move(onGroupSelected)) {
    setObjectName(QStringLiteral("statisticsScreen"));
}

void StatisticsScreen::onTabTapped() {}

void StatisticsScreen::ensureCacheInvalidationWired() {}

void StatisticsScreen::preloadStatistics() {}

void StatisticsScreen::invalidatePrefetch() { ++s_cacheGeneration; }
