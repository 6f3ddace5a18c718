// The dashboard's summary cards and bar charts, and the one label the charts share.
#include <QDateTime>

#include "l10n/app_localizations.h"
#include "screens/statistics_screen.h"
#include "utils/duration_format.h"
#include "utils/local_day.h"
#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/heatmap_calendar.h"

namespace {

constexpr qreal kFsrsRadius = 6;
constexpr qreal kStackRadius = 4;
constexpr qreal kStabilityBarWidth = 18;
constexpr qreal kDifficultyBarWidth = 14;
constexpr qreal kStackBarWidth = 16;
constexpr int kForecastDays = 14;

const QColor kNewBlue(0x42A5F5);
const QColor kRecallGreen(0x66BB6A);
const QColor kAgainRed(0xF44336);
const QColor kHardOrange(0xFFA726);

const QStringList& stabilityLabels() {
    static const QStringList labels{QStringLiteral("New"), QStringLiteral("1M"), QStringLiteral("2M"),
                                    QStringLiteral("3M"),  QStringLiteral("6M"), QStringLiteral("12M+")};
    return labels;
}

const QStringList& difficultyLabels() {
    static const QStringList labels = [] {
        QStringList out;
        for (int i = 1; i <= 10; ++i) out << QString::number(i);
        return out;
    }();
    return labels;
}

qint64 at(const QList<qint64>& list, int i) { return i >= 0 && i < list.size() ? list[i] : 0; }

QString monthDay(const QDateTime& day) { return ChartFormat::shortMonthDay(day.date()); }

const ChartLabelStyle kForecastLabelStyle{4, QMarginsF(6, 2, 6, 2), 14, QColor::fromRgbF(0, 0, 0, 0.87f)};

StatChart::LabelBand dayBand(std::function<QString(int)> labelFor) {
    return {18, 4, 10, 0.7, std::move(labelFor)};
}

}  // namespace

// ---- Summary cards ----

QString StatisticsScreenState::formatPerCard(double seconds) { return DurationFormat::perCard(seconds); }

QString StatisticsScreenState::formatDuration(qint64 seconds) { return DurationFormat::duration(seconds); }

void StatisticsScreenState::buildTodayOverviewCard(const AppLocalizations& l10n, const DailyWordStats& stats,
                                                    qint64 todayDuration, const QColor& accent) {
    auto counts = [&l10n](qint64 newCount, qint64 recallCount) {
        return StatFigure{QString::number(newCount + recallCount),
                          l10n.newCards() + QLatin1Char(' ') + QString::number(newCount),
                          l10n.recallCards() + QLatin1Char(' ') + QString::number(recallCount)};
    };
    const QString perCard = stats.todayReviewCount < 1
                                ? QStringLiteral("0s")
                                : formatPerCard(double(todayDuration) / double(stats.todayReviewCount));
    m_page.todayBody->setContent({l10n.completed(), l10n.upcoming(), l10n.totalDuration()},
                                 {counts(stats.todayNewCount, stats.todayRecallCount),
                                  counts(stats.dueNewCount, stats.dueRecallCount),
                                  {perCard, {}, QLatin1Char('/') + l10n.unitCard()}},
                                 accent);
}

void StatisticsScreenState::buildAchievementCard(const AppLocalizations& l10n, qint64 totalReview,
                                                  qint64 totalDuration, const QColor& accent) {
    const QString perCard =
        totalReview < 1 ? QStringLiteral("0s") : formatPerCard(double(totalDuration) / double(totalReview));
    m_page.achievementBody->setContent(
        {l10n.statTotalReviews(), l10n.statTotalDuration(), l10n.statAvgPerCard()},
        {{QString::number(totalReview), {}, {}},
         {formatDuration(totalDuration), {}, {}},
         {perCard, {}, QLatin1Char('/') + l10n.unitCard()}},
        accent);
}

void StatisticsScreenState::fillModules() {
    if (!m_viewData) return;
    m_filledData = m_viewData;
    const AppLocalizations l10n = AppLocalizations::of();
    const StatisticsViewData& data = *m_viewData;
    buildTodayOverviewCard(l10n, data.wordStats, data.todayDuration, m_page.todayModule->accent());
    buildAchievementCard(l10n, data.totalReview, data.totalDuration, m_page.achievementModule->accent());
    buildFSRSDistributionSection(data.fsrsStats);
    buildFuturePlanChart(data.futurePlan);
    buildRatingTrendChart(data.dailyRating);
    m_page.heatmapCalendar->setData(data.heatmapCards, data.heatmapDuration);
    fillPanels();
    showTouches();
}

// ---- FSRS distributions ----

QString StatisticsScreenState::buildBarChartLabel(const QStringList& labels, double x) {
    const qint64 i = qint64(x);
    return i >= 0 && i < labels.size() ? labels[int(i)] : QString();
}

