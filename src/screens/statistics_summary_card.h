#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

// One column's figure with its two small lines (either may be empty).
struct StatFigure {
    QString figure, firstLine, secondLine;
    bool operator==(const StatFigure&) const = default;
};

// The body of a summary card: three labels over three figures, in columns of equal width
// separated by thin dividers. Each figure group is centred in its column and shrinks (never
// grows) to fit the column, so long figures are never cut.
class StatSummaryCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 3;
    static constexpr int kDividerWidth = 8;

    explicit StatSummaryCard(QWidget* parent = nullptr);

    void setContent(const QStringList& labels, const QList<StatFigure>& figures, const QColor& accent);
    const QStringList& labels() const { return m_labels; }
    const QList<StatFigure>& figures() const { return m_figures; }
    QColor accent() const { return m_accent; }

    // The width of one column at the current size.
    qreal columnWidth() const;
    // The scale figure group `column` is drawn at (1 when it fits), and its width as drawn.
    qreal figureScale(int column) const;
    qreal drawnFigureWidth(int column) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;
    QFont figureFont() const;
    QFont smallFont() const;
    qreal naturalFigureWidth(int column) const;

    QStringList m_labels;
    QList<StatFigure> m_figures;
    QColor m_accent;
};
