/*
 * Builds and paints the header strip of a dialog from a given title, a close button and optional
 * further buttons. The constructors and withIcon() end in build(), which lays out the row and
 * connects the close button to DialogHost::close(). Colours given at construction win; otherwise
 * the getters read the current theme on each call, so painting follows a theme change by itself.
 * Title text holds its colour in a palette instead, which changeEvent() has applyForeground()
 * renew.
 */
#include "widgets/dialog_title_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "l10n/app_localizations.h"
#include "widgets/accessible_names.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

DialogTitleBar::DialogTitleBar(const QString& title, std::optional<QColor> backgroundColor,
                               std::optional<QColor> foregroundColor, qreal topRadius, QWidget* parent)
    : QWidget(parent), m_background(backgroundColor), m_foreground(foregroundColor), m_topRadius(topRadius) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(title);
    label->setAlignment(Qt::AlignCenter);
    build(label);
}

DialogTitleBar::DialogTitleBar(QWidget* title, std::optional<QColor> backgroundColor,
                               std::optional<QColor> foregroundColor, qreal topRadius, QWidget* parent)
    : QWidget(parent), m_background(backgroundColor), m_foreground(foregroundColor), m_topRadius(topRadius) {
    build(title);
}

DialogTitleBar* DialogTitleBar::withIcon(const QString& iconName, const QString& title,
                                         std::optional<QColor> backgroundColor, std::optional<QColor> foregroundColor,
                                         std::optional<QColor> iconColor) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("titleIcon"));
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("titleText"));
    label->setTextFormat(Qt::PlainText);
    label->setText(title);
    layout->addWidget(icon);
    layout->addWidget(label);
    auto* bar = new DialogTitleBar(row, backgroundColor, foregroundColor);
    // The pixmap comes last because its default colour and its pixel ratio are asked of the
    // finished bar. The layout owns neither label; both belong to the row, which the bar has taken
    // over by now.
    icon->setPixmap(
        AppIcons::pixmap(iconName, iconColor.value_or(bar->foregroundColor()), kIconSize, bar->devicePixelRatioF()));
    return bar;
}

// Runs once from a constructor. The title must be in m_title before applyForeground() reads it,
// and m_row and m_close must be set before addButton() can be used.
void DialogTitleBar::build(QWidget* title) {
    m_title = title;
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = m_row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(0);
    // Titles use the small title style: 14, medium weight.
    QFont font = title->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    title->setFont(font);
    // With stretch 1 the title gets all the width the buttons leave and is centred in that space,
    // not across the whole bar.
    row->addWidget(title, 1, Qt::AlignCenter);

    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("dialogCloseButton"));
    m_close->setAutoRaise(true);
    m_close->setFocusPolicy(Qt::NoFocus);  // Escape does the same from the keyboard
    m_close->setFixedSize(40, kHeight);
    m_close->setIconSize(QSize(20, 20));
    m_close->setIcon(AppIcons::icon(AppIcons::close, closeIconColor(), 20));
    m_close->setCursor(Qt::PointingHandCursor);
    // The catalogue has no "close": the button ends the dialog without a result, as Cancel does.
    setToolTipAndName(m_close, AppLocalizations::of().cancel());
    row->addWidget(m_close, 0, Qt::AlignRight | Qt::AlignVCenter);
    connect(m_close, &QToolButton::clicked, this, [this] { DialogHost::close(this); });
    applyForeground();
}

QToolButton* DialogTitleBar::addButton(const QString& iconName, const QString& toolTip) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(40, kHeight);
    button->setIconSize(QSize(20, 20));
    button->setIcon(AppIcons::icon(iconName, foregroundColor(), 20));
    setToolTipAndName(button, toolTip);
    button->setCursor(Qt::PointingHandCursor);
    // Inserting at the close button's index puts each new button directly left of it and right of
    // those added earlier, so the close button stays last.
    m_row->insertWidget(m_row->indexOf(m_close), button, 0, Qt::AlignRight | Qt::AlignVCenter);
    return button;
}

QColor DialogTitleBar::backgroundColor() const {
    if (m_background) return *m_background;
    const ColorRoles& roles = AppTheme::current();
    return roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
}

QColor DialogTitleBar::foregroundColor() const {
    if (m_foreground) return *m_foreground;
    return AppTheme::isDark() ? QColor(Qt::white) : QColor(Qt::black);
}

QColor DialogTitleBar::closeIconColor() const {
    // Red, unless the header itself is red (destructive questions): there a red cross would
    // vanish, so it takes the title's colour.
    const QColor background = backgroundColor().toHsv();
    // The hue is -1 for greys, which are never reddish, and red lies on both sides of 0. Hue 350
    // at saturation 0.8 counts as red and takes the title's colour; the same hue at 0.3 is a pale
    // pink and keeps the red cross.
    const int hue = background.hsvHue();
    const bool reddish = hue >= 0 && (hue <= 20 || hue >= 340) && background.hsvSaturationF() > 0.5;
    return reddish ? foregroundColor() : QColor(Qt::red);
}

QPixmap DialogTitleBar::titleIcon(const QString& name) const {
    return AppIcons::pixmap(name, foregroundColor(), kIconSize, devicePixelRatioF());
}

void DialogTitleBar::applyForeground() {
    // Text inside the title (a label or a row of them) takes the foreground colour.
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, foregroundColor());
    palette.setColor(QPalette::Text, foregroundColor());
    m_title->setPalette(palette);
    for (auto* label : m_title->findChildren<QLabel*>()) label->setPalette(palette);
}

void DialogTitleBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    // The limits keep the two corner arcs from overlapping or leaving the strip: a bar 20 wide
    // gets a radius of at most 10. Zero or less takes the plain rectangle below.
    const qreal radius = std::min({m_topRadius, r.height(), r.width() / 2});
    QPainterPath path;
    if (radius <= 0) {
        path.addRect(r);
    } else {
        // Rounded top corners, square bottom ones.
        // A QRectF's right and bottom are its far edges already.
        path.moveTo(r.left(), r.bottom());
        path.lineTo(r.left(), r.top() + radius);
        // Qt counts arc angles anticlockwise from three o'clock, so 180 with a sweep of -90 runs
        // clockwise from the left side to the top. The second arc goes on from the top to the
        // right side.
        path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
        path.lineTo(r.right() - radius, r.top());
        path.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
        path.lineTo(r.right(), r.bottom());
        path.closeSubpath();
    }
    painter.fillPath(path, backgroundColor());
}

// m_title is still null until build() has run, hence the check. Setting palettes on the title and
// its labels sends the change event to them, not to this bar, so this does not call itself again.
void DialogTitleBar::changeEvent(QEvent* event) {
    // The default colours follow the theme.
    if (event->type() == QEvent::PaletteChange && m_title) applyForeground();
    QWidget::changeEvent(event);
}
