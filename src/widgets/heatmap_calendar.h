#pragma once

#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>

class QVariantAnimation;

// A year of review activity: one square per calendar day, seven days to a column, the last
// column ending with today, coloured by the day's count against the busiest day. The grid is
// centred in the view's width and the month numbers sit in a row under it. Pointing at a
// square selects its day; the owner shows the label (labelText) at labelAnchor.
class HeatmapCalendar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCell = 17;
    static constexpr qreal kSquare = 14;
    static constexpr int kRows = 7;
    static constexpr int kGridHeight = kCell * kRows;
    static constexpr int kMonthRowHeight = 14;
    static constexpr int kReservedWidth = 10;
    static constexpr qreal kLabelRise = 42;

    explicit HeatmapCalendar(int maxWeeks = 53, QWidget* parent = nullptr);

    // Takes the per-day maps (keys at local midnight). Counts are normalised only when a map
    // differs from the one held; the same maps keep everything, the selected day included.
    void setData(const QMap<QDateTime, qint64>& counts, const QMap<QDateTime, qint64>& durations);

    int maxWeeks() const { return m_maxWeeks; }
    // Columns for the current width: (width - 10) / 17, at least 1, at most maxWeeks.
    int weeks() const;
    QDate today() const;
    // The top square of the first column.
    QDate startDate() const;
    QDate dateAt(int column, int row) const;
    QRectF gridRect() const;
    // The square of `day` in view coordinates.
    QRectF squareRect(int column, int row) const;
    // The colour of the day's square (a day after today gets the surface colour). A day with
    // reviews stands out from the panel behind the squares at 3:1.
    QColor colorFor(QDate day) const;
    // The panel's tint over the theme's surface (translucent; none = the bare surface).
    void setPanelTint(const QColor& tint);
    QColor panelColor() const;
    qint64 maxCount() const { return m_maxCount; }
    // (column, month number) of every month label, left to right.
    QList<QPair<int, int>> monthLabels() const;

    std::optional<QDate> hoveredDate() const { return m_hovered; }
    // "2026-03-07  reviews: 12  time: 5m 30s" for the selected day; empty without one.
    QString labelText() const;
    // Where the middle of the label's top edge goes: centred, 42 above the view.
    QPointF labelAnchor() const { return {width() / 2.0, -kLabelRise}; }

    // The left-to-right fade-in of the squares; tests may set its time.
    QVariantAnimation* fadeIn() const { return m_fade; }

    static QString formatDate(QDate day);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void hoveredDateChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What every square's colour depends on besides its day; the same for all squares of a paint.
    struct Shades {
        QDate today;
        QColor primary;  // in HSL
        double few = 0;
        double most = 0;
    };
    Shades shades() const;
    QColor colorFor(QDate day, const Shades& shades) const;
    void rebuildNormalizedData();
    void handleHover(const QPointF& position);
    void setHovered(std::optional<QDate> day);
    qreal columnOpacity(int column) const;

    int m_maxWeeks;
    QMap<QDateTime, qint64> m_counts;
    QMap<QDateTime, qint64> m_durations;
    QMap<QDate, qint64> m_normalized;
    qint64 m_maxCount = 0;
    QColor m_panelTint = Qt::transparent;
    std::optional<QDate> m_hovered;
    QVariantAnimation* m_fade;
    bool m_fadeStarted = false;
};
