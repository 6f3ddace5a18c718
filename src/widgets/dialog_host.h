#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

// Size and behaviour of one in-window dialog. The defaults are those of the program's
// question and form dialogs.
struct DialogOptions {
    bool dismissible = true;       // a click on the backdrop closes the dialog
    bool escapeCloses = true;      // Escape closes the dialog
    qreal maxWidth = 450;          // the panel is at most this wide ...
    qreal widthFactor = 0.9;       // ... and at most this share of the window's width
    qreal maxHeightFactor = 0.75;  // at most this share of the window's height tall
    bool fillHeight = false;       // take the full allowed height rather than the content's
    qreal edgeMargin = 0;          // at least this far from every window edge
    qreal radius = 16;             // corner radius of the panel
    // Limits fixed when the dialog opens, in place of the three above: resizing the window
    // does not change them, though the panel never outgrows the window.
    std::optional<QSizeF> fixedMaxSize = std::nullopt;
    // Where the panel sits in the free height inside the edge margin: -1 at the top (its top
    // edge stays put as its content changes), 0 in the middle, 1 at the bottom.
    qreal verticalAlignment = 0;
};

// The control of `window` that has the keyboard focus: the focus widget when it lies in the
// window, else the one the window gives the focus back to when it is active again (a closing
// pop-up menu or another window holds the focus meanwhile). None when there is neither.
QWidget* focusInWindow(QWidget* window);
// Gives `widget` the focus again when it is still shown and usable; its window passes it on
// once it is active again.
void returnFocus(QWidget* widget);

// A tall list dialog (inbox, ranking): the full allowed height, at most 600 wide (92 % of a
// narrow window), 90 % of the window's height, fixed when it opens.
DialogOptions tallListDialogOptions(const QSize& window);

class DialogLayer;
class QPushButton;

// The one host of every dialog of the program: each dialog is a rounded panel on a dimmed
// backdrop laid over the main window, and the host keeps floating widgets (status
// messages) above all of them. A dialog ends with a result (close()) or without one (Escape,
// the header's close button, a click on the backdrop of a dismissible dialog, or the window
// going away); whoever opened it is told exactly once. Enter presses the focused button, or
// else the content's default button (QPushButton::setDefault).
class DialogHost : public QObject {
    Q_OBJECT
public:
    explicit DialogHost(QWidget* window);
    ~DialogHost() override;

    QWidget* window() const { return m_window; }

    // The host of the window `widget` lives in, or none.
    static DialogHost* of(QWidget* widget);
    // The same, falling back to the root navigator's host when `widget` has none (or is none).
    static DialogHost* forWidget(QWidget* widget);

    using Done = std::function<void(std::optional<QVariant>)>;

    // Shows `content` (the host takes it) in a new panel above everything open so far.
    // `done` is called once when the dialog ends, after it has left the screen.
    void open(QWidget* content, const DialogOptions& options, Done done);

    // The same, awaited. Check that whatever the caller works for still exists afterwards.
    QCoro::Task<std::optional<QVariant>> show(QWidget* content, DialogOptions options = {});

    // Ends the dialog that holds `inside` with `result`; false when it is in none.
    static bool close(QWidget* inside, std::optional<QVariant> result = std::nullopt);

    // Ends the topmost dialog without a result; false when none is open.
    bool dismissTop();

    int dialogCount() const;
    // The panel of the topmost dialog (its content's parent), or none.
    QWidget* topPanel() const;

    // Keeps `widget` (a child of the window) above every dialog until it is destroyed.
    void addFloating(QWidget* widget);

signals:
    // The window changed its size; floating widgets place themselves again.
    void windowResized();
    void dialogsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DialogLayer;
    void layerGone(DialogLayer* layer);
    void raiseFloating();
    void keepFocusInside(QWidget* now);

    QWidget* m_window;
    QList<QPointer<DialogLayer>> m_layers;
    QList<QPointer<QWidget>> m_floating;
};

// One open dialog: the backdrop over the whole window and the panel in its middle.
class DialogLayer : public QWidget {
    Q_OBJECT
public:
    DialogLayer(DialogHost* host, QWidget* content, const DialogOptions& options, DialogHost::Done done);
    ~DialogLayer() override;

    QWidget* panel() const { return m_panel; }
    const DialogOptions& options() const { return m_options; }
    // The first enabled, shown button of the content marked default: what Enter presses.
    QPushButton* defaultButton() const;

    // Ends the dialog once; later calls do nothing.
    void finish(std::optional<QVariant> result);
    void place();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DialogHost;
    QPointer<DialogHost> m_host;
    QWidget* m_panel;
    DialogOptions m_options;
    DialogHost::Done m_done;
    QPointer<QWidget> m_previousFocus;
    // The control inside that had the focus last (DialogHost gives it back there).
    QPointer<QWidget> m_lastFocus;
    bool m_finished = false;
    bool m_pressedOnBackdrop = false;
};
