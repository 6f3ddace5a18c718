#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QGraphicsOpacityEffect;
class QVariantAnimation;

// A short message inside a dialog: a rounded strip, red for an error and green otherwise,
// with white text (and, when asked, an error or check icon). It fades in and out over 250 ms
// and takes no room while it shows nothing.
class DialogBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 250;

    explicit DialogBanner(bool withIcon, QWidget* parent = nullptr);

    void showMessage(const QString& text, bool isError);
    void clearMessage();
    QString text() const { return m_text; }
    bool isError() const { return m_error; }
    QLabel* label() const { return m_label; }
    QVariantAnimation* fade() const { return m_fade; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_withIcon;
    QString m_text;
    bool m_error = true;
    QLabel* m_icon = nullptr;
    QLabel* m_label;
    QGraphicsOpacityEffect* m_opacity;
    QVariantAnimation* m_fade;
};

// A label that shows its text as plain text, never as rich text.
QLabel* plainTextLabel(const QString& text = {}, QWidget* parent = nullptr);

// Fills `owner` with a see-through scrolling area that fits its content and answers the page
// inside it, for the page's own layout.
QWidget* addScrollingPage(QWidget* owner);
