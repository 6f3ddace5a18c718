/*
 * Turns review counts and durations into the content of two summary cards and four bar charts.
 * Each chart builder makes one bar per label or day, takes the axis top from the largest bar and
 * gives the chart a callback that names bars by index. The texts for a touched bar use that same
 * index: barLabel reads the count back from the chart, while forecastLabel and ratingLabel look it
 * up in the data again, so they need the data the chart was built from. This code keeps nothing
 * but constants between calls.
 */
#include "screens/statistics_charts.h"

#include <QDateTime>

#include "l10n/app_localizations.h"
#include "screens/statistics_screen.h"
#include "screens/statistics_summary_card.h"
#include "utils/duration_format.h"
#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/heatmap_calendar.h"

namespace {

constexpr qreal kFsrsRadius = 6;
constexpr qreal kStackRadius = 4;
constexpr qreal kStabilityBarWidth = 18;
constexpr qreal kDifficultyBarWidth = 14;
constexpr qreal kStackBarWidth = 16;

const QColor kNewBlue(0x42A5F5);
const QColor kRecallGreen(0x66BB6A);
const QColor kAgainRed(0xF44336);
const QColor kHardOrange(0xFFA726);

// Reads past either end as 0, so a short or missing list gives empty bars instead of an
// out-of-range access.
qint64 at(const QList<qint64>& list, int i) { return i >= 0 && i < list.size() ? list[i] : 0; }

QString monthDay(const QDateTime& day) { return ChartFormat::shortMonthDay(day.date()); }

const ChartLabelStyle kForecastLabelStyle{4, QMarginsF(6, 2, 6, 2), 14, QColor::fromRgbF(0, 0, 0, 0.87f)};

StatChart::LabelBand dayBand(std::function<QString(int)> labelFor) {
    return {18, 4, 10, 0.7, std::move(labelFor)};
}

}  // namespace

