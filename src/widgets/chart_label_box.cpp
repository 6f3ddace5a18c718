/*
 * Draws one line of text, made of runs in their own colours, in a rounded box floating above a
 * parent widget. A label passed to present() is stored first, then measured by sizeHint() and
 * clamped into the parent, and paintEvent() later draws it from the stored copy. Measuring and
 * painting cut the text into the same pieces with the same two fonts, so the room reserved matches
 * what is drawn.
 */
#include "widgets/chart_label_box.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

ChartLabel ChartLabel::plain(const QString& text, const ChartLabelStyle& style) {
    return {{{text, Qt::white}}, style};
}

QString ChartLabel::text() const {
    QString out;
    for (const ChartLabelRun& run : runs) out += run.text;
    return out;
}

ChartLabelBox::ChartLabelBox(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chartLabelBox"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
}

QFont ChartLabelBox::labelFont() const {
    QFont f = font();
    f.setPixelSize(m_label.style.fontPixelSize);
    return f;
}

namespace {

// Pictographs (the coloured circles of the labels) come from the colour emoji font, whatever
// the text font holds at their code points.
bool isPictograph(char32_t c) { return c >= 0x1F000; }

// The text cut where it changes between pictographs and the rest.
QList<QPair<QString, bool>> pieces(const QString& text) {
    QList<QPair<QString, bool>> out;
    // Goes by code points, not UTF-16 units: a pictograph is a surrogate pair there, and neither
    // half would reach 0x1F000. "A", U+1F534, U+1F535, "B" gives three pieces, the two circles
    // sharing one.
    for (const char32_t c : text.toUcs4()) {
        const bool pictograph = isPictograph(c);
        if (out.isEmpty() || out.last().second != pictograph) out.append({QString(), pictograph});
        out.last().first += QString::fromUcs4(&c, 1);
    }
    return out;
}

QFont emojiFont(const QFont& text) {
    QFont f(QStringLiteral("Noto Color Emoji"));
    // Needs a text font sized in pixels, as labelFont() makes it; pixelSize() is -1 for one sized
    // in points.
    f.setPixelSize(text.pixelSize());
    return f;
}

qreal advance(const QString& text, const QFont& font) {
    qreal width = 0;
    for (const auto& [piece, pictograph] : pieces(text)) {
        width += QFontMetricsF(pictograph ? emojiFont(font) : font).horizontalAdvance(piece);
    }
    return width;
}

}  // namespace

QSize ChartLabelBox::sizeHint() const {
    const QFont f = labelFont();
    const QFontMetricsF metrics(f);
    qreal width = 0;
    for (const ChartLabelRun& run : m_label.runs) width += advance(run.text, f);
    const QMarginsF& pad = m_label.style.padding;
    // Rounded up so that a fraction of a pixel is not cut off: a text 50.2 wide with 8 on both
    // sides gives 67.
    return {int(std::ceil(width + pad.left() + pad.right())),
            int(std::ceil(metrics.height() + pad.top() + pad.bottom()))};
}

void ChartLabelBox::present(const ChartLabel& label, QWidget* chart, QPointF topCentre) {
    QWidget* host = parentWidget();
    if (!host || !chart || label.isEmpty()) {
        dismiss();
        return;
    }
    if (!(label == m_label)) {
        m_label = label;
        update();
    }
    m_owner = chart;
    // Only after m_label is set, since sizeHint() measures the stored label.
    const QSize size = sizeHint();
    const QPointF at = chart->mapTo(host, topCentre.toPoint());
    // With a host 300 wide and a box 80 wide, a centre at 290 gives 250, which the clamp below
    // pulls back to 220. In a host narrower than the box the outer qMax wins and the box starts at
    // 0.
    int x = int(std::lround(at.x() - size.width() / 2.0));
    int y = int(std::lround(at.y()));
    // Inside the host, as far as it is large enough.
    x = qMax(0, qMin(x, host->width() - size.width()));
    y = qMax(0, qMin(y, host->height() - size.height()));
    setGeometry(x, y, size.width(), size.height());
    raise();
    show();
}

void ChartLabelBox::dismiss() {
    m_owner.clear();
    hide();
}

void ChartLabelBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const ChartLabelStyle& style = m_label.style;
    painter.setPen(Qt::NoPen);
    painter.setBrush(style.background);
    painter.drawRoundedRect(QRectF(rect()), style.radius, style.radius);
    const QFont f = labelFont();
    painter.setFont(f);
    const QFontMetricsF metrics(f);
    qreal x = style.padding.left();
    // drawText() takes the baseline, not the top edge, hence the ascent; pictographs sit on the
    // same baseline.
    const qreal baseline = style.padding.top() + metrics.ascent();
    const QFont emoji = emojiFont(f);
    for (const ChartLabelRun& run : m_label.runs) {
        painter.setPen(run.color);
        for (const auto& [piece, pictograph] : pieces(run.text)) {
            painter.setFont(pictograph ? emoji : f);
            painter.drawText(QPointF(x, baseline), piece);
            x += QFontMetricsF(painter.font()).horizontalAdvance(piece);
        }
    }
}
