/*
 * Builds the two views that close a review session: a celebration that plays once and fades, and a
 * scrollable summary. Both read the session's numbers from the recorder snapshot held by
 * ReviewScreenState, and neither listens to the state itself, so their owner has to call
 * refresh(). The celebration is a chain: the fireworks call startFade(), the state allows or
 * denies the fade, and the end of the animation hands over to the ended callback. The summary
 * keeps its start control and replaces the whole body below it on every refresh(). The snapshot's
 * theme index picks the gradients of both views.
 */
#include "screens/review_end_views.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "l10n/count_text.h"
#include "l10n/localization_scope.h"
#include "models/session_figures.h"
#include "screens/review_screen.h"
#include "screens/review_start_control.h"
#include "services/review_session_recorder.h"
#include "storage/database_service.h"
#include "utils/clock.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/chart_format.h"
#include "widgets/color_alpha.h"
#include "widgets/firework_animation.h"

namespace {

// Base tones only: buildBody() passes both greens and oranges through AppTheme::readableText()
// against the surface, so the colour on screen can differ from these values.
const QColor kOrange600(0xFB, 0x8C, 0x00);
const QColor kGreen600(0x43, 0xA0, 0x47);
// Again, Hard, Good, Easy: shade 400 of red, orange, green and blue.
const std::array<QColor, 4> kRatingShades{QColor(0xEF, 0x53, 0x50), QColor(0xFF, 0xA7, 0x26),
                                          QColor(0x66, 0xBB, 0x6A), QColor(0x42, 0xA5, 0xF5)};

// Sizes are in pixels, like the margins and icon sizes of these views, and not in points. The
// family stays the application default.
QFont pixelFont(int size, QFont::Weight weight = QFont::Normal) {
    QFont font;
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// Plain text format keeps QLabel from taking a text with markup characters for rich text. The
// colour is set in the label's own palette and may carry alpha, as the 90 % white subtitle of the
// celebration does.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QLabel* iconLabel(const QString& icon, const QColor& color, int size) {
    auto* label = new QLabel;
    // The device pixel ratio is read once, while the label is built and still has no parent.
    label->setPixmap(AppIcons::pixmap(icon, color, size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

AutoTooltipText* cutText(const QString& text, const QFont& font, const QColor& color) {
    auto* label = new AutoTooltipText(text);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    // With the Ignored policy the text's own width does not count in the layout, so a long value
    // or translation cannot widen its cell. The cell gets its width from the stretch factors
    // instead.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

// The colours run diagonally from corner to corner, with the middle one halfway. A radius of 0
// gives a plain rectangle, which is how the celebration fills its whole area.
void fillGradient(QPainter& painter, const QRectF& rect, int index, qreal radius) {
    const std::array<QColor, 3> colors = sessionGradient(index);
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, colors[0]);
    gradient.setColorAt(0.5, colors[1]);
    gradient.setColorAt(1, colors[2]);
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, gradient);
}

// A card filled with one of the session gradients, with a shadow of its first colour.
class GradientCard : public QWidget {
public:
    GradientCard(int index, qreal radius, qreal shadowAlpha, int shadowOffset, int blur)
        : m_index(index), m_radius(radius) {
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(withAlpha(sessionGradient(index)[0], shadowAlpha));
        shadow->setOffset(0, shadowOffset);
        shadow->setBlurRadius(blur);
        // The widget takes ownership of the effect. The shadow is drawn outside the card's
        // rectangle, so the layouts around a card need some free space for it.
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fillGradient(painter, rect(), m_index, m_radius);
    }

private:
    // Read at each paint, while the shadow took its colour once in the constructor. The outlook
    // card gets the index after that of the figures card, going from 4 back to 0, so the two cards
    // differ.
    int m_index;
    qreal m_radius;
};

// The ratings given, one segment per rating with any, each as wide as its share.
class RatingBar : public QWidget {
public:
    // The counts must come in the order of kRatingShades, since paintEvent() pairs the two by
    // index.
    explicit RatingBar(std::array<int, 4> counts) : m_counts(counts) {
        setObjectName(QStringLiteral("ratingBar"));
        setFixedHeight(48);
        setFont(pixelFont(12));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The segments are plain rectangles. The clip rounds the outer corners of the bar,
        // whichever ratings happen to come first and last.
        QPainterPath clip;
        clip.addRoundedRect(rect(), 12, 12);
        painter.setClipPath(clip);
        const int total = m_counts[0] + m_counts[1] + m_counts[2] + m_counts[3];
        // Without ratings nothing is painted, and the divisions below never meet a zero.
        if (total <= 0) return;
        int done = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_counts[i] <= 0) continue;
            // Both edges come from the running sum, not from adding up rounded widths, so
            // neighbours meet without a gap and the last segment ends at the full width. Counts of
            // 1, 1, 1 and 0 on a width of 100 give the edges 0, 33, 66 and 100. The product is
            // taken in 64 bits because width times count could exceed an int.
            const int left = int(qint64(width()) * done / total);
            done += m_counts[i];
            const int right = int(qint64(width()) * done / total);
            const QRect segment(left, 0, right - left, height());
            painter.fillRect(segment, kRatingShades[i]);
            painter.setPen(AppTheme::labelOn(kRatingShades[i]));
            painter.drawText(segment, Qt::AlignCenter, ChartFormat::count(m_counts[i]));
        }
    }

private:
    std::array<int, 4> m_counts;
};

}  // namespace

