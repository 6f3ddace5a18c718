#include "widgets/heatmap_calendar.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "l10n/app_localizations.h"
#include "utils/duration_format.h"
#include "utils/local_day.h"
#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/color_alpha.h"

namespace {

constexpr qreal kMargin = (HeatmapCalendar::kCell - HeatmapCalendar::kSquare) / 2;
constexpr qreal kCornerRadius = 2;
constexpr qreal kHoverBorder = 1.5;
constexpr int kFadeBaseMs = 500;
constexpr int kFadeStepMs = 20;
constexpr int kMonthOverhang = 10;

}  // namespace

HeatmapCalendar::HeatmapCalendar(int maxWeeks, QWidget* parent)
    : QWidget(parent), m_maxWeeks(qMax(1, maxWeeks)), m_fade(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("heatmapCalendar"));
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kGridHeight + kMonthRowHeight);
    // One clock for the whole wave: column c has faded in after 500 + 20 c ms.
    const int total = kFadeBaseMs + kFadeStepMs * (m_maxWeeks - 1);
    m_fade->setStartValue(0);
    m_fade->setEndValue(total);
    m_fade->setDuration(total);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void HeatmapCalendar::setData(const QMap<QDateTime, qint64>& counts, const QMap<QDateTime, qint64>& durations) {
    if (counts.isSharedWith(m_counts) && durations.isSharedWith(m_durations)) return;
    m_counts = counts;
    m_durations = durations;
    rebuildNormalizedData();
    update();
    if (m_hovered) emit hoveredDateChanged();  // the label's figures may have changed
}

void HeatmapCalendar::rebuildNormalizedData() {
    // Two keys on one calendar day: the later one in the map's order wins.
    m_normalized.clear();
    for (auto it = m_counts.constBegin(); it != m_counts.constEnd(); ++it) m_normalized.insert(it.key().date(), it.value());
    m_maxCount = 0;
    for (const qint64 value : std::as_const(m_normalized)) m_maxCount = qMax(m_maxCount, value);
}

int HeatmapCalendar::weeks() const { return qBound(1, (width() - kReservedWidth) / kCell, m_maxWeeks); }

QDate HeatmapCalendar::today() const { return LocalDay::today(); }

QDate HeatmapCalendar::startDate() const { return today().addDays(-(7 * weeks() - 1)); }

QDate HeatmapCalendar::dateAt(int column, int row) const { return startDate().addDays(7 * column + row); }

QRectF HeatmapCalendar::gridRect() const {
    const int w = weeks() * kCell;
    return {(width() - w) / 2.0, 0, qreal(w), qreal(kGridHeight)};
}

QRectF HeatmapCalendar::squareRect(int column, int row) const {
    const QPointF origin = gridRect().topLeft();
    return {origin.x() + column * kCell + kMargin, origin.y() + row * kCell + kMargin, kSquare, kSquare};
}

QColor HeatmapCalendar::colorFor(QDate day) const { return colorFor(day, shades()); }

HeatmapCalendar::Shades HeatmapCalendar::shades() const {
    Shades out{today(), AppTheme::current().primary.toHsl()};
    const QColor& hsl = out.primary;
    const auto shade = [&](double lightness) {
        return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(lightness), hsl.alphaF()).toRgb();
    };
    // The shades run from light (few reviews) to dark (the busiest day). An end too close to
    // the panel (the light end on a light panel, the dark end on a dark one) moves away from it
    // in the same hue until the square reads as a chart mark; the order of the shades stays.
    const QColor panel = panelColor();
    const bool darker = AppTheme::contrast(Qt::black, panel) >= AppTheme::contrast(Qt::white, panel);
    const auto readable = [&](double lightness) {
        while (AppTheme::contrast(shade(lightness), panel) < AppTheme::kLargeContrast && lightness > 0 && lightness < 1) {
            lightness = std::clamp(lightness + (darker ? -0.01 : 0.01), 0.0, 1.0);
        }
        return lightness;
    };
    out.few = readable(0.8);
    out.most = readable(0.3);
    return out;
}

QColor HeatmapCalendar::colorFor(QDate day, const Shades& shades) const {
    const ColorRoles& roles = AppTheme::current();
    if (day > shades.today) return roles.surface;
    const qint64 count = m_normalized.value(day, 0);
    if (count == 0) return withAlpha(roles.onSurface, 0.08);
    const qreal ratio = qBound<qreal>(0, qreal(count) / qreal(qMax<qint64>(m_maxCount, 1)), 1);
    const QColor& hsl = shades.primary;
    const double lightness = shades.few + (shades.most - shades.few) * ratio;
    return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), float(lightness), hsl.alphaF()).toRgb();
}

void HeatmapCalendar::setPanelTint(const QColor& tint) {
    if (tint == m_panelTint) return;
    m_panelTint = tint;
    update();
}

QColor HeatmapCalendar::panelColor() const { return AppTheme::over(m_panelTint, AppTheme::current().surface); }

