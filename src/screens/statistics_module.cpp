/*
 * Builds and paints the dashboard's modules, card wrappers, legend entries and buttons. StatModule
 * creates its panel, title row and body once; later changes of accent, tint or palette go through
 * applyColors, which recolours the existing widgets. Its first show may run an entrance, in which
 * an animation drives a StatEntranceEffect over the whole module and removes it at the end.
 * DashboardButton works in a similar way, as hovering animates one blend value from which each
 * paint mixes its colours.
 */
#include "screens/statistics_module.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"

namespace {
constexpr qreal kPanelRadius = 16;
constexpr int kTitleIconSize = 20;
constexpr int kInfoIconSize = 16;
const QString kInfoIcon = QStringLiteral("info");

QPainterPath roundedPath(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}
}  // namespace

namespace StatColors {

QColor lighten(const QColor& color, qreal amount) {
    const QColor hsl = color.toHsl();
    // The sum is capped because HSL lightness ends at 1: 0.9 raised by 0.15 gives 1.0, which is
    // white. Hue, saturation and alpha are carried over.
    const float lightness = float(qMin<qreal>(1.0, hsl.lightnessF() + amount));
    QColor out = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), lightness, color.alphaF());
    return out.toRgb();
}

QColor mix(const QColor& a, const QColor& b, qreal t) {
    // Alpha is blended like the colour channels. With t = 0.25 a channel of 0.2 moves towards 0.6
    // as far as 0.3. t is not clamped here, so callers must keep it between 0 and 1.
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace StatColors

// ---- StatEntranceEffect ----

void StatEntranceEffect::setProgress(qreal t) {
    m_progress = qBound<qreal>(0, t, 1);
    update();
}

void StatEntranceEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pixmap.isNull()) return;
    // The pixmap's own size is in device pixels. Dividing out the pixel ratio gives logical units,
    // 400 pixels at ratio 2 counting as 200, so the centre fits the painter's coordinates.
    const QRectF bounds(offset, pixmap.deviceIndependentSize());
    const qreal t = m_progress;
    const qreal scale = 0.82 + 0.18 * t;
    painter->save();
    painter->setOpacity(painter->opacity() * t);
    // Transforms apply to the pixmap in reverse order of these calls: its centre goes to the
    // origin, it is scaled there, then moved back with the drop added. The drop therefore stays
    // outside the scaling. At t = 0.5 the pixmap has scale 0.91, half the opacity and sits 4
    // lower.
    painter->translate(bounds.center() + QPointF(0, (1 - t) * 8));
    painter->scale(scale, scale);
    painter->translate(-bounds.center());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

// ---- GlassPanel ----

GlassPanel::GlassPanel(QWidget* parent) : QWidget(parent) {}

void GlassPanel::setBackground(const QColor& color) {
    if (color == m_background) return;
    m_background = color;
    update();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A one-pixel pen is centred on the outline, so insetting by half a pixel keeps the whole
    // border inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(StatColors::withAlpha(AppTheme::current().onSurface, 0.08), 1));
    painter.setBrush(m_background);
    painter.drawRoundedRect(r, kPanelRadius, kPanelRadius);
}

