// The dashboard's share button: a picture of the whole dashboard saved as a PNG file.
#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QDebug>
#include <QPainter>

#include <chrono>
#include <exception>

#include "l10n/app_localizations.h"
#include "screens/statistics_screen.h"
#include "utils/clock.h"
#include "utils/file_bytes.h"
#include "utils/off_main_thread.h"
#include "utils/share_picture.h"
#include "widgets/file_dialogs.h"
#include "widgets/floating_snack_bar.h"

namespace {

constexpr qreal kCaptureRatio = 2;

}  // namespace

QString StatisticsScreenState::timestampedName() {
    return SharePicture::fileStem(QDateTime::fromMSecsSinceEpoch(Clock::nowMs()));
}

void StatisticsScreenState::showSnackBar(const QString& message, bool isError) {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, isError);
}

QImage StatisticsScreenState::captureDashboard(QWidget* boundary) const {
    QImage image(boundary->size() * kCaptureRatio, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    image.setDevicePixelRatio(kCaptureRatio);
    // The modules are translucent: the page's own background goes under them, as on screen.
    image.fill(boundary->palette().color(QPalette::Window));
    boundary->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

void StatisticsScreenState::endShare() {
    m_shareRunning = false;
    if (m_page.share) m_page.share->setEnabled(true);
}

QCoro::Task<void> StatisticsScreenState::shareDashboardScreenshot() {
    // A second click while a run is on would open a second dialog.
    if (!m_mounted || m_shareRunning) co_return;
    m_shareRunning = true;
    if (m_page.share) m_page.share->setEnabled(false);
    QPointer<StatisticsScreenState> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    auto shown = [&self] { return self && self->m_mounted; };

    QString error;
    try {
        // Without the start control and the buttons for at least the captured frame; the
        // content takes its new height once the layout has settled.
        m_isCapturing = true;
        rebuild();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!shown()) co_return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget* boundary = self->m_dashboardKey;
        const QImage capture = boundary ? self->captureDashboard(boundary) : QImage();
        self->m_isCapturing = false;
        self->rebuild();
        if (capture.isNull()) {
            self->endShare();
            co_return;
        }

        // Composing and encoding a tall capture takes long enough to freeze the window.
        const QByteArray png = co_await offMainThread([capture] {
            QRandomGenerator random = QRandomGenerator::securelySeeded();
            return encodePng(SharePicture::compose(capture, random));
        });
        if (!shown()) co_return;
        if (png.isEmpty()) {
            self->endShare();
            co_return;
        }

        const std::optional<QString> path = co_await FileDialogs::instance().saveFile(
            QString(), timestampedName() + QStringLiteral(".png"),
            {{QStringLiteral("PNG Image"), {QStringLiteral("png")}}});
        if (!path) {
            if (shown()) self->endShare();
            co_return;
        }
        // The file is written even when the dashboard has gone meanwhile.
        co_await offMainThread([png, target = *path] {
            writeFileAtomically(target, png);
            return true;
        });
        if (!shown()) co_return;
        self->showSnackBar(l10n.savedToPath(*path));
        self->endShare();
        co_return;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    qWarning().noquote() << "[Statistics] sharing the dashboard failed:" << error;
    if (!shown()) co_return;
    self->m_isCapturing = false;
    self->rebuild();
    self->showSnackBar(l10n.errorOccurred(), true);
    self->endShare();
}
