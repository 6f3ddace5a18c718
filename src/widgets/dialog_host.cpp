#include "widgets/dialog_host.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <coroutine>

#include "utils/navigator_key.h"
#include "widgets/accessible_names.h"
#include "widgets/app_theme.h"

namespace {

// The pixels a `size` rectangle with corners of `radius` touches at all, so that the panel's own
// smoothed edge stays whole inside it.
QRegion roundedRegion(const QSize& size, qreal radius) {
    const int w = size.width();
    const int h = size.height();
    radius = std::min({radius, w / 2.0, h / 2.0});
    const int rows = int(std::ceil(radius));
    QRegion region(0, rows, w, h - 2 * rows);
    for (int y = 0; y < rows; ++y) {
        // The row's edge nearest the corner's centre reaches farthest out.
        const qreal dy = std::max<qreal>(0, radius - (y + 1));
        const qreal reach = std::sqrt(std::max<qreal>(0, radius * radius - dy * dy));
        const int inset = std::max(0, int(std::floor(radius - reach - 0.01)));
        if (w - 2 * inset <= 0) continue;
        region += QRect(inset, y, w - 2 * inset, 1);
        region += QRect(inset, h - 1 - y, w - 2 * inset, 1);
    }
    return region;
}

// The rounded panel; its content draws over it, clipped to the rounded shape, so that a page
// with a background of its own keeps the corners round.
class DialogPanel : public QWidget {
public:
    DialogPanel(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.fillPath(path, AppTheme::current().surfaceContainerHigh);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (m_radius > 0 && !size().isEmpty()) {
            setMask(roundedRegion(size(), m_radius));
        } else {
            clearMask();
        }
    }

private:
    qreal m_radius;
};

// Hands a result over from the event loop's next turn, so that whoever awaits a dialog
// never runs inside the dialog's own event handling.
void deliver(DialogHost::Done done, std::optional<QVariant> result) {
    if (!done) return;
    QMetaObject::invokeMethod(
        qApp, [done = std::move(done), result = std::move(result)] { done(result); }, Qt::QueuedConnection);
}

}  // namespace

QWidget* focusInWindow(QWidget* window) {
    QWidget* focus = QApplication::focusWidget();
    if (!window) return focus;
    if (focus && focus->window() == window->window()) return focus;
    return window->window()->focusWidget();
}

void returnFocus(QWidget* widget) {
    if (!widget || !widget->isVisible() || !widget->isEnabled()) return;
    widget->setFocus(Qt::OtherFocusReason);
}

DialogHost::DialogHost(QWidget* window) : QObject(window), m_window(window) {
    setObjectName(QStringLiteral("DialogHost"));
    window->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocusInside(now); });
}

DialogHost::~DialogHost() = default;

DialogHost* DialogHost::of(QWidget* widget) {
    if (!widget) return nullptr;
    return widget->window()->findChild<DialogHost*>(QStringLiteral("DialogHost"), Qt::FindDirectChildrenOnly);
}

DialogHost* DialogHost::forWidget(QWidget* widget) {
    if (DialogHost* host = of(widget)) return host;
    return qobject_cast<DialogHost*>(navigatorKey().currentState());
}

void DialogHost::open(QWidget* content, const DialogOptions& options, Done done) {
    auto* layer = new DialogLayer(this, content, options, std::move(done));
    m_layers.append(layer);
    layer->setGeometry(m_window->rect());
    layer->place();
    layer->show();
    layer->raise();
    // Screen readers announce the dialog (by its title) as it opens.
    QAccessibleEvent opened(layer, QAccessible::DialogStart);
    QAccessible::updateAccessibility(&opened);
    raiseFloating();
    layer->setFocus(Qt::OtherFocusReason);
    // Into the dialog's first field, when it comes before any other input (past the buttons of
    // its title bar); a field below sliders or switches may lie out of view, where the arrow keys
    // would change it unseen. Else the default button, so that Enter and Space both answer it,
    // or else the first control.
    QWidget* first = nullptr;
    QWidget* field = nullptr;
    for (QWidget* next = layer->nextInFocusChain(); next && next != layer && layer->isAncestorOf(next);
         next = next->nextInFocusChain()) {
        if (!(next->focusPolicy() & Qt::TabFocus) || !next->isEnabled() || !next->isVisibleTo(layer)) continue;
        if (!first) first = next;
        if (qobject_cast<QLineEdit*>(next) || qobject_cast<QTextEdit*>(next) || qobject_cast<QPlainTextEdit*>(next) ||
            qobject_cast<QAbstractSpinBox*>(next) || qobject_cast<QComboBox*>(next)) {
            field = next;
            break;
        }
        auto* button = qobject_cast<QAbstractButton*>(next);
        const bool passive = (button && !button->isCheckable()) || qobject_cast<QAbstractScrollArea*>(next) ||
                             qobject_cast<QLabel*>(next);
        if (!passive) break;
    }
    QPushButton* preferred = layer->defaultButton();
    if (QWidget* start = field ? field : preferred ? static_cast<QWidget*>(preferred) : first) {
        start->setFocus(Qt::TabFocusReason);
    }
    emit dialogsChanged();
}