std::array<QColor, 3> sessionGradient(int index) {
    // Built on the first call and kept from then on, so the contrast adjustment runs once and
    // later calls just copy one row.
    static const std::array<std::array<QColor, 3>, 5> gradients = [] {
        std::array<std::array<QColor, 3>, 5> stops{{
            {QColor(0x3B, 0x82, 0xF6), QColor(0x1C, 0x3F, 0xAA), QColor(0x1A, 0xD6, 0xFF)},
            {QColor(0x8B, 0x5C, 0xF6), QColor(0x4B, 0x2C, 0xA6), QColor(0x9D, 0x4E, 0xDD)},
            {QColor(0x06, 0xB6, 0xD4), QColor(0x0A, 0x4F, 0x5F), QColor(0x38, 0xB3, 0xC1)},
            {QColor(0xF9, 0x73, 0x16), QColor(0x9A, 0x5B, 0x30), QColor(0xFF, 0xC1, 0x76)},
            {QColor(0x10, 0xB9, 0x81), QColor(0x06, 0x5F, 0x46), QColor(0x34, 0xD3, 0x99)},
        }};
        // The stops darkened where needed so that the white labels on them (at 80 %) read.
        for (auto& gradient : stops) {
            for (QColor& stop : gradient) stop = AppTheme::readableBehind(stop, withAlpha(Qt::white, 0.8));
        }
        return stops;
    }();
    // The second modulo brings negative indexes into range as well: -1 % 5 is -1 in C++, and
    // adding 5 gives 4. For 7 the steps are 2, 7 and again 2.
    return gradients[((index % 5) + 5) % 5];
}

// ---- Celebration ----

