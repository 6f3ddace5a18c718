/*
 * Builds the ranking dialog: day, month and year tabs, a header that selects one of four metrics,
 * and a list of ranked rows for each tab. User input and finished fetches change fields of
 * RankingDialogContent and then call refresh(), which brings the tabs, header and pages in line
 * with those fields. Fetched lists are cached per tab under a period key, and a page's rows are
 * rebuilt just when its key, metric or data has changed. Fetches are asynchronous, so serial
 * numbers and a count of date picks decide whether a late answer may still end the loading state
 * or move the date.
 */
#include "screens/ranking_screen.h"

#include <QCalendarWidget>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "screens/ranking_settings_sheet.h"
#include "utils/clock.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/avatar_loader.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"

namespace {

const QString kRankingIcon = QStringLiteral("trophy");
const QString kSettingsIcon = QStringLiteral("settings");
const QString kHistoryIcon = QStringLiteral("history");

// Works on its own copy, so the caller's colour keeps its alpha. The alpha is a fraction from 0 to
// 1.
QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(alpha);
    return color;
}

QLabel* plainLabel(const QString& text = {}) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Writes a colour for a style sheet with its alpha as 0 to 255, so opaque is 255. QColor::name()
// would drop the alpha, which the dimmed texts need.
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// 7 gives "07" and 12 stays "12". The width is a minimum, so longer numbers are not cut.
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A metric's label in the sort header: the text in the metric's colour (grey while another
// is selected) over an underline that grows to 16 pixels when it is selected.
class SortLabel : public QWidget {
public:
    SortLabel(QString key, std::function<void(const QString&)> onClick)
        : m_key(std::move(key)), m_onClick(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        setMinimumWidth(0);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAccessibleName(ranking_view::sortLabel(m_key));
        m_underline = new QVariantAnimation(this);
        m_underline->setDuration(200);
        // An animation step just asks for a repaint; paintEvent() then reads the momentary width
        // through underlineWidth().
        connect(m_underline, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    // Moves the label to the selected or unselected look. The first call must pass even when it
    // repeats the default of false, hence m_initialised; it places the underline without
    // animation, so a new header does not start with moving bars.
    void setSelected(bool selected, bool animate) {
        if (selected == m_selected && m_initialised) return;
        m_selected = selected;
        // Read before m_target changes and before the animation is stopped, because
        // underlineWidth() depends on both. A label deselected while its bar has grown to 10 then
        // shrinks from 10 to 0 instead of first jumping to 16.
        const qreal from = underlineWidth();
        m_target = selected ? 16 : 0;
        m_underline->stop();
        if (animate && m_initialised) {
            m_underline->setStartValue(from);
            m_underline->setEndValue(m_target);
            m_underline->start();
        }
        m_initialised = true;
        update();
    }
    bool selected() const { return m_selected; }
    // The animated value counts just while the animation runs. Before the first run and after the
    // last step the bar has its target width, 0 or 16.
    qreal underlineWidth() const {
        return m_underline->state() == QAbstractAnimation::Running ? m_underline->currentValue().toReal() : m_target;
    }
    QColor textColor() const {
        const ColorRoles& roles = AppTheme::current();
        const QColor panel = roles.surfaceContainerHigh;
        const QColor shown = m_selected ? ranking_view::metricColor(m_key) : AppTheme::over(withAlpha(roles.onSurface, 0.4), panel);
        return AppTheme::readableText(shown, panel);
    }
    QString text() const { return ranking_view::sortLabel(m_key); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont font = this->font();
        font.setPixelSize(13);
        font.setWeight(m_selected ? QFont::Black : QFont::DemiBold);
        // One line, scaled down to fit.
        const QString label = text();
        const int available = std::max(1, width() - 4);
        const int natural = QFontMetrics(font).horizontalAdvance(label);
        // Scales the font by the share of the text that fits. In a label 44 wide, 40 are
        // available; a text measuring 52 at 13 pixels gets 13 * 40 / 52 = 10 pixels. The division
        // rounds down, and the size stops at 6, below which the text may be clipped.
        if (natural > available) font.setPixelSize(std::max(6, 13 * available / std::max(1, natural)));
        painter.setFont(font);
        const QFontMetrics metrics(font);
        const int textHeight = metrics.height();
        // The 4 reserves the gap of 2 and the bar of 2 below the text, also while no bar is drawn,
        // so that selecting a label does not shift its text. With height 43 and text height 19 the
        // text starts at 10 and the bar at 31.
        const int top = (height() - textHeight - 4) / 2;
        painter.setPen(textColor());
        painter.drawText(QRect(0, top, width(), textHeight), Qt::AlignCenter, label);
        const qreal bar = underlineWidth();
        if (bar > 0.5) {
            QPainterPath path;
            path.addRoundedRect(QRectF((width() - bar) / 2.0, top + textHeight + 2, bar, 2), 2, 2);
            painter.fillPath(path, ranking_view::metricColor(m_key));
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The click counts on release inside the label, so a press can be taken back by moving out
        // before letting go.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_onClick(m_key);
    }
    // QWidget ignores presses by default, which would hand the press to the parent and the release
    // with it. Accepting it here is what brings mouseReleaseEvent() to this label.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

private:
    QString m_key;
    std::function<void(const QString&)> m_onClick;
    QVariantAnimation* m_underline;
    bool m_selected = false;
    bool m_initialised = false;
    qreal m_target = 0;
};

// A one-line plain-text label cut with an ellipsis to its width; the full text is then its
// tooltip.
class ElidedLabel : public QLabel {
public:
    // The label starts without text; resizeEvent() fills it in once the layout has given it a
    // width.
    explicit ElidedLabel(QString text) : m_full(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(0);
        // With an ignored width the text set in resizeEvent() cannot ask the layout for a
        // different width, so changing the text does not lead to another horizontal resize.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    const QString& fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Too narrow for a letter and an ellipsis: nothing, the avatar's tooltip names the user.
        const QString shown = width() < 24 ? QString() : fontMetrics().elidedText(m_full, Qt::ElideRight, width());
        setText(shown);
        // A name that fits in full needs no tooltip, and one left from a narrower width is
        // cleared. Below 24 pixels the shown text is empty, so any non-empty name gets its
        // tooltip.
        setToolTip(shown == m_full ? QString() : plainToolTip(m_full));
    }

private:
    QString m_full;
};

// The round avatar of a row, with the nickname as its tooltip.
class RankingAvatar : public QWidget {
public:
    RankingAvatar(const RankingItem& item, const QString& metric) : m_item(item), m_metric(metric) {
        const int side = 2 * RankingTile::kAvatarRadius;
        setFixedSize(side, side);
        setToolTip(plainToolTip(item.nickname));
        setAccessibleName(item.nickname);
        if (m_item.avatarUrl.isEmpty()) return;
        // The loader refuses addresses outside the cloud service: those keep the letter.
        AvatarLoader& loader = AvatarLoader::instance();
        // The loader is shared by the avatars and reports pictures by address, so each avatar
        // reacts to its own address alone. The connection is made before load() is called, so an
        // answer given during that call is not missed.
        connect(&loader, &AvatarLoader::finished, this, [this](const QString& url, bool ok) {
            if (ok && url == m_item.avatarUrl) update();
        });
        // A picture the loader already holds is painted straight away, without another request.
        if (loader.image(m_item.avatarUrl).isNull()) loader.load(m_item.avatarUrl);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The picture is looked up anew at each paint, so the repaint after the loader's signal is
        // all it takes to replace the letter.
        ranking_view::paintRankingAvatar(painter, QRectF(rect()), m_item, ranking_view::metricColor(m_metric));
    }

private:
    // A copy, not a reference: rows can still be on screen after pickDate() has cleared the cache
    // their items came from.
    RankingItem m_item;
    QString m_metric;
};

QToolButton* headerIconButton(const QString& icon, const QString& toolTip) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(AppIcons::icon(icon, withAlpha(AppTheme::current().onSurface, 0.6), 18));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(plainToolTip(toolTip));
    button->setAccessibleName(toolTip);
    return button;
}

// The icon of the ranking in a colour, as a label.
QLabel* rankingIcon(int size, const QColor& color) {
    auto* label = new QLabel;
    label->setPixmap(AppIcons::pixmap(kRankingIcon, color, size, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The date picker: a calendar within the allowed dates, Cancel and OK.
class HistoryDatePicker : public QWidget {
public:
    HistoryDatePicker(const QDate& initial, const QDate& first, const QDate& last) {
        setObjectName(QStringLiteral("rankingDatePicker"));
        const AppLocalizations l10n = AppLocalizations::of();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 12);
        column->setSpacing(8);
        column->addWidget(new DialogTitleBar(QString(), std::nullopt, std::nullopt, 12));
        m_calendar = new QCalendarWidget;
        m_calendar->setObjectName(QStringLiteral("rankingCalendar"));
        m_calendar->setLocale(QLocale(l10n.localeName()));
        m_calendar->setDateRange(first, last);
        // std::clamp() requires first <= last. firstHistoryDate() keeps to that by not going
        // beyond today, which is the last date passed in.
        m_calendar->setSelectedDate(std::clamp(initial, first, last));
        m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        column->addWidget(m_calendar, 1);
        auto* buttons = new QHBoxLayout;
        buttons->setContentsMargins(12, 0, 12, 0);
        buttons->addStretch(1);
        QPushButton* cancel = dialogButton(l10n.cancel(), false);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel, &QPushButton::clicked, this, [this] { DialogHost::close(this); });
        buttons->addWidget(cancel);
        QPushButton* ok = dialogButton(l10n.ok(), true);
        ok->setObjectName(QStringLiteral("okButton"));
        // OK closes with the date as the result, while Cancel closes without a value.
        // askHistoryDate() tells the two apart by whether the result converts to a date.
        connect(ok, &QPushButton::clicked, this, [this] { DialogHost::close(this, QVariant(m_calendar->selectedDate())); });
        // Double-clicking a date or pressing Enter on it has the same effect as selecting it and
        // pressing OK.
        connect(m_calendar, &QCalendarWidget::activated, this,
                [this](const QDate& date) { DialogHost::close(this, QVariant(date)); });
        buttons->addWidget(ok);
        column->addLayout(buttons);
    }

private:
    QCalendarWidget* m_calendar;
};

// Asks for a date and gives none when there is no dialog host or the picker was closed without a
// choice. The parameters are taken by value because the coroutine is suspended while the picker is
// open, and references to the caller's variables might not last that long.
QCoro::Task<std::optional<QDate>> askHistoryDate(QPointer<QWidget> context, QDate initial, QDate first, QDate last) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) co_return std::nullopt;
    DialogOptions options;
    options.maxWidth = 400;
    options.radius = 12;
    const std::optional<QVariant> result = co_await host->show(new HistoryDatePicker(initial, first, last), options);
    if (!result || !result->canConvert<QDate>()) co_return std::nullopt;
    co_return result->toDate();
}

}  // namespace

// ---- Shared pieces ----

namespace ranking_view {

// The one list of metrics. Its order is the order of the columns in the header and in the rows,
// and RankingTile pairs it by index with its own list of values, so both must be changed together.
// The keys also select the list in RankingContainer and the text in sortLabel(). The colours are
// opaque, since QColor ignores the alpha of a plain RGB number.
const QList<RankingSortOption>& sortOptions() {
    static const QList<RankingSortOption> options{
        {QStringLiteral("newcards"), QColor(0xFF9800)},
        {QStringLiteral("recall"), QColor(0x4CAF50)},
        {QStringLiteral("reviews"), QColor(0x2196F3)},
        {QStringLiteral("duration"), QColor(0x9C27B0)},
    };
    return options;
}

// An unknown key gets the theme's primary colour, so callers always have a colour to paint with.
QColor metricColor(const QString& key) {
    for (const RankingSortOption& option : sortOptions()) {
        if (option.key == key) return option.color;
    }
    return AppTheme::current().primary;
}

// An unknown key is returned as its own label, which keeps the header readable without a
// translation.
QString sortLabel(const QString& key) {
    const AppLocalizations l10n = AppLocalizations::of();
    if (key == QLatin1String("newcards")) return l10n.rankingSortNew();
    if (key == QLatin1String("recall")) return l10n.rankingSortRecall();
    if (key == QLatin1String("reviews")) return l10n.rankingSortReviews();
    if (key == QLatin1String("duration")) return l10n.rankingSortDuration();
    return key;
}

// Lays out one line of the table: the left part gets 2 shares and the cells together get 7, split
// evenly. At 900 pixels that is 200 for the left part and 175 for each of four cells. The header
// and the rows both come from here, so they keep the same proportions. The widgets passed in
// become children of the returned row.
QWidget* buildRowLayout(QWidget* left, const QList<QWidget*>& cells) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Ignored widths: the shares alone decide, whatever the contents would like.
    left->setSizePolicy(QSizePolicy::Ignored, left->sizePolicy().verticalPolicy());
    layout->addWidget(left, 2);
    auto* right = new QWidget;
    right->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* cellRow = new QHBoxLayout(right);
    cellRow->setContentsMargins(0, 0, 0, 0);
    cellRow->setSpacing(0);
    for (QWidget* cell : cells) {
        cell->setSizePolicy(QSizePolicy::Ignored, cell->sizePolicy().verticalPolicy());
        cellRow->addWidget(cell, 1);
    }
    layout->addWidget(right, 7);
    return row;
}

QFont dataFont(bool selected) {
    QFont font(QStringLiteral("monospace"));
    // Where no family is called "monospace", the hint makes Qt look for another fixed-width font,
    // so that digits keep the same width from row to row.
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(selected ? 16 : 14);
    font.setWeight(selected ? QFont::Black : QFont::DemiBold);
    return font;
}

// The fill must be the background the text is really drawn on. Medal rows are tinted, so
// RankingTile passes rowFill() and not the plain surface colour.
QColor dataColor(const QColor& metric, bool selected, const QColor& fill) {
    // Unselected columns are dimmed, but never below what reads on the row.
    const QColor shown = selected ? metric : AppTheme::over(withAlpha(metric, 0.4), fill);
    return AppTheme::readableText(shown, fill);
}

// Paints the user's picture cut to the circle, or the first letter of the nickname on a tinted
// disc while there is no picture. The clip, pen, brush and font are changed on the caller's
// painter, so both ways out must restore it.
void paintRankingAvatar(QPainter& painter, const QRectF& circle, const RankingItem& item, const QColor& metric) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QImage image = item.avatarUrl.isEmpty() ? QImage() : AvatarLoader::instance().image(item.avatarUrl);
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addEllipse(circle);
        painter.setClipPath(clip);
        // The picture is stretched to the square around the circle, so one that is not square is
        // distorted rather than cropped.
        painter.drawImage(circle, image);
        painter.restore();
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(metric, 0.12));
    painter.drawEllipse(circle);
    QFont font = painter.font();
    font.setPixelSize(12);
    font.setBold(true);
    painter.setFont(font);
    // The disc's tint is translucent, so the letter's contrast is judged against the tint laid
    // over the row colour and not against the tint alone.
    const QColor disc = AppTheme::over(withAlpha(metric, 0.12), AppTheme::current().surfaceContainerLow);
    painter.setPen(AppTheme::readableText(metric, disc));
    painter.drawText(circle, Qt::AlignCenter, RankingTile::initialFor(item.nickname));
    painter.restore();
}

}  // namespace ranking_view

