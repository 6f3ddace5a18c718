/*
 * Lays out one section's screen above a bottom navigation bar and keeps the two in step with a
 * shared index notifier. A tap goes through updateSelectedIndex(), which shows the section and
 * then publishes the index; a change from outside arrives through the notifier and takes the same
 * showSection() step. The screen is built anew each time it is shown and the old one is deleted
 * later. Lock and inbox notifiers feed the pulsing dots, and the zen notifier hides the bar. The
 * notifiers are used but not owned, and each of them may be null.
 */
#include "widgets/responsive_scaffold.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/floating_snack_bar.h"

namespace {

constexpr int kIconSize = 24;
constexpr int kBoxPadH = 16, kBoxPadV = 4;
constexpr int kItemTop = 8, kLabelGap = 4, kItemBottom = 8;
constexpr int kLabelPixelSize = 12;
// Positions in the section list: the lock dot belongs to the third section and the unread dot to
// the fourth, so reordering the sections means changing these. Index 0 is tied to the statistics
// callback in the same way.
constexpr int kCardsIndex = 2, kSettingsIndex = 3;
// Larger than any real bar, so the clamp in moveItemFocus() turns it into the first or last item:
// from item 1 of 4, 1 + 1000 becomes 3.
constexpr int kFocusStepToEnd = 1000;

const QColor kOrange(255, 152, 0);
const QColor kRed(244, 67, 54);

// Measuring in sizeHint() and drawing in paintEvent() both use this font; if they differed, the
// reserved height would not fit the text.
QFont labelFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(kLabelPixelSize);
    return font;
}

// The bar's backdrop: the surface at 80 % with a thin top border.
class BottomBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const ColorRoles& roles = AppTheme::current();
        QColor fill = roles.surface;
        fill.setAlphaF(0.8f);
        painter.fillRect(rect(), fill);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(roles.outlineVariant, 0.5));
        // A pen 0.5 wide centred at 0.25 covers 0 to 0.5, so no part of the line is cut off at the
        // top edge.
        painter.drawLine(QPointF(0, 0.25), QPointF(width(), 0.25));
    }
};

}  // namespace

// Emits on each call, also when the same card is selected again or the selection is cleared with
// an empty optional.
void CurrentCardProvider::select(std::optional<FlashCard> card) {
    m_card = std::move(card);
    emit changed();
}

// Starts at the widget itself and takes the nearest scaffold above it. A screen joins the scaffold
// only after its factory has returned, so a call from its constructor yields null unless the
// factory gave it a parent.
CurrentCardProvider* CurrentCardScope::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* scaffold = qobject_cast<const ResponsiveScaffold*>(w)) return scaffold->cardProvider();
    }
    return nullptr;
}

BottomNavItem::BottomNavItem(const QString& label, const QString& icon, QWidget* parent)
    : QAbstractButton(parent), m_label(label), m_icon(icon) {
    // Tab only: a click leaves the focus, and so the review screen's keys, with the screen.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_boxAnimation = new QVariantAnimation(this);
    m_boxAnimation->setDuration(150);
    connect(m_boxAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Keeping the colour of each step lets a fade that is interrupted continue from what is on
        // screen.
        m_boxColor = value.value<QColor>();
        update();
    });

    m_pulseAnimation = new QSequentialAnimationGroup(this);
    // One cycle is a rise from 0.3 to 1.0 and a fall back, 2.4 seconds in all; it ends where it
    // began, so the loop has no step.
    for (auto [from, to] : {std::pair{0.3, 1.0}, std::pair{1.0, 0.3}}) {
        auto* half = new QVariantAnimation(m_pulseAnimation);
        half->setDuration(1200);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setEasingCurve(QEasingCurve::InOutCubic);
        connect(half, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_pulse = value.toReal();
            update();
        });
        m_pulseAnimation->addAnimation(half);
    }
    m_pulseAnimation->setLoopCount(-1);
}

void BottomNavItem::setLabel(const QString& label) {
    m_label = label;
    setAccessibleName(label);
    // The label's width is part of sizeHint(), so the layout has to ask again.
    updateGeometry();
    update();
}

void BottomNavItem::setIconName(const QString& icon) {
    m_icon = icon;
    update();
}

