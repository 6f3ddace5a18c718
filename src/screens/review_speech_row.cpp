/*
 * Builds the strip of speech controls on the review screen: listen mode, speaking the current
 * side, auto-speak, and two narrow tabs that choose which side is read. Clicks go straight to the
 * ReviewScreenState, which does the work; the row keeps no speech state of its own. A tab opens a
 * popup of three choices, whose result is passed to the matching range setter on the state. What
 * the buttons show comes from refresh(), which reads the session state and the application
 * settings together. The row does not connect to changed() itself, so a later change shows only
 * after another refresh().
 */
#include "screens/review_speech_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWidgetAction>

#include <functional>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/review_button.h"
#include "screens/review_screen.h"
#include "utils/start_task.h"
#include "widgets/accessible_names.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"

namespace {

const QColor kGreen(0x4C, 0xAF, 0x50);
constexpr int kMenuRowHeight = 28;
constexpr int kMenuMinWidth = 72;
// Where a range menu opens, from the top-left corner of its tab.
constexpr QPoint kMenuShift(-46, -100);

// Uses the same numbering as the menu rows: 0 is the front, 1 the back. Any other value, not just
// 2, falls to the icon for both sides.
QString rangeIcon(int range) {
    switch (range) {
        case 0: return QStringLiteral("panel-top");
        case 1: return QStringLiteral("panel-bottom");
        default: return QStringLiteral("rows-2");
    }
}

// One choice of a range menu: highlighted under the pointer, chosen by a click.
class RangeRow : public QLabel {
public:
    RangeRow(const QString& text, bool current, QWidget* parent) : QLabel(text, parent) {
        setTextFormat(Qt::PlainText);
        setFixedHeight(kMenuRowHeight);
        setContentsMargins(12, 0, 12, 0);
        // Makes Qt repaint the row when the pointer enters or leaves, which paintEvent relies on
        // to draw and clear the highlight.
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        QFont rowFont = font();
        rowFont.setPointSize(12);
        rowFont.setBold(current);
        setFont(rowFont);
        const ColorRoles& roles = AppTheme::current();
        QPalette rowPalette = palette();
        rowPalette.setColor(QPalette::WindowText, current ? roles.primary : roles.onSurface);
        setPalette(rowPalette);
    }

    // Set after construction; a row without a callback ignores clicks.
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The highlight goes down before the label paints, so the text stays on top of it. The
        // temporary painter ends with this statement, before QLabel opens its own.
        if (underMouse()) QPainter(this).fillRect(rect(), AppTheme::current().hover);
        QLabel::paintEvent(event);
    }
    // Accepted here so that the press does not travel on to the menu behind the row.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acts on release and only inside the row, so pressing, dragging off and letting go
        // chooses nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
    }
};

}  // namespace

SpeechRangeMenu::SpeechRangeMenu(int current, QWidget* parent) : QMenu(parent) {
    setObjectName(QStringLiteral("speechRangeMenu"));
    setAttribute(Qt::WA_DeleteOnClose);
    // The window has no frame or background of its own, so the corners outside the rounded
    // rectangle drawn in paintEvent stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setContentsMargins(0, 4, 0, 4);
    setMinimumWidth(kMenuMinWidth);
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const std::array<QString, 3> texts{l10n.front(), l10n.back(), l10n.both()};
    // The loop index is the range value itself: it selects the text, marks the current row and is
    // what chosen() reports. The order of the texts must therefore match rangeIcon().
    for (int range = 0; range < 3; ++range) {
        auto* action = new QWidgetAction(this);
        auto* row = new RangeRow(texts[range], range == current, this);
        row->onClick = [this, range] { choose(range); };
        action->setDefaultWidget(row);
        // A choice triggered through the action, such as by keyboard, ends in the same place as a
        // click on the row.
        connect(action, &QAction::triggered, this, [this, range] { choose(range); });
        addAction(action);
        m_rows[range] = row;
    }
}

// Closing first takes the popup off the screen before listeners react. Delete-on-close defers the
// deletion to the event loop, so the object still exists for the emit.
void SpeechRangeMenu::choose(int range) {
    close();
    emit chosen(range);
}

void SpeechRangeMenu::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(roles.outlineVariant, 1));
    painter.setBrush(roles.surfaceContainer);
    // The half-pixel inset centres the one-pixel outline on whole pixels: at a width of 72 the
    // path runs from 0.5 to 71.5 and the stroke covers 0 to 72, so no edge is cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

ReviewSpeechRow::ReviewSpeechRow(ReviewScreenState* state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("reviewSpeechRow"));
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kWidth, kHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Creates one button, files it under its enum value for control() and appends it to the
    // layout, so the order of the calls is the order on screen. A main button rounded only on the
    // left and a tab rounded only on the right meet without a gap and look like one split button.
    // Widths and gaps add up to 140 pixels: 36 + 16 + 4 + 28 + 4 + 36 + 16.
    const auto add = [&](Control control, int width, qreal left, qreal right, const QString& name) {
        auto* button = new ReviewButton(this);
        button->setObjectName(name);
        button->setFixedSize(width, kHeight);
        button->setRadii(left, right);
        m_controls[int(control)] = button;
        row->addWidget(button);
        return button;
    };
    add(Control::listen, 36, 4, 0, QStringLiteral("speechListen"));
    add(Control::listenRange, 16, 0, 4, QStringLiteral("speechListenRange"));
    row->addSpacing(4);
    add(Control::speak, 28, 4, 4, QStringLiteral("speechSpeak"));
    row->addSpacing(4);
    add(Control::autoSpeak, 36, 4, 0, QStringLiteral("speechAutoSpeak"));
    add(Control::autoSpeakRange, 16, 0, 4, QStringLiteral("speechAutoSpeakRange"));

    connect(control(Control::listen), &ReviewButton::clicked, this, [this] {
        if (m_state->isListening()) {
            m_state->stopListenMode();
        } else {
            startTask(this, m_state->startListenMode());
        }
    });
    connect(control(Control::speak), &ReviewButton::clicked, this, [this] {
        // While listen mode runs, this button ends only the current utterance and the loop moves
        // on; leaving the mode is up to the listen button.
        if (m_state->isSpeaking() || m_state->isListening()) {
            m_state->stopSpeak();
        } else {
            startTask(this, m_state->speak());
        }
    });
    connect(control(Control::autoSpeak), &ReviewButton::clicked, this, [this] { m_state->toggleAutoSpeak(); });
    connect(control(Control::listenRange), &ReviewButton::clicked, this,
            [this] { openRangeMenu(Control::listenRange); });
    connect(control(Control::autoSpeakRange), &ReviewButton::clicked, this,
            [this] { openRangeMenu(Control::autoSpeakRange); });

    refresh();
}

