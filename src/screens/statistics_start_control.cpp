/*
 * Paints a 40-pixel bar made of two buttons that look like one, and the popup menu of selectable
 * rows that belongs with it. Nothing here acts on a click or a choice: the buttons report hovering
 * and left presses through signals, and a row passes its value to the menu, which closes itself
 * and then emits the value again for its owner. Colours are read from the current theme during
 * painting, except for the row texts, whose palettes are rewritten when a palette change arrives.
 */
#include "screens/statistics_start_control.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidgetAction>

#include "screens/statistics_module.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"

namespace {
constexpr qreal kBarRadius = 10;
constexpr int kBarIconSize = 20;
constexpr int kSidePadding = 14;
constexpr int kIconGap = 8;
const QString kStartIcon = QStringLiteral("play");
const QString kMenuIcon = QStringLiteral("chevrons-up-down");
}  // namespace

// ---- StartBarButton ----

StartBarButton::StartBarButton(const QString& iconName, bool roundLeft, bool roundRight, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_roundLeft(roundLeft), m_roundRight(roundRight) {
    setFixedHeight(40);
    // Focus comes by Tab only, so a mouse click never leaves the focus ring on the button.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

// The label has to be stored before the calls below, because the size hint, the elided text and
// the tooltip are all worked out from m_label. An empty label turns the button into an icon-only
// square.
void StartBarButton::setLabel(const QString& label) {
    if (label == m_label) return;
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    updateTooltip();
    update();
}

void StartBarButton::setHighlighted(bool highlighted) {
    if (highlighted == m_highlighted) return;
    m_highlighted = highlighted;
    update();
}

QFont StartBarButton::labelFont() const {
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    return font;
}

QRect StartBarButton::labelRect() const {
    // Room for the icon on both sides keeps the centred label clear of it.
    const int side = kSidePadding + kBarIconSize + kIconGap;
    // Each side reserves 14 + 20 + 8 = 42 pixels, so a 200-pixel button leaves 116 for the text.
    // Below 84 pixels the width is held at 0 instead of going negative.
    return QRect(side, 0, qMax(0, width() - 2 * side), height());
}

QString StartBarButton::shownLabel() const {
    return QFontMetrics(labelFont()).elidedText(m_label, Qt::ElideRight, labelRect().width());
}

void StartBarButton::updateTooltip() {
    // An icon-only button has no text to cut, so a tooltip set from outside is left alone.
    if (m_label.isEmpty()) return;
    // The elided text differs from the full label exactly when something was cut. An empty string
    // takes away a tooltip that is no longer needed after the button has grown.
    setToolTip(shownLabel() != m_label ? plainToolTip(m_label) : QString());
}

QSize StartBarButton::sizeHint() const {
    if (m_label.isEmpty()) return {40, 40};
    // Uses the same 84 pixels of side room as labelRect(), so at this width the label fits without
    // an ellipsis. The two sums must change together.
    return {2 * (kSidePadding + kBarIconSize + kIconGap) + QFontMetrics(labelFont()).horizontalAdvance(m_label), 40};
}

QSize StartBarButton::minimumSizeHint() const {
    if (m_label.isEmpty()) return {40, 40};
    // Layouts may squeeze the button until 24 pixels are left for the text, 108 in all;
    // shownLabel() shortens the label on the way down.
    return {2 * (kSidePadding + kBarIconSize + kIconGap) + 24, 40};
}

void StartBarButton::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QColor background = roles.primary;
    QColor foreground = roles.onPrimary;
    // The disabled look is tested first, so a highlighted button that is disabled still turns
    // grey.
    if (!isEnabled()) {
        background = StatColors::withAlpha(roles.onSurface, 0.12);
        foreground = StatColors::withAlpha(roles.onSurface, 0.38);
    } else if (m_highlighted) {
        background = StatColors::lighten(roles.primary, roles.dark ? -0.06 : 0.08);
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const qreal left = m_roundLeft ? kBarRadius : 0;
    const qreal right = m_roundRight ? kBarRadius : 0;
    // The outline runs clockwise from the top left. Qt measures arc angles anticlockwise from
    // three o'clock, so a sweep of -90 turns each corner clockwise, beginning where the previous
    // line ended. On a square side the radius is 0, the lines meet in the corner itself and the
    // arcs are skipped.
    QPainterPath path;
    path.moveTo(r.left() + left, r.top());
    path.lineTo(r.right() - right, r.top());
    if (right > 0) path.arcTo(QRectF(r.right() - 2 * right, r.top(), 2 * right, 2 * right), 90, -90);
    path.lineTo(r.right(), r.bottom() - right);
    if (right > 0) path.arcTo(QRectF(r.right() - 2 * right, r.bottom() - 2 * right, 2 * right, 2 * right), 0, -90);
    path.lineTo(r.left() + left, r.bottom());
    if (left > 0) path.arcTo(QRectF(r.left(), r.bottom() - 2 * left, 2 * left, 2 * left), 270, -90);
    path.lineTo(r.left(), r.top() + left);
    if (left > 0) path.arcTo(QRectF(r.left(), r.top(), 2 * left, 2 * left), 180, -90);
    path.closeSubpath();
    painter.fillPath(path, background);

    const qreal dpr = devicePixelRatioF();
    if (m_label.isEmpty()) {
        painter.drawPixmap((width() - kBarIconSize) / 2, (height() - kBarIconSize) / 2,
                           AppIcons::pixmap(m_iconName, foreground, kBarIconSize, dpr));
    } else {
        const QFontMetrics metrics(labelFont());
        const QString text = shownLabel();
        const int textWidth = metrics.horizontalAdvance(text);
        const QRect area = labelRect();
        // The text alone is centred and the icon hangs off its left edge. For a 200-pixel button
        // and a 60-pixel text, textX is 42 + (116 - 60) / 2 = 70 and the icon starts at 42. When
        // the text fills the whole area the icon starts at 14, which is the side padding.
        const int textX = area.left() + (area.width() - textWidth) / 2;
        painter.drawPixmap(textX - kIconGap - kBarIconSize, (height() - kBarIconSize) / 2,
                           AppIcons::pixmap(m_iconName, foreground, kBarIconSize, dpr));
        painter.setFont(labelFont());
        painter.setPen(foreground);
        // Drawing is clipped to this rectangle, so one spare pixel guards the edge of the last
        // letter.
        painter.drawText(QRect(textX, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         text);
    }
    // The ring gets the same path as the fill, so it follows whichever corners are rounded.
    if (hasFocus()) AppTheme::paintFocusRing(painter, path, background);
}

void StartBarButton::enterEvent(QEnterEvent* event) {
    emit hoverEntered();
    QAbstractButton::enterEvent(event);
}

void StartBarButton::leaveEvent(QEvent* event) {
    emit hoverLeft();
    QAbstractButton::leaveEvent(event);
}

void StartBarButton::mousePressEvent(QMouseEvent* event) {
    // Only the left button is reported, in screen coordinates, which is what a popup menu is
    // positioned by. The base class still gets the event, so the normal clicked() handling goes on
    // working.
    if (event->button() == Qt::LeftButton) emit pressedAt(event->globalPosition().toPoint());
    QAbstractButton::mousePressEvent(event);
}

void StartBarButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // A new width can start or end the cutting of the label, so the tooltip is decided again.
    updateTooltip();
}

// ---- StatsStartReviewControl ----

StatsStartReviewControl::StatsStartReviewControl(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("startReviewControl"));
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_start = new StartBarButton(kStartIcon, true, false, this);
    m_start->setObjectName(QStringLiteral("startReviewButton"));
    // Stretch 1 gives this half all the spare width; the trigger beside it stays 40 wide.
    row->addWidget(m_start, 1);
    m_trigger = new StartBarButton(kMenuIcon, false, true, this);
    m_trigger->setObjectName(QStringLiteral("groupDropdownTrigger"));
    m_trigger->setFixedWidth(40);
    m_trigger->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_trigger);
}