namespace StatisticsCharts {

const QStringList& stabilityLabels() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // Entry i names stability bucket i.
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

QString formatPerCard(double seconds) { return DurationFormat::perCard(seconds); }

QString formatDuration(qint64 seconds) { return DurationFormat::duration(seconds); }

// ---- Summary cards ----

void buildTodayOverviewCard(StatSummaryCard* body, const AppLocalizations& l10n, const DailyWordStats& stats,
                            qint64 todayDuration, const QColor& accent) {
    auto counts = [&l10n](qint64 newCount, qint64 recallCount) {
        return StatFigure{QString::number(newCount + recallCount),
                          l10n.newCards() + QLatin1Char(' ') + QString::number(newCount),
                          l10n.recallCards() + QLatin1Char(' ') + QString::number(recallCount)};
    };
    // Without reviews there is nothing to divide by, so the text is fixed. The casts keep the
    // fraction: 90 seconds over 40 reviews pass on 2.25, where integer division would give 2.
    const QString perCard = stats.todayReviewCount < 1
                                ? QStringLiteral("0s")
                                : formatPerCard(double(todayDuration) / double(stats.todayReviewCount));
    body->setContent({l10n.completed(), l10n.upcoming(), l10n.totalDuration()},
                                 {counts(stats.todayNewCount, stats.todayRecallCount),
                                  counts(stats.dueNewCount, stats.dueRecallCount),
                                  {perCard, {}, QLatin1Char('/') + l10n.unitCard()}},
                                 accent);
}

void buildAchievementCard(StatSummaryCard* body, const AppLocalizations& l10n, qint64 totalReview,
                          qint64 totalDuration, const QColor& accent) {
    const QString perCard =
        totalReview < 1 ? QStringLiteral("0s") : formatPerCard(double(totalDuration) / double(totalReview));
    body->setContent(
        {l10n.statTotalReviews(), l10n.statTotalDuration(), l10n.statAvgPerCard()},
        {{QString::number(totalReview), {}, {}},
         {formatDuration(totalDuration), {}, {}},
         {perCard, {}, QLatin1Char('/') + l10n.unitCard()}},
        accent);
}

// ---- FSRS distributions ----

QString buildBarChartLabel(const QStringList& labels, double x) {
    // The cast drops the fraction, so 2.9 still picks entry 2.
    const qint64 i = qint64(x);
    return i >= 0 && i < labels.size() ? labels[int(i)] : QString();
}

namespace {

// Bars that darken from the accent's light end to the accent, left to right.
void fillFsrsChart(StatBarChart* chart, const QList<qint64>& counts, const QStringList& labels,
                   const QColor& accent, qreal barWidth) {
    // The labels decide how many bars there are. Missing counts draw as 0 and counts beyond the
    // last label are left out.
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
        // The fraction runs from 0 at the first bar to 1 at the last: with six labels, bar 2 lies
        // at 2/5 = 0.4. A single label would divide by zero, so it takes the light end.
        const QColor base = StatColors::mix(light, accent, n < 2 ? 0.0 : qreal(i) / (n - 1));
        bars.append({{{qreal(count), {base, StatisticsScreenState::lightenColor(base, 0.15)}}}});
    }
    chart->setBarWidth(barWidth);
    chart->setCornerRadius(kFsrsRadius);
    // One unit of headroom above the tallest bar: a largest count of 9 gives 10. With no counts at
    // all the top is 1, so the axis does not collapse to zero height.
    chart->setYMax(qMax<qreal>(1, largest + 1));
    chart->setBars(std::move(bars));
    const StatGradient highlight = StatisticsScreenState::highlightGradient(
        {{StatColors::withAlpha(accent, 0.9), StatisticsScreenState::lightenColor(accent, 0.22)}});
    chart->setHighlight(BarFill{highlight.colors[0], highlight.colors[1]});
    // The chart can call this after the function has returned, so the callback holds its own copy
    // of the labels.
    chart->setLabelBand(
        {22, 8, 10, 0.7, [labels](int i) { return buildBarChartLabel(labels, i); }});
}

}  // namespace

StatBarChart* buildStabilityBarChart(StatBarChart* chart, const FSRSStats& stats, const QColor& accent) {
    fillFsrsChart(chart, stats.stabilityBuckets, stabilityLabels(), accent, kStabilityBarWidth);
    return chart;
}

StatBarChart* buildDifficultyBarChart(StatBarChart* chart, const FSRSStats& stats, const QColor& accent) {
    fillFsrsChart(chart, stats.difficultyCounts, difficultyLabels(), accent, kDifficultyBarWidth);
    return chart;
}

ChartLabel barLabel(const StatBarChart* chart, const QStringList& labels, int index) {
    // The bounds come from the bars the chart holds now, not from the labels. first() below needs
    // a bar with at least one segment; fillFsrsChart gives each bar exactly one.
    if (index < 0 || index >= chart->bars().size()) return {};
    const ChartBar& bar = chart->bars()[index];
    return {{{buildBarChartLabel(labels, index) + QStringLiteral(": "), bar.segments.first().fill.bottom},
             {ChartFormat::count(qint64(bar.total())), Qt::white}},
            {}};
}

// ---- Forecast ----