void BottomNavItem::setState(bool selected, bool busy, bool unread) {
    // Read before the fields below change, to tell afterwards whether the dot appears or goes.
    const bool pulsedBefore = shouldPulse();
    const bool selectionChanged = selected != m_selected;
    m_selected = selected;
    m_busy = busy;
    m_unread = unread;
    // A pulse already running is left alone. refreshItems() calls this for every item on any
    // change, and restarting would make the dot jump back to 0.3 each time.
    if (shouldPulse() != pulsedBefore || (shouldPulse() && !isPulsing())) {
        if (shouldPulse()) {
            m_pulseAnimation->start();
        } else {
            m_pulseAnimation->stop();
            m_pulse = 1.0;
        }
    }
    if (selectionChanged) {
        if (isVisible()) {
            animateBox();
        } else {
            m_boxColor = targetBoxColor();  // nothing to fade while not shown
        }
    }
    update();
}

bool BottomNavItem::isPulsing() const { return m_pulseAnimation->state() == QAbstractAnimation::Running; }

// Unread wins over busy when both are set.
QColor BottomNavItem::pulseColor() const { return m_unread ? kRed : kOrange; }

// Hover is tested first, so a selected item under the pointer also shows the half-opaque box. A
// theme without a container colour falls back to the primary one.
QColor BottomNavItem::targetBoxColor() const {
    const ColorRoles& roles = AppTheme::current();
    QColor container = roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
    if (m_hovered) {
        container.setAlphaF(0.5f);
        return container;
    }
    if (m_selected) return container;
    container.setAlpha(0);  // fades to transparent in the same hue
    return container;
}

void BottomNavItem::animateBox() {
    // From the colour drawn last to the new one.
    const QColor target = targetBoxColor();
    QColor start = m_boxColor;
    // An invisible start takes the target's hue; otherwise the fade would pass through whatever
    // colour the transparent value still carried.
    if (start.alpha() == 0) {
        start = target;
        start.setAlpha(0);
    }
    m_boxAnimation->stop();
    m_boxAnimation->setStartValue(start);
    m_boxAnimation->setEndValue(target);
    m_boxAnimation->start();
}

// The box is 24 + 2 * 16 = 56 wide and 24 + 2 * 4 = 32 high. In an item 100 wide it starts at x =
// 22.
QRectF BottomNavItem::boxRect() const {
    const qreal w = kIconSize + 2 * kBoxPadH, h = kIconSize + 2 * kBoxPadV;
    return QRectF((width() - w) / 2.0, kItemTop, w, h);
}

QRectF BottomNavItem::iconRect() const {
    const QRectF box = boxRect();
    return QRectF(box.center().x() - kIconSize / 2.0, box.center().y() - kIconSize / 2.0, kIconSize, kIconSize);
}

// The dot overlaps the icon's upper right corner, 3 px past its right edge and 2 px above its top.
// With the icon at x 38 to 62 it spans 57 to 65.
QRectF BottomNavItem::dotRect() const {
    const QRectF icon = iconRect();
    return QRectF(icon.right() + 3 - 8, icon.top() - 2, 8, 8);
}

QSize BottomNavItem::sizeHint() const {
    const QFontMetrics metrics(labelFont(font()));
    const int w = std::max(kIconSize + 2 * kBoxPadH, metrics.horizontalAdvance(m_label)) + 16;
    // The fixed parts add up to 8 + 24 + 8 + 4 + 8 = 52, plus the height of the text line.
    return {w, kItemTop + kIconSize + 2 * kBoxPadV + kLabelGap + metrics.height() + kItemBottom};
}

void BottomNavItem::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorRoles& roles = AppTheme::current();
    const QColor content = m_selected ? roles.primary : roles.onSurfaceVariant;

    const QRectF box = boxRect();
    // The box colour is the animation's while it runs, the target's otherwise (the theme may
    // have changed since).
    if (m_boxAnimation->state() != QAbstractAnimation::Running) m_boxColor = targetBoxColor();
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_boxColor);
    painter.drawRoundedRect(box, 8, 8);

    const QRectF icon = iconRect();
    painter.drawPixmap(icon.topLeft(), AppIcons::pixmap(m_icon, content, kIconSize, devicePixelRatioF()));

    if (shouldPulse()) {
        const QRectF dot = dotRect();
        QColor glow = pulseColor();
        // Glow: blur 4, spread 1, at half the dot's opacity.
        for (int ring = 5; ring >= 1; --ring) {
            glow.setAlphaF(float(m_pulse * 0.5 / 5));
            painter.setBrush(glow);
            painter.drawEllipse(dot.adjusted(-ring, -ring, ring, ring));
        }
        QColor dotColor = pulseColor();
        dotColor.setAlphaF(float(m_pulse));
        painter.setBrush(dotColor);
        painter.drawEllipse(dot);
    }

    if (hasFocus()) {
        // The keyboard's place on the bar: a ring in the primary colour around icon and label,
        // clear on the light and the dark surface alike.
        painter.setPen(QPen(roles.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 10, 10);
    }

    painter.setFont(labelFont(font()));
    painter.setPen(content);
    const QRectF label(0, box.bottom() + kLabelGap, width(), height() - box.bottom() - kLabelGap - kItemBottom + 4);
    painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     QFontMetrics(painter.font()).elidedText(m_label, Qt::ElideRight, width()));
}

