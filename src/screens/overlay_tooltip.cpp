/*
 * Shows a text bubble beside a control while the pointer is over it. An event filter on the
 * control turns entering into showBubble() and leaving or hiding into hideBubble(). m_entry is the
 * one record of whether a bubble exists; as a QPointer it also turns null when the bubble is
 * destroyed from elsewhere.
 */
#include "screens/overlay_tooltip.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "widgets/tooltip_overlay.h"

namespace {

constexpr int kMaxLines = 8;

// At most eight lines, the last one cut with an ellipsis when there were more.
QString clampLines(const QString& message) {
    QStringList lines = message.split(QLatin1Char('\n'));
    // Eight lines pass unchanged; nine come out as the first eight with the ellipsis on the
    // eighth.
    if (lines.size() <= kMaxLines) return message;
    lines = lines.mid(0, kMaxLines);
    lines.last() += QChar(0x2026);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

OverlayTooltip::OverlayTooltip(QWidget* child, const QString& message, bool showOnLeft)
    : QObject(child), m_child(child), m_message(message), m_showOnLeft(showOnLeft) {
    child->installEventFilter(this);
}

// The bubble is created on the window, not on this object, so it has to be removed here.
OverlayTooltip::~OverlayTooltip() { delete m_entry.data(); }

QLabel* OverlayTooltip::bubble() const { return m_entry; }

void OverlayTooltip::setMessage(const QString& message) {
    m_message = message;
    if (m_entry) m_entry->setText(clampLines(message));
    // The bubble is the control's only label: its first line names the control, the rest
    // (the keyboard hints) describes it.
    const qsizetype lineEnd = message.indexOf(QLatin1Char('\n'));
    // "Flip:" over "Space" gives the name "Flip" and the description "Space"; a single line clears
    // the description.
    QString name = lineEnd < 0 ? message : message.left(lineEnd);
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    m_child->setAccessibleName(name);
    m_child->setAccessibleDescription(lineEnd < 0 ? QString() : message.mid(lineEnd + 1));
}

bool OverlayTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_child) {
        switch (event->type()) {
            case QEvent::Enter: showBubble(); break;
            case QEvent::Leave:
            case QEvent::Hide: hideBubble(); break;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void OverlayTooltip::showBubble() {
    if (m_entry) return;
    QWidget* overlay = m_child->window();
    auto* bubble = new OverlayBubble(overlay);
    bubble->setTextFormat(Qt::PlainText);
    bubble->setText(clampLines(m_message));
    auto* shadow = new QGraphicsDropShadowEffect(bubble);
    shadow->setColor(QColor(0, 0, 0, 66));
    shadow->setOffset(0, 2);
    shadow->setBlurRadius(4);
    bubble->setGraphicsEffect(shadow);
    // The size must be settled first: the left placement subtracts the bubble's width.
    bubble->adjustSize();
    const QPoint topLeft = m_child->mapTo(overlay, QPoint(0, 0));
    // For a control at x 100, 40 wide, the right side gives 148; a 60 wide bubble on the left
    // gives 32.
    const int x = m_showOnLeft ? topLeft.x() - 8 - bubble->width() : topLeft.x() + m_child->width() + 8;
    bubble->move(x, topLeft.y());
    bubble->show();
    bubble->raise();
    m_entry = bubble;
    emit shownChanged(true);
}

void OverlayTooltip::hideBubble() {
    if (!m_entry) return;
    delete m_entry.data();
    emit shownChanged(false);
}
