#pragma once

#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "models/statistics_view_data.h"
#include "widgets/chart_label_box.h"

class AppLocalizations;
class StatBarChart;
class StatSummaryCard;

// The dashboard's summary cards and bar charts: each builder fills the widget it is given from
// the data, and the label functions give the text of a touched bar. They keep no state; the
// dashboard state decides which chart is touched.
namespace StatisticsCharts {

inline constexpr int kForecastDays = 14;

const QStringList& stabilityLabels();
const QStringList& difficultyLabels();

QString formatPerCard(double seconds);
QString formatDuration(qint64 seconds);

// --- Summary cards.
void buildTodayOverviewCard(StatSummaryCard* body, const AppLocalizations& l10n, const DailyWordStats& stats,
                            qint64 todayDuration, const QColor& accent);
void buildAchievementCard(StatSummaryCard* body, const AppLocalizations& l10n, qint64 totalReview,
                          qint64 totalDuration, const QColor& accent);

// --- FSRS distributions: bars darkening from the accent's light end to the accent.
// The label at position x, empty outside the list.
QString buildBarChartLabel(const QStringList& labels, double x);
StatBarChart* buildStabilityBarChart(StatBarChart* chart, const FSRSStats& stats, const QColor& accent);
StatBarChart* buildDifficultyBarChart(StatBarChart* chart, const FSRSStats& stats, const QColor& accent);
// "label: count" of bar `index`; empty outside the chart.
ChartLabel barLabel(const StatBarChart* chart, const QStringList& labels, int index);

// --- Forecast: new and due cards of the 14 days from `today` on.
StatBarChart* buildFuturePlanChart(StatBarChart* chart, const QMap<QString, QList<qint64>>& futurePlan,
                                   const QDate& today);
ChartLabel forecastLabel(const QMap<QString, QList<qint64>>& futurePlan, const QDate& today, int index);

// --- Rating trend: the four ratings of each day, stacked.
StatBarChart* buildRatingTrendChart(StatBarChart* chart, const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating);
QString buildRatingTooltip(const QDateTime& day, const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating);
ChartLabel ratingLabel(const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating, int index);

}  // namespace StatisticsCharts