ReviewCelebrationView::ReviewCelebrationView(ReviewScreenState* state, std::function<void()> ended, QWidget* parent,
                                             std::optional<quint32> seed)
    : QWidget(parent), m_state(state), m_ended(std::move(ended)) {
    setObjectName(QStringLiteral("reviewCelebration"));
    // The callback given here is the one place that calls startFade(). The fireworks are a child
    // outside the layout, so resizeEvent() has to size them.
    m_firework = new FireworkAnimation([this] { startFade(); }, 2500, this, seed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
    layout->addStretch();
    layout->addWidget(iconLabel(QStringLiteral("party-popper"), Qt::white, 80), 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    m_title = textLabel({}, pixelFont(32, QFont::Bold), Qt::white);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    layout->addWidget(m_title);
    layout->addSpacing(16);
    m_subtitle = textLabel({}, pixelFont(18), withAlpha(Qt::white, 0.9));
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    layout->addWidget(m_subtitle);
    layout->addStretch();
    // The fireworks share the parent of the icon and the labels and cover the same area; at the
    // bottom of the stacking order they stay behind the text.
    m_firework->lower();

    // The effect applies to the view together with its children, so the gradient, the fireworks
    // and the texts fade as one.
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(1);
    setGraphicsEffect(m_opacity);
    m_fade = new QPropertyAnimation(m_opacity, "opacity", this);
    m_fade->setDuration(500);
    m_fade->setStartValue(1.0);
    m_fade->setEndValue(0.0);
    connect(m_fade, &QAbstractAnimation::finished, this, [this] {
        // Whoever ended the celebration meanwhile (a restart, a reload) has the last word.
        if (!m_state->celebrationFading() || !m_state->mounted()) return;
        // The member is emptied before the call, so a second finish finds nothing to call. The
        // callback runs from a temporary, which stays valid even if the callback destroys this
        // view; nothing after it may touch members.
        if (m_ended) std::exchange(m_ended, {})();
    });
    // The labels were created empty; this gives them their first texts.
    refresh();
}

// If the state refuses, the animation is not started here, its finished handler does not run and
// the ended callback stays uncalled.
void ReviewCelebrationView::startFade() {
    if (m_state->beginCelebrationFade()) m_fade->start();
}

void ReviewCelebrationView::refresh() {
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    m_title->setText(m_state->selectedGroup() ? l10n.groupComplete() : l10n.wellDone());
    m_subtitle->setText(countText(l10n, L10nKey::reviewedCards, m_state->recorder().snapshot().reviewed));
    // The labels repaint themselves, but the gradient index is read from the snapshot during
    // painting, so the view needs a repaint of its own.
    update();
}

QString ReviewCelebrationView::title() const { return m_title->text(); }
QString ReviewCelebrationView::subtitle() const { return m_subtitle->text(); }

void ReviewCelebrationView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    fillGradient(painter, rect(), m_state->recorder().snapshot().themeIndex, 0);
}

void ReviewCelebrationView::resizeEvent(QResizeEvent* event) {
    // Covers the full area, including the 16 px margins that the layout keeps free around the
    // texts.
    m_firework->setGeometry(rect());
    QWidget::resizeEvent(event);
}

// ---- Completed view ----

ReviewCompletedView::ReviewCompletedView(ReviewScreenState* state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("reviewCompleted"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // The viewport is a widget with its own fill, so it is switched off separately from the scroll
    // area's background.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    m_layout = new QVBoxLayout(content);
    m_layout->setContentsMargins(10, 8, 10, 0);
    m_layout->setSpacing(0);
    // The positions in m_layout matter: the start control is item 0, the spacing item 1 and the
    // stretch item 2. Until the first refresh() there is no body.
    m_startControl = new ReviewStartControl(state);
    m_startControl->setFixedHeight(40);
    m_layout->addWidget(m_startControl);
    m_layout->addSpacing(8);
    m_layout->addStretch();
    scroll->setWidget(content);
    // setWidget turned the fill on; in the palette it was built with it would stay light in
    // the dark theme. The view behind shows through instead.
    content->setAutoFillBackground(false);
}

// Rebuilds everything below the start control from the current snapshot. With reread false the
// body reuses the count of the last reading, which is 0 if there has been none.
void ReviewCompletedView::refresh(bool reread) {
    // Scanning every card: once per showing, not on each of the rebuilds that follow it.
    if (reread) m_tomorrowCount = DatabaseService::getTomorrowDueCount();
    m_startControl->refresh();
    if (m_body) {
        m_layout->removeWidget(m_body);
        m_body->hide();
        // deleteLater() leaves the old body alive until control returns to the event loop. Taken
        // out of the tree now, it cannot be found beside the new body, which uses the same object
        // names.
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    m_body = buildBody();
    // Index 2 is the place of the stretch, which moves behind the body and keeps it at the top
    // when the content is shorter than the view.
    m_layout->insertWidget(2, m_body);
    m_body->show();
    // The search goes through all levels, so nothing in the body takes the focus by click or Tab.
    // It has to be repeated for each new body.
    for (QWidget* child : m_body->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
}

// The widgets get fixed texts and colours and do not follow later changes of the snapshot,
// language or theme; those need another refresh(). The body is returned without a parent and gets
// one when refresh() inserts it.
QWidget* ReviewCompletedView::buildBody() {
    const CompletedSessionSnapshot& snapshot = m_state->recorder().snapshot();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const ColorRoles& roles = AppTheme::current();
    // The values are matched by position, so their order must agree with the input type of
    // sessionFigures(). Elapsed time and next review come last, and the current time is passed
    // separately.
    const SessionFigures figures =
        sessionFigures({snapshot.reviewed, snapshot.again, snapshot.hard, snapshot.good, snapshot.easy,
                        snapshot.skipped, snapshot.elapsed, snapshot.earliestNextReview},
                       Clock::nowMs());

    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header.
    if (m_state->dueCount() == 0) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addStretch();
        // The 28 px bold heading is held to the large-text contrast, while the smaller message
        // further down uses the default of readableText().
        const QColor green = AppTheme::readableText(kGreen600, roles.surface, AppTheme::kLargeContrast);
        row->addWidget(iconLabel(QStringLiteral("check"), green, 28));
        QLabel* done = textLabel(l10n.allDoneForNow(), pixelFont(28, QFont::Bold), green);
        done->setObjectName(QStringLiteral("completedAllDone"));
        row->addWidget(done);
        row->addStretch();
        layout->addLayout(row);
        layout->addSpacing(4);
    }
    QString summary = l10n.reviewed() + QLatin1Char(' ') + ChartFormat::count(snapshot.reviewed);
    if (snapshot.skipped > 0) {
        summary += QStringLiteral(" · ") + l10n.reviewSkip() + QLatin1Char(' ') + ChartFormat::count(snapshot.skipped);
    }
    // arg() works on the literal before the translated word is appended, so a percent sign in a
    // translation is left alone. With 12 reviewed, 2 skipped and a completion of 86 the line shows
    // 12, 2 and 86% in this order, parted by dots; with none skipped the middle part is absent.
    summary += QStringLiteral(" · %1% ").arg(figures.completion) + l10n.reviewCompleted();
    QLabel* summaryLabel = textLabel(summary, pixelFont(14), withAlpha(roles.onSurface, 0.7));
    summaryLabel->setObjectName(QStringLiteral("completedSummary"));
    summaryLabel->setAlignment(Qt::AlignCenter);
    summaryLabel->setWordWrap(true);
    layout->addWidget(summaryLabel);
    if (figures.message != SessionMessage::none) {
        layout->addSpacing(2);
        // The none case was excluded above, so the last branch stands for the high message, here
        // and in the choice of colour.
        const QString text = figures.message == SessionMessage::low   ? l10n.reviewMsgLow()
                             : figures.message == SessionMessage::mid ? l10n.reviewMsgMid()
                                                                      : l10n.reviewMsgHigh();
        // White would vanish on the light surface; there the middle message takes the text colour.
        const QColor middle = roles.dark ? QColor(Qt::white) : roles.onSurface;
        const QColor color = figures.message == SessionMessage::low   ? AppTheme::readableText(kOrange600, roles.surface)
                             : figures.message == SessionMessage::mid ? middle
                                                                      : AppTheme::readableText(kGreen600, roles.surface);
        QLabel* message = textLabel(text, pixelFont(18, QFont::Medium), color);
        message->setObjectName(QStringLiteral("completedMessage"));
        message->setAlignment(Qt::AlignCenter);
        message->setWordWrap(true);
        layout->addWidget(message);
    }
    layout->addSpacing(18);

    // Figures.
    auto* figuresCard = new GradientCard(snapshot.themeIndex, 20, 0.30, 4, 12);
    figuresCard->setObjectName(QStringLiteral("completedFigures"));
    auto* grid = new QGridLayout(figuresCard);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(12);
    // Each row is icon, value, caption, as statCell() takes them. outlookItem() wants the caption
    // before the value, and since all are strings the compiler would not notice a swap.
    const std::array<std::array<QString, 3>, 6> cells{{
        {QStringLiteral("layers"), ChartFormat::count(snapshot.reviewed), l10n.reviewed()},
        {QStringLiteral("sparkles"), ChartFormat::count(snapshot.newCount), l10n.newCards()},
        {QStringLiteral("rotate-ccw"), ChartFormat::count(snapshot.recall), l10n.recallCards()},
        {QStringLiteral("timer"), figures.sessionTime, l10n.duration()},
        {QStringLiteral("gauge"), figures.averageTime, l10n.avgDuration()},
        {QStringLiteral("target"), QString::number(figures.accuracy) + QLatin1Char('%'), l10n.accuracy()},
    }};
    // Fills row by row, three to a row: cell 4, the average time, lands in row 1, column 1. Equal
    // stretches together with the ignored text widths keep the columns equally wide.
    for (int i = 0; i < 6; ++i) grid->addWidget(statCell(cells[i][0], cells[i][1], cells[i][2]), i / 3, i % 3);
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    layout->addWidget(figuresCard);
    layout->addSpacing(10);

    // Outlook.
    auto* outlook = new GradientCard((snapshot.themeIndex + 1) % 5, 14, 0.25, 3, 10);
    outlook->setObjectName(QStringLiteral("completedOutlook"));
    auto* row = new QHBoxLayout(outlook);
    row->setContentsMargins(12, 14, 12, 14);
    row->setSpacing(0);
    const std::array<std::array<QString, 3>, 3> items{{
        {QStringLiteral("calendar"), l10n.dueTomorrow(), ChartFormat::count(m_tomorrowCount)},
        {QStringLiteral("clock"), l10n.reviewNextReview(), figures.nextReview},
        {QStringLiteral("flame"), l10n.streakDays(), ChartFormat::count(snapshot.streak)},
    }};
    for (int i = 0; i < 3; ++i) {
        // A divider precedes each item except the first, so three items get two dividers.
        if (i > 0) {
            auto* divider = new QWidget;
            divider->setFixedSize(1, 32);
            divider->setAutoFillBackground(true);
            QPalette palette = divider->palette();
            palette.setColor(QPalette::Window, withAlpha(Qt::white, 0.24));
            divider->setPalette(palette);
            row->addWidget(divider, 0, Qt::AlignVCenter);
        }
        row->addWidget(outlookItem(items[i][0], items[i][1], items[i][2]), 1);
    }
    layout->addWidget(outlook);

    // Ratings given.
    layout->addSpacing(20);
    // A session without ratings, for example one of skips alone, shows neither bar nor legend.
    if (figures.totalRatings > 0) {
        const std::array<int, 4> counts{snapshot.again, snapshot.hard, snapshot.good, snapshot.easy};
        layout->addWidget(new RatingBar(counts));
        layout->addSpacing(8);
        auto* legend = new QHBoxLayout;
        legend->setSpacing(0);
        const std::array<QString, 4> names{l10n.again(), l10n.hard(), l10n.good(), l10n.easy()};
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        for (int i = 0; i < 4; ++i) {
            if (counts[i] <= 0) continue;
            // remove() changes the string it is called on, so it works on a copy of the constant
            // name.
            QWidget* entry = dotLabel(kRatingShades[i], QString(names[i]).remove(blanks));
            entry->setObjectName(QStringLiteral("legend%1").arg(i));
            // The count serves as stretch factor, which spreads the entries roughly like the bar's
            // segments. Counts of 3, 0, 1 and 0 give the entries legend0 and legend2 with
            // stretches 3 and 1; the number in the name remains the rating's index.
            legend->addWidget(entry, counts[i]);
        }
        layout->addLayout(legend);
        layout->addSpacing(28);
    }
    layout->addSpacing(24);
    return body;
}

QWidget* ReviewCompletedView::statCell(const QString& icon, const QString& value, const QString& label) {
    auto* cell = new QWidget;
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(4, 8, 4, 8);
    layout->setSpacing(0);
    layout->addWidget(iconLabel(icon, withAlpha(Qt::white, 0.9), 22), 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    AutoTooltipText* valueText = cutText(value, pixelFont(20, QFont::Bold), Qt::white);
    // Every cell and outlook item uses this same name, so look it up within one of them and not in
    // the whole view.
    valueText->setObjectName(QStringLiteral("value"));
    layout->addWidget(valueText);
    layout->addWidget(cutText(label, pixelFont(12), withAlpha(Qt::white, 0.8)));
    return cell;
}

QWidget* ReviewCompletedView::outlookItem(const QString& icon, const QString& label, const QString& value) {
    auto* item = new QWidget;
    auto* layout = new QVBoxLayout(item);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);
    layout->addWidget(iconLabel(icon, withAlpha(Qt::white, 0.9), 18), 0, Qt::AlignHCenter);
    layout->addSpacing(2);
    AutoTooltipText* valueText = cutText(value, pixelFont(16, QFont::DemiBold), Qt::white);
    valueText->setObjectName(QStringLiteral("value"));
    layout->addWidget(valueText);
    layout->addWidget(cutText(label, pixelFont(11), withAlpha(Qt::white, 0.8)));
    return item;
}

QWidget* ReviewCompletedView::dotLabel(const QColor& color, const QString& label) {
    auto* entry = new QWidget;
    auto* layout = new QHBoxLayout(entry);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // This stretch and the one at the end centre the dot and its text in the width the legend
    // gives the entry.
    layout->addStretch();
    auto* dot = new QLabel;
    dot->setFixedSize(8, 8);
    // A radius of half the side makes the square a circle. name() writes the colour without its
    // alpha.
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(color.name()));
    layout->addWidget(dot);
    QLabel* text = textLabel(label, pixelFont(11), withAlpha(AppTheme::current().onSurface, 0.8));
    text->setObjectName(QStringLiteral("legendText"));
    layout->addWidget(text);
    layout->addStretch();
    return entry;
}