// ---- Row ----

const QColor RankingTile::kGold(0xFFC107);
const QColor RankingTile::kSilver(0x9E9E9E);
const QColor RankingTile::kBronze(0x8D6E63);

// Shows at most two units, the largest and the one right below it, and drops the rest without
// rounding. 90061 seconds are one day, one hour, one minute and one second and give "1d1h"; 3725
// give "1h2m". A zero second unit is left out and not replaced by a smaller one: a day and one
// minute give "1d". Zero and negative values give "0".
QString RankingTile::compactDuration(qint64 seconds) {
    if (seconds <= 0) return QStringLiteral("0");
    const qint64 days = seconds / 86400;
    const qint64 hours = (seconds % 86400) / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 secs = seconds % 60;
    const auto part = [](qint64 value, char unit) { return QString::number(value) + QLatin1Char(unit); };
    if (days > 0) return part(days, 'd') + (hours > 0 ? part(hours, 'h') : QString());
    if (hours > 0) return part(hours, 'h') + (minutes > 0 ? part(minutes, 'm') : QString());
    if (minutes > 0) return part(minutes, 'm') + (secs > 0 ? part(secs, 's') : QString());
    return part(secs, 's');
}

// Blanks around the name are ignored, and a name of nothing but blanks gives "?". Characters
// outside the basic plane take two UTF-16 units, so cutting after one would leave half a
// character; a lone high surrogate at the end is taken as it is.
QString RankingTile::initialFor(const QString& nickname) {
    const QString trimmed = nickname.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("?");
    // A whole character, also outside the basic plane.
    const qsizetype length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    return trimmed.left(length).toUpper();
}

