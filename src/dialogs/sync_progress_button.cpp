/*
 * Draws a pill that mirrors the sync service and asks it for a manual sync when clicked. The
 * service's notifiers, a language change and a periodic timer all lead to refresh(), which reads
 * the service afresh, derives state, text, tooltip and ring data, and steers the two animations.
 * paintEvent() asks the service nothing and draws what refresh(), the animations and the hover
 * events left behind. Text and width depend on each other: the text sets the size hint, and the
 * width then granted decides how much of the text is shown.
 */
#include "dialogs/sync_progress_button.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "dialogs/sync_log_dialog.h"
#include "l10n/localization_scope.h"
#include "sync/sync_service.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/color_alpha.h"

namespace {

// From left to right the pill holds padding, a slot for the mark, a gap, the text and padding: 12
// + 14 + 6 + text + 12, so 44 pixels go to everything but the text.
constexpr int kDot = 8;
constexpr int kRing = 14;
constexpr int kGap = 6;
constexpr int kPadding = 12;
constexpr qreal kTextPixels = 12;
// Shade 300 of green and blue: the ring of a backup and of everything else.
const QColor kGreen300(0x81, 0xC7, 0x84);
const QColor kBlue300(0x64, 0xB5, 0xF6);

QFont pillFont(QFont font) {
    font.setPixelSize(int(kTextPixels));
    return font;
}

}  // namespace

SyncProgressButton::SyncProgressButton(SyncService* service, QWidget* parent)
    : QAbstractButton(parent),
      m_service(service ? service : &SyncService::instance()),
      m_fillAnimation(new QVariantAnimation(this)),
      m_spin(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("syncProgressButton"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    // Set on the widget itself, so that sizeHint(), shownText() and paintEvent() all measure and
    // draw with the same font.
    setFont(pillFont(font()));

    m_fillAnimation->setDuration(kFillMs);
    connect(m_fillAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_fill = value.value<QColor>();
        update();
    });
    // One turn a second, without end. The angle is not copied to a member: a change only asks for
    // a repaint, and paintEvent() reads the current value.
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1000);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });

    connect(&m_service->onlineNotifier(), &ValueNotifier::changed, this, &SyncProgressButton::refresh);
    connect(&m_service->lockStateNotifier(), &ValueNotifier::changed, this, &SyncProgressButton::refresh);
    connect(&m_service->progressNotifier(), &SyncProgressNotifier::changed, this, &SyncProgressButton::refresh);
    connect(&m_service->syncCounter(), &ValueNotifier::changed, this, &SyncProgressButton::refresh);
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &SyncProgressButton::refresh);
    connect(this, &QAbstractButton::clicked, this, &SyncProgressButton::onClicked);
    // "Synced just now" must not stay on screen for an hour.
    Timers::periodic(kClockRefreshMs, this, [this] { refresh(); });
    // Comes last because it already uses both animations and sets the first state and text.
    refresh();
}

// Compares with the exact strings, case and dots included: "Media..." is translated, while "Media"
// would fall through and appear as it stands.
QString SyncProgressButton::localizeSyncPhase(const QString& phase, const AppLocalizations& l10n) {
    if (phase == QLatin1String("Obituary...")) return l10n.syncPhaseObituary();
    if (phase == QLatin1String("Upstream done")) return l10n.syncPhaseUpstreamDone();
    if (phase == QLatin1String("Downstream done")) return l10n.syncPhaseDownstreamDone();
    if (phase == QLatin1String("Settings done")) return l10n.syncPhaseSettingsDone();
    if (phase == QLatin1String("Media...")) return l10n.syncPhaseMedia();
    if (phase == QLatin1String("Stats...")) return l10n.syncPhaseStats();
    if (phase == QLatin1String("Backing up...")) return l10n.syncStatusBackingUp();
    return phase;
}

void SyncProgressButton::refresh() {
    if (!m_service) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const bool busy = m_service->lockStateNotifier().value() != TaskLockState::idle;
    const std::optional<SyncProgress>& progress = m_service->progressNotifier().value();
    const bool failed = !busy && m_service->status() == SyncStatus::error && m_service->lastError().has_value();
    QString text;
    // Cleared on each pass, so that the fraction and backup colour of one run cannot linger into
    // the next state.
    m_fraction.reset();
    m_backup = false;
    // The order of the cases matters: a running task hides being offline, and being offline hides
    // a failed last run.
    if (busy) {
        m_state = State::busy;
        if (progress) {
            m_backup = progress->isBackup;
            m_fraction = progress->progress;
            text = localizeSyncPhase(progress->phase, l10n);
        } else {
            text = l10n.syncStatusSyncing();
        }
    } else if (!m_service->onlineNotifier().value()) {
        m_state = State::offline;
        text = l10n.syncStatusOffline();
    } else if (failed) {
        m_state = State::failed;
        text = l10n.syncFailed();
    } else {
        m_state = State::synced;
        const std::optional<qint64> last = m_service->lastSyncTime();
        text = l10n.syncedTime() + QLatin1Char(' ') +
               formatRelativeTime(last ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(*last)) : std::nullopt,
                                  l10n);
    }
    // Compared before setText() replaces the old text; with a fixed font, only a new text can
    // change the size hint.
    const bool textChanged = text != this->text();
    setText(text);
    setAccessibleName(text);
    // The run's failure text comes from the service: shown as written, never as markup.
    setToolTip(m_state == State::failed && m_service->lastError() ? plainToolTip(*m_service->lastError())
               : shownText() != text                              ? plainToolTip(text)
                                                                  : QString());
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);

    // The endless turn is needed only while busy without a fraction. One that already runs is left
    // alone, so repeated refreshes do not disturb it.
    if (busy && !m_fraction) {
        if (m_spin->state() != QAbstractAnimation::Running) m_spin->start();
    } else {
        m_spin->stop();
    }
    const QColor target = !busy ? QColor(Qt::transparent) : withAlpha(m_backup ? kGreen300 : kBlue300, 0.2);
    // Progress steps refresh often, so the fade starts only for a new target. It sets out from the
    // colour on screen, which keeps a change halfway through from jumping.
    if (target != m_targetFill) {
        m_targetFill = target;
        m_fillAnimation->stop();
        m_fillAnimation->setStartValue(m_fill);
        m_fillAnimation->setEndValue(target);
        m_fillAnimation->start();
    }
    if (textChanged) updateGeometry();
    update();
    // Sent after each refresh that has a service, even if the state stayed the same.
    emit stateChanged();
}

