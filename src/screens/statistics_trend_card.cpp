/*
 * Turns per-day counts and study times into a card with a header, a line chart and two legend
 * rows, or into a plain panel with a message when there is nothing to show. TrendFigures::from()
 * comes first: it lines the day maps up into equal lists and works out the totals and scales. The
 * card builds its widgets once, and setContent() only refills them from those figures. Time is
 * drawn on the scale of the counts, so one factor is applied to the line and taken out again for
 * the right axis.
 */
#include "screens/statistics_trend_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QtMath>

#include <cmath>

#include "utils/duration_format.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/avatar_ring.h"
#include "widgets/stat_line_chart.h"
#include "widgets/color_alpha.h"

namespace {

constexpr int kLegendMark = 14;
const QColor kStreakOrange(0xFF9800);

QLabel* iconLabel(QWidget* parent, int size) {
    auto* label = new QLabel(parent);
    // The size is fixed, so the layout does not move when the pixmap arrives later.
    label->setFixedSize(size, size);
    return label;
}

QLabel* textLabel(QWidget* parent, int pixelSize, bool bold = false) {
    auto* label = new QLabel(parent);
    // Text is shown literally, even when it contains characters that look like markup.
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    if (bold) f.setWeight(QFont::Bold);
    label->setFont(f);
    return label;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

// A soft shadow of the image: three box passes over every channel approach a gaussian.
QImage blurred(const QImage& source, qreal radius) {
    // Colours are averaged in premultiplied form, so transparent pixels add no colour of their own
    // and the edges do not darken. The source is not altered: the image gets its own copy of the
    // pixels at the first write.
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Half the radius is used on each side of a pixel: 8 gives r = 4 and a window of 9 pixels, 20
    // gives r = 10 and a window of 21.
    const int r = qMax(1, qRound(radius * 0.5));
    const int w = image.width(), h = image.height();
    QList<quint32> line;
    for (int pass = 0; pass < 3; ++pass) {
        for (const bool horizontal : {true, false}) {
            const int length = horizontal ? w : h, lines = horizontal ? h : w;
            line.resize(length);
            for (int l = 0; l < lines; ++l) {
                // Maps position i along the current line to a pixel, so the same loop serves rows
                // and columns.
                auto pixel = [&](int i) -> QRgb& {
                    return reinterpret_cast<QRgb*>(image.scanLine(horizontal ? l : i))[horizontal ? i : l];
                };
                // Results are written back into the same image, so the line is copied first; the
                // window must add and remove the old values, not blurred ones.
                for (int i = 0; i < length; ++i) line[i] = pixel(i);
                int sum[4] = {0, 0, 0, 0};
                auto add = [&](int i, int sign) {
                    // Positions beyond the edge count as transparent while the divisor stays the
                    // full window, so the blur fades out towards the border.
                    if (i < 0 || i >= length) return;
                    const QRgb c = line[i];
                    sum[0] += sign * qAlpha(c);
                    sum[1] += sign * qRed(c);
                    sum[2] += sign * qGreen(c);
                    sum[3] += sign * qBlue(c);
                };
                // Fills the window around pixel 0. After that each step drops one pixel and adds
                // one, so the cost does not grow with the radius.
                for (int i = -r; i <= r; ++i) add(i, 1);
                const int span = 2 * r + 1;
                for (int i = 0; i < length; ++i) {
                    // The order of the sums is alpha, red, green, blue. All four are divided and
                    // rounded down alike, so no colour can exceed its alpha, as premultiplied
                    // pixels require.
                    pixel(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
                    // With r = 4 the window for pixel 0 covers -4 to 4; removing -4 and adding 5
                    // makes it right for pixel 1.
                    add(i - r, -1);
                    add(i + r + 1, 1);
                }
            }
        }
    }
    return image;
}

}  // namespace

// ---- DashedCirclePainter ----

void DashedCirclePainter::paint(QPainter& painter, const QSizeF& size) const {
    // Half the stroke is taken off because the pen straddles the circle; the ring then stays
    // inside the given size.
    const qreal r = qMin(size.width(), size.height()) / 2 - strokeWidth / 2;
    if (r <= 0) return;
    const qreal circumference = 2 * M_PI * r;
    // Only whole dashes are used. With a radius of 6 and a dash plus gap of 6, the circumference
    // of 37.7 gives n = 6.
    const int n = int(std::floor(circumference / (dash + gap)));
    if (n <= 0) return;
    const QRectF circle(size.width() / 2 - r, size.height() / 2 - r, 2 * r, 2 * r);
    painter.save();
    // Flat caps end each dash exactly at its angle; other caps would reach into the gaps.
    painter.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::FlatCap));
    painter.setBrush(Qt::NoBrush);
    // The remainder is spread over all dashes: 37.7 / 6 makes each step 6.28. The gap keeps its
    // length and the dash takes up the extra, so the ring closes without a seam.
    const qreal step = circumference / n;
    for (int i = 0; i < n; ++i) {
        // Radians clockwise from the positive x axis; Qt counts degrees anticlockwise.
        const qreal start = i * step / r;
        const qreal sweep = (step - gap) / r;
        // Qt takes arc angles in sixteenths of a degree, hence the factor 16, and the minus signs
        // turn them clockwise.
        painter.drawArc(circle, qRound(-qRadiansToDegrees(start) * 16), qRound(-qRadiansToDegrees(sweep) * 16));
    }
    painter.restore();
}