namespace {

// Bars that darken from the accent's light end to the accent, left to right.
void fillFsrsChart(StatBarChart* chart, const QList<qint64>& counts, const QStringList& labels,
                   const QColor& accent, qreal barWidth) {
    const int n = int(labels.size());
    const QColor hsl = accent.toHsl();
    // The light end still stands out from the panel as a chart mark must.
    const QColor light = AppTheme::accentOnTint(
        QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), 0.85f, accent.alphaF()).toRgb(), AppTheme::current(), 0.12,
        AppTheme::kLargeContrast);
    QList<ChartBar> bars;
    qint64 largest = 0;
    for (int i = 0; i < n; ++i) {
        const qint64 count = at(counts, i);
        largest = qMax(largest, count);
        const QColor base = StatColors::mix(light, accent, n < 2 ? 0.0 : qreal(i) / (n - 1));
        bars.append({{{qreal(count), {base, StatisticsScreenState::lightenColor(base, 0.15)}}}});
    }
    chart->setBarWidth(barWidth);
    chart->setCornerRadius(kFsrsRadius);
    chart->setYMax(qMax<qreal>(1, largest + 1));
    chart->setBars(std::move(bars));
    const StatGradient highlight = StatisticsScreenState::highlightGradient(
        {{StatColors::withAlpha(accent, 0.9), StatisticsScreenState::lightenColor(accent, 0.22)}});
    chart->setHighlight(BarFill{highlight.colors[0], highlight.colors[1]});
    chart->setLabelBand(
        {22, 8, 10, 0.7, [labels](int i) { return StatisticsScreenState::buildBarChartLabel(labels, i); }});
}

}  // namespace

StatBarChart* StatisticsScreenState::buildStabilityBarChart(const FSRSStats& stats, const QColor& accent) {
    fillFsrsChart(m_page.stabilityChart, stats.stabilityBuckets, stabilityLabels(), accent,
                  kStabilityBarWidth);
    return m_page.stabilityChart;
}

StatBarChart* StatisticsScreenState::buildDifficultyBarChart(const FSRSStats& stats, const QColor& accent) {
    fillFsrsChart(m_page.difficultyChart, stats.difficultyCounts, difficultyLabels(), accent,
                  kDifficultyBarWidth);
    return m_page.difficultyChart;
}

void StatisticsScreenState::buildFSRSDistributionSection(const FSRSStats& stats) {
    buildStabilityBarChart(stats, m_page.stability->accent());
    buildDifficultyBarChart(stats, m_page.difficulty->accent());
}

ChartLabel StatisticsScreenState::barLabel(const StatBarChart* chart, const QStringList& labels,
                                           int index) const {
    if (index < 0 || index >= chart->bars().size()) return {};
    const ChartBar& bar = chart->bars()[index];
    return {{{buildBarChartLabel(labels, index) + QStringLiteral(": "), bar.segments.first().fill.bottom},
             {ChartFormat::count(qint64(bar.total())), Qt::white}},
            {}};
}

// ---- Forecast ----

StatBarChart* StatisticsScreenState::buildFuturePlanChart(const QMap<QString, QList<qint64>>& futurePlan) {
    const QList<qint64> newCards = futurePlan.value(QStringLiteral("newCards"));
    const QList<qint64> reviewCards = futurePlan.value(QStringLiteral("reviewCards"));
    m_forecastMidnight = LocalDay::today().startOfDay();
    QList<ChartBar> bars;
    qint64 largest = 0;
    for (int i = 0; i < kForecastDays; ++i) {
        largest = qMax(largest, at(newCards, i) + at(reviewCards, i));
        bars.append({{{qreal(at(newCards, i)), BarFill::solid(kNewBlue)},
                      {qreal(at(reviewCards, i)), BarFill::solid(kRecallGreen)}}});
    }
    StatBarChart* chart = m_page.forecastChart;
    chart->setBarWidth(kStackBarWidth);
    chart->setCornerRadius(kStackRadius);
    chart->setYMax(qMax<qreal>(1, 1.2 * largest));
    chart->setBars(std::move(bars));
    // Day i is the calendar day i days after today (23 or 25 hours long across a clock change).
    chart->setLabelBand(dayBand([today = m_forecastMidnight.date()](int i) {
        return ChartFormat::dayTick(today.addDays(i), i == 0);
    }));
    return chart;
}

ChartLabel StatisticsScreenState::forecastLabel(int index) const {
    if (!m_viewData || index < 0 || index >= kForecastDays) return {};
    const AppLocalizations l10n = AppLocalizations::of();
    const qint64 newCount = at(m_viewData->futurePlan.value(QStringLiteral("newCards")), index);
    const qint64 reviewCount = at(m_viewData->futurePlan.value(QStringLiteral("reviewCards")), index);
    const QString text = ChartFormat::shortMonthDay(m_forecastMidnight.date().addDays(index)) +
                         QStringLiteral("  \U0001F535") + l10n.newCards() + QLatin1Char(':') +
                         ChartFormat::count(newCount) + QStringLiteral("  \U0001F7E2") + l10n.recallCards() +
                         QLatin1Char(':') + ChartFormat::count(reviewCount);
    return ChartLabel::plain(text, kForecastLabelStyle);
}

// ---- Rating trend ----

