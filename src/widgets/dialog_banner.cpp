/*
 * Shows a short message strip that fades in and out, and offers two small helpers for building
 * dialogs. showMessage() and clearMessage() both drive the one animation, whose values go straight
 * into the opacity effect. An empty m_text marks the banner as cleared, even while it is still
 * fading out, and decides whether the end of a fade hides the widget.
 */
#include "widgets/dialog_banner.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/settings_dialog_frame.h"

namespace {
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x2E, 0x7D, 0x32);
constexpr int kIcon = 16;
}  // namespace

QLabel* plainTextLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

DialogBanner::DialogBanner(bool withIcon, QWidget* parent)
    : QWidget(parent), m_withIcon(withIcon), m_label(plainTextLabel()), m_opacity(new QGraphicsOpacityEffect(this)),
      m_fade(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("dialogBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    if (m_withIcon) {
        m_icon = new QLabel;
        m_icon->setFixedSize(kIcon, kIcon);
        row->addWidget(m_icon);
    }
    m_label->setWordWrap(true);
    m_label->setAlignment(m_withIcon ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
    QFont font = m_label->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    m_label->setFont(font);
    AppTheme::setTextColor(m_label, Qt::white);
    row->addWidget(m_label, 1);
    m_opacity->setOpacity(0);
    setGraphicsEffect(m_opacity);
    m_fade->setDuration(kFadeMs);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { m_opacity->setOpacity(v.toReal()); });
    // Both fades end here, and only an empty text tells the fade-out. A fade stopped halfway does
    // not emit finished, so a message shown during a fade-out is not hidden by it.
    connect(m_fade, &QVariantAnimation::finished, this, [this] {
        if (m_text.isEmpty()) hide();
    });
    hide();
}

void DialogBanner::showMessage(const QString& text, bool isError) {
    if (text.isEmpty()) {
        clearMessage();
        return;
    }
    m_text = text;
    m_error = isError;
    m_label->setText(text);
    if (m_icon) {
        m_icon->setPixmap(AppIcons::pixmap(isError ? QStringLiteral("circle-alert") : QStringLiteral("circle-check"),
                                           Qt::white, kIcon, devicePixelRatioF()));
    }
    // Read before show(), which would make it true in every case.
    const bool wasShown = isVisible() || isVisibleTo(parentWidget());
    show();
    update();
    // A banner already fully opaque and at rest just swaps its text and colour, without a new
    // fade.
    if (wasShown && m_fade->state() != QAbstractAnimation::Running && m_opacity->opacity() >= 1) return;
    m_fade->stop();
    // Starts from the present opacity to avoid a jump: interrupted at 0.4, it runs from 0.4 to 1
    // over the full duration.
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void DialogBanner::clearMessage() {
    // A second call during the fade-out ends here and does not restart it.
    if (m_text.isEmpty()) return;
    // The label keeps its text, so the old message stays readable while it fades.
    m_text.clear();
    m_fade->stop();
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(0.0);
    m_fade->start();
}

void DialogBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor base = m_error ? kRed : kGreen;
    painter.setPen(QPen(base, 1));
    painter.setBrush(withAlpha(base, 0.9));
    // The pen is centred on the outline; half a pixel inwards keeps its full width inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QWidget* addScrollingPage(QWidget* owner) {
    // The owner must not have a layout yet, as a widget holds only one.
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new FittingScrollArea;
    outer->addWidget(scroll);
    auto* page = new QWidget;
    scroll->setWidget(page);
    return page;
}
