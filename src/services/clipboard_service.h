#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// What the clipboard holds, turned into card text. Images and plain text come from the
// platform clipboard; HTML (and, as a fallback, images) from the wl-paste and xclip commands,
// each run with a time-out and an output cap.
class ClipboardService {
public:
    static constexpr std::chrono::milliseconds kCommandTimeout{5000};

    // The clipboard's image encoded as PNG; empty when it holds none.
    static QCoro::Task<QByteArray> imageBytes();
    static QString plainText();

    // The PNG bytes wl-paste gives; nothing when it gives none.
    static QCoro::Task<std::optional<QByteArray>> fetchImageViaCommandLine();
    // Whether the clipboard or wl-paste has an image.
    static QCoro::Task<bool> detectClipboardImage();

    // The card text of the clipboard: its HTML when that holds images or paragraphs, else its
    // image stored as media, else its plain text.
    static QCoro::Task<QString> prepareClipboardMarkdown();

    // The commands and their arguments, as they are run.
    static const QStringList kHtmlCommandWayland;
    static const QStringList kHtmlCommandX11;
    static const QStringList kImageCommandWayland;

    // Lets tests end a hanging command sooner.
    static void setCommandTimeoutForTesting(std::chrono::milliseconds timeout);

private:
    // The clipboard HTML from wl-paste, else from xclip; nothing when neither gives any.
    static QCoro::Task<std::optional<QString>> fetchHtmlViaCommandLine();
    // An http or https address (with a scheme), judged on the trimmed text.
    static bool looksLikeUrl(const QString& text);
    // The plain text: empty when blank, "![img](address)" for a lone web address, else as is.
    static QString extractPlainTextFromClipboard();
    // Clipboard HTML with images and links as Markdown: each image tag becomes the media
    // reference of its downloaded copy, or "![image](source)" when none could be stored.
    static QCoro::Task<QString> extractHtmlImages(QString html);
};
