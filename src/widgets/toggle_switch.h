#pragma once

#include <QAbstractButton>

// An on/off switch: a rounded track with a round thumb, in the primary colour when on.
// clicked(bool) tells of the user's changes; setChecked does not.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};