QCoro::Task<std::optional<QVariant>> DialogHost::show(QWidget* content, DialogOptions options) {
    struct Awaiter {
        DialogHost* host;
        QWidget* content;
        DialogOptions options;
        std::optional<QVariant> result;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            host->open(content, options, [this, handle](std::optional<QVariant> value) {
                result = std::move(value);
                handle.resume();
            });
        }
        std::optional<QVariant> await_resume() { return std::move(result); }
    };
    co_return co_await Awaiter{this, content, options, std::nullopt};
}

bool DialogHost::close(QWidget* inside, std::optional<QVariant> result) {
    for (QWidget* w = inside; w; w = w->parentWidget()) {
        if (auto* layer = qobject_cast<DialogLayer*>(w)) {
            layer->finish(std::move(result));
            return true;
        }
    }
    return false;
}

bool DialogHost::dismissTop() {
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        if (*it) {
            (*it)->finish(std::nullopt);
            return true;
        }
    }
    return false;
}

int DialogHost::dialogCount() const {
    int count = 0;
    for (const auto& layer : m_layers) count += layer ? 1 : 0;
    return count;
}

QWidget* DialogHost::topPanel() const {
    for (auto it = m_layers.crbegin(); it != m_layers.crend(); ++it) {
        if (*it) return (*it)->panel();
    }
    return nullptr;
}

void DialogHost::addFloating(QWidget* widget) {
    m_floating.removeAll(nullptr);
    m_floating.append(widget);
    widget->raise();
}

void DialogHost::raiseFloating() {
    m_floating.removeAll(nullptr);
    for (const auto& w : m_floating) w->raise();
}

void DialogHost::layerGone(DialogLayer* layer) {
    m_layers.removeAll(layer);
    m_layers.removeAll(nullptr);
    emit dialogsChanged();
}

void DialogHost::keepFocusInside(QWidget* now) {
    if (!now || now->window() != m_window) return;
    DialogLayer* top = nullptr;
    for (auto it = m_layers.crbegin(); it != m_layers.crend() && !top; ++it) top = *it;
    if (!top) return;
    if (top == now || top->isAncestorOf(now)) {
        if (now != top) top->m_lastFocus = now;
        return;
    }
    for (const auto& w : m_floating) {
        if (w && (w == now || w->isAncestorOf(now))) return;
    }
    // Keyboard input stays with the topmost dialog, as it would in a modal window, on the
    // control inside it that had it last: a screen below taking the focus must not cost the
    // dialog its focused button.
    QWidget* back = top->m_lastFocus && top->m_lastFocus->isVisible() ? top->m_lastFocus.data() : top;
    back->setFocus(Qt::OtherFocusReason);
}

bool DialogHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Resize) {
        for (const auto& layer : m_layers) {
            if (!layer) continue;
            layer->setGeometry(m_window->rect());
            layer->place();
        }
        emit windowResized();
    }
    return QObject::eventFilter(watched, event);
}

DialogLayer::DialogLayer(DialogHost* host, QWidget* content, const DialogOptions& options, DialogHost::Done done)
    : QWidget(host->window()), m_host(host), m_options(options), m_done(std::move(done)) {
    setFocusPolicy(Qt::StrongFocus);
    m_previousFocus = focusInWindow(host->window());
    m_panel = new DialogPanel(options.radius, this);
    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    m_panel->installEventFilter(this);
    // A dialog's scrolling page takes focus for the arrow keys: it goes by the dialog's title.
    const QString title = dialogTitleOf(content);
    for (QScrollArea* scroll : content->findChildren<QScrollArea*>()) {
        if (scroll->accessibleName().isEmpty()) scroll->setAccessibleName(title);
    }
}

