/*
 * Reads the clipboard and turns what it holds into Markdown. prepareClipboardMarkdown tries HTML
 * from the command-line tools first, then an image from Qt or from wl-paste, and plain text last;
 * a source that gives nothing passes the turn to the next. Images named in HTML are downloaded and
 * their tags replaced before the conversion. Encoding and HTML parsing run off the main thread,
 * while QClipboard and the downloads stay on the calling one.
 */
#include "services/clipboard_service.h"

#include <QClipboard>
#include <QDebug>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QStringDecoder>
#include <QUrl>

#include <utility>

#include "storage/media_service.h"
#include "utils/command_runner.h"
#include "utils/errors.h"
#include "utils/file_bytes.h"
#include "utils/html_markdown.h"
#include "utils/off_main_thread.h"

namespace {

// Output beyond the largest media file the program stores counts as a failed command.
constexpr qint64 kMaxCommandOutput = MediaService::kMaxDownloadBytes;

// Shared by the whole process and read as each command starts, so a change affects only later
// commands.
std::chrono::milliseconds commandTimeout = ClipboardService::kCommandTimeout;

void log(const QString& message) { qWarning().noquote() << "[Clipboard]" << message; }

// The platform clipboard; none where the program runs without a GUI application.
QClipboard* clipboard() {
    // The cast also gives null when there is no application object, so callers need to test only
    // the returned pointer.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

// The standard output of a command that exited with 0 within the time-out and the cap.
QCoro::Task<std::optional<QByteArray>> runClipboardCommand(QStringList command) {
    // The list must not be empty: its first item is the program, and what remains are the
    // arguments.
    const QString program = command.takeFirst();
    CommandOptions options;
    options.timeout = commandTimeout;
    // One byte above the limit, so that an output of exactly kMaxCommandOutput can be told from a
    // longer one by the size check below.
    options.maxOutputBytes = kMaxCommandOutput + 1;
    const CommandResult result = co_await runCommand(program, command, options);
    if (!result.succeeded()) {
        // A tool that ran and exited with an error is not logged, as that is the ordinary answer
        // when the clipboard has no such type or the session is of the other kind.
        if (result.status != CommandResult::Status::Exited) log(program + QStringLiteral(" failed: ") + result.error);
        co_return std::nullopt;
    }
    if (result.output.size() > kMaxCommandOutput) {
        log(program + QStringLiteral(" gave more than %1 bytes").arg(kMaxCommandOutput));
        co_return std::nullopt;
    }
    co_return result.output;
}

// By a byte-order mark or a meta charset, else UTF-8.
QString decodeHtml(const QByteArray& bytes) {
    QStringDecoder decoder = QStringDecoder::decoderForHtml(bytes);
    // The decoder is invalid when the page names a charset Qt does not support.
    if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

// The tags are found in this decoded text, not in the HTML it came from, so the two must travel
// together until the tags are replaced.
struct DecodedHtml {
    QString text;
    QList<HtmlMarkdown::ImageTag> images;
};

}  // namespace

const QStringList ClipboardService::kHtmlCommandWayland{QStringLiteral("wl-paste"), QStringLiteral("--type"),
                                                        QStringLiteral("text/html")};
// xclip reads the primary selection unless told otherwise, so the clipboard is named explicitly.
const QStringList ClipboardService::kHtmlCommandX11{QStringLiteral("xclip"), QStringLiteral("-selection"),
                                                    QStringLiteral("clipboard"), QStringLiteral("-t"),
                                                    QStringLiteral("text/html"), QStringLiteral("-o")};
const QStringList ClipboardService::kImageCommandWayland{QStringLiteral("wl-paste"), QStringLiteral("--type"),
                                                         QStringLiteral("image/png")};

void ClipboardService::setCommandTimeoutForTesting(std::chrono::milliseconds timeout) { commandTimeout = timeout; }

QCoro::Task<QByteArray> ClipboardService::imageBytes() {
    QClipboard* board = clipboard();
    if (!board) co_return QByteArray();
    // The clipboard is read here, on the GUI thread it belongs to; the worker gets its own QImage,
    // which stays valid if the clipboard changes meanwhile.
    const QImage image = board->image();
    if (image.isNull()) co_return QByteArray();
    // A screenshot takes a noticeable time to encode.
    co_return co_await offMainThread([image] { return encodePng(image); });
}

QString ClipboardService::plainText() {
    QClipboard* board = clipboard();
    return board ? board->text() : QString();
}

QCoro::Task<std::optional<QString>> ClipboardService::fetchHtmlViaCommandLine() {
    // wl-paste serves Wayland sessions; on X11 it is missing or fails, and xclip answers.
    for (const QStringList& command : {kHtmlCommandWayland, kHtmlCommandX11}) {
        const std::optional<QByteArray> output = co_await runClipboardCommand(command);
        if (!output) continue;
        QString html = decodeHtml(*output);
        // Blank output counts as no HTML and lets the next command try; other output is returned
        // untrimmed.
        if (!html.trimmed().isEmpty()) co_return html;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> ClipboardService::fetchImageViaCommandLine() {
    std::optional<QByteArray> output = co_await runClipboardCommand(kImageCommandWayland);
    // A command that succeeds without output counts as no image, so callers can rely on has_value
    // alone.
    if (!output || output->isEmpty()) co_return std::nullopt;
    co_return output;
}

QCoro::Task<bool> ClipboardService::detectClipboardImage() {
    // Qt is asked first, so a process is started only when QClipboard has no image to give.
    if (!(co_await imageBytes()).isEmpty()) co_return true;
    co_return (co_await fetchImageViaCommandLine()).has_value();
}

bool ClipboardService::looksLikeUrl(const QString& text) {
    // Strict: a sentence that merely begins with an address is text, not an address.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) return false;
    // Validity is not enough: a single word such as notes parses as a valid relative URL with no
    // scheme.
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString ClipboardService::extractPlainTextFromClipboard() {
    const QString text = plainText();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QString();
    // The address alone decides: any http or https address becomes an image link, whatever it
    // points to. Other text is returned with its outer whitespace.
    if (looksLikeUrl(trimmed)) return QStringLiteral("![img](") + trimmed + u')';
    return text;
}

QCoro::Task<QString> ClipboardService::extractHtmlImages(QString html) {
    DecodedHtml decoded = co_await offMainThread([html = std::move(html)] {
        // Entities are decoded before the search, so a source written as a?x=1&amp;y=2 is found as
        // a?x=1&y=2, the form a download needs.
        DecodedHtml found{HtmlMarkdown::decodeHtmlEntities(html), {}};
        found.images = HtmlMarkdown::findImageTags(found.text);
        return found;
    });
    // Downloads stay on this thread, one after the other, and share one time budget, so a page
    // of stalling images cannot hold the paste for long.
    MediaService& media = MediaService::instance();
    const QDeadlineTimer deadline = media.imageDeadline();
    QStringList replacements(decoded.images.size());
    // Runs from the last image to the first, so later images draw on the shared time budget before
    // earlier ones. The list is sized beforehand, and each result lands at its own image's index.
    for (qsizetype i = decoded.images.size() - 1; i >= 0; --i) {
        // The reference stays valid across the download because decoded lives in the coroutine
        // frame and is not changed until the loop is done.
        const QString& source = decoded.images[i].source;
        QString reference = (co_await media.downloadAndLocalize(source, deadline)).value_or(source);
        // A reference that names a stored media file is inserted as it is; anything else, such as
        // the original source after a failed download, is wrapped as a Markdown image.
        if (!MediaService::fileNameFromRef(reference)) reference = QStringLiteral("![image](") + reference + u')';
        replacements[i] = std::move(reference);
    }
    co_return co_await offMainThread([decoded = std::move(decoded), replacements = std::move(replacements)] {
        // The tags belong to the decoded text, so they are replaced there before the conversion
        // rewrites it.
        return HtmlMarkdown::convertHtmlToMarkdown(
            HtmlMarkdown::replaceImageTags(decoded.text, decoded.images, replacements));
    });
}

QCoro::Task<QString> ClipboardService::prepareClipboardMarkdown() {
    // Unset means that no source has answered and plain text is to be used; a set but empty string
    // is returned as it is.
    std::optional<QString> result;
    try {
        const std::optional<QString> html = co_await fetchHtmlViaCommandLine();
        // Only the opening characters are compared, in lower case, so a pre element passes as well
        // as a p. HTML with neither is ignored, and an image or the plain text is used instead.
        if (html && (html->contains(QLatin1String("<img")) || html->contains(QLatin1String("<p")))) {
            result = co_await extractHtmlImages(*html);
        } else {
            QByteArray bytes = co_await imageBytes();
            if (bytes.isEmpty()) bytes = (co_await fetchImageViaCommandLine()).value_or(QByteArray());
            if (!bytes.isEmpty()) {
                // When saveImage returns nothing the result is set to an empty string, so plain
                // text does not take the picture's place.
                result = (co_await MediaService::instance().saveImage(std::move(bytes), QStringLiteral("png")))
                             .value_or(QString());
            }
        }
    } catch (const std::exception& e) {
        // An exception leaves the result unset, so the paste falls back to plain text.
        log(QStringLiteral("Reading the clipboard failed: ") + errorText(e));
    }
    co_return result ? *result : extractPlainTextFromClipboard();
}