// Builds the whole row at once; a tile does not change its item or metric later, so refreshPage()
// makes new tiles instead. Ranks start at 1. The rank must be set before the body runs, because
// medalColor() and rowFill() derive the colours from it.
RankingTile::RankingTile(int rank, RankingItem item, QString sortMetric, QWidget* parent)
    : QWidget(parent), m_rank(rank), m_item(std::move(item)), m_sortMetric(std::move(sortMetric)) {
    setObjectName(QStringLiteral("rankingTile"));
    const ColorRoles& roles = AppTheme::current();

    auto* left = new QWidget;
    auto* leftRow = new QHBoxLayout(left);
    leftRow->setContentsMargins(8, 0, 0, 0);
    leftRow->setSpacing(6);
    auto* rankBox = new QWidget;
    // A fixed width for medal and number alike, so the avatars of all rows start at the same
    // place.
    rankBox->setFixedWidth(28);
    auto* rankLayout = new QHBoxLayout(rankBox);
    rankLayout->setContentsMargins(0, 0, 0, 0);
    if (m_rank <= 3) {
        rankLayout->addWidget(rankingIcon(20, medalColor()), 0, Qt::AlignCenter);
    } else {
        m_rankLabel = plainLabel(QString::number(m_rank));
        m_rankLabel->setObjectName(QStringLiteral("rankNumber"));
        m_rankLabel->setAlignment(Qt::AlignCenter);
        QFont font = m_rankLabel->font();
        font.setPixelSize(14);
        font.setWeight(QFont::Bold);
        m_rankLabel->setFont(font);
        AppTheme::setTextColor(m_rankLabel,
                               AppTheme::readableText(AppTheme::over(withAlpha(roles.onSurface, 0.55), rowFill()), rowFill()));
        rankLayout->addWidget(m_rankLabel);
    }
    leftRow->addWidget(rankBox);
    m_avatar = new RankingAvatar(m_item, m_sortMetric);
    m_avatar->setObjectName(QStringLiteral("rankingAvatar"));
    leftRow->addWidget(m_avatar);
    // The nickname where the left part has room for it; cut with its tooltip.
    m_nickname = new ElidedLabel(m_item.nickname);
    m_nickname->setObjectName(QStringLiteral("rankingNickname"));
    QFont nickFont = m_nickname->font();
    nickFont.setPixelSize(12);
    m_nickname->setFont(nickFont);
    AppTheme::setTextColor(m_nickname, roles.onSurfaceVariant);
    leftRow->addWidget(m_nickname, 1);

    QList<QWidget*> cells;
    // Must be in the order of ranking_view::sortOptions(): index 3, for example, pairs "duration"
    // with m_item.duration. That one is written as a time span, the others as plain numbers.
    const QList<qint64> values{m_item.newcards, m_item.recall, m_item.reviews, m_item.duration};
    for (qsizetype i = 0; i < values.size(); ++i) {
        const RankingSortOption& option = ranking_view::sortOptions().at(i);
        const bool selected = option.key == m_sortMetric;
        QLabel* cell = plainLabel(option.key == QLatin1String("duration") ? compactDuration(values.at(i))
                                                                          : QString::number(values.at(i)));
        cell->setObjectName(option.key);
        cell->setAlignment(Qt::AlignCenter);
        cell->setFont(ranking_view::dataFont(selected));
        AppTheme::setTextColor(cell, ranking_view::dataColor(option.color, selected, rowFill()));
        m_cells.append(cell);
        cells.append(cell);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->addWidget(ranking_view::buildRowLayout(left, cells));
    // The avatar's diameter plus the margins of 6 above and below, so the layout cannot squeeze
    // the avatar.
    setMinimumHeight(2 * kAvatarRadius + 12);
}

// Ranks beyond 3 give an invalid colour, so the constructor and rowFill() check the rank before
// they use it.
QColor RankingTile::medalColor() const {
    switch (m_rank) {
        case 1: return kGold;
        case 2: return kSilver;
        case 3: return kBronze;
        default: return {};
    }
}

void RankingTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorRoles& roles = AppTheme::current();
    // The card is inset by 1 at the sides and top and by 2 at the bottom. The extra pixel at the
    // bottom is where the shadow, moved down by 1, can show.
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -2);
    QPainterPath path;
    path.addRoundedRect(card, 12, 12);
    if (elevation() > 0) {
        // A soft shadow under the raised medal cards.
        QPainterPath shadow;
        shadow.addRoundedRect(card.translated(0, 1), 12, 12);
        // Painted before the card, which then covers all of the shadow but its lower edge.
        painter.fillPath(shadow, withAlpha(roles.shadow.isValid() ? roles.shadow : QColor(Qt::black), 0.12));
    }
    painter.fillPath(path, rowFill());
}