// ---- TrendLegendEntry ----

TrendLegendEntry::TrendLegendEntry(const QColor& color, const QString& text, bool dashed, QWidget* parent)
    : QWidget(parent), m_color(color), m_dashed(dashed) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_mark = new QWidget(this);
    m_mark->setFixedSize(kLegendMark, kLegendMark);
    // The mark is a plain widget; its paint events are caught and drawn in eventFilter().
    m_mark->installEventFilter(this);
    m_text = textLabel(this, 12);
    m_text->setObjectName(QStringLiteral("trendLegendText"));
    m_text->setText(text);
    row->addWidget(m_mark);
    row->addWidget(m_text);
}

void TrendLegendEntry::setColor(const QColor& color) {
    if (color == m_color) return;
    m_color = color;
    m_mark->update();
}

void TrendLegendEntry::setText(const QString& text) { m_text->setText(text); }

bool TrendLegendEntry::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_mark && event->type() == QEvent::Paint) {
        QPainter painter(m_mark);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_dashed) {
            DashedCirclePainter{m_color, 2, 4, 2}.paint(painter, m_mark->size());
        } else {
            painter.setPen(QPen(m_color, 2));
            painter.setBrush(Qt::NoBrush);
            // The inset of 1 is half the pen width, so the ring is not cut at the widget's edge.
            painter.drawEllipse(QRectF(m_mark->rect()).adjusted(1, 1, -1, -1));
        }
        // The paint event ends here, so the plain widget does not handle it again.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- GlowLabel ----

namespace {
constexpr int kGlowMargin = 24;
}

GlowLabel::GlowLabel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("trendNickname"));
    QFont f = font();
    f.setPixelSize(16);
    setFont(f);
}

void GlowLabel::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    // Dropping the cached glow makes the next paint build it again; setColor() does the same,
    // because the colour is baked into the image.
    m_glow = {};
    updateGeometry();
    update();
}

void GlowLabel::setColor(const QColor& color) {
    if (color == m_color) return;
    m_color = color;
    m_glow = {};
    update();
}

QSize GlowLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_text) + 2 + 2 * kPadX, metrics.height() + 2 * kPadY};
}

void GlowLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect textBox = rect().adjusted(kPadX, kPadY, -kPadX, -kPadY);
    if (m_glow.isNull() && !m_text.isEmpty()) {
        // The two glows are blurred copies of the text, made once per text and colour.
        const QSize size = textBox.size() + QSize(2 * kGlowMargin, 2 * kGlowMargin);
        // Draws the text with the same box size, font and alignment as the sharp text, shifted by
        // the margin that is taken off again when the glow is placed. That keeps the glow exactly
        // under the letters.
        auto copy = [&](qreal opacity) {
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setFont(font());
            // The glow's opacity multiplies the colour's own alpha, so a translucent colour also
            // gets a fainter glow.
            p.setPen(withAlpha(m_color, m_color.alphaF() * opacity));
            p.drawText(QRect(QPoint(kGlowMargin, kGlowMargin), textBox.size()), Qt::AlignRight | Qt::AlignVCenter,
                       m_text);
            return image;
        };
        const QImage near = blurred(copy(0.6), 8);
        const QImage far = blurred(copy(0.3), 20);
        m_glow = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_glow.fill(Qt::transparent);
        QPainter p(&m_glow);
        // The wide, faint glow goes underneath and the tight, stronger one on top.
        p.drawImage(0, 0, far);
        p.drawImage(0, 0, near);
    }
    // The glow spreads into the label's padding.
    if (!m_glow.isNull()) painter.drawImage(textBox.topLeft() - QPoint(kGlowMargin, kGlowMargin), m_glow);
    // The sharp text is painted last, over its glow.
    painter.setFont(font());
    painter.setPen(m_color);
    painter.drawText(textBox, Qt::AlignRight | Qt::AlignVCenter, m_text);
}

// ---- TrendFigures ----

TrendFigures TrendFigures::from(const QMap<QDateTime, qint64>& dailyNew, const QMap<QDateTime, qint64>& dailyRecall,
                                const QMap<QDateTime, qint64>& dailyDuration, const QDateTime& today) {
    TrendFigures f;
    // The map serves as a sorted set: new cards on days 1 and 3 and recalls on days 2 and 3 give
    // days 1, 2, 3, each once. A day with nothing but study time gets no point on the chart,
    // though its seconds still count in the totals.
    QMap<QDateTime, bool> days;
    for (auto it = dailyNew.keyBegin(); it != dailyNew.keyEnd(); ++it) days.insert(*it, true);
    for (auto it = dailyRecall.keyBegin(); it != dailyRecall.keyEnd(); ++it) days.insert(*it, true);
    f.days = days.keys();
    for (const QDateTime& day : std::as_const(f.days)) {
        // A day absent from a map reads as 0, so the three lists are always as long as days and
        // share its indexes.
        f.newCounts << dailyNew.value(day);
        f.recallCounts << dailyRecall.value(day);
        f.seconds << dailyDuration.value(day);
    }
    f.hasDuration = !dailyDuration.isEmpty();
    // The lookup needs an exact match, so today must be the same moment the maps use as that day's
    // key; otherwise these figures are 0.
    f.todayNew = dailyNew.value(today);
    f.todayRecall = dailyRecall.value(today);
    f.todaySeconds = dailyDuration.value(today);
    // Calendar days: 14 local midnights back, whatever clock change lies between.
    const QDateTime windowStart = today.date().addDays(-14).startOfDay();
    auto total = [&windowStart](const QMap<QDateTime, qint64>& map) {
        qint64 sum = 0;
        for (auto it = map.begin(); it != map.end(); ++it) {
            // The comparison is strict. With today on the 20th the window starts at midnight on
            // the 6th; a key at that midnight is left out and the 7th to the 20th count, 14 days
            // in all. The keys of the map are sorted, but nothing relies on that here.
            if (it.key() > windowStart) sum += it.value();
        }
        return sum;
    };
    f.totalNew = total(dailyNew);
    f.totalRecall = total(dailyRecall);
    f.totalSeconds = total(dailyDuration);
    qint64 top = 0;
    for (const qint64 v : dailyNew) top = qMax(top, v);
    for (const qint64 v : dailyRecall) top = qMax(top, v);
    // The floor of 10 keeps a few single cards from filling the chart's whole height, and keeps
    // the scale above zero when all counts are 0.
    f.topCount = qreal(qMax<qint64>(top, 10));
    qint64 longest = 0;
    for (const qint64 v : dailyDuration) longest = qMax(longest, v);
    f.longestMinutes = qreal(longest) / 60.0;
    // Makes the longest day as high as the largest count: with a top of 40 and 80 minutes the
    // factor is 0.5, so 80 minutes are drawn at 40. Without any time the factor is 1, which avoids
    // dividing by zero.
    f.durationScale = f.longestMinutes > 0 ? f.topCount / f.longestMinutes : 1.0;
    return f;
}

