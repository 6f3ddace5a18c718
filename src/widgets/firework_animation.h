#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QVariantAnimation;

// One burst of a play, made at its start and never changed.
struct Firework {
    double x = 0;  // centre, as a fraction of the width
    double y = 0;  // centre, as a fraction of the height
    QColor color;
    double delay = 0;  // start, as a fraction of the play
    int particleCount = 0;
    double radius = 0;  // how far the dots travel by the end of the burst
};

// Draws one frame of a play. Dots are computed from their burst and the progress each frame;
// nothing is kept per dot.
class FireworkPainter {
public:
    // What one burst drew in a frame.
    struct Drawn {
        int dots = 0;
        int cores = 0;
    };

    FireworkPainter(const QList<Firework>& fireworks, double progress) : m_fireworks(fireworks), m_progress(progress) {}

    void paint(QPainter& painter, const QSizeF& size) const;
    Drawn drawFirework(QPainter& painter, const Firework& firework, const QSizeF& size) const;

private:
    const QList<Firework>& m_fireworks;
    double m_progress;
};

// A full-area firework that plays once from construction: eight bursts, then onComplete.
// It asks for no size of its own; the owner makes it cover its area.
class FireworkAnimation : public QWidget {
    Q_OBJECT
public:
    // `seed` makes the bursts repeatable; the program leaves it unset.
    explicit FireworkAnimation(std::function<void()> onComplete, int durationMs = 2500, QWidget* parent = nullptr,
                               std::optional<quint32> seed = std::nullopt);
    ~FireworkAnimation() override;

    double progress() const { return m_progress; }
    // Moves the play to `progress` (0..1); reaching 1 ends it.
    void setProgress(double progress);
    const QList<Firework>& fireworks() const { return m_fireworks; }
    bool completed() const { return m_completed; }

    static QList<Firework> createFireworks(std::optional<quint32> seed);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void onProgress(double progress);
    void complete();

    std::function<void()> m_onComplete;
    QVariantAnimation* m_controller;
    QList<Firework> m_fireworks;
    double m_progress = 0;
    bool m_completed = false;
    bool m_started = false;
};
