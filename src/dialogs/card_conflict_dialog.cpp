/*
 * Asks what to do with cards that already exist and turns the choice into an import decision. An
 * option row closes the hosting dialog with its strategy as an integer; ConflictDialog::show()
 * awaits that value and casts it back, and resultFor() adds the suffix a copy needs.
 * createCheckCallback() wraps this path in a function that an import can call with the number of
 * duplicates. A missing choice, a missing host and a vanished context widget all end as an empty
 * optional.
 */
#include "dialogs/card_conflict_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"

namespace {

// Used for the title bar, the painted surface and the host's options alike; the three must agree
// for the corners to coincide.
constexpr qreal kRadius = 16;
constexpr int kIconBox = 40;
constexpr int kIconSize = 22;
constexpr int kChevronSize = 18;

const QColor kOrange(0xFB, 0x8C, 0x00);
const QColor kGreen(0x43, 0xA0, 0x47);

const QString kSkipIcon = QStringLiteral("skip-forward");
const QString kOverwriteIcon = QStringLiteral("replace");
const QString kCopyIcon = QStringLiteral("copy-plus");
const QString kChevronIcon = QStringLiteral("chevron-right");

// The format is set before the text, so Qt does not guess at rich text and characters such as "<"
// appear as they are.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Read from the theme on each call rather than stored, so updateColors() gets the current colour.
QColor muted() { return AppTheme::current().onSurfaceVariant; }

// The parameters are values because the coroutine may outlast the callback that started it. The
// context is tested first: the widget may have been destroyed since the callback was made.
QCoro::Task<std::optional<ImportConflictResult>> askWithDialog(QPointer<QWidget> context, qsizetype count,
                                                               AppLocalizations l10n) {
    if (!context) co_return std::nullopt;
    co_return ConflictDialog::resultFor(co_await ConflictDialog::show(context, count, true), l10n);
}

}  // namespace

// ---- One option ----

ConflictOptionRow::ConflictOptionRow(ImportConflictStrategy strategy, const QString& icon,
                                     const QColor& color, const QString& title, const QString& description,
                                     QWidget* parent)
    : QWidget(parent), m_strategy(strategy), m_iconName(icon), m_color(color) {
    // Named after its strategy, so a row can be looked up with findChild().
    setObjectName(importConflictStrategyText(strategy));
    setCursor(Qt::PointingHandCursor);
    // Needed for the keyboard: without focus the row would get no Enter or Space.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);

    // Holds only the glyph; the tinted square behind it is drawn by paintEvent() from this label's
    // geometry.
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconBox, kIconBox);
    m_icon->setAlignment(Qt::AlignCenter);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = plainLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("title"));
    QFont font = titleLabel->font();
    font.setWeight(QFont::DemiBold);
    titleLabel->setFont(font);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    m_description = plainLabel(description, this);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setWordWrap(true);
    QFont small = m_description->font();
    // A font sized in pixels reports -1 here and keeps its size; a 10-point font becomes 9 points.
    if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.9);
    m_description->setFont(small);
    texts->addWidget(m_description);
    row->addLayout(texts, 1);

    m_chevron = new QLabel(this);
    m_chevron->setFixedSize(kChevronSize, kChevronSize);
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    updateColors();
}

// The pixmaps have their colours baked in, so they must be rendered anew when the theme changes.
// The option's own colour stays the one given at construction.
void ConflictOptionRow::updateColors() {
    const qreal dpr = devicePixelRatioF();
    m_icon->setPixmap(AppIcons::pixmap(m_iconName, m_color, kIconSize, dpr));
    m_chevron->setPixmap(AppIcons::pixmap(kChevronIcon, muted(), kChevronSize, dpr));
    QPalette palette = m_description->palette();
    palette.setColor(QPalette::WindowText, muted());
    // Set on the child label alone, so it does not send a palette change back to this row and
    // start a loop.
    m_description->setPalette(palette);
}

void ConflictOptionRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorRoles& roles = AppTheme::current();
    // A one-pixel pen is centred on its path, so the box is inset by half a pixel. In a row 300
    // wide the path runs from 0.5 to 299.5 and the stroke fills 0 to 300 without being cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(box, 12, 12);
    if (m_hovered) {
        QColor fill = m_color;
        fill.setAlphaF(0.08f);
        painter.fillPath(outline, fill);
    }
    // The keyboard's option is marked by its border alone.
    const bool marked = m_hovered || hasFocus();
    // A marked row takes the option's colour at 0.7 opacity; otherwise the theme's outline colour
    // is used as it is.
    QColor border = marked ? m_color : roles.outlineVariant;
    if (marked) border.setAlphaF(0.7f);
    painter.setPen(QPen(border, 1));
    painter.drawPath(outline);

    // The icon's square: the option's colour at low opacity.
    QColor tint = m_color;
    tint.setAlphaF(0.15f);
    QPainterPath square;
    // The icon label is a direct child, so its geometry is already in the row's coordinates.
    // Children are painted after their parent, which puts the glyph on top of the square.
    square.addRoundedRect(QRectF(m_icon->geometry()), 10, 10);
    painter.fillPath(square, tint);
}