void ReviewSpeechRow::refresh() {
    const ReviewScreenState& s = *m_state;
    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const AppSettings& settings = AppSettings::instance();
    // Listening counts as busy even between two utterances, so the speak button keeps its stop
    // icon throughout the loop.
    const bool busy = s.isSpeaking() || s.isListening();
    const bool autoSpeak = settings.autoSpeakEnabled();
    const QColor surface = withAlpha(roles.surface, 0.8);
    const ReviewButtonLook plain{surface, roles.onSurface};
    const ReviewButtonLook green{AppTheme::readableBehind(kGreen, Qt::white, AppTheme::kLargeContrast), Qt::white};
    // The range tabs keep their icon in the on-surface colour on either fill.
    const auto tabLook = [&](bool on) { return ReviewButtonLook{on ? kGreen : surface, roles.onSurface}; };

    ReviewButton* listen = control(Control::listen);
    listen->setIconName(QStringLiteral("headphones"), 14);
    listen->setSecondIconName(rangeIcon(settings.listenReadRange()));
    listen->setLooks(s.isListening() ? green : plain, green);
    setToolTipAndName(listen, s.isListening() ? l10n.disableListenMode() : l10n.enableListenMode());

    ReviewButton* listenRange = control(Control::listenRange);
    listenRange->setIconName(QStringLiteral("ellipsis-vertical"), 14);
    listenRange->setLooks(tabLook(s.isListening()), tabLook(true));
    setToolTipAndName(listenRange, l10n.listenRange());

    ReviewButton* speak = control(Control::speak);
    speak->setIconName(busy ? QStringLiteral("circle-stop") : QStringLiteral("volume-2"), 16);
    if (busy) {
        speak->setLook(green);
    } else {
        speak->setLooks(plain, {withAlpha(kGreen, 0.5), Qt::white});
    }
    setToolTipAndName(speak, busy ? l10n.stop() : l10n.speak());

    ReviewButton* autoButton = control(Control::autoSpeak);
    autoButton->setIconName(QStringLiteral("audio-lines"), 14);
    autoButton->setSecondIconName(rangeIcon(settings.readRange()));
    autoButton->setLooks(autoSpeak ? green : plain, green);
    setToolTipAndName(autoButton, autoSpeak ? l10n.disableAutoSpeak() : l10n.enableAutoSpeak());

    ReviewButton* autoRange = control(Control::autoSpeakRange);
    autoRange->setIconName(QStringLiteral("ellipsis-vertical"), 14);
    autoRange->setLooks(tabLook(autoSpeak), tabLook(true));
    setToolTipAndName(autoRange, l10n.speakRange());
}

void ReviewSpeechRow::openRangeMenu(Control tab) {
    if (m_menu) m_menu->close();
    const bool listen = tab == Control::listenRange;
    const AppSettings& settings = AppSettings::instance();
    auto* menu = new SpeechRangeMenu(listen ? settings.listenReadRange() : settings.readRange(), window());
    // The tab is captured as a plain bool because the choice arrives after this function has
    // returned. With the row as context, the connection ends if the row is destroyed first.
    connect(menu, &SpeechRangeMenu::chosen, this, [this, listen](int range) {
        if (listen) {
            m_state->setListenReadRange(range);
        } else {
            m_state->setReadRange(range);
        }
    });
    m_menu = menu;
    // Over its tab, kept inside the window.
    QWidget* anchor = control(tab);
    const QRect frame(window()->mapToGlobal(QPoint(0, 0)), window()->size());
    // The menu has not been shown yet, so its size is taken from the hint, widened to at least the
    // minimum width.
    const QSize size = menu->sizeHint().expandedTo(QSize(kMenuMinWidth, 0));
    QPoint position = anchor->mapToGlobal(QPoint(0, 0)) + kMenuShift;
    // QRect::right() is the last pixel inside, hence the + 1. With a window from 100 to 899 and a
    // menu 80 wide, the limit is 820: a tab at 880 asks for 834 and gets 820. If the menu is wider
    // than the window, qMax keeps the upper bound from falling below the lower one and the menu
    // starts at the left edge.
    position.setX(qBound(frame.left(), position.x(), qMax(frame.left(), frame.right() + 1 - size.width())));
    // Likewise vertically: a tab 60 pixels below the window's top would put the menu 40 above it,
    // so it opens at the top edge.
    position.setY(qBound(frame.top(), position.y(), qMax(frame.top(), frame.bottom() + 1 - size.height())));
    menu->popup(position);
}
