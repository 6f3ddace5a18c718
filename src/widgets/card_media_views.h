#pragma once

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class CommandProcess;
class QLabel;
class QSlider;
class QToolButton;
class QVariantAnimation;

// A small turning ring: something is on its way.
class CircularProgress : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgress(int diameter, const QColor& color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QColor m_color;
    qreal m_angle = 0;
    QVariantAnimation* m_spin;
};

// A picture of a card side: a media reference or a web address, scaled down to fit the width
// it is given and at most 30 % of the window high. It takes no space until it has a picture
// (and none when there is none). A click opens the full-window viewer on `viewerImages`.
class CardImageView : public QWidget {
    Q_OBJECT
public:
    CardImageView(QString entry, QStringList viewerImages, int viewerIndex, QWidget* parent = nullptr);

    QString entry() const { return m_entry; }
    QStringList viewerImages() const { return m_viewerImages; }
    int viewerIndex() const { return m_viewerIndex; }
    bool hasImage() const { return !m_image.isNull(); }
    // The picture as decoded (device pixels).
    QImage image() const { return m_image; }

    static constexpr qreal kMaxWindowHeightShare = 0.3;

    QSize sizeHint() const override;

signals:
    // A picture has arrived (or it turned out there is none).
    void loaded();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSize box() const;
    void reload();

    QString m_entry;
    QStringList m_viewerImages;
    int m_viewerIndex;
    QImage m_image;
    QSize m_fullSize;
    QSize m_requested;
    QPointer<QWidget> m_watchedWindow;
    bool m_pressed = false;
};

// An image reference of the card text; the viewer pages through all of the side's images.
class InlineImageView : public CardImageView {
    Q_OBJECT
public:
    InlineImageView(const QString& ref, const QStringList& imageRefs, QWidget* parent = nullptr);
};

// Images written in Markdown syntax.
struct MarkdownImageBuilder {
    // The view for the address (the part before any "#"), or none: an address that is not a
    // valid URI, or whose scheme is neither media, http nor https, shows nothing.
    static CardImageView* build(const QString& src, QWidget* parent = nullptr);
};

// The full-window viewer: black, over everything (the navigation bar too), on the window's
// dialog host. Left and Right page, Escape or a click closes; the focus returns to where it
// was.
class FullScreenImagePage : public QWidget {
    Q_OBJECT
public:
    FullScreenImagePage(QStringList images, int initialIndex, QWidget* parent = nullptr);

    // Opens the viewer over the window of `from`; none when that window has no dialog host.
    static FullScreenImagePage* open(QWidget* from, const QStringList& images, int initialIndex);

    int currentIndex() const { return m_currentIndex; }
    bool ready() const { return m_ready; }
    QString counterText() const;
    bool previousVisible() const;
    bool nextVisible() const;
    // The current picture, null while it is missing or still being read.
    QImage currentImage() const;

    void previous();
    void next();

signals:
    void readyChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void resolveAll();
    void refresh();
    void close();

    QStringList m_images;
    int m_currentIndex;
    QList<QImage> m_decoded;
    bool m_ready = false;
    QToolButton* m_previous;
    QToolButton* m_next;
    QLabel* m_counter;
    CircularProgress* m_progress;
};

class LinuxAudioPlayer;

// A sound reference of the card text: a small spinner while the file is looked up, then the
// player, or "Audio unavailable" when there is no file.
class AudioButtonView : public QWidget {
    Q_OBJECT
public:
    // `key`: the identity the card view gives the sound (its key prefix, "_" and the reference).
    explicit AudioButtonView(const QString& ref, QString key = {}, QWidget* parent = nullptr);

    QString ref() const { return m_ref; }
    QString key() const { return m_key; }
    // Starts over for another reference.
    void setRef(const QString& ref);

    bool loading() const { return m_loading; }
    bool failed() const { return m_failed; }
    LinuxAudioPlayer* player() const { return m_player; }

signals:
    void resolved();

private:
    void resolve();
    void rebuild();

    QString m_ref;
    QString m_key;
    std::optional<QString> m_path;
    bool m_failed = false;
    bool m_loading = true;
    quint64 m_generation = 0;
    QWidget* m_content = nullptr;
    LinuxAudioPlayer* m_player = nullptr;
};

// Plays one sound file with ffplay, one process at a time, and measures it with ffprobe. Its
// controls never take the keyboard focus, so the review keys keep working after a click. The
// position is counted from the start time (Clock) by a 200 ms periodic timer.
class LinuxAudioPlayer : public QWidget {
    Q_OBJECT
public:
    explicit LinuxAudioPlayer(const QString& path, QWidget* parent = nullptr);
    ~LinuxAudioPlayer() override;

    QString path() const { return m_path; }
    qint64 durationMs() const { return m_duration; }
    qint64 positionMs() const { return m_position; }
    bool playing() const { return m_playing; }
    double speed() const { return m_speed; }
    QString timeText() const;
    bool hasProcess() const { return m_process != nullptr; }
    // The running ffplay's process id, 0 when none runs.
    qint64 processId() const;
    bool hasTimer() const { return m_timer != nullptr; }

    QToolButton* playButton() const { return m_playButton; }
    QSlider* slider() const { return m_slider; }
    QToolButton* speedButton() const { return m_speedButton; }
    // The open speed menu, or none.
    QWidget* speedMenu() const { return m_speedMenu; }

    void play();
    void pause();
    void seek(double milliseconds);
    void setSpeed(double speed);
    void openSpeedMenu();

    // "mm:ss" of the whole minutes and seconds (hours are not shown).
    static QString fmt(qint64 ms);
    // Shortest form with at least one decimal: 0.0, 12.5, 3.25.
    static QString decimal(double value);
    // Measured durations are kept per file for the life of the process (names are content
    // hashes); tests measure again.
    static void clearDurationsForTesting();

signals:
    // The duration was measured (or could not be).
    void durationKnown();
    void stateChanged();

protected:
    void hideEvent(QHideEvent*) override;
    // Taken, so that a click between the controls does not turn the card.
    void mousePressEvent(QMouseEvent* event) override;

private:
    void fetchDuration();
    void stopProcess();
    void onTick();
    void onExited(quint64 generation);
    void updateView();
    // Dragging the thumb: the sound stops at the first move, one ffplay starts at release.
    void onSliderMoved(int value);
    void onSliderReleased();

    QString m_path;
    qint64 m_duration = 0;
    qint64 m_position = 0;
    bool m_playing = false;
    double m_speed = 1.0;
    std::unique_ptr<CommandProcess> m_process;
    QObject* m_timer = nullptr;
    qint64 m_startedAt = 0;
    qint64 m_startPosition = 0;
    // Every start gets a new number; whatever belongs to an older one changes nothing.
    quint64 m_generation = 0;
    bool m_starting = false;
    bool m_dragging = false;
    bool m_resumeAfterDrag = false;

    QToolButton* m_playButton;
    QSlider* m_slider;
    QLabel* m_time;
    QToolButton* m_speedButton;
    QPointer<QWidget> m_speedMenu;
};