void GlassPanel::resizeEvent(QResizeEvent* event) {
    // Children are clipped to the rounded shape.
    setMask(QRegion(roundedPath(QRectF(rect()), kPanelRadius).toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

// ---- StatModule ----

StatModule::StatModule(const QColor& accent, QWidget* child, int height, const StatModuleOptions& options,
                       QWidget* parent)
    : QWidget(parent), m_accent(accent), m_titleIcon(options.titleIcon), m_child(child), m_animate(options.animateChild) {
    setFixedHeight(height);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_panel = new GlassPanel(this);
    outer->addWidget(m_panel);

    auto* column = new QVBoxLayout(m_panel);
    const QMargins padding = options.padding.value_or(QMargins(10, 10, 10, 10));
    column->setContentsMargins(padding);
    column->setSpacing(0);
    // Without a title there is no row at all: a title icon or info text is ignored and m_icon,
    // m_title and m_info stay null, so users of titleLabel() and infoIcon() must allow for that.
    if (!options.title.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        if (!options.titleIcon.isEmpty()) {
            m_icon = new QLabel(m_panel);
            m_icon->setFixedSize(kTitleIconSize, kTitleIconSize);
            row->addWidget(m_icon);
            row->addSpacing(8);
        }
        m_title = new QLabel(options.title, m_panel);
        m_title->setTextFormat(Qt::PlainText);
        m_title->setObjectName(QStringLiteral("statModuleTitle"));
        QFont font = m_title->font();
        font.setPixelSize(16);
        font.setWeight(QFont::Medium);
        m_title->setFont(font);
        row->addWidget(m_title);
        if (!options.infoText.isEmpty()) {
            row->addSpacing(4);
            m_info = new QLabel(m_panel);
            m_info->setObjectName(QStringLiteral("statModuleInfo"));
            m_info->setFixedSize(kInfoIconSize, kInfoIconSize);
            // Tooltips are plain text unless they look like markup; these never carry markup.
            m_info->setToolTip(options.infoText.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
            row->addWidget(m_info);
        }
        row->addStretch(1);
        column->addLayout(row);
        column->addSpacing(12);
    }
    column->addSpacing(6);
    // A null child is replaced by an empty widget, so child() has something to return. The panel
    // becomes the parent and thereby deletes the body with itself.
    if (!m_child) m_child = new QWidget;
    m_child->setParent(m_panel);
    column->addWidget(m_child, 1);
    column->addSpacing(6);
    applyColors();
}

void StatModule::setAccent(const QColor& accent) {
    if (accent == m_accent) return;
    m_accent = accent;
    applyColors();
    emit accentChanged();
}

void StatModule::setGradient(const StatGradient& gradient) {
    if (gradient == m_gradient) return;
    m_gradient = gradient;
    emit accentChanged();
    update();
}

void StatModule::setTintOpacity(qreal opacity) {
    if (opacity == m_tint) return;
    m_tint = opacity;
    applyColors();
}

QColor StatModule::panelTint() const { return StatColors::withAlpha(m_accent, m_tint); }

void StatModule::applyColors() {
    m_panel->setBackground(panelTint());
    const qreal dpr = devicePixelRatioF();
    // The heading in a shade of the accent that reads on the panel's tint.
    const QColor heading = AppTheme::accentOnTint(m_accent, AppTheme::current(), m_tint);
    if (m_icon) m_icon->setPixmap(AppIcons::pixmap(m_titleIcon, heading, kTitleIconSize, dpr));
    if (m_title) {
        QPalette palette = m_title->palette();
        palette.setColor(QPalette::WindowText, heading);
        m_title->setPalette(palette);
    }
    if (m_info) m_info->setPixmap(AppIcons::pixmap(kInfoIcon, heading, kInfoIconSize, dpr));
}

void StatModule::changeEvent(QEvent* event) {
    // The heading shade is computed from the current theme, so it must be worked out again here.
    // applyColors sets a palette on the title label only, so it does not trigger this event on the
    // module again.
    if (event->type() == QEvent::PaletteChange) applyColors();
    QWidget::changeEvent(event);
}

void StatModule::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_animate && !m_entrancePlayed) startEntrance();
}

void StatModule::startEntrance() {
    m_entrancePlayed = true;
    auto* effect = new StatEntranceEffect(this);
    // The module takes ownership of the effect. Its progress starts at 0, so the module is
    // invisible until the animation moves it on.
    setGraphicsEffect(effect);
    m_entrance = new QVariantAnimation(this);
    m_entrance->setStartValue(0.0);
    m_entrance->setEndValue(1.0);
    m_entrance->setDuration(kEntranceMs);
    m_entrance->setEasingCurve(QEasingCurve::OutCubic);
    // The effect is the context object, so the connection ends when the effect is deleted and the
    // lambda cannot reach a dead pointer.
    connect(m_entrance, &QVariantAnimation::valueChanged, effect,
            [effect](const QVariant& value) { effect->setProgress(value.toReal()); });
    connect(m_entrance, &QVariantAnimation::finished, this, [this] {
        // The effect costs an off-screen pass per paint; it goes once the entrance is over.
        setGraphicsEffect(nullptr);
        // Deletion is deferred because this runs inside the animation's own signal. m_entrance is
        // a QPointer and becomes null once the animation is gone.
        m_entrance->deleteLater();
    });
    m_entrance->start();
}

void StatModule::finishEntrance() {
    // Jumping to the end sets the value to 1 and emits finished, which runs the same clean-up as a
    // normal end. Without a running entrance it does nothing.
    if (m_entrance) m_entrance->setCurrentTime(kEntranceMs);
}

// ---- StatCardWrapper ----

StatCardWrapper::StatCardWrapper(QWidget* card, std::function<void()> onTrigger, QWidget* parent)
    : QWidget(parent), m_card(card), m_onTrigger(std::move(onTrigger)) {
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
}

void StatCardWrapper::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // The trigger may be empty, and calling an empty std::function throws.
    if (m_onTrigger) m_onTrigger();
}

void StatCardWrapper::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_onTrigger) m_onTrigger();
    event->accept();
}