void SyncProgressButton::onClicked() {
    if (!m_service || isBusy()) return;
    startTask(this, m_service->requestSync(SyncReason::manual), nullptr, [](const QString&) {});
}

// A busy pill has no dot, so that state yields an invalid colour; paintEvent() draws the ring
// instead.
QColor SyncProgressButton::dotColor() const {
    switch (m_state) {
        case State::offline: return QColor(0x9E, 0x9E, 0x9E);
        case State::failed: return QColor(0xEF, 0x53, 0x50);
        case State::synced: return QColor(0x66, 0xBB, 0x6A);
        case State::busy: return {};
    }
    return {};
}

QColor SyncProgressButton::ringColor() const { return m_backup ? kGreen300 : kBlue300; }

QString SyncProgressButton::shownText() const {
    // At the minimum width of 140 this leaves 140 - 24 - 14 - 6 = 96 pixels. A narrower widget
    // could make it negative, hence the floor of 0 below.
    const int room = width() - 2 * kPadding - kRing - kGap;
    return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, qMax(0, room));
}

QSize SyncProgressButton::sizeHint() const {
    // The 2 spare pixels keep a text that fits exactly from being cut. A text of 150 pixels asks
    // for 196; one of 300 would ask for 346 and is held at 300, where it is elided.
    const int wanted = 2 * kPadding + kRing + kGap + QFontMetrics(font()).horizontalAdvance(text()) + 2;
    return {qBound(kMinWidth, wanted, kMaxWidth), kHeight};
}

QSize SyncProgressButton::minimumSizeHint() const { return {kMinWidth, kHeight}; }

void SyncProgressButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SyncProgressButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// A new width can change whether the text is cut, so the tooltip is chosen again by the same rule
// as in refresh(): the error after a failure, else the full text if it is cut, else none.
void SyncProgressButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    setToolTip(m_state == State::failed && m_service && m_service->lastError() ? plainToolTip(*m_service->lastError())
               : shownText() != text()                                        ? plainToolTip(text())
                                                                              : QString());
}

void SyncProgressButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side: a height of 30 gives a box of 29 and round ends of radius
    // 14.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath pill;
    pill.addRoundedRect(box, box.height() / 2, box.height() / 2);
    QColor background(0, 0, 0, int(255 * 0.55));
    if (m_hovered && !isBusy()) background.setAlphaF(0.65f);
    painter.fillPath(pill, background);
    if (m_fill.alpha() > 0) painter.fillPath(pill, m_fill);
    if (hasFocus()) AppTheme::paintFocusRing(painter, pill, background);

    const qreal centreY = box.center().y();
    const qreal markX = kPadding;
    if (isBusy()) {
        // The 2 pixel pen straddles the outline, so the ring is drawn 1 pixel inside its 14 pixel
        // slot to stay within it.
        const QRectF ring(markX + 1, centreY - kRing / 2.0 + 1, kRing - 2, kRing - 2);
        QPen pen(ringColor(), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setBrush(Qt::NoBrush);
        if (m_fraction) {
            painter.setPen(QPen(withAlpha(ringColor(), 0.25), 2));
            painter.drawEllipse(ring);
            painter.setPen(pen);
            const double share = qBound(0.0, *m_fraction, 1.0);
            // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. 90 *
            // 16 is the top and a negative span runs clockwise: a share of 0.25 gives -1440, the
            // quarter from twelve to three.
            painter.drawArc(ring, 90 * 16, -int(share * 360 * 16));
        } else {
            painter.setPen(pen);
            // The angle is subtracted to turn clockwise: at 90 degrees the start is 1440 - 1440 =
            // 0, three o'clock. The arc itself keeps a length of 100 degrees.
            const int start = 90 * 16 - int(m_spin->currentValue().toDouble() * 16);
            painter.drawArc(ring, start, -100 * 16);
        }
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(dotColor());
        // Centres the 8 pixel dot in the ring's 14 pixel slot, 3 pixels in, so the text does not
        // move when the mark changes.
        painter.drawEllipse(QRectF(markX + (kRing - kDot) / 2.0, centreY - kDot / 2.0, kDot, kDot));
    }
    painter.setPen(Qt::white);
    painter.setFont(font());
    const QRectF textBox(markX + kRing + kGap, 0, width() - markX - kRing - kGap - kPadding, height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}