StatBarChart* StatisticsScreenState::buildRatingTrendChart(
    const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating) {
    const QList<QDateTime> days = dailyRating.keys();
    const QColor colors[] = {kAgainRed, kHardOrange, kRecallGreen, kNewBlue};
    QList<ChartBar> bars;
    qint64 top = 0;
    for (const QDateTime& day : days) {
        const QMap<qint64, qint64>& counts = dailyRating[day];
        qint64 sum = 0;
        for (const qint64 count : counts) sum += count;
        top = qMax(top, sum);
        ChartBar bar;
        for (int rating = 0; rating < 4; ++rating) {
            bar.segments.append({qreal(counts.value(rating)), BarFill::solid(colors[rating])});
        }
        bars.append(bar);
    }
    StatBarChart* chart = m_page.ratingChart;
    chart->setBarWidth(kStackBarWidth);
    chart->setCornerRadius(kStackRadius);
    chart->setYMax(qMax<qreal>(1, top * 1.15));
    chart->setBars(std::move(bars));
    chart->setLabelBand(dayBand([days](int i) {
        return i >= 0 && i < days.size() ? ChartFormat::dayTick(days[i].date(), i == 0) : QString();
    }));
    return chart;
}

QString StatisticsScreenState::buildRatingTooltip(const QDateTime& day,
                                                   const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating) {
    const QMap<qint64, qint64> counts = dailyRating.value(day);
    static const QString dots[] = {QStringLiteral("  \U0001F534"), QStringLiteral("  \U0001F7E0"),
                                   QStringLiteral("  \U0001F7E2"), QStringLiteral("  \U0001F535")};
    QString text = monthDay(day);
    for (int rating = 0; rating < 4; ++rating) text += dots[rating] + ChartFormat::count(counts.value(rating));
    return text;
}

ChartLabel StatisticsScreenState::ratingLabel(int index) const {
    if (!m_viewData || index < 0 || index >= m_viewData->dailyRating.size()) return {};
    const QDateTime day = m_viewData->dailyRating.keys().at(index);
    return ChartLabel::plain(buildRatingTooltip(day, m_viewData->dailyRating));
}

// ---- Touches and the label ----

void StatisticsScreenState::clearAllTooltips() {
    m_touchedMasteryIndex = -1;
    m_touchedFocusHour = -1;
    m_focusTooltipText.reset();
    m_touchedForecastIndex = -1;
    m_touchedRatingIndex = -1;
    m_touchedTrendIndex = -1;
    m_touchedStabilityIndex = -1;
    m_touchedDifficultyIndex = -1;
}

void StatisticsScreenState::bindChart(StatChart* chart, TouchedField touched,
                                       std::function<ChartLabel(int)> label) {
    m_charts.append({chart, touched, std::move(label)});
    connect(chart, &StatChart::touched, this, [this, touched](int index) { onChartTouched(touched, index); });
    connect(chart, &StatChart::touchEnded, this, [this] {
        clearAllTooltips();
        showTouches();
    });
    connect(chart, &StatChart::left, this, [this, touched] {
        if (this->*touched == -1) return;
        clearAllTooltips();
        showTouches();
    });
}

void StatisticsScreenState::bindCharts() {
    bindChart(m_page.stabilityChart, &StatisticsScreenState::m_touchedStabilityIndex,
               [this](int i) { return barLabel(m_page.stabilityChart, stabilityLabels(), i); });
    bindChart(m_page.difficultyChart, &StatisticsScreenState::m_touchedDifficultyIndex,
               [this](int i) { return barLabel(m_page.difficultyChart, difficultyLabels(), i); });
    bindChart(m_page.forecastChart, &StatisticsScreenState::m_touchedForecastIndex,
               [this](int i) { return forecastLabel(i); });
    bindChart(m_page.ratingChart, &StatisticsScreenState::m_touchedRatingIndex,
               [this](int i) { return ratingLabel(i); });
}

void StatisticsScreenState::onChartTouched(TouchedField touched, int index) {
    if (!m_mounted) return;
    if (index < 0) index = -1;
    if (index == this->*touched) return;
    // At most one label on the page: a new touch clears every other chart's.
    clearAllTooltips();
    this->*touched = index;
    showTouches();
}

void StatisticsScreenState::showTouches() {
    ChartLabelBox* box = m_page.labelBox;
    if (!box) return;
    StatChart* owner = nullptr;
    ChartLabel label;
    for (const ChartBinding& binding : std::as_const(m_charts)) {
        if (!binding.chart) continue;
        const int index = this->*binding.touched;
        binding.chart->setTouchedIndex(index);
        if (owner || index < 0 || !m_viewData || !binding.chart->isVisibleTo(m_page.content)) continue;
        label = binding.label(index);
        if (!label.isEmpty()) owner = binding.chart;
    }
    HeatmapCalendar* heatmap = m_page.heatmapCalendar;
    if (owner) {
        box->present(label, owner, owner->labelAnchor());
    } else if (heatmap && heatmap->hoveredDate() && heatmap->isVisibleTo(m_page.content)) {
        // The heatmap's day label, while no chart shows one.
        box->present(ChartLabel::plain(heatmap->labelText()), heatmap, heatmap->labelAnchor());
    } else {
        box->dismiss();
    }
}