// The background of the row: the first three ranks get 8 percent of their medal colour over the
// surface. paintEvent() and the text colours both use it, so the contrast is computed for what is
// painted.
QColor RankingTile::rowFill() const {
    const QColor base = AppTheme::current().surfaceContainerLow;
    return m_rank <= 3 ? AppTheme::over(withAlpha(medalColor(), 0.08), base) : base;
}

// ---- Dialog content ----

QDate RankingDialogContent::defaultRankingDate() {
    // The local day: day keys are the calendar days the figures were studied on. The UTC
    // date less one or two days opened two days back for anyone before 12:00 UTC.
    return QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).date();
}

// Converts today's 12:00 UTC to local time and not a fixed offset, so daylight saving time on that
// day is taken into account. Two hours ahead of UTC gives "14:00", five and a half hours ahead
// "17:30".
QString RankingDialogContent::formatUtc12ToLocal() {
    const QDate today = QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).date();
    const QDateTime local = QDateTime(today, QTime(12, 0), QTimeZone::utc()).toLocalTime();
    return twoDigits(local.time().hour()) + QLatin1Char(':') + twoDigits(local.time().minute());
}

// Limited to today, so that with a clock set before the fixed date the picker still gets a range
// of one day instead of a first date after the last.
QDate RankingDialogContent::firstHistoryDate() { return std::min(QDate(2026, 1, 1), defaultRankingDate()); }

