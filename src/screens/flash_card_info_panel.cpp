/*
 * Shows the memory state of the current card: its front as a title, a half-circle gauge each for
 * stability and difficulty, the next review time and the list of past reviews. The content is
 * thrown away and built anew whenever the provider, the language, the palette or the wide/narrow
 * layout changes. Building for a card whose history is not held yet starts an asynchronous read,
 * which stores its result in the panel and triggers one more build when that changes what is
 * shown. The shown card's id links the two halves: it tells a finished read, or a notice of new
 * logs, whether the panel is concerned.
 */
#include "screens/flash_card_info_panel.h"
#include "widgets/tooltip_overlay.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

#include "l10n/localization_scope.h"
#include "models/session_figures.h"
#include "storage/database_service.h"
#include "utils/card_line_breaks.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/card_markdown_view.h"
#include "widgets/responsive_scaffold.h"

namespace {

// Shared by the gauge, which fixes its height to it, and by the block that places the labels
// relative to it.
constexpr int kGaugeHeight = 80;

// Again, Hard, Good, Easy.
const std::array<QColor, 4> kRatingDots{QColor(0xF4, 0x43, 0x36), QColor(0xFF, 0x98, 0x00), QColor(0x4C, 0xAF, 0x50),
                                        QColor(0x21, 0x96, 0xF3)};

// Plain text format keeps markup in a translation or figure from being interpreted. The label has
// no parent yet, so the caller must put it into a layout, which hands it to a widget.
QLabel* plainLabel(const QString& text, int pixelSize, const QColor& color, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// A gauge with its label row moved 16 up, into the arc's opening.
class GaugeBlock : public QWidget {
public:
    // The labels are parented after the gauge and so stack above it; in the 16 pixels where both
    // overlap, the info button is drawn on top and gets the clicks.
    GaugeBlock(QWidget* gauge, QWidget* labels) : m_gauge(gauge), m_labels(labels) {
        gauge->setParent(this);
        labels->setParent(this);
        setMinimumWidth(gauge->minimumWidth());
    }
    // There is no layout inside, so these hints are what the surrounding layout goes by. The label
    // height is asked for on each call, which lets the label row be filled after the block is
    // constructed.
    QSize sizeHint() const override { return {m_gauge->minimumWidth(), blockHeight()}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent*) override {
        m_gauge->setGeometry(0, 0, width(), kGaugeHeight);
        m_labels->setGeometry(0, kGaugeHeight - 16, width(), m_labels->sizeHint().height());
    }

private:
    // With a label row 20 high this gives 80 - 16 + 20 = 84, the bottom edge of the labels as
    // resizeEvent places them.
    int blockHeight() const { return kGaugeHeight - 16 + m_labels->sizeHint().height(); }

    QWidget* m_gauge;
    QWidget* m_labels;
};

}  // namespace

// ---- Gauge ----

double ArcGaugePainter::sweepDegrees() const { return m_progress > 0 ? std::min(m_progress, 1.0) * 180.0 : 0.0; }

// Draws the upper half of a circle whose centre lies on the bottom edge. The radius is 4 short of
// the height, half the pen width, so the stroke is not cut at the top: at height 80 the radius is
// 76 and the circle starts at y = 4.
void ArcGaugePainter::paint(QPainter& painter, const QSizeF& size) const {
    const double radius = size.height() - 4;
    if (radius <= 0) return;
    const QRectF circle(size.width() / 2 - radius, size.height() - radius, 2 * radius, 2 * radius);
    QPen pen(m_backgroundColor, 8, Qt::SolidLine, Qt::RoundCap);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen);
    // Qt counts angles anticlockwise from three o'clock in sixteenths of a degree.
    painter.drawArc(circle, 180 * 16, -180 * 16);
    // The negative span runs clockwise from nine o'clock: a progress of 0.25 is 45 degrees, a span
    // of -720. At zero nothing is drawn, so no round cap shows as a dot.
    if (m_progress > 0) {
        pen.setColor(m_color);
        painter.setPen(pen);
        painter.drawArc(circle, 180 * 16, -int(std::lround(sweepDegrees() * 16)));
    }
}

ArcGauge::ArcGauge(double value, double max, const QColor& color, const QColor& trackColor, QWidget* parent)
    : QWidget(parent), m_value(value), m_max(max), m_color(color), m_trackColor(trackColor) {
    setFixedHeight(kGaugeHeight);
    // The arc is 2 * 76 + 8 = 160 wide at this height, so it fits with 4 to spare on either side.
    setMinimumWidth(168);
}