// The arrows, Home and End only ask for a move of the focus; the section changes on Enter or
// Space.
void BottomNavItem::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left: emit focusStepRequested(-1); return;
        case Qt::Key_Right: emit focusStepRequested(1); return;
        case Qt::Key_Home: emit focusStepRequested(-kFocusStepToEnd); return;
        case Qt::Key_End: emit focusStepRequested(kFocusStepToEnd); return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Holding Enter down counts as one click.
            if (!event->isAutoRepeat()) click();
            return;
        default: QAbstractButton::keyPressEvent(event);  // Space clicks on release
    }
}

void BottomNavItem::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    update();
}

void BottomNavItem::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
}

void BottomNavItem::enterEvent(QEnterEvent* event) {
    // Set before animateBox(), which picks its target colour from this flag.
    m_hovered = true;
    animateBox();
    QAbstractButton::enterEvent(event);
}

void BottomNavItem::leaveEvent(QEvent* event) {
    m_hovered = false;
    animateBox();
    QAbstractButton::leaveEvent(event);
}

ResponsiveScaffold::ResponsiveScaffold(QList<NavigationSection> sections, Notifier<int>* selectedIndexNotifier,
                                       Notifier<bool>* zenModeNotifier, std::function<void()> onStatsTabTapped,
                                       ScaffoldBadgeSources badges, QWidget* parent)
    : QWidget(parent),
      m_cardProvider(new CurrentCardProvider(this)),
      m_sections(std::move(sections)),
      m_selectedIndexNotifier(selectedIndexNotifier),
      m_zenModeNotifier(zenModeNotifier),
      m_onStatsTabTapped(std::move(onStatsTabTapped)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* body = new QWidget(this);
    m_body = new QVBoxLayout(body);
    m_body->setContentsMargins(0, 0, 0, 0);
    column->addWidget(body, 1);
    m_bar = new BottomBar(this);
    // Status messages leave the sections reachable.
    FloatingSnackBarService::instance().keepClearOf(m_bar);
    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    column->addWidget(m_bar);

    // The order matters from here on: the index is adopted before the bar is built, so the right
    // item starts out selected, and the bar exists before showSection() refreshes its items. The
    // inbox refresh in setBadgeSources() still finds no items and does nothing.
    listenToNotifiers();
    setBadgeSources(badges);
    // The notifier's index is adopted as is; Statistics shown at start is not a tap.
    syncSelectedIndexFromNotifier(false);
    rebuildBar();
    showSection(m_selectedIndex);
    handleZenModeChange();
}

// QObject would drop these connections only in its own destructor, when the members here are
// already gone. A notifier firing while the child widgets are being deleted would then run a
// handler on a half-destroyed scaffold.
ResponsiveScaffold::~ResponsiveScaffold() {
    for (const auto& c : std::as_const(m_notifierConnections)) disconnect(c);
    for (const auto& c : std::as_const(m_badgeConnections)) disconnect(c);
}

void ResponsiveScaffold::listenToNotifiers() {
    // Old connections go first, so a second call neither handles a change twice nor leaves a
    // former notifier attached.
    for (const auto& c : std::as_const(m_notifierConnections)) disconnect(c);
    m_notifierConnections.clear();
    if (m_selectedIndexNotifier) {
        m_notifierConnections << connect(m_selectedIndexNotifier, &ValueNotifier::changed, this,
                                         [this] { syncSelectedIndexFromNotifier(); });
    }
    if (m_zenModeNotifier) {
        m_notifierConnections << connect(m_zenModeNotifier, &ValueNotifier::changed, this,
                                         [this] { handleZenModeChange(); });
    }
}