QList<QPair<int, int>> HeatmapCalendar::monthLabels() const {
    const int columns = weeks();
    const QDate start = startDate();
    QSet<int> takenColumns;
    QList<QPair<int, int>> out;
    for (int i = 0; i < 7 * columns; ++i) {
        const QDate day = start.addDays(i);
        if (day.day() != 1) continue;
        const int column = qMin(i / 7, columns - 1);
        if (takenColumns.contains(column)) continue;
        takenColumns.insert(column);
        out.append({column, day.month()});
    }
    return out;
}

QString HeatmapCalendar::formatDate(QDate day) { return LocalDay::dayText(day); }

QString HeatmapCalendar::labelText() const {
    if (!m_hovered) return {};
    const AppLocalizations l10n = AppLocalizations::of();
    const QDateTime key = m_hovered->startOfDay();
    const qint64 count = m_counts.value(key, 0);
    const qint64 seconds = m_durations.value(key, 0);
    return formatDate(*m_hovered) + QStringLiteral("  ") + l10n.heatmapReviews() + QLatin1Char(' ') +
           ChartFormat::count(count) + QStringLiteral("  ") + l10n.heatmapTime() + QLatin1Char(' ') +
           DurationFormat::duration(seconds);
}

QSize HeatmapCalendar::sizeHint() const { return {m_maxWeeks * kCell + kReservedWidth, height()}; }

QSize HeatmapCalendar::minimumSizeHint() const { return {0, height()}; }

qreal HeatmapCalendar::columnOpacity(int column) const {
    const int elapsed = m_fadeStarted ? m_fade->currentTime() : 0;
    const qreal progress = qMin<qreal>(1, qreal(elapsed) / (kFadeBaseMs + kFadeStepMs * column));
    static const QEasingCurve easeOut(QEasingCurve::OutQuad);
    return easeOut.valueForProgress(progress);
}

void HeatmapCalendar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_fadeStarted) return;
    m_fadeStarted = true;
    m_fade->start();
}

void HeatmapCalendar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorRoles& roles = AppTheme::current();
    const int columns = weeks();
    const QDate start = startDate();
    const QRectF grid = gridRect();
    QRectF hoveredRect;
    qreal hoveredOpacity = 0;
    // Worked out once: each square's shade otherwise searches for its readable ends again.
    const Shades squareShades = shades();
    for (int c = 0; c < columns; ++c) {
        const qreal opacity = columnOpacity(c);
        if (opacity <= 0) continue;
        painter.setOpacity(opacity);
        for (int r = 0; r < kRows; ++r) {
            const QDate day = start.addDays(7 * c + r);
            const QRectF square = squareRect(c, r);
            if (m_hovered && day == *m_hovered) {
                hoveredRect = square;
                hoveredOpacity = opacity;
            }
            painter.setPen(Qt::NoPen);
            painter.setBrush(colorFor(day, squareShades));
            painter.drawRoundedRect(square, kCornerRadius, kCornerRadius);
        }
    }
    if (!hoveredRect.isNull()) {
        // A soft glow (blur 4, spread 1) in the primary colour at 40 %, then the border.
        painter.setOpacity(hoveredOpacity);
        painter.setBrush(Qt::NoBrush);
        for (int i = 1; i <= 4; ++i) {
            const qreal grow = 1 + i * 0.75;
            painter.setPen(QPen(withAlpha(roles.primary, 0.4 * (1 - i / 5.0)), 1.5));
            painter.drawRoundedRect(hoveredRect.adjusted(-grow, -grow, grow, grow), kCornerRadius + grow,
                                    kCornerRadius + grow);
        }
        painter.setPen(QPen(roles.primary, kHoverBorder));
        painter.setBrush(colorFor(*m_hovered, squareShades));
        painter.drawRoundedRect(hoveredRect, kCornerRadius, kCornerRadius);
    }
    painter.setOpacity(1);
    QFont font = this->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(withAlpha(roles.onSurface, 0.65));
    for (const auto& [column, month] : monthLabels()) {
        const QRectF slot(grid.left() + column * kCell - kMonthOverhang, grid.bottom(), kCell + 2 * kMonthOverhang,
                          kMonthRowHeight);
        painter.drawText(slot, Qt::AlignCenter | Qt::TextSingleLine, ChartFormat::shortMonth(month));
    }
}

void HeatmapCalendar::handleHover(const QPointF& position) {
    const QPointF at = position - gridRect().topLeft();
    const int column = int(std::floor(at.x() / kCell));
    const int row = int(std::floor(at.y() / kCell));
    if (column < 0 || column >= weeks() || row < 0 || row >= kRows) return;
    const QDate day = dateAt(column, row);
    if (day > today()) return;
    setHovered(day);
}

void HeatmapCalendar::setHovered(std::optional<QDate> day) {
    if (day == m_hovered) return;
    m_hovered = day;
    update();
    emit hoveredDateChanged();
}

void HeatmapCalendar::mouseMoveEvent(QMouseEvent* event) {
    handleHover(event->position());
    QWidget::mouseMoveEvent(event);
}

void HeatmapCalendar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) handleHover(event->position());
    QWidget::mousePressEvent(event);
}

void HeatmapCalendar::leaveEvent(QEvent* event) {
    setHovered(std::nullopt);
    QWidget::leaveEvent(event);
}
