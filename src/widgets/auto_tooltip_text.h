#pragma once

#include <QPointer>
#include <QWidget>

// A tooltip that shows `text` as written: Qt would read markup in it as rich text (and load
// the images it names).
QString plainToolTip(const QString& text);

// A label of at most `maxLines` lines, cut with an ellipsis; when it is cut, resting the
// pointer on it for 400 ms shows the full text as a tooltip. The text is plain text.
class AutoTooltipText : public QWidget {
    Q_OBJECT
public:
    explicit AutoTooltipText(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);

    static constexpr int kHoverDelayMs = 400;

    QString text() const { return m_text; }
    void setText(const QString& text);
    int maxLines() const { return m_maxLines; }
    void setMaxLines(int maxLines);
    // Horizontal placement of each line; left by default.
    void setAlignment(Qt::Alignment alignment);

    // True when the text does not fit the label's current width in maxLines lines.
    bool isCut() const;
    // What is drawn: the lines, the last one ending in an ellipsis when cut.
    QStringList shownLines() const;
    // The tooltip text, empty when the label has none.
    QString fullTextTooltip() const { return isCut() ? m_text : QString(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Layout {
        QStringList lines;
        bool cut = false;
    };
    Layout layoutFor(int width) const;
    void cancelHover();
    void showTooltip();

    QString m_text;
    int m_maxLines;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    QPointer<QObject> m_hoverTimer;
};
