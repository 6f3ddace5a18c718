#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The intake of card backs arriving through the local API: images and sounds named by HTML
// (web addresses or data URIs) become files of the media directory and media references,
// and an HTML back becomes the text cards hold. Text that is not HTML (Markdown, code, a
// lone "<T>") is kept exactly as it came.
class LocalApiMedia {
public:
    struct MediaProcessResult {
        QString text;
        QStringList warnings;  // in the order the problems arose
        QSet<QString> failedImages;  // image addresses that could not be fetched
    };

    static constexpr qint64 kMaxAudioBytes = 104'857'600;

    // The text with a closing fence appended when a fence is left open.
    static QString balanceCodeFences(const QString& text);
    // Callers balance the fences first. Every download starts at once and all share
    // `deadline`; an address named twice is fetched once.
    static QCoro::Task<MediaProcessResult> processBackMedia(
        QString back, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // Whether the tag name (in any case) is one of the block elements: a line ends after each.
    static bool isBlockElement(const QString& tagName);

private:
    friend class LocalApiMediaTestAccess;

    // The bytes an image or sound source names. `tooLarge`: a sound passed kMaxAudioBytes.
    struct Fetched {
        std::optional<QByteArray> bytes;
        bool tooLarge = false;
    };
    static QCoro::Task<Fetched> downloadMedia(QString source, bool audio,
                                              QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    static bool isWebUrl(const QString& source);
    static bool isDataUri(const QString& source);
    static bool isAudioUrl(const QString& source);
    static std::optional<QByteArray> decodeDataUri(const QString& source);
    static QString inferExtension(const QString& source);
    static QString inferAudioExtension(const QString& source);
    static QString formatBytesLimit();
};