// Always within 0 to 1; a maximum of zero or less gives an empty gauge instead of a division by
// zero.
double ArcGauge::ratio() const { return m_max > 0 ? std::clamp(m_value / m_max, 0.0, 1.0) : 0.0; }

// Prints the value as given, not clamped to the maximum as the arc is; gaugeBlock's caller clamps
// it beforehand so that both agree.
QString ArcGauge::valueText() const { return QString::number(m_value, 'f', 1); }

void ArcGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Two passes: a full arc in the track colour, then the value's arc over it. The transparent
    // background of the second pass leaves the track visible behind the rest.
    ArcGaugePainter(1, m_trackColor, Qt::transparent).paint(painter, size());
    ArcGaugePainter(ratio(), m_color, Qt::transparent).paint(painter, size());
    QFont font = painter.font();
    font.setPixelSize(24);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(m_color);
    painter.drawText(rect(), Qt::AlignCenter, valueText());
}

// ---- Panel ----

FlashCardInfoPanel::FlashCardInfoPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("flashCardInfoPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_scroll);
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &FlashCardInfoPanel::rebuild);
    // A stored log of the shown card is shown at once; other logs leave the panel alone.
    connect(&DatabaseService::logsNotifier(), &ValueNotifier::changed, this, [this] {
        if (m_shownCardId) loadLogs(*m_shownCardId);
    });
    // Must come after the scroll area exists, since rebuild puts the content into it.
    rebuild();
}

// Null is allowed and leads to the empty message. The old provider is disconnected first, so its
// later changes no longer rebuild this panel.
void FlashCardInfoPanel::setProvider(CurrentCardProvider* provider) {
    if (m_provider == provider) return;
    if (m_provider) m_provider->disconnect(this);
    m_provider = provider;
    if (m_provider) connect(m_provider, &CurrentCardProvider::changed, this, &FlashCardInfoPanel::rebuild);
    rebuild();
}

void FlashCardInfoPanel::showEvent(QShowEvent* event) {
    // Looked up on showing rather than in the constructor, since the lookup starts from this
    // widget. A provider set earlier is kept, and when none is found the next show tries again.
    if (!m_provider) setProvider(CurrentCardScope::of(this));
    QWidget::showEvent(event);
}

void FlashCardInfoPanel::resizeEvent(QResizeEvent* event) {
    // Rebuilds only when the width crosses 600, not on every resize step. The threshold must match
    // the one in rebuild, which stores the new state.
    if ((width() >= 600) != m_wide) rebuild();
    QWidget::resizeEvent(event);
}

void FlashCardInfoPanel::changeEvent(QEvent* event) {
    // Colours are fixed in labels, icons and gauges when they are built, so a theme change needs
    // new ones.
    if (event->type() == QEvent::PaletteChange) rebuild();
    QWidget::changeEvent(event);
}

