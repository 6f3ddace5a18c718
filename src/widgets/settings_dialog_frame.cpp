/*
 * Opens size-limited dialogs on a window's dialog host, builds their common frame, and offers the
 * scroll area, messages and link opening that go with them. showCenteredDialog() derives the
 * limits from the window and wraps the caller's builder in a CenteredDialog, which stays while its
 * content is replaced on each rebuild. A builder can use buildDialogFrame() to put a title bar
 * above its page. Link opening goes through one shared opener, with the desktop's handler as the
 * fallback when none is set.
 */
#include "widgets/settings_dialog_frame.h"

#include <QDesktopServices>
#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"

namespace {

constexpr qreal kMaxWidth = 600;
constexpr qreal kWidthFactor = 0.9;
constexpr qreal kHeightFactor = 0.75;
constexpr qreal kRadius = 16;
constexpr qreal kLift = 56;

// The part of the dialog that stays while it is open; it holds the current content.
class CenteredDialog : public QWidget {
public:
    explicit CenteredDialog(DialogContentBuilder builder) : m_builder(std::move(builder)) {
        setObjectName(QStringLiteral("centeredDialog"));
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(0);
        rebuild();
    }

    void rebuild() {
        // The content may keep the rebuild function longer than the dialog lives; the guarded
        // pointer turns a late call into a no-op. The builder gets the function by reference to a
        // temporary, so it must copy it to keep it.
        QPointer<CenteredDialog> self(this);
        QWidget* next = m_builder(this, [self] {
            if (self) self->rebuild();
        });
        // The old content may be running the handler that asked for the rebuild: it goes
        // once control is back in the event loop.
        if (m_content) {
            m_layout->removeWidget(m_content);
            // Deletion comes later, so the old content is hidden now to keep it from showing
            // beside the new one.
            m_content->hide();
            m_content->deleteLater();
        }
        m_content = next;
        if (m_content) m_layout->addWidget(m_content);
    }

private:
    DialogContentBuilder m_builder;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_content;
};

UrlOpener& urlOpener() {
    static UrlOpener opener;
    return opener;
}

}  // namespace

DialogOptions centeredDialogOptions(QSize windowSize) {
    const qreal w = windowSize.width();
    const qreal h = windowSize.height();
    DialogOptions options;
    options.dismissible = true;
    options.radius = kRadius;
    // A window of 1000 x 800 gives min(900, 600) = 600 by 600, one 500 wide gives 450. The
    // alignment below is then -56 / 800 = -0.07, and 0 for a window without height, which avoids
    // dividing by zero.
    options.fixedMaxSize = QSizeF(std::min(kWidthFactor * w, kMaxWidth), kHeightFactor * h);
    options.verticalAlignment = h > 0 ? -kLift / h : 0;
    return options;
}

void showCenteredDialog(QWidget* context, DialogContentBuilder builder) {
    DialogHost* host = DialogHost::of(context);
    // An empty builder must stop here, because the CenteredDialog constructor calls it at once.
    if (!host || !builder) return;
    const DialogOptions options = centeredDialogOptions(host->window()->size());
    host->open(new CenteredDialog(std::move(builder)), options, nullptr);
}

QWidget* buildDialogFrame(QWidget* content, QWidget* /*context*/, const QString& title,
                          const DialogFrameOptions& options) {
    // The frame is made without a parent, so whoever receives it has to place or own it.
    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("dialogFrame"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The bar's default background is the primary container (the primary colour when the
    // scheme has none) and follows the theme.
    DialogTitleBar* bar =
        options.titleWidget
            ? new DialogTitleBar(options.titleWidget, std::nullopt, options.appBarForegroundColor, kRadius)
            : new DialogTitleBar(title, std::nullopt, options.appBarForegroundColor, kRadius);
    column->addWidget(bar);
    // The stretch of 1 gives spare height to the content, not to the title bar.
    if (content) column->addWidget(content, 1);
    return frame;
}

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
}

QSize FittingScrollArea::sizeHint() const {
    QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    // Wrapped text gets taller as it gets narrower, so the height is asked for the real viewport
    // width, but for no less than 320: a viewport not laid out yet would otherwise give a far too
    // tall hint.
    const int w = std::max(viewport()->width(), 320);
    const int h = content->hasHeightForWidth() ? content->heightForWidth(w) : content->sizeHint().height();
    return {content->sizeHint().width(), h + 2 * frameWidth()};
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // QScrollArea filters the events of its widget, so a layout change inside the content arrives
    // here and makes the outer layout ask for sizeHint() again.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void showSnackBar(const QString& message, bool isError) {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, isError);
}

void setUrlOpenerForTesting(UrlOpener opener) { urlOpener() = std::move(opener); }

QCoro::Task<void> launchURL(QString address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool supported = scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                           scheme == QLatin1String("mailto");
    if (!url.isValid() || !supported) co_return;
    if (urlOpener()) {
        urlOpener()(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}