void StatsStartReviewControl::paintEvent(QPaintEvent*) {
    // A hairline between the halves: one bar with two parts.
    QPainter painter(this);
    const QColor line = StatColors::withAlpha(AppTheme::current().onPrimary, 0.35);
    painter.fillRect(QRect(m_trigger->x(), 8, 1, height() - 16), line);
}

// ---- StatsGroupDropdownItem ----

StatsGroupDropdownItem::StatsGroupDropdownItem(const QString& value, const QString& label, bool isSelected,
                                               qint64 newCount, qint64 reviewCount, const QString& countText,
                                               QWidget* parent)
    : QWidget(parent), m_value(value), m_isSelected(isSelected) {
    Q_UNUSED(newCount);
    Q_UNUSED(reviewCount);
    setFixedHeight(StatsGroupMenu::kRowHeight);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(12);
    m_label = new AutoTooltipText(label, 1, this);
    // The label's own text width is ignored in layout, so a long name cannot widen the row, and
    // the counts beside it keep the space they need.
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QFont labelFont = m_label->font();
    if (isSelected) labelFont.setWeight(QFont::DemiBold);
    m_label->setFont(labelFont);
    row->addWidget(m_label, 1, Qt::AlignVCenter);
    m_counts = new QLabel(countText, this);
    m_counts->setTextFormat(Qt::PlainText);
    QFont countFont = m_counts->font();
    countFont.setPixelSize(12);
    m_counts->setFont(countFont);
    row->addWidget(m_counts, 0, Qt::AlignVCenter);
    applyColors();
}

