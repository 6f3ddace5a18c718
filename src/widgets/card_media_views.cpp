/*
 * Shows a card's pictures and plays its sounds. Pictures are decoded by CardImageCache in
 * coroutines, and a click on one opens a full-screen page, placed by DialogHost, that steps
 * through a list of entries. A sound is first resolved to a local file, then played by an ffplay
 * child process, while ffprobe measures its length. The playing position is computed from the
 * clock and not reported by ffplay, so pausing, seeking or changing speed means ending the process
 * and starting another at the computed position. Coroutines that touch a widget hold it by
 * QPointer and check after the wait that it still exists and, where a newer request can replace
 * theirs, that theirs is still the latest.
 */
#include "widgets/card_media_views.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <limits>

#include "services/card_image_cache.h"
#include "storage/media_service.h"
#include "utils/clock.h"
#include "utils/command_runner.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

using namespace std::chrono_literals;

namespace {

// The offset is halved in whole pixels: 40 wide in an area of 101 starts at 30 and leaves 31 on
// the right. A size larger than the area gives a negative offset and sticks out evenly on both
// sides.
QRect centredIn(QSize size, const QRect& area) {
    return QRect(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2, size.width(),
                 size.height());
}

}  // namespace

// ---- CircularProgress ----------------------------------------------------------------------

CircularProgress::CircularProgress(int diameter, const QColor& color, QWidget* parent)
    : QWidget(parent), m_color(color), m_spin(new QVariantAnimation(this)) {
    setFixedSize(diameter, diameter);
    // Clicks go through to the widget underneath, so the full-screen page can still be closed by
    // clicking on its spinner.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1000);
    // Minus one repeats without end; what stops the animation is hideEvent.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_angle = value.toDouble();
        update();
    });
}

// The animation runs only while the ring is on screen, so a hidden one causes no timer work or
// repaints.
void CircularProgress::showEvent(QShowEvent*) { m_spin->start(); }
void CircularProgress::hideEvent(QHideEvent*) { m_spin->stop(); }

void CircularProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tenth of the diameter, but at least 2 pixels: a 40-pixel ring gets a pen of 4, a 20-pixel
    // ring one of 2.
    const qreal pen = std::max<qreal>(2, width() / 10.0);
    painter.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // The stroke extends half a pen width to either side of its path, so without this inset the
    // ring would be clipped at the widget's edge.
    const QRectF ring = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. The
    // negated start makes the ring turn clockwise: at 90 degrees it is -1440, six o'clock. The
    // span of 270 degrees leaves a quarter open, which makes the turning visible.
    painter.drawArc(ring, int(-m_angle * 16), 270 * 16);
}

// ---- CardImageView -------------------------------------------------------------------------