QString FlashCardInfoPanel::timeText(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString FlashCardInfoPanel::titleText(const QString& front) {
    // Line breaks are decoded first, so the conversion to plain text works on the real lines.
    return cardPlainText(card_text::decodeLineBreaks(front));
}

// Reads the history in the background. Each call takes a new number, and a read whose number is no
// longer the latest drops its result.
void FlashCardInfoPanel::loadLogs(const QString& cardId) {
    const quint64 load = ++m_logLoad;
    QPointer<FlashCardInfoPanel> self(this);
    // The lambda captures nothing and takes its values as parameters, because those are copied
    // into the coroutine and outlive this call, while captures would die with the temporary
    // lambda. The copied id also stays valid when a rebuild resets the optional it came from. The
    // guarded pointer covers a panel destroyed during the read.
    [](QPointer<FlashCardInfoPanel> self, QString cardId, quint64 load) -> QCoro::Task<void> {
        QList<ReviewLog> logs;
        try {
            logs = co_await DatabaseService::getCardRecord(cardId);
        } catch (const std::exception& e) {
            qWarning().noquote() << "[InfoPanel] reading the card's history failed:" << e.what();
        }
        // Only the newest read for the card still shown counts.
        if (!self || load != self->m_logLoad) co_return;
        // A failed read arrives here with an empty list and is recorded like any other, so the
        // rebuild that follows finds the id matching and does not read again in a loop. For the
        // same card, a different number of logs is what counts as a change.
        const bool changed = self->m_logsCardId != cardId || logs.size() != self->m_logs.size();
        self->m_logsCardId = cardId;
        self->m_logs = std::move(logs);
        if (changed && self->m_shownCardId == cardId) self->rebuild();
    }(self, cardId, load);
}

void FlashCardInfoPanel::rebuild() {
    ++m_builds;
    m_wide = width() >= 600;
    QWidget* content = buildContent();
    // Taken out first because setWidget would delete the old content at once; deleteLater keeps it
    // alive until control is back in the event loop, in case one of its own widgets is still
    // handling an event.
    if (QWidget* old = m_scroll->takeWidget()) old->deleteLater();
    m_scroll->setWidget(content);
    // Repeated on each build because the children are new; it keeps the info buttons from taking
    // the keyboard focus.
    for (QWidget* child : content->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
}

QWidget* FlashCardInfoPanel::buildContent() {
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const ColorRoles& roles = AppTheme::current();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(0);

    const std::optional<FlashCard> card = m_provider ? m_provider->card() : std::nullopt;
    // Cleared before loadLogs can run below: should the read finish without suspending, its check
    // of the shown card fails and it does not start a rebuild inside this one.
    m_shownCardId.reset();
    m_shownLogs = 0;
    if (!card) {
        QLabel* empty = plainLabel(l10n.noCardsToReview(), 14, roles.onSurface);
        empty->setObjectName(QStringLiteral("infoEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        layout->addStretch();
        layout->addWidget(empty);
        layout->addStretch();
        return content;
    }
    // The previous card's history is emptied at once, so it never appears under the new title
    // while the read is under way.
    if (m_logsCardId != card->id()) {
        m_logs.clear();
        loadLogs(card->id());
    }
    // Taken after loadLogs, so a read that has already finished is included.
    const QList<ReviewLog> logs = m_logs;
    m_shownCardId = card->id();
    m_shownLogs = logs.size();

    // One line as the card reads, without Markdown marks and formula delimiters; the rest is cut.
    auto* title = new AutoTooltipText(titleText(card->front()));
    title->setObjectName(QStringLiteral("infoTitle"));
    title->setAlignment(Qt::AlignHCenter);
    // Ignoring the width hint keeps a long front from widening the content; the text is cut
    // instead.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QFont titleFont = title->font();
    titleFont.setPixelSize(24);
    titleFont.setBold(true);
    title->setFont(titleFont);
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, QColor(0x21, 0x96, 0xF3));
    title->setPalette(titlePalette);
    layout->addWidget(title);
    layout->addSpacing(12);

    QBoxLayout* gauges = m_wide ? static_cast<QBoxLayout*>(new QHBoxLayout) : new QVBoxLayout;
    gauges->setSpacing(m_wide ? 8 : 12);
    // The figure is clamped along with the arc: a stability of 250 shows as 100.0 with a full arc.
    gauges->addWidget(gaugeBlock(true, std::clamp(card->stability(), 0.0, 100.0)), 1);
    gauges->addWidget(gaugeBlock(false, std::clamp(card->difficulty(), 0.0, 10.0)), 1);
    layout->addLayout(gauges);
    layout->addSpacing(12);

    QLabel* next = plainLabel(l10n.fsrsNextReview() + QStringLiteral(": ") + timeText(card->nextReview()), 14,
                              roles.onSurface);
    next->setObjectName(QStringLiteral("infoNextReview"));
    next->setAlignment(Qt::AlignCenter);
    next->setWordWrap(true);
    layout->addWidget(next);
    layout->addSpacing(16);

    auto* header = new QHBoxLayout;
    header->addWidget(plainLabel(l10n.fsrsCardRecord(), 16, roles.onSurface, QFont::Medium));
    header->addStretch();
    QLabel* interval = plainLabel(l10n.fsrsInterval() + QStringLiteral(": ") + QString::number(card->scheduledDays()) +
                                      QLatin1Char(' ') + l10n.fsrsDays(),
                                  12, roles.onSurfaceVariant);
    interval->setObjectName(QStringLiteral("infoInterval"));
    header->addWidget(interval);
    layout->addLayout(header);
    layout->addSpacing(8);

    // Also shown while the history is still being read and after a read that failed.
    if (logs.isEmpty()) {
        QLabel* none = plainLabel(l10n.noData(), 13, Qt::gray);
        none->setObjectName(QStringLiteral("infoNoData"));
        layout->addWidget(none);
    }
    const std::array<QString, 4> names{l10n.again(), l10n.hard(), l10n.good(), l10n.easy()};
    for (const ReviewLog& log : logs) {
        // Guards both lookups by rating: 0 to 3 index the dots and names, anything else gets a
        // grey dot and the general review label.
        const bool known = log.rating() >= 0 && log.rating() < 4;
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("infoLog"));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 4, 0, 4);
        rowLayout->setSpacing(8);
        auto* dot = new QLabel;
        dot->setObjectName(QStringLiteral("dot"));
        dot->setFixedSize(8, 8);
        const QColor dotColor = known ? kRatingDots[log.rating()] : QColor(Qt::gray);
        dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(dotColor.name()));
        dot->setProperty("dotColor", dotColor);
        rowLayout->addWidget(dot, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* top = new QHBoxLayout;
        top->setSpacing(4);
        QLabel* name = plainLabel(known ? names[log.rating()] : l10n.reviewAgain(), 13, roles.onSurface, QFont::Bold);
        name->setObjectName(QStringLiteral("rating"));
        top->addWidget(name);
        // A duration of zero or less leaves out both the clock and the figure.
        if (log.duration() > 0) {
            auto* clock = new QLabel;
            clock->setObjectName(QStringLiteral("clock"));
            clock->setPixmap(AppIcons::pixmap(QStringLiteral("clock"), roles.onSurfaceVariant, 12));
            top->addWidget(clock);
            QLabel* spent = plainLabel(durationText(log.duration()), 12, roles.onSurfaceVariant);
            spent->setObjectName(QStringLiteral("duration"));
            top->addWidget(spent);
        }
        top->addStretch();
        texts->addLayout(top);
        QLabel* when = plainLabel(timeText(log.reviewedAt()), 11, Qt::gray);
        when->setObjectName(QStringLiteral("reviewedAt"));
        texts->addWidget(when);
        rowLayout->addLayout(texts, 1);
        QLabel* after = plainLabel(QString::number(log.intervalAfter()) + QLatin1Char('d'), 12, roles.onSurface);
        after->setObjectName(QStringLiteral("intervalAfter"));
        rowLayout->addWidget(after);
        layout->addWidget(row);
    }
    // Takes up spare height, so the rows stay together at the top when the content is shorter than
    // the view.
    layout->addStretch();
    return content;
}

// Expects a value already clamped to its scale, 100 for stability and 10 for difficulty. The
// returned block owns the gauge and the labels, and itself belongs to whichever layout it is added
// to.
QWidget* FlashCardInfoPanel::gaugeBlock(bool stability, double value) {
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const bool dark = AppTheme::current().dark;
    const QColor color = stability ? (dark ? QColor(0x00, 0xBF, 0xA5) : QColor(0x05, 0x96, 0x69))
                                   : (dark ? QColor(0xFF, 0x6D, 0x00) : QColor(0xEA, 0x58, 0x0C));
    const QColor track = dark ? QColor(0, 0, 0, 90) : QColor(0xE0, 0xE0, 0xE0);
    auto* gauge = new ArcGauge(value, stability ? 100 : 10, color, track);
    auto* labels = new QWidget;
    auto* block = new GaugeBlock(gauge, labels);
    block->setObjectName(stability ? QStringLiteral("stabilityBlock") : QStringLiteral("difficultyBlock"));
    auto* row = new QHBoxLayout(labels);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addStretch();
    row->addWidget(plainLabel(stability ? l10n.memoryStability() : l10n.cardDifficulty(), 12,
                              AppTheme::current().onSurfaceVariant));
    auto* info = new QToolButton;
    info->setObjectName(QStringLiteral("infoIcon"));
    info->setAutoRaise(true);
    info->setCursor(Qt::PointingHandCursor);
    info->setIcon(AppIcons::icon(QStringLiteral("info"), AppTheme::current().onSurfaceVariant, 14));
    info->setIconSize(QSize(14, 14));
    const QString explanation = stability ? l10n.memoryStabilityInfo() : l10n.cardDifficultyInfo();
    info->setProperty("explanation", explanation);
    info->setAccessibleName(stability ? l10n.memoryStability() : l10n.cardDifficulty());
    info->setAccessibleDescription(explanation);
    // The button is also the connection's context, so the handler goes away with it on the next
    // rebuild and the captured pointer is not used afterwards.
    connect(info, &QToolButton::clicked, info, [info, explanation] {
        // Below the icon, in the program's tooltip bubble.
        TooltipOverlay::showText(info->mapToGlobal(QPoint(0, info->height() + 4)), explanation, info);
    });
    row->addWidget(info);
    row->addStretch();
    return block;
}