StatBarChart* buildFuturePlanChart(StatBarChart* chart, const QMap<QString, QList<qint64>>& futurePlan,
                                   const QDate& today) {
    // A key absent from the map yields an empty list, which at() then reads as zeros.
    const QList<qint64> newCards = futurePlan.value(QStringLiteral("newCards"));
    const QList<qint64> reviewCards = futurePlan.value(QStringLiteral("reviewCards"));
    QList<ChartBar> bars;
    qint64 largest = 0;
    for (int i = 0; i < kForecastDays; ++i) {
        largest = qMax(largest, at(newCards, i) + at(reviewCards, i));
        bars.append({{{qreal(at(newCards, i)), BarFill::solid(kNewBlue)},
                      {qreal(at(reviewCards, i)), BarFill::solid(kRecallGreen)}}});
    }
    chart->setBarWidth(kStackBarWidth);
    chart->setCornerRadius(kStackRadius);
    // The parts of a day are stacked, so its sum counts: 4 new and 6 review cards make 10 and put
    // the top at 12. A plan without cards falls back to 1.
    chart->setYMax(qMax<qreal>(1, 1.2 * largest));
    chart->setBars(std::move(bars));
    // Day i is the calendar day i days after today (23 or 25 hours long across a clock change).
    chart->setLabelBand(dayBand([today](int i) {
        return ChartFormat::dayTick(today.addDays(i), i == 0);
    }));
    return chart;
}

ChartLabel forecastLabel(const QMap<QString, QList<qint64>>& futurePlan, const QDate& today, int index) {
    if (index < 0 || index >= kForecastDays) return {};
    const AppLocalizations l10n = AppLocalizations::of();
    const qint64 newCount = at(futurePlan.value(QStringLiteral("newCards")), index);
    const qint64 reviewCount = at(futurePlan.value(QStringLiteral("reviewCards")), index);
    // The blue and green circles repeat the bar colours for new and recalled cards, so a change of
    // either colour has to be made in both places.
    const QString text = ChartFormat::shortMonthDay(today.addDays(index)) +
                         QStringLiteral("  \U0001F535") + l10n.newCards() + QLatin1Char(':') +
                         ChartFormat::count(newCount) + QStringLiteral("  \U0001F7E2") + l10n.recallCards() +
                         QLatin1Char(':') + ChartFormat::count(reviewCount);
    return ChartLabel::plain(text, kForecastLabelStyle);
}

// ---- Rating trend ----

StatBarChart* buildRatingTrendChart(StatBarChart* chart, const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating) {
    // QMap returns its keys in ascending order, so the bars run from the earliest day to the
    // latest. Days without an entry get no bar and leave no gap.
    const QList<QDateTime> days = dailyRating.keys();
    const QColor colors[] = {kAgainRed, kHardOrange, kRecallGreen, kNewBlue};
    QList<ChartBar> bars;
    qint64 top = 0;
    for (const QDateTime& day : days) {
        // On a const map operator[] returns a copy; binding it to the const reference keeps that
        // copy alive for the rest of the loop body.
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
    chart->setBarWidth(kStackBarWidth);
    chart->setCornerRadius(kStackRadius);
    // Ratings of 3, 2, 10 and 5 on the busiest day sum to 20 and put the top at 23.
    chart->setYMax(qMax<qreal>(1, top * 1.15));
    chart->setBars(std::move(bars));
    chart->setLabelBand(dayBand([days](int i) {
        return i >= 0 && i < days.size() ? ChartFormat::dayTick(days[i].date(), i == 0) : QString();
    }));
    return chart;
}

QString buildRatingTooltip(const QDateTime& day, const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating) {
    const QMap<qint64, qint64> counts = dailyRating.value(day);
    static const QString dots[] = {QStringLiteral("  \U0001F534"), QStringLiteral("  \U0001F7E0"),
                                   QStringLiteral("  \U0001F7E2"), QStringLiteral("  \U0001F535")};
    QString text = monthDay(day);
    for (int rating = 0; rating < 4; ++rating) text += dots[rating] + ChartFormat::count(counts.value(rating));
    return text;
}

ChartLabel ratingLabel(const QMap<QDateTime, QMap<qint64, qint64>>& dailyRating, int index) {
    // Has to come before at(), which needs a valid index. keys() has the order the chart was built
    // in, so index i is the day under bar i.
    if (index < 0 || index >= dailyRating.size()) return {};
    const QDateTime day = dailyRating.keys().at(index);
    return ChartLabel::plain(buildRatingTooltip(day, dailyRating));
}

}  // namespace StatisticsCharts