CardImageView::CardImageView(QString entry, QStringList viewerImages, int viewerIndex, QWidget* parent)
    : QWidget(parent), m_entry(std::move(entry)), m_viewerImages(std::move(viewerImages)), m_viewerIndex(viewerIndex) {
    // The hinted width is an upper limit, so a narrow layout may squeeze the picture; paintEvent
    // fits it again to the width it really got.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// The largest area the picture may take, in logical pixels: the window's width, also limited by
// the parent's, and a share of the window's height. A widget not yet placed is its own window(),
// so 1024 by 720 stands in for the window then.
QSize CardImageView::box() const {
    const QWidget* top = window();
    const QSize area = top && top != this ? top->size() : QSize(1024, 720);
    QSize logical(area.width(), int(area.height() * kMaxWindowHeightShare));
    // Before the parent is shown its width need not come from a layout yet, so it does not count
    // until then.
    if (const QWidget* holder = parentWidget(); holder && holder->isVisible() && holder->width() > 0) {
        logical.setWidth(std::min(logical.width(), holder->width()));
    }
    return logical;
}

// Empty until a picture has arrived. It is worked out from the full size and not from the decoded
// one, so the layout does not depend on how large the picture was last decoded.
QSize CardImageView::sizeHint() const {
    if (m_image.isNull()) return {0, 0};
    return CardImageCache::fitted(m_fullSize, box());
}

void CardImageView::showEvent(QShowEvent*) {
    // These are the two widgets that box() measures. Installing the same filter again on a later
    // show does not double it, and a show under a new parent or window picks those up.
    for (QWidget* watched : {window(), parentWidget()}) {
        if (watched && watched != this) watched->installEventFilter(this);
    }
    reload();
}

bool CardImageView::eventFilter(QObject* watched, QEvent* event) {
    // The comparison is with the present window and parent, so a former one that still has the
    // filter installed is ignored. The event is passed on, and the watched widget handles its
    // resize as usual.
    if (event->type() == QEvent::Resize && (watched == window() || watched == parentWidget())) {
        updateGeometry();
        reload();
    }
    return QWidget::eventFilter(watched, event);
}

void CardImageView::reload() {
    const qreal dpr = devicePixelRatioF();
    const QSize logical = box();
    // Device pixels, rounded up so that the decoded picture is not a pixel short: 801 logical
    // pixels at a ratio of 1.25 are 1001.25 and become 1002.
    const QSize wanted(int(std::ceil(logical.width() * dpr)), int(std::ceil(logical.height() * dpr)));
    if (wanted.isEmpty()) return;
    // Decoded once more only when the picture would be shown larger than it was read (and the
    // picture has more pixels to give), or at well under half the size read.
    if (!m_requested.isEmpty()) {
        // One larger side is enough: after a request for 1000x700, a wanted 1200x700 loads again,
        // unless the image in hand already has the full size and so has no more detail to give.
        const bool grows = (wanted.width() > m_requested.width() || wanted.height() > m_requested.height()) &&
                           (m_fullSize.isEmpty() || m_image.size() != m_fullSize);
        // Both sides must be under half. After 1000x700, a wanted 499x349 loads again, but 499x350
        // does not. The wide margin keeps a window being resized from decoding at each small step.
        const bool shrinks = wanted.width() * 2 < m_requested.width() && wanted.height() * 2 < m_requested.height();
        if (!grows && !shrinks) return;
    }
    // Stored before the load starts, so that resizes during the wait are compared with the size on
    // its way. It also serves as the request's ticket: the coroutine drops its result when this
    // value has changed.
    m_requested = wanted;
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // whereas captures live in the temporary lambda and would be gone after the first suspension.
    [](QPointer<CardImageView> self, QString entry, QSize wanted, qreal dpr) -> QCoro::Task<void> {
        const CardImageCache::Loaded loaded = co_await CardImageCache::instance().load(entry, wanted);
        if (!self || self->m_requested != wanted) co_return;
        self->m_image = loaded.image;
        // This changes how large the image is drawn, not its size(), which stays in device pixels;
        // the comparison with m_fullSize in reload() relies on that.
        self->m_image.setDevicePixelRatio(dpr);
        self->m_fullSize = loaded.fullSize;
        self->updateGeometry();
        self->update();
        emit self->loaded();
    }(this, m_entry, wanted, dpr);
}

void CardImageView::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fitted to the widget's real size and not to box(), since the layout may have given less than
    // the hint. Drawing into a rectangle scales the image, so its decoded size need not match.
    const QSize shown = CardImageCache::fitted(m_fullSize, size());
    painter.drawImage(centredIn(shown, rect()), m_image);
}

void CardImageView::mousePressEvent(QMouseEvent* event) {
    // A press before the picture has arrived does not count, so its release opens nothing.
    m_pressed = event->button() == Qt::LeftButton && !m_image.isNull();
    // Taken here, so that the click does not also turn the card.
    event->accept();
}

void CardImageView::mouseReleaseEvent(QMouseEvent* event) {
    // The widget where the button went down also gets the release when the pointer has left it, so
    // the position is checked: dragging off the picture cancels the click.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) FullScreenImagePage::open(this, m_viewerImages, m_viewerIndex);
}

// indexOf gives -1 for a reference that is not in the list, and the viewer then starts at the
// first picture. A reference listed twice starts at its first place.
InlineImageView::InlineImageView(const QString& ref, const QStringList& imageRefs, QWidget* parent)
    : CardImageView(ref, imageRefs, std::max<int>(0, int(imageRefs.indexOf(ref))), parent) {}

// Returns null for an invalid address and for any scheme but media, http and https, which includes
// relative paths, whose scheme is empty. The caller has to handle null. The picture is its own
// whole viewer list, so the full-screen page shows no arrows or counter for it.
CardImageView* MarkdownImageBuilder::build(const QString& src, QWidget* parent) {
    const QUrl url(src);
    if (!url.isValid()) return nullptr;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("media") && scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return nullptr;
    }
    return new CardImageView(src, {src}, 0, parent);
}

// ---- FullScreenImagePage -------------------------------------------------------------------

