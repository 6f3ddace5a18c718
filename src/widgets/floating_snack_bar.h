#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "widgets/dialog_host.h"

class NavigatorKey;
class QLabel;
class QVariantAnimation;

enum class SnackBarType { success, error, processing };

// The floating message card at the top of the window. A click (or an upward swipe) closes it.
// Its shadow is a sibling below it that lets every click through, so that only the card's body
// takes clicks.
class TopSnackBarCard : public QWidget {
    Q_OBJECT
public:
    TopSnackBarCard(const QString& message, SnackBarType type, std::function<void()> onClose, QWidget* parent);
    ~TopSnackBarCard() override;

    SnackBarType type() const { return m_type; }
    void setOnClose(std::function<void()> onClose) { m_onClose = std::move(onClose); }
    QString text() const;
    void setText(const QString& text);

    // The card's body in the card's coordinates: all of it.
    QRect bodyRect() const { return rect(); }
    // Puts the body 16 from the area's left and right edges, 16 below its top; when that
    // covers one of `keepClear`: just above that one, 16 above the area's bottom, or just
    // below that one, whichever first covers none.
    void placeIn(const QRect& area, const QList<QRect>& keepClear = {});
    QWidget* shadow() const { return m_shadow; }

    // The 200 ms fade-in; tests may set its progress.
    QVariantAnimation* fadeIn() const { return m_fadeIn; }
    qreal opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateColors();

    SnackBarType m_type;
    QPointer<QWidget> m_shadow;
    std::function<void()> m_onClose;
    QLabel* m_icon;
    QLabel* m_label;
    QVariantAnimation* m_fadeIn;
    qreal m_opacity = 0;
    QPoint m_pressPos;
};

// Shows at most one short status message at a time, floating at the top of the window
// above the screens and dialogs. It draws into the window of the dialog host handed over
// at start-up; before that every call shows nothing.
class FloatingSnackBarService {
public:
    static FloatingSnackBarService& instance();

    // The root navigator: the main window's dialog host (none to detach).
    void setNavigator(DialogHost* host);
    // Follows the navigator the key holds, whenever it is installed.
    void setNavigatorKey(NavigatorKey* key);
    DialogHost* navigator() const;

    // Shows `message`, replacing any message on screen. Success messages last 2 s unless
    // `duration` (ms) is given; error messages stay until closed; processing messages go
    // after 600 s at the latest. `isError` makes the kind error whatever `type` says.
    void showSnackBar(const QString& message, std::optional<qint64> duration = std::nullopt, bool isError = false,
                      SnackBarType type = SnackBarType::success);

    // A success message for 2 s that keeps its own text through updateMessage.
    void showSuccess(const QString& message);

    // Changes the text a message of showSnackBar shows; false when no message is on screen.
    // The new text has no retranslation until one is set.
    bool updateMessage(const QString& message);

    // How the message on screen reads in the language shown now: a language change shows
    // it again that way. A language change ends a message without one, which would stay in
    // the old language.
    void setRetranslation(std::function<QString()> text);
    // Takes a processing message off the screen (its work ended without an outcome to tell);
    // any other message stays.
    void endProcessing();

    // Messages stay clear of `widget` (a toolbar the user needs while messages come and go)
    // while it is shown, and move when it appears, moves or changes size.
    void keepClearOf(QWidget* widget);
    // Places the message on screen again.
    void placeCurrent();

    TopSnackBarCard* currentEntry() const { return m_currentEntry; }
    std::optional<QString> currentMessage() const { return m_currentMessage; }

    static constexpr qint64 kSuccessMs = 2000;
    static constexpr qint64 kProcessingMs = 600000;

private:
    FloatingSnackBarService();
    void onLanguageChanged();
    QWidget* overlay() const;
    void removeCurrent();
    // Puts a new card on screen as the current one; a click on it closes it.
    TopSnackBarCard* insert(QWidget* overlay, const QString& text, SnackBarType type);
    void expireAfter(TopSnackBarCard* entry, qint64 ms);

    QList<QPointer<QWidget>> m_keepClear;
    QObject* m_keepClearWatcher = nullptr;
    QPointer<DialogHost> m_navigator;
    QPointer<NavigatorKey> m_navigatorKey;
    QPointer<TopSnackBarCard> m_currentEntry;
    std::optional<QString> m_currentMessage;
    // True when the message on screen follows currentMessage (showSnackBar), not its own text.
    bool m_followsCurrentMessage = false;
    std::function<QString()> m_retranslation;
};