void ConflictOptionRow::mousePressEvent(QMouseEvent* event) {
    // Another button pressed in between cancels the click: left down sets the flag, right down
    // clears it, and the left release then does nothing.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ConflictOptionRow::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the row cancels the choice, so a press can be taken back by dragging away.
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    // Comes last because it ends the dialog this row belongs to; no member is touched afterwards.
    if (click) choose();
}

void ConflictOptionRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            choose();
            return;
        default:
            // The base class leaves such keys unaccepted, so they travel on to the parent widgets;
            // Escape has to get past the row this way.
            QWidget::keyPressEvent(event);
    }
}

void ConflictOptionRow::enterEvent(QEnterEvent* event) {
    // The flag is what paintEvent() reads for the fill and the border, so it changes along with
    // the repaint request.
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void ConflictOptionRow::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void ConflictOptionRow::focusInEvent(QFocusEvent* event) {
    // No flag is kept for focus: paintEvent() asks hasFocus() itself, so a repaint is enough here
    // and in focusOutEvent().
    update();
    QWidget::focusInEvent(event);
}

void ConflictOptionRow::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

void ConflictOptionRow::changeEvent(QEvent* event) {
    // A palette change can arrive while the constructor is still running; m_icon is null until the
    // labels are being made, and updateColors() needs them.
    if (event->type() == QEvent::PaletteChange && m_icon) updateColors();
    QWidget::changeEvent(event);
}

// The strategy travels as an int inside the QVariant; ConflictDialog::show() casts it back, so
// both ends must keep to the same encoding.
void ConflictOptionRow::choose() { DialogHost::close(this, QVariant(int(m_strategy))); }

// ---- The dialog ----

ConflictDialog::ConflictDialog(qsizetype count, bool showCopyOption, QWidget* parent) : QWidget(parent) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new DialogTitleBar(l10n.cardConflictTitle(), roles.primaryContainer,
                                      roles.onPrimaryContainer, kRadius, this);
    column->addWidget(header);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 16, 20, 20);
    body->setSpacing(10);
    auto* text = plainLabel(message(count), this);
    text->setObjectName(QStringLiteral("message"));
    text->setWordWrap(true);
    body->addWidget(text);
    body->addSpacing(6);

    // The order of creation is also the order on screen and the order in which options() returns
    // the rows.
    body->addWidget(new ConflictOptionRow(ImportConflictStrategy::skip, kSkipIcon, kOrange,
                                          l10n.skipDuplicates(), l10n.skipDuplicatesDesc(), this));
    body->addWidget(new ConflictOptionRow(ImportConflictStrategy::replace, kOverwriteIcon, roles.primary,
                                          l10n.overwriteUpdated(), l10n.overwriteUpdatedDesc(), this));
    if (showCopyOption) {
        body->addWidget(new ConflictOptionRow(ImportConflictStrategy::copy, kCopyIcon, kGreen,
                                              l10n.saveAsCopy(), l10n.saveAsCopyDesc(), this));
    }
    column->addLayout(body);
}

// Found through the object tree rather than a stored list: skip, replace and, if it was offered,
// copy, so two or three rows.
QList<ConflictOptionRow*> ConflictDialog::options() const { return findChildren<ConflictOptionRow*>(); }

QString ConflictDialog::message(qsizetype count) {
    // Each arg() fills the lowest marker left, so the number must come before the noun: 3 gives "3
    // cards with the same front text".
    return QStringLiteral("%1 %2 with the same front text already exist. Choose an action:")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("card") : QStringLiteral("cards"));
}

void ConflictDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Only the rounded shape is filled; the corners outside it are left unpainted, so what lies
    // behind shows through.
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.fillPath(path, AppTheme::current().surface);
}

QCoro::Task<std::optional<ImportConflictStrategy>> ConflictDialog::show(QWidget* context, qsizetype count,
                                                                        bool showCopyOption) {
    DialogHost* host = DialogHost::of(context);
    if (!host) co_return std::nullopt;
    DialogOptions options;
    // A click beside the dialog must not count as an answer while an import waits for one.
    options.dismissible = false;
    options.maxWidth = kMaxWidth;
    options.radius = kRadius;
    // The dialog is created without a parent and handed to the host, which shows it; the coroutine
    // sleeps here until it is closed.
    const auto chosen = co_await host->show(new ConflictDialog(count, showCopyOption), options);
    // Closing without a choice stays distinct from choosing to skip, which is a strategy of its
    // own.
    if (!chosen) co_return std::nullopt;
    co_return static_cast<ImportConflictStrategy>(chosen->toInt());
}

OnConflictCheck ConflictDialog::createCheckCallback(QWidget* context) {
    // The callback can be called long after this function returns, so it holds a guarded pointer
    // that turns null if the widget is destroyed.
    QPointer<QWidget> guard(context);
    return [guard](qsizetype count, AppLocalizations l10n) {
        return askWithDialog(guard, count, std::move(l10n));
    };
}

std::optional<ImportConflictResult> ConflictDialog::resultFor(std::optional<ImportConflictStrategy> choice,
                                                              const AppLocalizations& l10n) {
    // No choice is passed on as no result rather than replaced by a default strategy.
    if (!choice) return std::nullopt;
    // Only a copy carries a suffix; skip and replace leave that field empty.
    if (*choice == ImportConflictStrategy::copy) return ImportConflictResult{*choice, l10n.groupCopySuffix()};
    return ImportConflictResult{*choice, std::nullopt};
}
