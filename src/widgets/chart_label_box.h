#pragma once

#include <QColor>
#include <QList>
#include <QMarginsF>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

// One run of a chart label's text, in its own colour.
struct ChartLabelRun {
    QString text;
    QColor color = Qt::white;
    bool operator==(const ChartLabelRun&) const = default;
};

// How a chart label looks: a rounded box of translucent black holding one line of text.
struct ChartLabelStyle {
    qreal radius = 6;
    QMarginsF padding{8, 3, 8, 3};
    int fontPixelSize = 14;
    QColor background = QColor::fromRgbF(0, 0, 0, 0.87f);
    bool operator==(const ChartLabelStyle&) const = default;
};

// What a chart shows for its touched item.
struct ChartLabel {
    QList<ChartLabelRun> runs;
    ChartLabelStyle style;

    // The runs in one colour.
    static ChartLabel plain(const QString& text, const ChartLabelStyle& style = {});
    QString text() const;
    bool isEmpty() const { return text().isEmpty(); }
    bool operator==(const ChartLabel&) const = default;
};

// The one floating label of a page of charts. It lies over everything of its parent, so no
// chart or panel clips it, lets the pointer through, and is placed by the chart that owns the
// touched item: its top edge centred on a point of that chart, moved as little as needed to
// stay inside the parent. Presenting a label replaces the one shown before.
class ChartLabelBox : public QWidget {
    Q_OBJECT
public:
    explicit ChartLabelBox(QWidget* parent);

    // Shows `label` with the middle of its top edge at `topCentre` (in `chart`'s coordinates).
    void present(const ChartLabel& label, QWidget* chart, QPointF topCentre);
    void dismiss();

    const ChartLabel& label() const { return m_label; }
    // The chart that placed the label shown, none while hidden.
    QWidget* owner() const { return isVisibleTo(parentWidget()) ? m_owner.data() : nullptr; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;

    ChartLabel m_label;
    QPointer<QWidget> m_owner;
};