// The order of the steps matters: the date is set first because the tab texts come from it, the
// header and pages must exist before refresh() reaches into them, and the fetch is started last.
RankingDialogContent::RankingDialogContent(QWidget* parent) : QWidget(parent), m_selectedDate(defaultRankingDate()) {
    setObjectName(QStringLiteral("rankingDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: the title and when the lists are published, in local time.
    const QColor background = roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
    const QColor foreground = roles.onPrimaryContainer.isValid() ? roles.onPrimaryContainer : roles.onPrimary;
    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    QLabel* titleText = plainLabel(l10n.rankingTitle());
    QFont titleFont = titleText->font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::DemiBold);
    titleText->setFont(titleFont);
    titleRow->addWidget(titleText);
    m_updateLabel = plainLabel(QStringLiteral("· ") + l10n.rankingUpdateAt() + QLatin1Char(' ') + formatUtc12ToLocal());
    m_updateLabel->setObjectName(QStringLiteral("rankingUpdateAt"));
    QFont small = m_updateLabel->font();
    small.setPixelSize(11);
    m_updateLabel->setFont(small);
    // A style sheet: the title bar gives every label of its title the full foreground colour.
    m_updateLabel->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(withAlpha(foreground, 0.7))));
    titleRow->addWidget(m_updateLabel);
    m_titleBar = new DialogTitleBar(title, background, foreground, 0);
    AppTheme::setTextColor(titleText, foreground);
    column->addWidget(m_titleBar);

    // Tabs.
    m_tabBar = new QTabBar;
    m_tabBar->setObjectName(QStringLiteral("rankingTabs"));
    m_tabBar->setExpanding(true);
    m_tabBar->setDrawBase(false);
    m_tabBar->setDocumentMode(true);
    for (int tab = 0; tab < 3; ++tab) m_tabBar->addTab(periodKey(tab));
    // The underline marks the tab; Fusion's focus frame would cross out its label.
    m_tabBar->setStyleSheet(QStringLiteral("QTabBar { outline: none; }"
                                           "QTabBar::tab { padding: 10px 8px; border: none; color: %1; background: transparent; outline: none; }"
                                           "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %2; }")
                                .arg(rgba(withAlpha(roles.onSurface, 0.6)), roles.primary.name()));
    column->addWidget(m_tabBar);

    column->addWidget(buildSortHeader());

    // Two nested stacks: m_body switches between the ranking and the invitation to join, m_pages
    // between the three tabs. Turning the ranking on or off therefore leaves the selected tab
    // alone.
    m_body = new QStackedWidget;
    m_pages = new QStackedWidget;
    // Pages are added in tab order, so a page's index in the stack equals its tab's index;
    // onTabChanged() relies on that.
    for (int tab = 0; tab < 3; ++tab) buildTabPage(tab);
    m_body->addWidget(m_pages);
    m_disabledView = buildDisabledView();
    m_body->addWidget(m_disabledView);
    column->addWidget(m_body, 1);

    // Connected after the tabs were added: QTabBar makes the first added tab current and signals
    // it, which would have called onTabChanged() before the pages existed.
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) { onTabChanged(index); });
    // The day's list loads at once, also while the ranking is off.
    findLatestDay();
    // findLatestDay() has already marked the day tab as loading, so this first pass shows its
    // progress ring and not the text for an empty list.
    refresh();
}

namespace {

// The day the dialog should show, together with the answer to be cached under that day.
struct LatestDay {
    QDate date;
    RankingFetch fetch;
};

// Must write a day just as periodKey() does, since lists filed under this key are looked up with
// that one. Year 2026, month 3 and day 7 give "2026-03-07".
QString dayKeyOf(const QDate& d) {
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(twoDigits(d.month()), twoDigits(d.day()));
}

// The newest day list of today and the days before; today when there is none. A failure
// ends the search (every earlier day would meet it too) and is told for today.
QCoro::Task<LatestDay> latestDayList(QDate today) {
    // Step 0 is today and the limit is included, so up to kLatestDaySearch + 1 files are asked
    // for. They are asked for one after the other, and the search stops at the first that is not
    // missing.
    for (int back = 0; back <= RankingDialogContent::kLatestDaySearch; ++back) {
        const QDate date = today.addDays(-back);
        RankingFetch fetched = co_await RankingService::fetchRankingFile('d', dayKeyOf(date));
        if (fetched.outcome == RankingFetch::Outcome::missing) continue;
        co_return LatestDay{fetched.outcome == RankingFetch::Outcome::loaded ? date : today,
                            std::move(fetched)};
    }
    // The empty result is cached for today by findLatestDay(), so loadTab() does not ask for the
    // same day again.
    co_return LatestDay{today, RankingFetch{}};
}

}  // namespace

// Starts the search for the newest day list and keeps the day tab in its loading state meanwhile.
// The answer is filed under the day it was found for. Then the dialog moves to that day, unless
// the user has picked a date in the meantime; in that case the pages are just refreshed.
void RankingDialogContent::findLatestDay() {
    m_loading[day] = true;
    const quint64 serial = ++m_fetches;
    m_latestFetch[day] = serial;
    // pickDate() raises this counter, so a different value on return means the date now belongs to
    // the user. Comparing dates would miss someone who picked the same day again.
    const quint64 picks = m_datePicks;
    startTask(this, latestDayList(m_selectedDate), [this, serial, picks](LatestDay found) {
        m_caches[day].insert(dayKeyOf(found.date), std::move(found.fetch));
        // The rows may have been built for the same key before; without this refreshPage() would
        // take them for current and ignore the new data.
        m_tabPages[day].built = false;
        // A date picked meanwhile stays; its own fetch ends the loading.
        if (picks != m_datePicks) return refresh();
        if (m_latestFetch.at(day) == serial) m_loading[day] = false;
        // Moving the day can also change the other periods: from the first of a month to the day
        // before, the month key changes, and on the first of January the year key too. That is why
        // the pages of all three tabs are marked for rebuilding.
        if (found.date != m_selectedDate) {
            m_selectedDate = found.date;
            for (TabPage& page : m_tabPages) page.built = false;
        }
        loadTab(currentTab());
        refresh();
    });
}

