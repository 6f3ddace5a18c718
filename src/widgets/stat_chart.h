#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

// The painted charts of the statistics dashboard.
//
// StatChart is the common part: it turns the pointer into item selections, reads the
// dashboard's entrance progress, draws a band of labels under the plot and says where the
// page's one label box (ChartLabelBox) goes. The chart only reports what the pointer did; the
// owner decides which item is touched and hands that back with setTouchedIndex.

class StatChart : public QWidget {
    Q_OBJECT
public:
    // The labels under the plot, one per position 0 .. positionCount() - 1.
    struct LabelBand {
        int height = 22;
        int gap = 8;  // from the top of the band to the text
        int fontPixelSize = 10;
        qreal opacity = 0.7;  // of the on-surface colour
        std::function<QString(int position)> labelFor;
    };

    static constexpr qreal kLabelRise = 42;  // the label box's top edge above the chart's top
    static constexpr int kLongPressMs = 500;

    explicit StatChart(QWidget* parent = nullptr);

    // The items grow with the entrance's value; each of its ticks repaints the chart. None
    // means fully grown.
    void setEntrance(QVariantAnimation* entrance);
    qreal entranceValue() const;

    void setLabelBand(LabelBand band);
    const LabelBand& labelBand() const { return m_band; }

    // The touched item (-1 for none); only repaints.
    int touchedIndex() const { return m_touched; }
    void setTouchedIndex(int index);

    // The item under `position` (widget coordinates), -1 for none.
    virtual int indexAt(const QPointF& position) const = 0;
    // The number of item positions along the x axis.
    virtual int positionCount() const = 0;
    // Where the middle of the label box's top edge goes: centred, kLabelRise above the top.
    virtual QPointF labelAnchor() const { return {width() / 2.0, -kLabelRise}; }

    // The area of the plot: everything above the label band.
    QRectF plotRect() const;
    // The horizontal middle of position i: the positions share the width equally.
    qreal positionCentre(int i) const;

signals:
    // The pointer moved or pressed; `index` is the item under it, -1 for none.
    void touched(int index);
    // A press that ended a drag or a long press was released.
    void touchEnded();
    // The pointer left the chart.
    void left();

protected:
    void paintEvent(QPaintEvent* event) override;
    virtual void paintPlot(QPainter& painter) = 0;

    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void paintLabelBand(QPainter& painter);

    QPointer<QVariantAnimation> m_entrance;
    QMetaObject::Connection m_entranceConnection;
    LabelBand m_band;
    int m_touched = -1;
    bool m_pressed = false;
    bool m_dragged = false;
    bool m_longPressed = false;
    QPointF m_pressAt;
    QPointer<QObject> m_longPressTimer;
};

// A vertical fill of a bar or bar segment: from `bottom` at its lower edge to `top` at its
// upper edge.
struct BarFill {
    QColor bottom, top;
    static BarFill solid(const QColor& color) { return {color, color}; }
    bool operator==(const BarFill&) const = default;
};

struct BarSegment {
    qreal value = 0;
    BarFill fill;
};

// One bar: its segments stacked from 0 upward, in order.
struct ChartBar {
    QList<BarSegment> segments;
    qreal total() const;
};

// Bars at x = 0, 1, ..., one per position, each grown by the entrance value, with all four
// corners rounded. A bar whose grown height is not above 0 is not drawn and cannot be touched;
// the others can be touched within `kTouchSlop` pixels of their edges.
class StatBarChart : public StatChart {
    Q_OBJECT
public:
    static constexpr qreal kTouchSlop = 4;

    explicit StatBarChart(QWidget* parent = nullptr);

    void setBars(QList<ChartBar> bars);
    const QList<ChartBar>& bars() const { return m_bars; }
    void setBarWidth(qreal width);
    qreal barWidth() const { return m_barWidth; }
    void setCornerRadius(qreal radius);
    void setYMax(qreal yMax);
    qreal yMax() const { return m_yMax; }
    // The touched bar's fill in place of its own; none keeps the bar as it is.
    void setHighlight(std::optional<BarFill> fill);

    // The bar's rectangle as drawn now; empty when the bar is not drawn.
    QRectF barRect(int i) const;
    // The fill bar i is drawn with now (the highlight while touched); for one-segment bars.
    BarFill drawnFill(int i) const;

    int indexAt(const QPointF& position) const override;
    int positionCount() const override { return int(m_bars.size()); }

protected:
    void paintPlot(QPainter& painter) override;

private:
    QList<ChartBar> m_bars;
    qreal m_barWidth = 16;
    qreal m_radius = 4;
    qreal m_yMax = 1;
    std::optional<BarFill> m_highlight;
};