namespace {
QToolButton* chevronButton(const QString& icon, QWidget* parent) {
    auto* button = new QToolButton(parent);
    // Without focus of their own, the buttons leave the keyboard with the page after a click, and
    // the arrow keys and Escape keep working.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(AppIcons::icon(icon, QColor(255, 255, 255, 179), 40));
    button->setIconSize(QSize(40, 40));
    button->setFixedSize(56, 56);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                         "QToolButton:hover { background: rgba(255,255,255,30); border-radius: 28px; }"));
    return button;
}
}  // namespace

FullScreenImagePage::FullScreenImagePage(QStringList images, int initialIndex, QWidget* parent)
    : QWidget(parent), m_images(std::move(images)), m_currentIndex(initialIndex) {
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent fills the whole area with black, so Qt need not clear it first. Any change to the
    // painting must keep covering every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_decoded.resize(m_images.size());
    m_previous = chevronButton(AppIcons::previous, this);
    m_next = chevronButton(AppIcons::next, this);
    connect(m_previous, &QToolButton::clicked, this, &FullScreenImagePage::previous);
    connect(m_next, &QToolButton::clicked, this, &FullScreenImagePage::next);
    m_counter = new QLabel(this);
    m_counter->setTextFormat(Qt::PlainText);
    m_counter->setAlignment(Qt::AlignCenter);
    m_counter->setStyleSheet(QStringLiteral("QLabel { color: white; background: rgba(0,0,0,138); border-radius: 12px;"
                                            " padding: 4px 12px; }"));
    m_progress = new CircularProgress(40, Qt::white, this);
    // Comes last, because refresh() uses both buttons, the counter and the spinner.
    refresh();
}

FullScreenImagePage* FullScreenImagePage::open(QWidget* from, const QStringList& images, int initialIndex) {
    DialogHost* host = DialogHost::of(from);
    // The empty list has to be turned away before the clamp below, whose upper bound would be -1,
    // under its lower one.
    if (!host || images.isEmpty()) return nullptr;
    auto* page = new FullScreenImagePage(images, std::clamp<int>(initialIndex, 0, int(images.size()) - 1));
    DialogOptions options;
    // Together these options let the page cover the host's whole area, with no margin and no
    // rounded corners.
    options.maxWidth = std::numeric_limits<qreal>::max();
    options.widthFactor = 1.0;
    options.maxHeightFactor = 1.0;
    options.fillHeight = true;
    options.radius = 0;
    host->open(page, options, [](std::optional<QVariant>) {});
    page->setFocus(Qt::OtherFocusReason);
    // Called after the page was handed to the host, because the decoding size is taken from
    // window().
    page->resolveAll();
    return page;
}

// Decodes the pictures one after another, in list order, and publishes them together: the page
// shows its spinner until the last one is read. A picture that came back null keeps its place, so
// the indexes of m_decoded and m_images stay in step.
void FullScreenImagePage::resolveAll() {
    const qreal dpr = devicePixelRatioF();
    const QSize area = window() ? window()->size() : size();
    const QSize box(int(area.width() * dpr), int(area.height() * dpr));
    [](QPointer<FullScreenImagePage> self, QStringList images, QSize box) -> QCoro::Task<void> {
        QList<QImage> decoded;
        for (const QString& entry : images) {
            CardImageCache::Loaded loaded = co_await CardImageCache::instance().load(entry, box);
            if (!self) co_return;
            decoded << loaded.image;
        }
        for (int i = 0; i < decoded.size(); ++i) decoded[i].setDevicePixelRatio(self->devicePixelRatioF());
        self->m_decoded = decoded;
        self->m_ready = true;
        self->refresh();
        emit self->readyChanged();
    }(this, m_images, box);
}

QString FullScreenImagePage::counterText() const {
    // The index counts from 0 and the reader from 1: index 0 of three pictures gives "1 / 3".
    return QStringLiteral("%1 / %2").arg(m_currentIndex + 1).arg(m_images.size());
}

bool FullScreenImagePage::previousVisible() const { return m_currentIndex >= 1; }
bool FullScreenImagePage::nextVisible() const { return m_currentIndex < m_images.size() - 1; }

QImage FullScreenImagePage::currentImage() const {
    // Null until resolveAll() has delivered, which is what paintEvent and the spinner go by.
    if (!m_ready || m_currentIndex < 0 || m_currentIndex >= m_decoded.size()) return {};
    return m_decoded.at(m_currentIndex);
}

void FullScreenImagePage::previous() {
    if (m_currentIndex <= 0) return;
    --m_currentIndex;
    refresh();
}

void FullScreenImagePage::next() {
    if (m_currentIndex >= m_images.size() - 1) return;
    ++m_currentIndex;
    refresh();
}