// ---- StatLegendDot ----

StatLegendDot::StatLegendDot(const QColor& color, const QString& label, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* dot = new QLabel(this);
    // Sixteen pixels at ratio 2 cover 8 logical units, which keeps the circle sharp on
    // high-density screens.
    QPixmap pixmap(QSize(8, 8) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(0, 0, 8, 8));
    }
    dot->setPixmap(pixmap);
    dot->setFixedSize(8, 8);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    m_label = new QLabel(label, this);
    m_label->setTextFormat(Qt::PlainText);
    QFont font = m_label->font();
    font.setPixelSize(11);
    m_label->setFont(font);
    row->addWidget(m_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QString StatLegendDot::label() const { return m_label->text(); }

// ---- DashboardButton ----

DashboardButton::DashboardButton(const QString& iconName, LookFor lookFor, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_lookFor(std::move(lookFor)) {
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // Focus comes by Tab and not by a click, so clicking does not bring up the focus ring.
    setFocusPolicy(Qt::TabFocus);
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(150);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_blend = value.toReal();
        update();
    });
}

void DashboardButton::setLabel(const QString& label) {
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

DashboardButton::Look DashboardButton::currentLook() const {
    // m_lookFor is asked afresh at each paint, so it must not be empty. The hovered look is needed
    // only once the blend has left 0.
    const Look normal = m_lookFor(false);
    if (m_blend <= 0) return normal;
    const Look hovered = m_lookFor(true);
    return {StatColors::mix(normal.background, hovered.background, m_blend),
            StatColors::mix(normal.foreground, hovered.foreground, m_blend),
            StatColors::mix(normal.border, hovered.border, m_blend)};
}

QSize DashboardButton::sizeHint() const {
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    // Icon, gap and twelve on each side: a label 70 wide gives 120. paintEvent subtracts the same
    // numbers and uses the same font weight, so at this width the label fits without being
    // shortened; change both together.
    return {QFontMetrics(font).horizontalAdvance(m_label) + 18 + 8 + 24, 40};
}

void DashboardButton::paintEvent(QPaintEvent*) {
    const Look look = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(look.border.alpha() > 0 ? QPen(look.border, 1) : Qt::NoPen);
    painter.setBrush(look.background);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(font);
    constexpr int iconSize = 18;
    const int available = width() - 24 - iconSize - 8;
    const QString text = metrics.elidedText(m_label, Qt::ElideRight, qMax(0, available));
    const int total = iconSize + 8 + metrics.horizontalAdvance(text);
    // Icon and text are centred as one group: at width 160 with text 70 wide the group takes 96
    // and starts at 32.
    const int x = (width() - total) / 2;
    painter.drawPixmap(x, (height() - iconSize) / 2, AppIcons::pixmap(m_iconName, look.foreground, iconSize, devicePixelRatioF()));
    painter.setFont(font);
    painter.setPen(look.foreground);
    painter.drawText(QRect(x + iconSize + 8, 0, width() - x - iconSize - 8, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
    if (hasFocus()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        AppTheme::paintFocusRing(painter, shape, look.background);
    }
}

void DashboardButton::animateTo(bool hovered) {
    if (hovered == m_hovered) return;
    m_hovered = hovered;
    m_animation->stop();
    // Starts from the blend reached so far, so leaving partway through fades back without a jump:
    // from 0.4 to 0, still over the full 150 ms.
    m_animation->setStartValue(m_blend);
    m_animation->setEndValue(hovered ? 1.0 : 0.0);
    m_animation->start();
    emit hoverChanged(hovered);
}

void DashboardButton::enterEvent(QEnterEvent* event) {
    animateTo(true);
    QAbstractButton::enterEvent(event);
}

void DashboardButton::leaveEvent(QEvent* event) {
    animateTo(false);
    QAbstractButton::leaveEvent(event);
}