QString TrendFigures::revealKey() const {
    // Joins the day count and the three totals, for example 14-120-300-5400. Data that differs
    // only in how it is spread over the days gives the same key.
    return QStringLiteral("%1-%2-%3-%4").arg(days.size()).arg(totalNew).arg(totalRecall).arg(totalSeconds);
}

// ---- StatTrendCard ----

StatTrendCard::StatTrendCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("combinedTrendCard"));
    auto* outer = new QVBoxLayout(this);
    // The module around the card adds 6 above and below.
    outer->setContentsMargins(16, 6, 16, 10);
    outer->setSpacing(0);
    // Everything shown for a filled card lives in this one widget, so setContent() can swap it for
    // the message in one call.
    m_body = new QWidget(this);
    outer->addWidget(m_body);
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The header: title on the left, streak, nickname and avatar on the right. It is as high
    // as the avatar, so showing the avatar moves nothing below.
    auto* headerBox = new QWidget(m_body);
    headerBox->setFixedHeight(AvatarRing::kSide);
    auto* header = new QHBoxLayout(headerBox);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    m_icon = iconLabel(headerBox, 18);
    m_title = textLabel(headerBox, 16);
    m_title->setObjectName(QStringLiteral("trendTitle"));
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    m_info = iconLabel(headerBox, 16);
    m_info->setObjectName(QStringLiteral("trendInfo"));
    header->addWidget(m_icon);
    header->addSpacing(6);
    header->addWidget(m_title);
    header->addSpacing(4);
    header->addWidget(m_info);
    header->addStretch(1);
    auto* right = new QWidget(headerBox);
    right->setFixedHeight(60);
    auto* rightColumn = new QVBoxLayout(right);
    // Moved 5 px up: 10 more below than above. The streak keeps clear of the nickname's glow.
    rightColumn->setContentsMargins(0, 0, 0, 10);
    rightColumn->setSpacing(2);
    rightColumn->addStretch(1);
    m_nickname = new GlowLabel(right);
    rightColumn->addWidget(m_nickname, 0, Qt::AlignRight);
    auto* streakRow = new QHBoxLayout;
    streakRow->setSpacing(2);
    // The right margin equals the nickname's padding, so the streak ends under the last letter and
    // not under the edge of the glow.
    streakRow->setContentsMargins(0, 0, GlowLabel::kPadX, 0);
    streakRow->addStretch(1);
    m_streakIcon = iconLabel(right, 16);
    m_streak = textLabel(right, 12, true);
    m_streak->setObjectName(QStringLiteral("trendStreak"));
    setTextColor(m_streak, kStreakOrange);
    streakRow->addWidget(m_streakIcon);
    streakRow->addWidget(m_streak);
    rightColumn->addLayout(streakRow);
    rightColumn->addStretch(1);
    header->addWidget(right, 0, Qt::AlignVCenter);
    header->addSpacing(6);
    m_avatar = new AvatarRing(headerBox);
    header->addWidget(m_avatar, 0, Qt::AlignVCenter);
    column->addWidget(headerBox);
    column->addSpacing(12);

    m_chart = new StatLineChart(m_body);
    m_chart->setObjectName(QStringLiteral("trendChart"));
    // The chart is the only stretching item in the column, so it takes all the height the header
    // and the legend leave.
    column->addWidget(m_chart, 1);
    column->addSpacing(12);

    for (int row = 0; row < 2; ++row) {
        auto* line = new QHBoxLayout;
        line->setSpacing(0);
        line->addStretch(1);
        m_rowIcon[row] = iconLabel(m_body, 14);
        m_rowLabel[row] = textLabel(m_body, 12);
        line->addWidget(m_rowIcon[row]);
        line->addSpacing(4);
        line->addWidget(m_rowLabel[row]);
        for (int entry = 0; entry < 3; ++entry) {
            line->addSpacing(10);
            // The first two entries, new and recall, are dashed and the third, time, is solid.
            // Colour and text stay empty until setContent() fills them.
            m_legend[row][entry] = new TrendLegendEntry({}, {}, entry < 2, m_body);
            line->addWidget(m_legend[row][entry]);
        }
        line->addStretch(1);
        if (row == 1) column->addSpacing(8);
        column->addLayout(line);
    }

    // A child of the card and not of the body, so it stays visible while the body is hidden.
    m_noData = textLabel(this, 14);
    m_noData->setObjectName(QStringLiteral("trendNoData"));
    m_noData->setAlignment(Qt::AlignCenter);
    m_noData->setContentsMargins(10, 10, 10, 10);
    outer->addWidget(m_noData);
    m_noData->hide();
}