// One text with three uses: the tab's caption, the key in that tab's cache and the name of the
// period asked from the service. The 7th of March 2026 gives "2026-03-07", "2026-03" and "2026".
// An index that is no tab gives an empty text.
QString RankingDialogContent::periodKey(int tab) const {
    const QDate& d = m_selectedDate;
    switch (tab) {
        case day: return QStringLiteral("%1-%2-%3").arg(d.year()).arg(twoDigits(d.month()), twoDigits(d.day()));
        case month: return QStringLiteral("%1-%2").arg(d.year()).arg(twoDigits(d.month()));
        case year: return QString::number(d.year());
        default: return {};
    }
}

// Null means that no answer has been filed for this period; a failed fetch is filed too and
// returns its container. The pointer leads into the cache, so it must not be kept beyond the next
// insert or clear.
const RankingContainer* RankingDialogContent::cached(int tab, const QString& key) const {
    if (tab < 0 || tab > 2) return nullptr;
    const auto it = m_caches.at(tab).constFind(key);
    return it == m_caches.at(tab).constEnd() ? nullptr : &it->container;
}

int RankingDialogContent::currentTab() const { return m_tabBar->currentIndex(); }

// Null for a key without a label in the header.
QWidget* RankingDialogContent::sortLabel(const QString& key) const { return m_sortLabels.value(key); }

QWidget* RankingDialogContent::progress(int tab) const {
    const TabPage& page = m_tabPages.at(tab);
    // Asks whether the ring would show if its page did. Plain isVisible() would say no for every
    // tab in the background.
    return page.progress->isVisibleTo(page.page) ? page.progress : nullptr;
}

QWidget* RankingDialogContent::emptyView(int tab) const {
    const TabPage& page = m_tabPages.at(tab);
    return page.empty->isVisibleTo(page.page) ? page.empty : nullptr;
}

QString RankingDialogContent::emptyText(int tab) const { return m_tabPages.at(tab).emptyText->text(); }

QList<RankingTile*> RankingDialogContent::tiles(int tab) const {
    const TabPage& page = m_tabPages.at(tab);
    // Rows of an earlier list stay in the layout while the page shows its progress ring or empty
    // text, and must not be reported as shown.
    if (!page.scroll->isVisibleTo(page.page)) return {};
    QList<RankingTile*> out;
    for (int i = 0; i < page.list->count(); ++i) {
        // The layout ends with a stretch, whose item has no widget; the cast gives null for it and
        // skips it.
        if (auto* tile = qobject_cast<RankingTile*>(page.list->itemAt(i)->widget())) out.append(tile);
    }
    return out;
}

bool RankingDialogContent::showsDisabledView() const { return m_body->currentWidget() == m_disabledView; }

// Builds the line above the lists: the settings and history buttons over the rank column, then a
// clickable label for each metric. No label is selected here; the first refresh() does that.
QWidget* RankingDialogContent::buildSortHeader() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* left = new QWidget;
    auto* leftRow = new QHBoxLayout(left);
    leftRow->setContentsMargins(8, 0, 0, 0);
    leftRow->setSpacing(2);
    m_settingsButton = headerIconButton(kSettingsIcon, l10n.rankingSettings());
    m_settingsButton->setObjectName(QStringLiteral("rankingSettingsButton"));
    connect(m_settingsButton, &QToolButton::clicked, this, [this] { showSettings(); });
    leftRow->addWidget(m_settingsButton);
    m_historyButton = headerIconButton(kHistoryIcon, l10n.rankingTitle());
    m_historyButton->setObjectName(QStringLiteral("rankingHistoryButton"));
    connect(m_historyButton, &QToolButton::clicked, this, [this] { pickHistoryDate(); });
    leftRow->addWidget(m_historyButton);
    leftRow->addStretch(1);

    QList<QWidget*> cells;
    for (const RankingSortOption& option : ranking_view::sortOptions()) {
        auto* label = new SortLabel(option.key, [this](const QString& key) { setSortMetric(key); });
        label->setObjectName(QStringLiteral("sort_") + option.key);
        // refresh() casts these entries back to SortLabel, so nothing else may be put in this map.
        m_sortLabels.insert(option.key, label);
        cells.append(label);
    }
    QWidget* row = ranking_view::buildRowLayout(left, cells);

    // The strip: 44 high in the surface colour with a thin line at the bottom.
    class Strip : public QWidget {
    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            const ColorRoles& roles = AppTheme::current();
            painter.fillRect(rect(), roles.surface);
            painter.fillRect(QRect(0, height() - 1, width(), 1), roles.divider());
        }
    };
    auto* strip = new Strip;
    strip->setObjectName(QStringLiteral("rankingSortHeader"));
    strip->setFixedHeight(44);
    auto* stripLayout = new QVBoxLayout(strip);
    // The bottom margin of 1 keeps the labels off the dividing line that the strip paints on its
    // last pixel row.
    stripLayout->setContentsMargins(0, 0, 0, 1);
    stripLayout->addWidget(row);
    return strip;
}

