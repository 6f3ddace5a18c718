#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QList>

#include <optional>

#include "models/review_log.h"

class CurrentCardProvider;
class QScrollArea;

// Paints a half-circle arc standing on the bottom edge: the whole track in
// `backgroundColor`, then `progress` (0..1) of it from the left in `color`.
class ArcGaugePainter {
public:
    ArcGaugePainter(double progress, const QColor& color, const QColor& backgroundColor)
        : m_progress(progress), m_color(color), m_backgroundColor(backgroundColor) {}
    void paint(QPainter& painter, const QSizeF& size) const;
    // The sweep of the coloured arc in degrees (0 when none is drawn).
    double sweepDegrees() const;

private:
    double m_progress;
    QColor m_color;
    QColor m_backgroundColor;
};

// A gauge of `value` out of `max`: the track, the arc of the share and the value in the middle.
class ArcGauge : public QWidget {
    Q_OBJECT
public:
    ArcGauge(double value, double max, const QColor& color, const QColor& trackColor, QWidget* parent = nullptr);

    double ratio() const;
    QString valueText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value;
    double m_max;
    QColor m_color;
    QColor m_trackColor;
};

// The FSRS data of the review screen's current card: its front, stability and difficulty
// gauges, next review and whole review history. It follows CurrentCardProvider.
class FlashCardInfoPanel : public QWidget {
    Q_OBJECT
public:
    explicit FlashCardInfoPanel(QWidget* parent = nullptr);

    // The provider to follow; found in the scaffold above when none is given.
    void setProvider(CurrentCardProvider* provider);
    bool wideLayout() const { return m_wide; }
    int buildCount() const { return m_builds; }

    // "yyyy-MM-dd HH:mm" in local time.
    static QString timeText(qint64 ms);
    // The title line of a stored front: plain text on one line.
    static QString titleText(const QString& front);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    QWidget* buildContent();
    QWidget* gaugeBlock(bool stability, double value);

    QPointer<CurrentCardProvider> m_provider;
    QScrollArea* m_scroll;
    // Reads the card's logs from the store; the panel is rebuilt when they arrive.
    void loadLogs(const QString& cardId);

    std::optional<QString> m_shownCardId;
    std::optional<QString> m_logsCardId;  // whose logs m_logs holds
    QList<ReviewLog> m_logs;              // newest first
    quint64 m_logLoad = 0;
    qsizetype m_shownLogs = 0;
    bool m_wide = false;
    int m_builds = 0;
};