void FullScreenImagePage::refresh() {
    m_previous->setVisible(previousVisible());
    m_next->setVisible(nextVisible());
    m_counter->setVisible(m_images.size() > 1);
    m_counter->setText(counterText());
    m_counter->adjustSize();
    m_progress->setVisible(currentImage().isNull());
    // Called directly because the counter's width changes with its text, as from "9 / 12" to "10 /
    // 12", and it must be centred again. resizeEvent must therefore not use its argument.
    resizeEvent(nullptr);
    update();
}

// The page has no layout; the buttons, the counter and the spinner are placed by hand, over the
// picture.
void FullScreenImagePage::resizeEvent(QResizeEvent*) {
    const int middle = height() / 2;
    m_previous->move(8, middle - m_previous->height() / 2);
    m_next->move(width() - m_next->width() - 8, middle - m_next->height() / 2);
    m_counter->move((width() - m_counter->width()) / 2, height() - m_counter->height() - 24);
    m_progress->move((width() - m_progress->width()) / 2, middle - m_progress->height() / 2);
}

void FullScreenImagePage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage image = currentImage();
    if (image.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Back from device to logical pixels: 2000x1000 at a ratio of 2 is 1000x500. On a page of
    // 1600x900 that is scaled to 1600x800 and centred with 50 pixels above and below. Small
    // pictures are enlarged in the same way.
    const QSize natural = (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
    const QSize shown = natural.scaled(size(), Qt::KeepAspectRatio);
    painter.drawImage(centredIn(shown, rect()), image);
}

void FullScreenImagePage::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Left:
        previous();
        return;
    case Qt::Key_Right:
        next();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// A left click anywhere on the page closes it, the picture included. The arrow buttons take their
// own clicks, so they do not.
void FullScreenImagePage::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) close();
}

// Hides QWidget::close, which is not virtual: only calls made through this class end up here and
// go through the host.
void FullScreenImagePage::close() { DialogHost::close(this); }

// ---- AudioButtonView -----------------------------------------------------------------------

AudioButtonView::AudioButtonView(const QString& ref, QString key, QWidget* parent)
    : QWidget(parent), m_ref(ref), m_key(std::move(key)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resolve();
}

void AudioButtonView::setRef(const QString& ref) {
    // Setting the same reference again leaves a playing sound alone, where resolving would replace
    // the player.
    if (ref == m_ref) return;
    m_ref = ref;
    resolve();
}

// Goes back to the loading state at once, which also removes the old player and ends its sound,
// then looks up the file. The generation number makes a slower, earlier lookup drop its result
// when setRef() was called in the meantime.
void AudioButtonView::resolve() {
    m_path.reset();
    m_failed = false;
    m_loading = true;
    rebuild();
    const quint64 generation = ++m_generation;
    [](QPointer<AudioButtonView> self, QString ref, quint64 generation) -> QCoro::Task<void> {
        std::optional<QString> file;
        try {
            file = co_await MediaService::instance().resolveLocalFile(ref);
        } catch (const std::exception&) {
            // No media directory: the same as no file.
        }
        if (!self || self->m_generation != generation) co_return;
        self->m_path = file;
        self->m_failed = !file;
        self->m_loading = false;
        self->rebuild();
        emit self->resolved();
    }(this, m_ref, generation);
}

// Swaps the single child for the one that fits the state: spinner, notice or player. The old one
// is deleted right away, and a player's destructor ends its process. m_player points to the same
// object as m_content, so both are reset together.
void AudioButtonView::rebuild() {
    delete m_content;
    m_content = nullptr;
    m_player = nullptr;
    const ColorRoles& roles = AppTheme::current();
    if (m_loading) {
        m_content = new CircularProgress(20, roles.primary);
    } else if (m_failed) {
        auto* box = new QFrame;
        box->setObjectName(QStringLiteral("audioUnavailable"));
        box->setStyleSheet(QStringLiteral("QFrame#audioUnavailable { background: %1; border-radius: 8px; }")
                               .arg(roles.errorContainer.name()));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(8);
        auto* icon = new QLabel;
        icon->setPixmap(AppIcons::pixmap(AppIcons::error, roles.onErrorContainer, 18, devicePixelRatioF()));
        auto* text = new QLabel(QStringLiteral("Audio unavailable"));
        text->setTextFormat(Qt::PlainText);
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, roles.onErrorContainer);
        text->setPalette(palette);
        row->addWidget(icon);
        row->addWidget(text);
        m_content = box;
    } else {
        // m_path has a value here: resolve() clears m_loading and sets m_failed from the same
        // result, and an empty one means failed.
        m_player = new LinuxAudioPlayer(*m_path);
        m_content = m_player;
    }
    // The content was made without a parent; the layout gives it this widget as parent, and so its
    // owner.
    layout()->addWidget(m_content);
    adjustSize();
    updateGeometry();
}

