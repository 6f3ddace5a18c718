// The dashboard's two donuts (focus clock, mastery) and its combined trend card.
#include <QDateTime>

#include "l10n/app_localizations.h"
#include "screens/statistics_screen.h"
#include "screens/statistics_trend_card.h"
#include "services/auth_service.h"
#include "utils/clock.h"
#include "utils/duration_format.h"
#include "utils/local_day.h"
#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/stat_donut_chart.h"
#include "widgets/stat_line_chart.h"

namespace {

// Ratings and card classes share the order and the colours: red, orange, green, blue.
const QColor kCategoryColors[] = {QColor(0xF44336), QColor(0xFF9800), QColor(0x4CAF50), QColor(0x2196F3)};
// Kept in step with kCategoryColors, so one index gives both a slice's colour and the dot in its
// label.
const QString kCategoryDots[] = {QStringLiteral("\U0001F534"), QStringLiteral("\U0001F7E0"),
                                 QStringLiteral("\U0001F7E2"), QStringLiteral("\U0001F535")};
// An hour whose ratings are all outside 0 to 3 has no dominant rating.
const QString kUnknownDot = QStringLiteral("\u26AA");
const QColor kEmptyGrey = QColor::fromRgbF(0x9E / 255.0f, 0x9E / 255.0f, 0x9E / 255.0f, 0.12f);
// For an hour that has reviews but no dominant rating from 0 to 3, which keeps it apart from an
// empty hour.
const QColor kUnknownGrey(0xE0E0E0);
// The position is the class index shared by the slices, the dots and the names in
// buildMasteryLabel(); reordering one means reordering the others.
const QString kMasteryKeys[] = {QStringLiteral("new"), QStringLiteral("learning"), QStringLiteral("young"),
                                QStringLiteral("mature")};

const ChartLabelStyle kTrendLabelStyle{8, QMarginsF(10, 4, 10, 4), 13, QColor::fromRgbF(0, 0, 0, 0.87f)};

// A missing hour or key comes out as 0, because an invalid QVariant converts to 0; callers take
// that as no reviews.
qint64 hourTotal(const QVariantMap& hour) { return hour.value(QStringLiteral("total")).toLongLong(); }

// Returns -1 when the key is absent. Without that test toInt() would give 0, a real rating, and
// paint the hour red.
int dominantRating(const QVariantMap& hour) {
    const QVariant value = hour.value(QStringLiteral("dominantRating"));
    return value.isValid() ? value.toInt() : -1;
}

// Reads the counts in either of two shapes: a typed map with integer keys, or a QVariantMap keyed
// by the rating as decimal text, such as "2". A rating that is not in the map counts 0.
qint64 ratingCount(const QVariantMap& hour, qint64 rating) {
    const QVariant counts = hour.value(QStringLiteral("ratingCounts"));
    if (counts.canConvert<QMap<qint64, qint64>>()) return counts.value<QMap<qint64, qint64>>().value(rating);
    return counts.toMap().value(QString::number(rating)).toLongLong();
}

QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

// ---- Focus clock ----

QString StatisticsScreenState::buildFocusLabel(const QMap<int, QVariantMap>& hourlyAccuracy, int hour) {
    const AppLocalizations l10n = AppLocalizations::of();
    const QVariantMap entry = hourlyAccuracy.value(hour);
    // The modulo closes the day: hour 23 gives "23:00-00:00", hour 7 gives "07:00-08:00".
    QString text = twoDigits(hour) + QStringLiteral(":00-") + twoDigits((hour + 1) % 24) + QStringLiteral(":00");
    if (hourTotal(entry) <= 0) return text + QStringLiteral("  -");
    const int dominant = dominantRating(entry);
    const QString words[] = {l10n.statQualityLow(), l10n.statQualityFair(), l10n.statQualityGood(),
                             l10n.statQualityPeak()};
    // Guards the two array lookups below; a dominant rating of -1 or 4 shows the unknown dot and
    // "--" but keeps its percentage.
    const bool known = dominant >= 0 && dominant <= 3;
    // The accuracy is a fraction, so 0.876 becomes 88.
    const qint64 percent = qRound64(entry.value(QStringLiteral("accuracy")).toDouble() * 100);
    return text + QStringLiteral("  ") + (known ? kCategoryDots[dominant] : kUnknownDot) + QLatin1Char(' ') +
           (known ? words[dominant] : QStringLiteral("--")) + QStringLiteral("  ") + QString::number(percent) +
           QLatin1Char('%');
}

// Refills the donut made in buildPanels() instead of making a new one. Slice h stands for hour h,
// so the touched index can go to buildFocusLabel() as the hour.
StatDonutChart* StatisticsScreenState::buildFocusPanel(const QMap<int, QVariantMap>& hourlyAccuracy) {
    QList<DonutSection> sections;
    for (int h = 0; h < 24; ++h) {
        const QVariantMap entry = hourlyAccuracy.value(h);
        QColor color = kEmptyGrey;
        if (hourTotal(entry) > 0) {
            const int dominant = dominantRating(entry);
            color = dominant >= 0 && dominant <= 3 ? kCategoryColors[dominant] : kUnknownGrey;
        }
        // Equal weights give 24 equal slices; the number of reviews does not change the width.
        sections << DonutSection{1, color};
    }
    // The centre drops the fraction; the label rounds.
    const QVariantMap now = hourlyAccuracy.value(QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).time().hour());
    const qint64 total = hourTotal(now);
    // Share of ratings 2 and 3 among the current hour's reviews. Multiplying first keeps the
    // integer division from ending at 0: with 5 and 2 out of 9, 700 / 9 gives 77.
    const qint64 percent = total > 0 ? (ratingCount(now, 2) + ratingCount(now, 3)) * 100 / total : 0;
    const AppLocalizations l10n = AppLocalizations::of();
    StatDonutChart* donut = m_page.focusClock;
    donut->setSections(sections);
    donut->setCentre(int(percent), l10n.statQuality(), l10n.statQualityTooltip());
    return donut;
}