void ResponsiveScaffold::setNotifiers(Notifier<int>* selectedIndexNotifier, Notifier<bool>* zenModeNotifier) {
    m_selectedIndexNotifier = selectedIndexNotifier;
    m_zenModeNotifier = zenModeNotifier;
    listenToNotifiers();
    // The new notifier's value takes effect at once: a different index switches the screen, and a
    // switch to index 0 also runs the statistics callback.
    syncSelectedIndexFromNotifier();
    handleZenModeChange();
}

void ResponsiveScaffold::setBadgeSources(ScaffoldBadgeSources badges) {
    for (const auto& c : std::as_const(m_badgeConnections)) disconnect(c);
    m_badgeConnections.clear();
    m_lockBusy = badges.lockBusy;
    m_unreadInbox = badges.unreadInboxCount;
    if (m_lockBusy) {
        m_badgeConnections << connect(m_lockBusy, &ValueNotifier::changed, this, [this] { onLockStateChanged(); });
    }
    if (m_unreadInbox) {
        m_badgeConnections << connect(m_unreadInbox, &ValueNotifier::changed, this, [this] { onInboxChanged(); });
    }
    // The unread count is taken at once; the lock flag only follows its next change.
    onInboxChanged();
}

void ResponsiveScaffold::setSections(QList<NavigationSection> sections) {
    const bool sameCount = sections.size() == m_sections.size();
    m_sections = std::move(sections);
    // With an unchanged count the open screen and its state survive; only labels and icons are
    // replaced. A new screen factory is first used when its section is next shown, or by
    // reloadSection().
    if (sameCount) {
        for (int i = 0; i < m_items.size(); ++i) {
            m_items[i]->setLabel(m_sections[i].label);
            m_items[i]->setIconName(m_sections[i].icon);
        }
        return;
    }
    rebuildBar();
    // The open index may now lie past the end: index 3 with two sections left becomes 1.
    showSection(normalizeIndex(m_selectedIndex));
}

void ResponsiveScaffold::reloadSection() { showSection(normalizeIndex(m_selectedIndex)); }

BottomNavItem* ResponsiveScaffold::navItem(int index) const {
    return index >= 0 && index < m_items.size() ? m_items[index] : nullptr;
}

int ResponsiveScaffold::normalizeIndex(int index) const {
    // Without this the upper bound would be -1, below the lower one, for which std::clamp is
    // undefined. With four sections, 7 becomes 3 and -1 becomes 0.
    if (m_sections.isEmpty()) return 0;
    return std::clamp(index, 0, int(m_sections.size()) - 1);
}

void ResponsiveScaffold::updateSelectedIndex(int index) {
    const int normalized = normalizeIndex(index);
    if (normalized != m_selectedIndex) {
        // Shown first, then published: the listener then finds nothing to do, so a tap on
        // Statistics reaches the statistics once.
        showSection(normalized);
        if (m_selectedIndexNotifier) m_selectedIndexNotifier->setValue(normalized);
    }
    // Outside the test for a change, so a tap on Statistics while it is already open runs the
    // callback again.
    if (normalized == 0) notifyStatsTabTapped();
}

void ResponsiveScaffold::syncSelectedIndexFromNotifier(bool rebuild) {
    if (m_sections.isEmpty() || !m_selectedIndexNotifier) return;
    const int normalized = normalizeIndex(m_selectedIndexNotifier->value());
    // This ends the round trip of updateSelectedIndex(): the index was stored before it was
    // published, so the scaffold's own change stops here.
    if (normalized == m_selectedIndex) return;
    // Only stores the index, for the constructor, which shows the section itself once the bar is
    // built.
    if (!rebuild) {
        m_selectedIndex = normalized;
        return;
    }
    showSection(normalized);
    if (normalized == 0) notifyStatsTabTapped();
}

void ResponsiveScaffold::notifyStatsTabTapped() {
    // After the current event, and only while the scaffold still exists.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_onStatsTabTapped) m_onStatsTabTapped();
        },
        Qt::QueuedConnection);
}

void ResponsiveScaffold::onLockStateChanged() {
    // A missing source counts as not busy.
    const bool busy = m_lockBusy && m_lockBusy->value();
    if (busy == m_isLockBusy) return;
    m_isLockBusy = busy;
    refreshItems();
}