// ---- LinuxAudioPlayer ----------------------------------------------------------------------

namespace {

constexpr qint64 kTickMs = 200;
constexpr auto kProbeTimeout = 10s;
// The menu's choices. 0.5 is also the lowest factor that ffplay's atempo filter accepts.
const double kSpeeds[] = {0.5, 1.0, 1.5, 2.0};

void audioLog(const QString& message) { qDebug().noquote() << QStringLiteral("[LinuxAudio] ") + message; }

// Durations by file; a file is measured once per process, by whoever asks first.
QHash<QString, QFuture<qint64>>& durations() {
    // Holds futures and not numbers, so that a second player asking while ffprobe still runs waits
    // for that same run.
    static QHash<QString, QFuture<qint64>> cache;
    return cache;
}

QFuture<qint64> measure(const QString& path) {
    if (const auto it = durations().constFind(path); it != durations().constEnd()) return *it;
    // Shared with the coroutine, which keeps it until it has finished; a QPromise destroyed before
    // that would cancel the future for everyone waiting.
    auto promise = std::make_shared<QPromise<qint64>>();
    promise->start();
    QFuture<qint64> future = promise->future();
    // Entered before the measuring starts, so that whoever asks during the wait finds it.
    durations().insert(path, future);
    [](QString path, std::shared_ptr<QPromise<qint64>> promise) -> QCoro::Task<void> {
        // With these options ffprobe prints the bare length in seconds, without key or section
        // lines.
        const CommandResult result =
            co_await runCommand(QStringLiteral("ffprobe"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                 QStringLiteral("format=duration"), QStringLiteral("-of"),
                                 QStringLiteral("default=noprint_wrappers=1:nokey=1"), path},
                                {.maxOutputBytes = 4096, .timeout = kProbeTimeout});
        // Zero stands for an unknown length: ffprobe failed, ran out of time, or printed something
        // that is not a positive number. It is kept like any other result. An output of "12.345"
        // becomes 12345.
        qint64 ms = 0;
        if (result.succeeded()) {
            bool ok = false;
            const double seconds = QString::fromUtf8(result.output).trimmed().toDouble(&ok);
            if (ok && std::isfinite(seconds) && seconds > 0) ms = std::llround(seconds * 1000);
        }
        promise->addResult(ms);
        promise->finish();
    }(path, promise);
    return future;
}

// Clicks on the track seek at once; the thumb is dragged as usual.
class SeekSlider : public QSlider {
    Q_OBJECT
public:
    using QSlider::QSlider;

signals:
    void trackClicked(int value);

protected:
    void mousePressEvent(QMouseEvent* event) override {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        // A press on the thumb, or with another button, is the base class's business; that is how
        // dragging starts.
        if (event->button() != Qt::LeftButton || handle.contains(event->position().toPoint())) {
            QSlider::mousePressEvent(event);
            return;
        }
        const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        // The distance the thumb can travel, shorter than the groove by the thumb's own width: 120
        // less 12 is 108. At least 1, so that the clamp's bounds below stay in order.
        const int span = std::max(1, groove.width() - handle.width());
        // Half a thumb is taken off so that its middle lands under the pointer. With the groove at
        // 0, a click at 60 gives 54 of 108, half of the range.
        const int x = int(event->position().x()) - groove.x() - handle.width() / 2;
        const int value = QStyle::sliderValueFromPosition(minimum(), maximum(), std::clamp(x, 0, span), span);
        // The press does not reach the base class, so no drag begins and neither sliderMoved nor
        // sliderReleased follows; trackClicked alone reports it.
        setValue(value);
        event->accept();
        emit trackClicked(value);
    }
};

}  // namespace

