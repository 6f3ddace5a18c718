#pragma once

#include <QColor>
#include <QDateTime>
#include <QLabel>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

#include <optional>

class AvatarRing;
class QHBoxLayout;
class StatLineChart;

// A dashed circle: dashes of `dash` with gaps of `gap` along a circle centred in the box,
// stroked `strokeWidth` wide.
struct DashedCirclePainter {
    QColor color;
    qreal strokeWidth = 2;
    qreal dash = 4;
    qreal gap = 2;
    void paint(QPainter& painter, const QSizeF& size) const;
};

// A legend entry of the trend card: a 14 × 14 mark (a dashed circle or a hollow ring), 6 px
// and the text.
class TrendLegendEntry : public QWidget {
    Q_OBJECT
public:
    TrendLegendEntry(const QColor& color, const QString& text, bool dashed, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    void setText(const QString& text);
    QString text() const { return m_text->text(); }
    QColor color() const { return m_color; }
    bool dashed() const { return m_dashed; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_mark = nullptr;
    QLabel* m_text = nullptr;
    QColor m_color;
    bool m_dashed;
};

// Text with two soft glows of its colour behind it (60 % blurred by 8, 30 % blurred by 20).
class GlowLabel : public QWidget {
    Q_OBJECT
public:
    // Room around the text for the glow.
    static constexpr int kPadX = 10;
    static constexpr int kPadY = 4;

    explicit GlowLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return m_text; }
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
    QImage m_glow;  // drawn for the text and colour at hand
};

// The figures the trend card draws, derived afresh from the three day maps on every build.
struct TrendFigures {
    QList<QDateTime> days;  // the days of the new and recall maps, ascending
    QList<qint64> newCounts, recallCounts, seconds;  // per day of `days`, 0 when absent
    bool hasDuration = false;                         // the duration map has a day
    qint64 todayNew = 0, todayRecall = 0, todaySeconds = 0;
    qint64 totalNew = 0, totalRecall = 0, totalSeconds = 0;  // of the 14 days up to today
    qreal topCount = 10;                                     // E
    qreal longestMinutes = 0;                                // M
    qreal durationScale = 1;                                 // F

    static TrendFigures from(const QMap<QDateTime, qint64>& dailyNew, const QMap<QDateTime, qint64>& dailyRecall,
                             const QMap<QDateTime, qint64>& dailyDuration, const QDateTime& today);
    // The reveal's key: days, new, recall and seconds of the 14 days joined by "-".
    QString revealKey() const;
};

// The combined trend card: a header with the title, the streak and (signed in) the nickname
// and the avatar; three curves of the last days; two legend rows of today's and the 14 days'
// figures. Without days it shows only the "no data" text.
class StatTrendCard : public QWidget {
    Q_OBJECT
public:
    explicit StatTrendCard(QWidget* parent = nullptr);

    StatLineChart* chart() const { return m_chart; }
    AvatarRing* avatar() const { return m_avatar; }
    GlowLabel* nickname() const { return m_nickname; }
    QLabel* streak() const { return m_streak; }
    QLabel* noData() const { return m_noData; }
    QLabel* infoIcon() const { return m_info; }
    // Row 0: today, row 1: the 14 days; entries new, recall, time.
    TrendLegendEntry* legend(int row, int entry) const { return m_legend[row][entry]; }

    // Everything the card shows; the colours are the module gradient's (first: new cards,
    // second: study time, last: recall).
    struct Content {
        QString title, info, todayLabel, periodLabel, noDataText;
        QList<QColor> colors;
        std::optional<QString> nickname;  // shown while set
        QString avatarUrl;                // no avatar while empty
        qint64 streak = 0;
        bool empty = false;
    };
    void setContent(const Content& content, const TrendFigures& figures);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_body = nullptr;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_info = nullptr;
    GlowLabel* m_nickname = nullptr;
    QLabel* m_streakIcon = nullptr;
    QLabel* m_streak = nullptr;
    AvatarRing* m_avatar = nullptr;
    StatLineChart* m_chart = nullptr;
    QLabel* m_rowIcon[2] = {};
    QLabel* m_rowLabel[2] = {};
    TrendLegendEntry* m_legend[2][3] = {};
    QLabel* m_noData = nullptr;
    bool m_empty = false;
};