void StatTrendCard::setContent(const Content& content, const TrendFigures& figures) {
    m_empty = content.empty;
    m_body->setVisible(!m_empty);
    m_noData->setVisible(m_empty);
    m_noData->setText(content.noDataText);
    setTextColor(m_noData, AppTheme::current().onSurface);
    // Needed because paintEvent() draws the panel only in the empty state.
    update();
    // The body keeps its former content here; it is hidden, and the next filled content overwrites
    // it.
    if (m_empty) return;

    // Drawn opaque: the plain gradient's tints (18 % and 8 %) would leave text and lines
    // barely visible on the tinted card. Time and recall still share a colour there.
    // Each a shade of its hue that reads on the card's tint (the light stops of the colourful
    // gradients would not).
    auto readable = [](const QColor& color) { return AppTheme::accentOnTint(color, AppTheme::current(), 0.18); };
    const QColor first = readable(content.colors.value(0));
    // With a single colour all three roles fall back to it; with two, the second and the last are
    // the same.
    const QColor second = readable(content.colors.value(1, first));
    const QColor last = content.colors.isEmpty() ? first : readable(content.colors.last());
    const qreal dpr = devicePixelRatioF();
    const QColor opaqueFirst = first, opaqueSecond = second;

    m_icon->setPixmap(AppIcons::pixmap(QStringLiteral("trending-up"), first, 18, dpr));
    m_title->setText(content.title);
    setTextColor(m_title, first);
    m_info->setPixmap(AppIcons::pixmap(QStringLiteral("info"), first, 16, dpr));
    // Escaping comes before the line breaks are put in; the other way round the tags themselves
    // would be escaped and shown as text.
    m_info->setToolTip(content.info.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
    m_nickname->setVisible(content.nickname.has_value());
    m_nickname->setText(content.nickname.value_or(QString()));
    m_nickname->setColor(first);
    m_streakIcon->setPixmap(AppIcons::pixmap(QStringLiteral("flame"), kStreakOrange, 16, dpr));
    m_streak->setText(QString::number(content.streak));
    m_avatar->setVisible(!content.avatarUrl.isEmpty());
    m_avatar->setUrl(content.avatarUrl);

    // The chart.
    const int n = int(figures.days.size());
    const qreal e = figures.topCount;
    const qreal f = figures.durationScale;
    QList<LineSeries> series;
    auto values = [](const QList<qint64>& counts) {
        QList<qreal> out;
        for (const qint64 c : counts) out << qreal(c);
        return out;
    };
    series << LineSeries{values(figures.newCounts), first, 2, {5, 4}, false};
    if (figures.hasDuration) {
        QList<qreal> time;
        // Seconds become minutes and then chart units: 2400 seconds are 40 minutes, drawn at 20
        // when the factor is 0.5.
        for (const qint64 s : figures.seconds) time << qreal(s) / 60.0 * f;
        series << LineSeries{time, second, 3, {}, true};
    }
    series << LineSeries{values(figures.recallCounts), last, 2, {3, 3}, false};
    // Ticks at 1, 2 or 5 times a power of ten, the top one at or above the largest count.
    m_chart->setData(series, n, ChartFormat::niceTop(e) * 1.08, ChartFormat::niceStep(e));
    StatLineChart::SideAxis left{48, QStringLiteral("hash"), opaqueFirst,
                                 [](qreal value) { return ChartFormat::count(qRound64(value)); }};
    // Takes the factor out again for the labels: a height of 20 at 0.5 reads as 40 minutes. The
    // result is held between 0 and the longest day, so a tick above that shows the longest day's
    // time. Both numbers are captured by value, because the chart may ask for labels after the
    // figures are gone.
    StatLineChart::SideAxis right{50, QStringLiteral("clock"), opaqueSecond, [f, m = figures.longestMinutes](qreal value) {
                                      qreal minutes = f > 0 ? value / f : 0;
                                      if (!std::isfinite(minutes)) minutes = 0;
                                      minutes = qBound<qreal>(0, minutes, m);
                                      return DurationFormat::duration(qRound64(minutes * 60));
                                  }};
    // The list of days is copied into the function for the same reason. A position outside it gets
    // an empty label.
    m_chart->setAxes(std::move(left), std::move(right), [days = figures.days](int x) {
        return x >= 0 && x < days.size() ? ChartFormat::dayTick(days[x].date(), x == 0) : QString();
    });
    m_chart->setRevealKey(figures.revealKey());

    // The legend rows.
    const QColor muted = withAlpha(AppTheme::current().onSurface, 0.6);
    const QString icons[2] = {QStringLiteral("sun"), QStringLiteral("calendar-range")};
    const QString labels[2] = {content.todayLabel, content.periodLabel};
    // Rows are today and the period; columns are new, recall and time. This order must match the
    // legend entries made in the constructor and the colours set below, where recall takes the
    // last colour and time the second, as in the chart.
    const qint64 figuresOf[2][3] = {{figures.todayNew, figures.todayRecall, figures.todaySeconds},
                                    {figures.totalNew, figures.totalRecall, figures.totalSeconds}};
    for (int row = 0; row < 2; ++row) {
        m_rowIcon[row]->setPixmap(AppIcons::pixmap(icons[row], muted, 14, dpr));
        m_rowLabel[row]->setText(labels[row]);
        setTextColor(m_rowLabel[row], muted);
        m_legend[row][0]->setColor(first);
        m_legend[row][0]->setText(ChartFormat::count(figuresOf[row][0]));
        m_legend[row][1]->setColor(last);
        m_legend[row][1]->setText(ChartFormat::count(figuresOf[row][1]));
        m_legend[row][2]->setColor(second);
        m_legend[row][2]->setText(DurationFormat::duration(figuresOf[row][2]));
    }
}

void StatTrendCard::paintEvent(QPaintEvent*) {
    // A filled card paints no background of its own, so whatever lies behind it shows through.
    if (!m_empty) return;
    // Without days the card is a plain panel of the surface.
    const ColorRoles& theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The plain surface stands in when the theme gives no valid colour for the highest container.
    QColor base = theme.surfaceContainerHighest.isValid() ? theme.surfaceContainerHighest : theme.surface;
    painter.setBrush(withAlpha(base, 0.5));
    painter.drawRoundedRect(QRectF(rect()), 16, 16);
}
