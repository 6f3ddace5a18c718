#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>

#include "widgets/stat_chart.h"

// The measures of a dashboard donut for the space its box is given. From 200 px on the donut
// is regular with a side of 200; below that it is compact and takes 0.82 of the space.
struct DonutGeometry {
    bool compact = false;
    qreal side = 200;
    qreal ringWidth = 64;
    qreal holeRadius = 48;
    qreal percentFontSize = 20;
    qreal captionFontSize = 15;

    static DonutGeometry forSpace(qreal width, qreal height);
};

struct DonutSection {
    qreal weight = 0;
    QColor color;
    bool operator==(const DonutSection&) const = default;
};

// A donut of weighted sections, the first starting at the top and the others following
// clockwise, with a percentage, a caption and an information icon in its hole. It grows in:
// at progress t every section weighs its weight × t and a transparent filler takes the rest,
// so the ring fills clockwise from the top; the filler cannot be touched.
class StatDonutChart : public StatChart {
    Q_OBJECT
public:
    static constexpr int kGrowMs = 1500;
    static constexpr int kInfoIconSize = 14;

    explicit StatDonutChart(QWidget* parent = nullptr);

    void setSections(QList<DonutSection> sections);
    const QList<DonutSection>& sections() const { return m_sections; }
    void setCentre(int percent, const QString& caption, const QString& infoText);
    int percent() const { return m_percent; }
    // The share of the full turn the percentage arc covers once grown (0.84 for 84 %), and the
    // radius of its middle line.
    qreal percentArcFraction() const;
    qreal percentArcRadius() const;
    static constexpr qreal kPercentArcWidth = 3;
    QString caption() const { return m_caption; }
    QString infoText() const { return m_info; }

    DonutGeometry donutGeometry() const { return DonutGeometry::forSpace(width(), height()); }
    // The donut's square, centred in the widget.
    QRectF donutRect() const;
    // Where the information icon lies in the hole.
    QRectF infoIconRect() const;

    // Plays the grow-in from 0 (also when the donut is shown again after being hidden).
    void playGrowIn();
    qreal growProgress() const { return m_progress; }
    // Jumps the grow-in to `t` (tests, and the end of the animation).
    void setGrowProgress(qreal t);
    void finishGrowIn();

    int indexAt(const QPointF& position) const override;
    int positionCount() const override { return int(m_sections.size()); }
    QPointF labelAnchor() const override { return {width() / 2.0, 0}; }

signals:
    // The information icon was clicked.
    void infoRequested();

protected:
    void paintPlot(QPainter& painter) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The sections as drawn now: grown by the progress, followed by the filler while growing.
    QList<qreal> grownWeights() const;

    QList<DonutSection> m_sections;
    int m_percent = 0;
    QString m_caption;
    QString m_info;
    qreal m_progress = 1.0;
    QPointer<QVariantAnimation> m_grow;
};