// ---- Mastery donut ----

QString StatisticsScreenState::buildMasteryLabel(const QMap<QString, qint64>& mastery, int index) {
    if (index < 0 || index > 3) return {};
    const AppLocalizations l10n = AppLocalizations::of();
    const QString names[] = {l10n.statMasteryNew(), l10n.statMasteryLearning(), l10n.statMasteryYoung(),
                             l10n.statMasteryMature()};
    // Summed over the four known keys, so another key in the map cannot shift the percentages.
    qint64 total = 0;
    for (const QString& key : kMasteryKeys) total += mastery.value(key);
    const qint64 count = mastery.value(kMasteryKeys[index]);
    QString text = kCategoryDots[index] + QLatin1Char(' ') + names[index] + QStringLiteral(": ") + ChartFormat::count(count);
    // With no cards the percentage is left out, which also avoids a division by zero. For example,
    // 3 of 8 cards is 37.5 and shows as "(38%)".
    if (total >= 1) text += QStringLiteral(" (") + QString::number(qRound64(count * 100.0 / total)) + QStringLiteral("%)");
    return text;
}

StatDonutChart* StatisticsScreenState::buildMasteryPanel(const QMap<QString, qint64>& mastery) {
    qint64 total = 0;
    for (const QString& key : kMasteryKeys) total += mastery.value(key);
    QList<DonutSection> sections;
    // Widths have a floor of 1: counts 0, 5, 20 and 75 give widths 1, 5, 20 and 75. The percentage
    // below uses the true counts, so the floor does not distort it.
    for (int i = 0; i < 4; ++i) {
        // An empty class keeps a thin slice that can still be pointed at.
        sections << (total == 0 ? DonutSection{1, kEmptyGrey}
                                : DonutSection{qreal(qMax<qint64>(1, mastery.value(kMasteryKeys[i]))),
                                               kCategoryColors[i]});
    }
    // Young plus mature as a share of the total: 12 and 9 out of 40 give 52.5, shown as 53.
    const qint64 percent =
        total == 0 ? 0 : qRound64((mastery.value(QStringLiteral("young")) + mastery.value(QStringLiteral("mature"))) *
                                  100.0 / total);
    const AppLocalizations l10n = AppLocalizations::of();
    StatDonutChart* donut = m_page.masteryDonut;
    donut->setSections(sections);
    donut->setCentre(int(percent), l10n.statMastery(), l10n.statMasteryTooltip());
    return donut;
}

StatDonutChart* StatisticsScreenState::buildAnimatedPieChart(StatDonutChart* donut) {
    // The donut grows in whenever it is shown anew (see StatDonutChart::showEvent).
    if (donut->isVisible()) donut->playGrowIn();
    return donut;
}

// ---- Combined trend card ----

