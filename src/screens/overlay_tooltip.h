#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QWidget;

// A hover bubble for one control of the review screen: shown at once on pointer entry,
// beside the control (right of it, or left with `showOnLeft`), removed on exit and with the
// control. The position is taken when it appears.
class OverlayTooltip : public QObject {
    Q_OBJECT
public:
    OverlayTooltip(QWidget* child, const QString& message, bool showOnLeft);
    ~OverlayTooltip() override;

    void setMessage(const QString& message);
    QString message() const { return m_message; }
    // The bubble while it is shown.
    QLabel* bubble() const;

signals:
    // The bubble appeared or went away.
    void shownChanged(bool shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showBubble();
    void hideBubble();

    QWidget* m_child;
    QString m_message;
    bool m_showOnLeft;
    QPointer<QLabel> m_entry;
};