// Shown in place of the three pages while the ranking is turned off. Its button just opens the
// settings; the view goes away when refresh() next finds the ranking enabled.
QWidget* RankingDialogContent::buildDisabledView() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("rankingDisabledView"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(rankingIcon(64, withAlpha(roles.primary, 0.5)), 0, Qt::AlignHCenter);
    QLabel* text = plainLabel(l10n.rankingDisabled());
    text->setObjectName(QStringLiteral("rankingDisabledText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    QFont font = text->font();
    font.setPixelSize(16);
    text->setFont(font);
    column->addWidget(text);
    auto* join = new QPushButton(l10n.rankingEnable());
    join->setObjectName(QStringLiteral("rankingJoinButton"));
    // Keeps the button from becoming a dialog's default button, which Enter would press without it
    // having the focus.
    join->setAutoDefault(false);
    join->setCursor(Qt::PointingHandCursor);
    join->setIcon(AppIcons::icon(kSettingsIcon, roles.onSecondaryContainer, 18));
    join->setIconSize(QSize(18, 18));
    join->setMinimumHeight(40);
    join->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                                       " padding: 8px 24px; font-weight: 600; }"
                                       "QPushButton:hover { background: %3; }")
                            .arg(roles.secondaryContainer.name(), roles.onSecondaryContainer.name(),
                                 roles.secondaryContainer.darker(108).name()));
    connect(join, &QPushButton::clicked, this, [this] { showSettings(); });
    column->addWidget(join, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

// Fills the tab's entry in m_tabPages with three alternative views in one column: progress ring,
// empty text and scrolling list. Each has the same stretch, so the one that refreshPage() leaves
// visible takes the whole height. The list itself stays without rows until there is data.
void RankingDialogContent::buildTabPage(int tab) {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    TabPage& page = m_tabPages[tab];
    page.page = new QWidget;
    auto* column = new QVBoxLayout(page.page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* ring = new ProgressIndicator;
    page.progress = new QWidget;
    page.progress->setObjectName(QStringLiteral("rankingProgress"));
    auto* ringLayout = new QVBoxLayout(page.progress);
    ringLayout->addWidget(ring, 0, Qt::AlignCenter);
    column->addWidget(page.progress, 1);

    page.empty = new QWidget;
    page.empty->setObjectName(QStringLiteral("rankingEmpty"));
    auto* emptyLayout = new QVBoxLayout(page.empty);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(rankingIcon(48, withAlpha(roles.primary, 0.3)), 0, Qt::AlignHCenter);
    page.emptyText = plainLabel(l10n.rankingEmpty());
    page.emptyText->setObjectName(QStringLiteral("rankingEmptyText"));
    page.emptyText->setAlignment(Qt::AlignCenter);
    page.emptyText->setWordWrap(true);
    AppTheme::setTextColor(page.emptyText, roles.onSurfaceVariant);
    emptyLayout->addWidget(page.emptyText);
    emptyLayout->addStretch(1);
    column->addWidget(page.empty, 1);

    page.scroll = new QScrollArea;
    // The list follows the width of the viewport. Rows have ignored widths and there is no
    // horizontal scroll bar, so without this they would not get the width their columns share.
    page.scroll->setWidgetResizable(true);
    page.scroll->setFrameShape(QFrame::NoFrame);
    page.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page.listBox = new QWidget;
    page.listBox->setAutoFillBackground(false);
    page.list = new QVBoxLayout(page.listBox);
    page.list->setContentsMargins(8, 8, 8, 8);
    page.list->setSpacing(6);
    // The list box must already have its layout at this point, or the scroll area would not learn
    // its size.
    page.scroll->setWidget(page.listBox);
    page.scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(page.scroll, 1);
    m_pages->addWidget(page.page);
}

// When the period is not cached, fetch() refreshes as well; the call here is needed for the tab
// whose list is already there.
void RankingDialogContent::onTabChanged(int index) {
    m_pages->setCurrentIndex(index);
    loadTab(index);
    refresh();
}

// Any filed answer counts as present, also a missing or failed one, so going back and forth
// between tabs does not repeat a request. pickDate() empties the caches and so allows another try,
// even with the same date.
void RankingDialogContent::loadTab(int tab) {
    if (tab < 0 || tab > 2) return;
    if (!m_caches.at(tab).contains(periodKey(tab))) fetch(tab);
}

void RankingDialogContent::fetch(int tab) {
    // One fetch at a time for each tab; pickDate() clears the flag to let a new one start.
    if (m_loading.at(tab)) return;
    m_loading[tab] = true;
    const quint64 serial = ++m_fetches;
    m_latestFetch[tab] = serial;
    // Kept for the answer: m_selectedDate may have changed by the time it arrives, and periodKey()
    // would then name another period.
    const QString key = periodKey(tab);
    QCoro::Task<RankingFetch> task = RankingService::fetchRankingFile(tab == day     ? 'd'
                                                                      : tab == month ? 'm'
                                                                                     : 'y',
                                                                      key);
    // Shows the progress ring while the answer is awaited.
    refresh();
    startTask(this, std::move(task), [this, tab, key, serial](RankingFetch container) {
        // Filed under the period it was fetched for: a late answer for an earlier date never
        // shows under the date picked since, and only the latest fetch ends the loading.
        m_caches[tab].insert(key, std::move(container));
        // New data under an unchanged key and metric would otherwise look to refreshPage() like
        // the rows it has already built.
        m_tabPages[tab].built = false;
        // Suppose fetch 4 is running and the user picks another date: fetch 5 starts and
        // m_latestFetch holds 5. Answer 4 is filed under its old key but leaves the ring on, and
        // answer 5 ends the loading, in whichever order they arrive.
        if (m_latestFetch.at(tab) == serial) m_loading[tab] = false;
        refresh();
    });
}

// Switches to another list within the containers already held, so nothing is fetched. The rows are
// rebuilt because the metric no longer matches the page's shownMetric.
void RankingDialogContent::setSortMetric(const QString& key) {
    if (key == m_sortMetric) return;
    m_sortMetric = key;
    refresh();
}

// Makes a date chosen by the user the current one and starts over with empty caches, so picking
// the same date again works as a reload. Just the open tab is fetched at once; the others follow
// when they are selected.
void RankingDialogContent::pickDate(const QDate& date) {
    // Tells a search still running in findLatestDay() that it must no longer move the date.
    ++m_datePicks;
    m_selectedDate = date;
    for (auto& cache : m_caches) cache.clear();
    // Requests already on their way are not stopped. Clearing the flags lets fetch() start a new
    // one beside them, and the serial numbers then keep the old answers from ending its loading
    // state.
    m_loading = {false, false, false};
    for (int tab = 0; tab < 3; ++tab) m_tabPages[tab].built = false;
    loadTab(currentTab());
    refresh();
}

void RankingDialogContent::pickHistoryDate() {
    QPointer<RankingDialogContent> self(this);
    // The range ends today, so no future day can be chosen, and the calendar opens on the date now
    // shown.
    startTask(this, askHistoryDate(self.data(), m_selectedDate, firstHistoryDate(), defaultRankingDate()),
              [this](std::optional<QDate> picked) {
                  // A closed or cancelled picker gives no date and leaves the lists and the
                  // running fetches untouched.
                  if (picked && picked->isValid()) pickDate(*picked);
              });
}

void RankingDialogContent::showSettings() {
    QPointer<RankingDialogContent> self(this);
    // The callback may come after this dialog has been closed, so it holds a guarded pointer
    // instead of this. The refresh reads the setting again and switches between the ranking and
    // the invitation.
    showRankingSettingsSheet(this, [self] {
        if (self) self->refresh();
    });
}

// Brings the whole dialog in line with the current date, metric, caches and loading flags. It can
// be called after any change: labels that keep their state ignore it, and refreshPage() keeps rows
// that are still right. The signal comes last, when all three pages are up to date.
void RankingDialogContent::refresh() {
    for (int tab = 0; tab < 3; ++tab) m_tabBar->setTabText(tab, periodKey(tab));
    for (const RankingSortOption& option : ranking_view::sortOptions()) {
        // The cast holds because buildSortHeader() made a SortLabel for each of these same
        // options. Asking for animation is fine on the first pass too, since a new label ignores
        // it.
        static_cast<SortLabel*>(m_sortLabels.value(option.key))->setSelected(option.key == m_sortMetric, true);
    }
    // The setting is read on each pass and affects the view alone; fetching goes on behind the
    // invitation, so the lists can be there when the ranking is turned on.
    m_body->setCurrentWidget(AppSettings::instance().rankingEnabled() ? static_cast<QWidget*>(m_pages) : m_disabledView);
    for (int tab = 0; tab < 3; ++tab) refreshPage(tab);
    emit refreshed();
}

// Chooses which of the page's three views is visible and rebuilds the rows when they no longer
// match the period, metric or data. It handles background tabs as well, since a new date changes
// the period of each tab.
void RankingDialogContent::refreshPage(int tab) {
    TabPage& page = m_tabPages[tab];
    const QString key = periodKey(tab);
    const RankingContainer* container = cached(tab, key);
    const bool loading = m_loading.at(tab);
    const QList<RankingItem> none;
    const QList<RankingItem>& items = container ? container->list(m_sortMetric) : none;
    // A list that could not be fetched says why, not that there is no data.
    const AppLocalizations l10n = AppLocalizations::of();
    const auto fetched = m_caches.at(tab).constFind(key);
    // A period without a filed answer counts as missing and gets the ordinary text for an empty
    // list; the error texts need a fetch that really failed.
    const RankingFetch::Outcome outcome =
        fetched == m_caches.at(tab).constEnd() ? RankingFetch::Outcome::missing : fetched->outcome;
    page.emptyText->setText(outcome == RankingFetch::Outcome::unreachable     ? l10n.networkError()
                            : outcome == RankingFetch::Outcome::serviceFailed ? l10n.errorServerTryAgain()
                                                                              : l10n.rankingEmpty());
    // These three conditions exclude each other and cover all cases, so exactly one view shows.
    // Loading comes first: a list that is being fetched again gives way to the ring even if rows
    // are at hand.
    page.progress->setVisible(loading);
    page.empty->setVisible(!loading && items.isEmpty());
    page.scroll->setVisible(!loading && !items.isEmpty());
    if (loading || items.isEmpty()) return;
    // The built flag stands for the data, the other two for what was chosen from it. When all
    // agree, the present rows stay, and their avatars need not be made again.
    if (page.built && page.shownKey == key && page.shownMetric == m_sortMetric) return;
    while (QLayoutItem* item = page.list->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Taking an item from the layout does not remove its widget, and deleteLater() waits
            // for the event loop. Hiding the old row at once keeps it from being drawn over the
            // new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands the layout item over to the caller. The final stretch is also an item and
        // is freed here, so stretches do not pile up with each rebuild.
        delete item;
    }
    // The file's order is the rank: nothing is sorted here.
    for (qsizetype i = 0; i < items.size(); ++i) page.list->addWidget(new RankingTile(int(i) + 1, items.at(i), m_sortMetric));
    // Takes up the spare height, so a short list stays at the top instead of being spread over the
    // page.
    page.list->addStretch(1);
    page.built = true;
    page.shownKey = key;
    page.shownMetric = m_sortMetric;
}

// Does nothing when the widget has no dialog host. Each call makes new content, so a reopened
// dialog starts with empty caches and today's date. The options depend on the size of the window
// at this moment.
void showRankingDialog(QWidget* context) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) return;
    const DialogOptions options = tallListDialogOptions(host->window()->size());
    host->open(new RankingDialogContent, options, nullptr);
}