StatTrendCard* StatisticsScreenState::buildCombinedTrendCard(const AppLocalizations& l10n,
                                                              const QMap<QDateTime, qint64>& dailyNew,
                                                              const QMap<QDateTime, qint64>& dailyRecall,
                                                              const QMap<QDateTime, qint64>& dailyDuration,
                                                              const StatGradient& gradient,
                                                              const std::optional<QString>& avatarUrl, qint64 streak) {
    // Built from the same inputs as the trend chart's touch label in buildPanels(), so an index
    // means the same day in both.
    const TrendFigures figures =
        TrendFigures::from(dailyNew, dailyRecall, dailyDuration, LocalDay::today().startOfDay());
    StatTrendCard::Content content;
    content.title = l10n.statTrends();
    content.info = l10n.statTrendsTooltip();
    content.todayLabel = l10n.trendToday();
    content.periodLabel = l10n.trend14Days();
    content.noDataText = l10n.noData();
    content.colors = gradient.colors;
    if (content.colors.isEmpty()) content.colors << AppTheme::current().primary;
    // The nickname is set only while there is a session; a missing or empty one is replaced by a
    // fixed name.
    if (AuthService::sessionToken()) {
        const QString nickname = AuthService::userNickname().value_or(QString());
        content.nickname = nickname.isEmpty() ? QStringLiteral("quibbet") : nickname;
    }
    content.avatarUrl = avatarUrl.value_or(QString());
    content.streak = streak;
    // Also decides the module's tint below: 0 when there are no days, 0.18 otherwise.
    content.empty = figures.days.isEmpty();
    StatTrendCard* card = m_page.trendBody;
    card->setContent(content, figures);
    // The card keeps its frame in the gradient's first colour.
    if (m_page.trend) m_page.trend->setTintOpacity(content.empty ? 0.0 : 0.18);
    return card;
}

// ---- Wiring ----

void StatisticsScreenState::buildPanels() {
    // Runs in build() before the modules are made, because these widgets are handed to them as
    // bodies.
    m_page.masteryDonut = new StatDonutChart;
    m_page.masteryDonut->setObjectName(QStringLiteral("masteryDonut"));
    m_page.focusClock = new StatDonutChart;
    m_page.focusClock->setObjectName(QStringLiteral("focusClock"));
    m_page.trendBody = new StatTrendCard;
    StatLineChart* trendChart = m_page.trendBody->chart();
    trendChart->setLabelAnchorWidget(m_page.trendBody);

    // The label functions read m_viewData when called, so a touch after a reload shows the new
    // figures; while a refresh has dropped the data they give an empty label.
    bindChart(m_page.masteryDonut, &StatisticsScreenState::m_touchedMasteryIndex, [this](int i) {
        if (!m_viewData || i < 0 || i > 3) return ChartLabel{};
        return ChartLabel::plain(buildMasteryLabel(m_viewData->mastery, i));
    });
    bindChart(m_page.focusClock, &StatisticsScreenState::m_touchedFocusHour, [this](int hour) {
        if (!m_viewData || hour < 0 || hour > 23) return ChartLabel{};
        // Built once per touch and kept until the next reset.
        if (!m_focusTooltipText) m_focusTooltipText = buildFocusLabel(m_viewData->hourlyAccuracy, hour);
        // onChartTouched() clears the kept text before it stores another hour, so the text fits
        // the hour asked for.
        return ChartLabel::plain(*m_focusTooltipText);
    });
    bindChart(trendChart, &StatisticsScreenState::m_touchedTrendIndex, [this](int i) {
        if (!m_viewData) return ChartLabel{};
        // Recomputed at the touch, since the data or the day may have changed after the card was
        // filled; the index is checked against this list's own size.
        const TrendFigures figures = TrendFigures::from(m_viewData->dailyNew, m_viewData->dailyRecall,
                                                        m_viewData->dailyDuration, LocalDay::today().startOfDay());
        if (i < 0 || i >= figures.days.size()) return ChartLabel{};
        const AppLocalizations l10n = AppLocalizations::of();
        const QString text = ChartFormat::shortMonthDay(figures.days[i].date()) + QStringLiteral("  ") +
                             l10n.newCards() + QStringLiteral(": ") + ChartFormat::count(figures.newCounts[i]) +
                             QStringLiteral("  ") + l10n.recallCards() + QStringLiteral(": ") +
                             ChartFormat::count(figures.recallCounts[i]) + QStringLiteral("  ") + l10n.duration() +
                             QStringLiteral(": ") + DurationFormat::duration(figures.seconds[i]);
        return ChartLabel::plain(text, kTrendLabelStyle);
    });
}

void StatisticsScreenState::fillPanels() {
    if (!m_viewData || !m_page.trendBody) return;
    const StatisticsViewData& data = *m_viewData;
    buildFocusPanel(data.hourlyAccuracy);
    buildMasteryPanel(data.mastery);
    // The avatar follows the nickname's rule: without a session it is not passed on.
    const std::optional<QString> avatar = AuthService::sessionToken() ? data.avatarUrl : std::nullopt;
    // The gradient is read from the module itself. recolor() sets the gradient before the accent,
    // and the accent's signal leads here, so the card gets the new colours.
    buildCombinedTrendCard(AppLocalizations::of(), data.dailyNew, data.dailyRecall, data.dailyDuration,
                            m_page.trend->gradient(), avatar, data.streak);
}