LinuxAudioPlayer::LinuxAudioPlayer(const QString& path, QWidget* parent) : QWidget(parent), m_path(path) {
    const ColorRoles& roles = AppTheme::current();
    setObjectName(QStringLiteral("audioPlayer"));
    // A QWidget subclass draws the border from a style sheet only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // Its own look wherever it sits (the review card's panel styles its children too).
    setStyleSheet(QStringLiteral("QWidget#audioPlayer { border: 1px solid %1; border-radius: 8px; }"
                                 "QToolButton { border: none; background: transparent; border-radius: 6px; padding: 2px; }"
                                 "QToolButton:hover { background: %3; }"
                                 "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                                 "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                                 "QSlider::handle:horizontal { background: %2; width: 12px; margin: -4px 0;"
                                 " border-radius: 6px; }")
                      .arg(roles.outlineVariant.name(), roles.primary.name(), roles.hover.name(QColor::HexArgb)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 8, 4);
    row->setSpacing(6);

    m_playButton = new QToolButton;
    m_playButton->setFocusPolicy(Qt::NoFocus);
    m_playButton->setAutoRaise(true);
    m_playButton->setIconSize(QSize(22, 22));
    m_playButton->setCursor(Qt::PointingHandCursor);
    connect(m_playButton, &QToolButton::clicked, this, [this] { m_playing ? pause() : play(); });

    auto* slider = new SeekSlider(Qt::Horizontal);
    m_slider = slider;
    m_slider->setFocusPolicy(Qt::NoFocus);
    m_slider->setFixedWidth(120);
    // A placeholder until the length is known. Then updateView() sets the maximum to the length,
    // so that slider values are milliseconds.
    m_slider->setRange(0, 1);
    connect(slider, &SeekSlider::trackClicked, this, [this](int value) { seek(value); });
    // sliderMoved comes while the user drags the thumb, so this slot is not reached by a click on
    // the track.
    connect(m_slider, &QSlider::sliderMoved, this, &LinuxAudioPlayer::onSliderMoved);
    connect(m_slider, &QSlider::sliderReleased, this, &LinuxAudioPlayer::onSliderReleased);

    m_time = new QLabel;
    m_time->setTextFormat(Qt::PlainText);
    QFont small = m_time->font();
    small.setPixelSize(12);
    m_time->setFont(small);

    m_speedButton = new QToolButton;
    m_speedButton->setFocusPolicy(Qt::NoFocus);
    m_speedButton->setAutoRaise(true);
    m_speedButton->setToolTip(QStringLiteral("Speed"));
    m_speedButton->setCursor(Qt::PointingHandCursor);
    QFont semiBold = m_speedButton->font();
    semiBold.setWeight(QFont::DemiBold);
    m_speedButton->setFont(semiBold);
    QPalette speedPalette = m_speedButton->palette();
    speedPalette.setColor(QPalette::ButtonText, roles.primary);
    m_speedButton->setPalette(speedPalette);
    connect(m_speedButton, &QToolButton::clicked, this, &LinuxAudioPlayer::openSpeedMenu);

    row->addWidget(m_playButton);
    row->addWidget(m_slider);
    row->addWidget(m_time);
    row->addWidget(m_speedButton);
    updateView();
    // Last, because a file measured before can answer at once, and updateView() then needs all the
    // controls.
    fetchDuration();
}

LinuxAudioPlayer::~LinuxAudioPlayer() { stopProcess(); }

void LinuxAudioPlayer::clearDurationsForTesting() { durations().clear(); }

QString LinuxAudioPlayer::fmt(qint64 ms) {
    // Part seconds are dropped, not rounded: 65999 ms reads "01:05". Negative input counts as
    // zero.
    const qint64 seconds = std::max<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg((seconds / 60) % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// At most three decimals, with trailing zeros removed but one digit left after the point: 1 gives
// "1.0", 1.5 gives "1.5", 12.345 stays. QString::number ignores the locale, so the separator is a
// point, as ffplay's arguments need. The speed labels use it too.
QString LinuxAudioPlayer::decimal(double value) {
    QString text = QString::number(value, 'f', 3);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text += QLatin1Char('0');
    return text;
}

qint64 LinuxAudioPlayer::processId() const { return m_process ? m_process->processId() : 0; }

QString LinuxAudioPlayer::timeText() const { return fmt(m_position) + QStringLiteral(" / ") + fmt(m_duration); }

void LinuxAudioPlayer::fetchDuration() {
    [](QPointer<LinuxAudioPlayer> self, QFuture<qint64> future) -> QCoro::Task<void> {
        const qint64 ms = co_await future;
        if (!self) co_return;
        self->m_duration = ms;
        self->updateView();
        emit self->durationKnown();
    }(this, measure(m_path));
}

// Starts ffplay at m_position, without a window and set to exit at the end of the file, which is
// how onExited() learns of it. The start is awaited, and m_starting marks that gap, when no
// m_process exists yet but a pause, seek or speed change must still take effect.
void LinuxAudioPlayer::play() {
    if (m_process || m_starting) stopProcess();
    QStringList arguments{QStringLiteral("-nodisp"), QStringLiteral("-autoexit"), QStringLiteral("-volume"),
                          QStringLiteral("50"),      QStringLiteral("-ss"),       decimal(double(m_position) / 1000.0)};
    // atempo changes the tempo and keeps the pitch; normal speed goes without the filter.
    if (m_speed != 1.0) arguments << QStringLiteral("-af") << QStringLiteral("atempo=") + decimal(m_speed);
    arguments << m_path;
    const quint64 generation = ++m_generation;
    m_starting = true;
    [](QPointer<LinuxAudioPlayer> self, quint64 generation, QStringList arguments) -> QCoro::Task<void> {
        auto process = std::make_unique<CommandProcess>(QStringLiteral("ffplay"), arguments,
                                                        CommandOptions{.captureOutput = false});
        const bool started = co_await process->started();
        // Superseded, or the player is gone: the process goes with its handle, here.
        if (!self || self->m_generation != generation) co_return;
        self->m_starting = false;
        if (!started) {
            audioLog(QStringLiteral("ffplay error: ") + process->result().error);
            co_return;
        }
        self->m_process = std::move(process);
        // The generation goes along so that onExited() can tell this process from a later one.
        connect(self->m_process.get(), &CommandProcess::finished, self.data(), [self, generation] {
            if (self) self->onExited(generation);
        });
        // A very short sound may be over before the connection above was made, and its signal
        // would be missed. The call is queued so that the timer below exists before onExited()
        // deletes it. Should both calls arrive, the second finds no m_process and returns.
        if (self->m_process->hasExited()) {
            QMetaObject::invokeMethod(
                self.data(), [self, generation] { if (self) self->onExited(generation); }, Qt::QueuedConnection);
        }
        // The clock starts once the process runs, so the time spent launching it does not count as
        // played.
        self->m_startedAt = Clock::nowMs();
        self->m_startPosition = self->m_position;
        self->m_timer = Timers::periodic(kTickMs, self.data(), [self] { if (self) self->onTick(); });
        if (self->isVisible()) self->m_playing = true;
        self->updateView();
    }(this, generation, arguments);
}

// Works out the position from the start time, so late or skipped ticks add no error. pause() and
// setSpeed() also call it to be exact at that moment, as the last tick may be some 200 ms old.
void LinuxAudioPlayer::onTick() {
    if (!m_timer) return;
    const qint64 elapsed = Clock::nowMs() - m_startedAt;
    // Clock time times speed: started at 10000, after 3 seconds at 1.5 it is 14500. It does not
    // run past the length.
    m_position = std::min(m_startPosition + std::llround(double(elapsed) * m_speed), m_duration);
    updateView();
}

// The process ended by itself. The player goes back to the start, so the next play() begins at 0,
// unlike after pause(), which keeps the position.
void LinuxAudioPlayer::onExited(quint64 generation) {
    if (generation != m_generation || !m_process) return;
    // Still inside the handle's signal: it goes later.
    m_process.release()->deleteLater();
    delete m_timer;
    m_timer = nullptr;
    m_playing = false;
    m_position = 0;
    updateView();
    emit stateChanged();
}

void LinuxAudioPlayer::pause() {
    if (!m_process && !m_starting) return;
    // Before stopProcess(), which deletes the timer; without one, onTick() returns and the
    // position would stay at the last tick.
    if (m_process) onTick();
    stopProcess();
    m_playing = false;
    updateView();
}

void LinuxAudioPlayer::seek(double milliseconds) {
    // The upper bound grows with the request, so in effect only negative targets are changed, to
    // 0.
    const qint64 target = std::clamp<qint64>(qint64(milliseconds), 0, std::max<qint64>(m_duration, qint64(milliseconds)));
    if (m_playing || m_starting) {
        // A running ffplay is replaced, not moved. The new position must be set before play(),
        // which reads it for the start argument. m_playing stays true meanwhile, so the button
        // keeps its pause icon.
        stopProcess();
        m_position = target;
        play();
    } else {
        m_position = target;
    }
    updateView();
}

void LinuxAudioPlayer::setSpeed(double speed) {
    // The time up to now has to be counted at the old speed. After 2 seconds at 1.0, a change to
    // 2.0 must go on from 2000 and not from 4000.
    if (m_process) onTick();
    m_speed = speed;
    if (m_playing || m_starting) {
        stopProcess();
        play();
    }
    updateView();
}

// Drops the process, or the start under way, and the timer, but leaves m_playing and m_position
// alone: pause() and hideEvent() clear m_playing themselves, while seek() and setSpeed() play on
// at once.
void LinuxAudioPlayer::stopProcess() {
    // Whatever is still on its way for the old process is ignored from now on.
    ++m_generation;
    // Cleared here because a superseded start returns before it would do so itself.
    m_starting = false;
    m_process.reset();
    delete m_timer;
    m_timer = nullptr;
}

void LinuxAudioPlayer::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, such as a minimised window, and the sound
    // goes on.
    if (event->spontaneous()) return;
    // Off the screen (another card, another section): nothing plays on.
    stopProcess();
    m_playing = false;
    updateView();
}

// A press between the controls stops here and is not passed on to the parent widgets.
void LinuxAudioPlayer::mousePressEvent(QMouseEvent* event) { event->accept(); }

void LinuxAudioPlayer::onSliderMoved(int value) {
    if (!m_dragging) {
        m_dragging = true;
        // Read before stopProcess(), which clears m_starting. This happens once per drag; later
        // moves only shift the position, and the sound stays silent until the thumb is let go.
        m_resumeAfterDrag = m_playing || m_starting;
        if (m_resumeAfterDrag) stopProcess();
    }
    m_position = value;
    updateView();
}

void LinuxAudioPlayer::onSliderReleased() {
    // The thumb was pressed and released without moving, so playback was never interrupted and
    // needs no restart.
    if (!m_dragging) return;
    m_dragging = false;
    if (std::exchange(m_resumeAfterDrag, false)) play();
}

void LinuxAudioPlayer::updateView() {
    const ColorRoles& roles = AppTheme::current();
    m_playButton->setIcon(AppIcons::icon(m_playing ? AppIcons::pause : AppIcons::play, roles.primary, 22));
    m_playButton->setToolTip(QString());
    // Changes made here must not come back as if the user had moved the slider.
    const QSignalBlocker blocker(m_slider);
    // At least 1, so that the slider keeps a range while the length is 0, and at most what an int
    // holds, nearly 25 days of milliseconds.
    m_slider->setMaximum(int(std::clamp<qint64>(m_duration, 1, std::numeric_limits<int>::max())));
    // While the user holds the thumb, it stays where they put it.
    if (!m_slider->isSliderDown()) m_slider->setValue(int(std::clamp<qint64>(m_position, 0, m_duration)));
    m_time->setText(timeText());
    m_speedButton->setText(decimal(m_speed) + QLatin1Char('x'));
    emit stateChanged();
}

void LinuxAudioPlayer::openSpeedMenu() {
    if (m_speedMenu) return;
    const ColorRoles& roles = AppTheme::current();
    // A popup closes on a click outside it. As a child of the player it is also deleted with it,
    // and it would take on the player's style sheet, so it sets its own rules for buttons.
    auto* menu = new QFrame(this, Qt::Popup);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("speedMenu"));
    menu->setStyleSheet(QStringLiteral("QFrame#speedMenu { background: %1; border: 1px solid %2; }"
                                       "QToolButton { border: none; padding: 0 16px; text-align: left; }"
                                       "QToolButton:hover { background: %3; }")
                            .arg(roles.surfaceContainer.name(), roles.outlineVariant.name(), roles.hover.name(QColor::HexArgb)));
    auto* column = new QVBoxLayout(menu);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);
    for (const double speed : kSpeeds) {
        auto* entry = new QToolButton;
        entry->setFocusPolicy(Qt::NoFocus);
        entry->setText(decimal(speed) + QLatin1Char('x'));
        entry->setFixedHeight(32);
        entry->setFixedWidth(112);
        // An exact comparison is enough, as speeds chosen here come from the same table. A speed
        // set from elsewhere that is not in it marks no entry.
        const bool current = speed == m_speed;
        QFont font = entry->font();
        font.setWeight(current ? QFont::Bold : QFont::Normal);
        entry->setFont(font);
        QPalette palette = entry->palette();
        palette.setColor(QPalette::ButtonText, current ? roles.primary : roles.onSurface);
        entry->setPalette(palette);
        connect(entry, &QToolButton::clicked, menu, [this, menu, speed] {
            // Closing deletes the menu later, through the event loop, so this handler can still
            // finish and use what it captured.
            menu->close();
            setSpeed(speed);
        });
        column->addWidget(entry);
    }
    menu->adjustSize();
    // Popups are placed in screen coordinates, so the button's lower left corner is mapped to
    // them.
    menu->move(m_speedButton->mapToGlobal(QPoint(0, m_speedButton->height())));
    m_speedMenu = menu;
    menu->show();
}

#include "card_media_views.moc"
