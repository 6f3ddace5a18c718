#pragma once

#include <QWidget>

class QVariantAnimation;

// A spinning arc in the primary colour: work is under way and its length is unknown.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {40, 40}; }
    QVariantAnimation* animation() const { return m_animation; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_animation;
};