QString StatsGroupDropdownItem::label() const { return m_label->text(); }
QString StatsGroupDropdownItem::countText() const { return m_counts->text(); }

// Runs once both labels exist and again on each palette change. It sets the palettes of the
// children and not of the row, so it does not set off the row's own changeEvent() again.
void StatsGroupDropdownItem::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    QPalette labelPalette = m_label->palette();
    labelPalette.setColor(QPalette::WindowText, m_isSelected ? roles.primary : roles.onSurface);
    m_label->setPalette(labelPalette);
    QPalette countPalette = m_counts->palette();
    countPalette.setColor(QPalette::WindowText, m_isSelected ? roles.primary : roles.onSurfaceVariant);
    m_counts->setPalette(countPalette);
}

void StatsGroupDropdownItem::setHover(bool hovered) {
    if (hovered == m_hovered) return;
    m_hovered = hovered;
    update();
}

void StatsGroupDropdownItem::paintEvent(QPaintEvent*) {
    // A row that is not hovered paints nothing, which lets the menu's panel show through.
    if (!m_hovered) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::current().hover);
    painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
}

void StatsGroupDropdownItem::enterEvent(QEnterEvent* event) {
    setHover(true);
    QWidget::enterEvent(event);
}

void StatsGroupDropdownItem::leaveEvent(QEvent* event) {
    setHover(false);
    QWidget::leaveEvent(event);
}

// Accepting the press stops it from travelling up to the menu and makes this row the receiver of
// the matching release.
void StatsGroupDropdownItem::mousePressEvent(QMouseEvent* event) { event->accept(); }

void StatsGroupDropdownItem::mouseReleaseEvent(QMouseEvent* event) {
    // The choice is made on release, and only with the pointer still inside the row, so dragging
    // off before letting go cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit chosen(m_value);
}

void StatsGroupDropdownItem::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) applyColors();
    QWidget::changeEvent(event);
}

// ---- StatsGroupMenu ----

StatsGroupMenu::StatsGroupMenu(QWidget* parent) : QMenu(parent) {
    setObjectName(QStringLiteral("statsGroupMenu"));
    // The menu deletes itself once closed, so it serves for one opening and its pointer must not
    // be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    // Translucent, frameless and without the system shadow: otherwise a square window would show
    // behind the rounded corners painted below.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setContentsMargins(0, 4, 0, 4);
}

void StatsGroupMenu::addItem(StatsGroupDropdownItem* item) {
    auto* action = new QWidgetAction(this);
    action->setText(item->label());
    item->setParent(this);
    // The action takes ownership of the row, and the menu owns the action, so callers must not
    // delete the item themselves.
    action->setDefaultWidget(item);
    // Closing comes first, so the menu is gone from the screen before a receiver reacts. Deletion
    // on close is deferred to the event loop, which keeps the menu and the row's value alive
    // through the emit.
    connect(item, &StatsGroupDropdownItem::chosen, this, [this](const QString& value) {
        close();
        emit chosen(value);
    });
    connect(action, &QAction::triggered, item, [this, item] {
        // Enter on the keyboard's active row.
        close();
        emit chosen(item->value());
    });
    addAction(action);
    m_items << item;
}

void StatsGroupMenu::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(roles.outlineVariant, 1));
    painter.setBrush(roles.surfaceContainer);
    // The half-pixel inset puts the 1-pixel border on whole pixels, so it stays sharp and is not
    // cut at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}
