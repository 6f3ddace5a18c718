/*
 * Plays a full-area firework once: a timed animation drives a progress from 0 to 1, and every
 * frame is computed afresh from that number and a fixed list of eight bursts. The animation starts
 * at the first show event; a changed value is stored and asks for a repaint, which hands the
 * bursts and the progress to a painter that lives for that one paint. The end is reported once,
 * whether the animation ran out or the progress was set to 1.
 */
#include "widgets/firework_animation.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QVariantAnimation>

#include <array>
#include <cmath>
#include <numbers>

namespace {

// The standard primary shade of each hue.
const std::array<QColor, 8> kPalette{
    QColor(0xF4, 0x43, 0x36),  // red
    QColor(0x21, 0x96, 0xF3),  // blue
    QColor(0x4C, 0xAF, 0x50),  // green
    QColor(0xFF, 0x98, 0x00),  // orange
    QColor(0x9C, 0x27, 0xB0),  // purple
    QColor(0xE9, 0x1E, 0x63),  // pink
    QColor(0xFF, 0xEB, 0x3B),  // yellow
    QColor(0x00, 0xBC, 0xD4),  // cyan
};

}  // namespace

void FireworkPainter::paint(QPainter& painter, const QSizeF& size) const {
    for (const Firework& firework : m_fireworks) drawFirework(painter, firework, size);
}

// Spreads the dots evenly on a circle that grows, sinks and fades with the burst's own time t.
// With delay 0.2 and progress 0.7, t is 0.5: half the radius, 10 pixels of drop, half opacity, and
// dot radii of 2.8, 3.5 and 4.2.
FireworkPainter::Drawn FireworkPainter::drawFirework(QPainter& painter, const Firework& fw, const QSizeF& size) const {
    Drawn drawn;
    const double t = std::clamp(m_progress - fw.delay, 0.0, 1.0);
    if (t <= 0) return drawn;
    const QPointF centre(fw.x * size.width(), fw.y * size.height());
    const double opacity = std::clamp(1.0 - t, 0.0, 1.0);
    const bool core = t > 0.2 && t < 0.8;
    QColor dot = fw.color;
    dot.setAlphaF(float(opacity));
    const QColor white(255, 255, 255, int(std::lround(255 * 0.7 * (1 - t))));
    painter.setPen(Qt::NoPen);
    const int n = fw.particleCount;
    for (int k = 0; k < n; ++k) {
        const double angle = double(k) / n * 2 * std::numbers::pi;
        const QPointF at(centre.x() + std::cos(angle) * fw.radius * t,
                         centre.y() + std::sin(angle) * fw.radius * t + 40 * t * t);
        const double r = (4 + k % 3) * (1 - 0.6 * t);
        painter.setBrush(dot);
        painter.drawEllipse(at, r, r);
        ++drawn.dots;
        if (core) {
            painter.setBrush(white);
            painter.drawEllipse(at, 0.3 * r, 0.3 * r);
            ++drawn.cores;
        }
    }
    return drawn;
}

FireworkAnimation::FireworkAnimation(std::function<void()> onComplete, int durationMs, QWidget* parent,
                                     std::optional<quint32> seed)
    : QWidget(parent), m_onComplete(std::move(onComplete)), m_fireworks(createFireworks(seed)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_controller = new QVariantAnimation(this);
    m_controller->setStartValue(0.0);
    m_controller->setEndValue(1.0);
    m_controller->setDuration(durationMs);
    connect(m_controller, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { onProgress(value.toDouble()); });
    connect(m_controller, &QAbstractAnimation::finished, this, &FireworkAnimation::complete);
}

void FireworkAnimation::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The show runs from when it can be seen: built while the last rating is still being
    // stored, it would otherwise be half over before its first frame.
    if (m_started || m_completed) return;
    m_started = true;
    // From where it stands: a progress set before the first show is kept.
    const int at = m_controller->currentTime();
    // start() rewinds a stopped animation to 0, so the time is read before it and put back after
    // it.
    m_controller->start();
    m_controller->setCurrentTime(at);
}

// The controller is a child object, deleted only after this class's own members are gone, so its
// signals have to be cut here.
FireworkAnimation::~FireworkAnimation() {
    // Nothing may report completion once the view is going.
    m_controller->disconnect(this);
    m_controller->stop();
}

QList<Firework> FireworkAnimation::createFireworks(std::optional<quint32> seed) {
    QRandomGenerator seeded(seed.value_or(0));
    QRandomGenerator& random = seed ? seeded : *QRandomGenerator::global();
    QList<Firework> fireworks;
    for (int i = 0; i < 8; ++i) {
        Firework fw;
        // Centres fall within 0.15 to 0.85 of the width and 0.2 to 0.7 of the height. The order of
        // the draws is part of what a seed yields: swapping two of them gives other bursts for the
        // same seed.
        fw.x = 0.15 + 0.7 * random.generateDouble();
        fw.y = 0.2 + 0.5 * random.generateDouble();
        fw.radius = 60 + 100 * random.generateDouble();
        fw.color = kPalette[random.bounded(8)];
        fw.particleCount = 25 + int(random.bounded(20));
        fw.delay = i * 0.1;
        fireworks.append(fw);
    }
    return fireworks;
}

void FireworkAnimation::setProgress(double progress) {
    progress = std::clamp(progress, 0.0, 1.0);
    // A changed time emits valueChanged at once, so onProgress() has stored the value before this
    // call returns; 0.4 of 2500 ms is time 1000.
    m_controller->setCurrentTime(int(std::lround(progress * m_controller->duration())));
    // A controller that had already stopped reports no end of its own.
    if (progress >= 1) complete();
}

void FireworkAnimation::complete() {
    if (m_completed) return;
    // Set before the callback runs, so that a nested call cannot report the end twice.
    m_completed = true;
    if (m_onComplete) m_onComplete();
}

void FireworkAnimation::onProgress(double progress) {
    if (progress == m_progress) return;
    m_progress = progress;
    update();
}

void FireworkAnimation::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    FireworkPainter(m_fireworks, m_progress).paint(painter, size());
}