void ResponsiveScaffold::onInboxChanged() {
    // A missing source or a negative count becomes 0, which clears the dot.
    const int unread = m_unreadInbox ? std::max(0, m_unreadInbox->value()) : 0;
    if (unread == m_unreadInboxCount) return;
    m_unreadInboxCount = unread;
    refreshItems();
}

void ResponsiveScaffold::handleZenModeChange() {
    m_bar->setVisible(!(m_zenModeNotifier && m_zenModeNotifier->value()));
}

void ResponsiveScaffold::showSection(int index) {
    m_selectedIndex = index;
    QWidget* next = nullptr;
    if (index >= 0 && index < m_sections.size() && m_sections[index].screen) next = m_sections[index].screen();
    // An index out of range, a section without a factory or a factory that returns null gives an
    // empty page, so m_page is set after every call.
    if (!next) next = new QWidget;
    QWidget* previous = m_page;
    m_page = next;
    m_body->addWidget(next);
    // Asked before the old screen is hidden, since hiding it moves the focus away. Focus that was
    // on the bar from the start, as after Enter on an item, is not touched below.
    const bool focusLeaves = previous && previous->isAncestorOf(QApplication::focusWidget());
    if (previous) {
        // Later, not now: the switch may come from inside the screen being left.
        m_body->removeWidget(previous);
        previous->hide();
        previous->deleteLater();
    }
    next->show();
    // Hiding the focused screen passes the focus down the chain, onto the bar's first item,
    // whose ring would then mark a section that is not open; the new screen takes it instead.
    if (focusLeaves && m_items.contains(qobject_cast<BottomNavItem*>(QApplication::focusWidget()))) {
        next->setFocus(Qt::OtherFocusReason);
    }
    refreshItems();
}

void ResponsiveScaffold::rebuildBar() {
    // The cast relies on the constructor having given the bar a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(m_bar->layout());
    // The items are deleted at once, not later, so this must not run from inside a signal of one
    // of them. Each removes itself from the layout as it goes.
    qDeleteAll(m_items);
    m_items.clear();
    for (int i = 0; i < m_sections.size(); ++i) {
        auto* item = new BottomNavItem(m_sections[i].label, m_sections[i].icon, m_bar);
        connect(item, &QAbstractButton::clicked, this, [this, i, item] {
            // Enter or Space on the section already open goes into it, as Tab would not
            // without passing every item of the bar.
            if (i == m_selectedIndex && item->hasFocus()) focusIntoScreen();
            // Focus on another item of the bar (where the window put it at start, say) moves to
            // the one clicked, so the ring does not mark a section that is not open. Focus in a
            // screen stays there.
            if (m_items.contains(qobject_cast<BottomNavItem*>(QApplication::focusWidget())) && !item->hasFocus()) item->setFocus(Qt::MouseFocusReason);
            // Last, because the test for the section already open needs the index from before the
            // click; after the update every click would pass it. The index captured here stays
            // right because a new number of sections rebuilds the whole bar.
            updateSelectedIndex(i);
        });
        connect(item, &BottomNavItem::focusStepRequested, this,
                [this, item](int step) { moveItemFocus(item, step); });
        row->addWidget(item, 1);
        m_items.append(item);
    }
    refreshItems();
}

// The focus stops at the ends and does not wrap: Left on the first item stays there.
void ResponsiveScaffold::moveItemFocus(BottomNavItem* from, int step) {
    const int at = int(m_items.indexOf(from));
    if (at < 0 || m_items.isEmpty()) return;
    m_items[std::clamp(at + step, 0, int(m_items.size()) - 1)]->setFocus(Qt::TabFocusReason);
}

void ResponsiveScaffold::focusIntoScreen() {
    if (!m_page) return;
    // The focus chain is a ring through the whole window, so the walk ends when it is back at the
    // page, and widgets outside the page are skipped. If nothing in the page accepts Tab, the
    // focus stays on the bar.
    for (QWidget* w = m_page->nextInFocusChain(); w && w != m_page; w = w->nextInFocusChain()) {
        if (m_page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(m_page) &&
            w->isEnabled()) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

// Passes the full state to every item; setState() works out what changed, so calling this more
// often than needed restarts no animation.
void ResponsiveScaffold::refreshItems() {
    for (int i = 0; i < m_items.size(); ++i) {
        m_items[i]->setState(i == m_selectedIndex, i == kCardsIndex && m_isLockBusy,
                             i == kSettingsIndex && m_unreadInboxCount > 0);
    }
}