DialogLayer::~DialogLayer() {
    // The window went away with the dialog still open: it ends without a result.
    if (!m_finished) {
        m_finished = true;
        if (m_host) m_host->layerGone(this);
        deliver(std::move(m_done), std::nullopt);
    }
}

void DialogLayer::finish(std::optional<QVariant> result) {
    if (m_finished) return;
    m_finished = true;
    QAccessibleEvent closed(this, QAccessible::DialogEnd);
    QAccessible::updateAccessibility(&closed);
    hide();
    if (m_host) m_host->layerGone(this);
    returnFocus(m_previousFocus);
    deliver(std::move(m_done), std::move(result));
    deleteLater();
}

DialogOptions tallListDialogOptions(const QSize& window) {
    DialogOptions options;
    options.dismissible = true;
    options.radius = 12;
    options.fillHeight = true;
    options.fixedMaxSize = QSizeF(window.width() > 648 ? 600.0 : 0.92 * window.width(), 0.9 * window.height());
    return options;
}

void DialogLayer::place() {
    const qreal margin = 2 * m_options.edgeMargin;
    qreal w = 0;
    int maxHeight = 0;
    if (m_options.fixedMaxSize) {
        w = std::min<qreal>(m_options.fixedMaxSize->width(), this->width());
        maxHeight = int(std::min<qreal>(m_options.fixedMaxSize->height(), height()));
    } else {
        w = std::min({this->width() * m_options.widthFactor, m_options.maxWidth, this->width() - margin});
        maxHeight = int(std::max<qreal>(0, std::min(height() * m_options.maxHeightFactor, height() - margin)));
    }
    const int width = int(std::max<qreal>(0, w));
    int h = maxHeight;
    if (!m_options.fillHeight) {
        QLayout* layout = m_panel->layout();
        const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->sizeHint().height();
        h = std::min(maxHeight, wanted);
    }
    const qreal alignment = std::clamp<qreal>(m_options.verticalAlignment, -1, 1);
    // Within the edge margins: at the top the panel keeps its top edge whatever its height.
    const int top = int(margin / 2 + (height() - margin - h) * (1 + alignment) / 2);
    m_panel->setGeometry((this->width() - width) / 2, top, width, h);
}

void DialogLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor scrim = AppTheme::current().scrim;
    scrim.setAlphaF(0.54f);
    painter.fillRect(rect(), scrim);
}

void DialogLayer::mousePressEvent(QMouseEvent* event) {
    m_pressedOnBackdrop = !m_panel->geometry().contains(event->position().toPoint());
    event->accept();
}

void DialogLayer::mouseReleaseEvent(QMouseEvent* event) {
    const bool onBackdrop = !m_panel->geometry().contains(event->position().toPoint());
    if (m_pressedOnBackdrop && onBackdrop && m_options.dismissible) finish(std::nullopt);
    m_pressedOnBackdrop = false;
    event->accept();
}

QPushButton* DialogLayer::defaultButton() const {
    const QList<QPushButton*> buttons = m_panel->findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        if (button->isDefault() && button->isEnabled() && button->isVisibleTo(m_panel)) return button;
    }
    return nullptr;
}

void DialogLayer::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_options.escapeCloses) finish(std::nullopt);
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !(event->modifiers() & ~Qt::KeypadModifier)) {
        // A focused button answers for itself; anywhere else Enter is the default button's click.
        // Enter on a check box answers the dialog, as in any form: it would flip back what Space
        // just set.
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        const bool box = qobject_cast<QCheckBox*>(focused) || qobject_cast<QRadioButton*>(focused);
        if (focused && isAncestorOf(focused) && focused->isEnabled() && !box) {
            focused->click();
        } else if (QPushButton* button = defaultButton()) {
            button->click();
        }
        event->accept();
        return;
    }
    // Nothing typed in a dialog reaches the screens below it.
    event->accept();
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_panel && event->type() == QEvent::LayoutRequest) place();
    return QWidget::eventFilter(watched, event);
}
