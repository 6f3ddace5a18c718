#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <functional>

#include "widgets/stat_chart.h"

// A smooth curve through every point: each stretch is a cubic whose control points lie at
// `smoothness` of the stretch's width along the neighbours' slope, with their y held between
// the y of the two points the stretch joins. The curve therefore never leaves the y range of
// its two points: no dip below a run of zeros, no rise above a peak.
QPainterPath smoothCurve(const QList<QPointF>& points, qreal smoothness = 0.35);

// A clip that uncovers its box from the left: the rectangle from (0, 0) to
// (width × fraction, height), the fraction held within 0 to 1.
struct HorizontalRevealClipper {
    qreal fraction = 1;
    QRectF getClip(const QSizeF& size) const;
};

// One line of a StatLineChart: a value per x, drawn with round caps and a dot of radius 4 at
// every point.
struct LineSeries {
    QList<qreal> values;
    QColor color;
    qreal width = 2;
    QList<qreal> dashes;  // dash and gap lengths in pixels; empty draws a solid line
    bool area = false;    // a fill under the line, from the colour at 25 % to transparent
    bool operator==(const LineSeries&) const = default;
};

// Lines over x = 0 .. count - 1 and y = 0 .. yMax, with a horizontal grid, labels in bands
// left, right and below the plot, a 1,500 ms move between successive data and a reveal from
// the left that plays whenever its key changes. A point counts as touched within 10 px of it,
// measured across only.
class StatLineChart : public StatChart {
    Q_OBJECT
public:
    static constexpr int kMoveMs = 1500;
    static constexpr int kRevealMs = 1500;
    static constexpr qreal kTouchDistance = 10;
    static constexpr qreal kDotRadius = 4;

    // A band of labels beside the plot, one at every grid line from 0 up to (not at) the top.
    struct SideAxis {
        int width = 48;
        QString zeroIcon;  // drawn in place of the label at 0
        QColor iconColor;
        std::function<QString(qreal value)> label;
    };
    static constexpr int kAxisGap = 8;
    static constexpr int kBottomBand = 28;
    static constexpr int kIconSize = 20;

    explicit StatLineChart(QWidget* parent = nullptr);

    void setData(QList<LineSeries> series, int count, qreal yMax, qreal gridStep);
    const QList<LineSeries>& series() const { return m_series; }
    int count() const { return m_count; }
    qreal yMax() const { return m_yMax; }
    qreal gridStep() const { return m_gridStep; }
    void setAxes(SideAxis left, SideAxis right, std::function<QString(int x)> bottom);
    const SideAxis& leftAxis() const { return m_left; }
    const SideAxis& rightAxis() const { return m_right; }
    // The values at which the side labels stand: 0, step, 2 step, ... below the top.
    QList<qreal> gridValues() const;

    // Restarts the reveal from 0 when the key differs from the last one.
    void setRevealKey(const QString& key);
    QString revealKey() const { return m_revealKey; }
    qreal revealFraction() const { return m_clipper.fraction; }
    // Ends the running move and reveal at once.
    void finishAnimations();
    bool isMoving() const;

    // The label box goes centred on the top edge of this widget (the chart's own when none).
    void setLabelAnchorWidget(QWidget* widget) { m_anchor = widget; }

    QRectF chartRect() const;
    // Point i of series s where it is drawn now (mid-move between the old and new data).
    QPointF pointAt(int series, int i) const;
    qreal xAt(int i) const;

    int indexAt(const QPointF& position) const override;
    int positionCount() const override { return m_count; }
    QPointF labelAnchor() const override;

protected:
    void paintPlot(QPainter& painter) override;

private:
    qreal drawnValue(int series, int i) const;
    qreal drawnYMax() const;
    void paintSideAxis(QPainter& painter, const SideAxis& axis, const QRectF& band);

    QList<LineSeries> m_series;
    QList<LineSeries> m_from;  // the data the move starts from
    int m_count = 0;
    qreal m_yMax = 1, m_fromYMax = 1;
    qreal m_gridStep = 1;
    qreal m_move = 1;  // progress of the move, 1 when at rest
    SideAxis m_left, m_right;
    std::function<QString(int)> m_bottom;
    QString m_revealKey;
    bool m_revealed = false;
    HorizontalRevealClipper m_clipper;
    QPointer<QVariantAnimation> m_moveAnimation;
    QPointer<QVariantAnimation> m_revealAnimation;
    QPointer<QWidget> m_anchor;
};
