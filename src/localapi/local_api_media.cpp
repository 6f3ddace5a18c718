/*
 * Turns a back written in HTML into plain text with Markdown pictures, storing the pictures and
 * sounds it names through MediaService on the way. processBackMedia drives it: CodeShield cuts
 * code out, Gumbo parses the rest, the distinct sources are downloaded side by side and then
 * stored one after another. What happened to a node is noted in a Changes map keyed by the node's
 * address, so the tree must stay alive until FragmentWriter has walked it. Code goes back in last,
 * after the line feeds are tidied. Text that does not look like HTML comes back exactly as given.
 */
#include "localapi/local_api_media.h"

#include <QHash>
#include <QPair>

#include <vector>

#include <QDebug>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include <gumbo.h>

#include <memory>

#include "storage/media_service.h"
#include "utils/errors.h"

namespace {

// Entries are lower case and have no dot; the lookups lower-case what they compare, so "PNG" finds
// "png".
const QStringList kImageExtensions{"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "ico", "avif"};
const QStringList kAudioExtensions{"mp3", "wav", "m4a", "ogg", "aac", "flac", "wma"};
// br and img are not listed: FragmentWriter ends the line for them itself, before it asks
// isBlockElement.
const QStringList kBlockElements{"div",    "p",  "section", "article", "header", "footer", "main",   "h1",
                                 "h2",     "h3", "h4",      "h5",      "h6",     "ul",     "ol",     "li",
                                 "table",  "tr", "td",      "th",      "blockquote", "figure", "pre", "body"};
const QString kFence = QStringLiteral("```");

void log(const QString& message) { qDebug().noquote() << QStringLiteral("[LocalApi] ") + message; }

// ---- Code kept out of the HTML parser ----

// Fenced blocks and backtick code spans are cut out before parsing and put back byte for byte
// afterwards: code is never HTML, whatever angle brackets or entities it holds.
class CodeShield {
public:
    // Fences pair off in order; the text between blocks goes through shieldSpans, so a code span
    // cannot reach across a block. With M as the marker, "a\n```\nx\n```\nb" opens at 2 and closes
    // at 11, which leaves "a\nM0M\nb" and one stored piece.
    explicit CodeShield(const QString& text) {
        // A marker character the text does not use (private use area).
        for (char16_t c = 0xE000; c <= 0xF8FF; ++c) {
            // The marker must not occur in the text, or restore could mistake the user's own
            // characters for a placeholder.
            if (!text.contains(QChar(c))) {
                m_marker = QChar(c);
                break;
            }
        }
        // With no free character nothing is cut out. m_pieces then stays empty, which makes
        // restore hand its input back unchanged.
        if (m_marker.isNull()) {
            m_shielded = text;
            return;
        }
        // Fenced blocks, from the opening fence line to the end of the closing one.
        qsizetype pos = 0;
        // Start of the text not yet passed on to m_shielded; it moves only when a block closes.
        qsizetype copied = 0;
        // Start of the open block's fence line, or -1 outside a block.
        qsizetype openAt = -1;
        // The "<=" lets an empty last line, or an empty text, take one pass; pos then becomes size
        // + 1 and the loop ends.
        while (pos <= text.size()) {
            qsizetype end = text.indexOf(QLatin1Char('\n'), pos);
            if (end < 0) end = text.size();
            const QStringView line = QStringView(text).mid(pos, end - pos);
            if (isFence(line)) {
                if (openAt < 0) {
                    openAt = pos;
                } else {
                    shieldSpans(QStringView(text).mid(copied, openAt - copied));
                    m_shielded += protect(text.mid(openAt, end - openAt));
                    // The line feed after the closing fence stays in the ordinary text, so what
                    // follows the block still starts on a new line.
                    copied = end;
                    openAt = -1;
                }
            }
            pos = end + 1;
        }
        // A block that is never closed runs to the end of the text, so everything after its fence
        // counts as code.
        if (openAt >= 0) {
            shieldSpans(QStringView(text).mid(copied, openAt - copied));
            m_shielded += protect(text.mid(openAt));
        } else {
            shieldSpans(QStringView(text).mid(copied));
        }
    }

    // Any indentation is accepted, and so is anything after the three backticks, such as a
    // language name. balanceCodeFences uses this same test, so both agree on what a fence is.
    static bool isFence(QStringView line) {
        qsizetype i = 0;
        while (i < line.size() && line.at(i).isSpace()) ++i;
        return line.mid(i).startsWith(kFence);
    }

    const QString& shielded() const { return m_shielded; }

    // Swaps placeholders (marker, index, marker) for the stored pieces. With M as the marker,
    // "M0M" becomes piece 0.
    QString restore(const QString& text) const {
        if (m_pieces.isEmpty()) return text;
        QString out;
        out.reserve(text.size());
        qsizetype pos = 0;
        while (pos < text.size()) {
            const qsizetype open = text.indexOf(m_marker, pos);
            if (open < 0) break;
            const qsizetype close = text.indexOf(m_marker, open + 1);
            // A single marker left over cannot be a placeholder; it is copied with the rest of the
            // text below.
            if (close < 0) break;
            bool ok = false;
            const qsizetype index = QStringView(text).mid(open + 1, close - open - 1).toLongLong(&ok);
            out += QStringView(text).mid(pos, open - pos);
            if (ok && index >= 0 && index < m_pieces.size()) {
                out += m_pieces.at(index);
                pos = close + 1;
            } else {
                // Only the first marker is given up, since the second may open a real placeholder:
                // in "MxM0M" the "M" and "x" are copied and "M0M" is still replaced.
                out += m_marker;
                pos = open + 1;
            }
        }
        out += QStringView(text).mid(pos);
        return out;
    }

private:
    // The index in the placeholder is the piece's position in m_pieces, hence size minus one after
    // the append. Pieces must not be removed or reordered before restore runs.
    QString protect(QString piece) {
        m_pieces.append(std::move(piece));
        return m_marker + QString::number(m_pieces.size() - 1) + m_marker;
    }

    // Callers pass the position of a backtick, so the result is at least 1; the scans in
    // shieldSpans rely on that to move forward.
    static qsizetype runLength(QStringView text, qsizetype at) {
        qsizetype end = at;
        while (end < text.size() && text.at(end) == QLatin1Char('`')) ++end;
        return end - at;
    }

    // A run of n backticks opens a span that the next run of exactly n backticks closes; a
    // run without a partner is plain text.
    void shieldSpans(QStringView text) {
        qsizetype pos = 0;
        qsizetype copied = 0;
        while (pos < text.size()) {
            const qsizetype open = text.indexOf(QLatin1Char('`'), pos);
            if (open < 0) break;
            const qsizetype length = runLength(text, open);
            qsizetype search = open + length;
            qsizetype close = -1;
            while (search < text.size()) {
                const qsizetype next = text.indexOf(QLatin1Char('`'), search);
                if (next < 0) break;
                const qsizetype nextLength = runLength(text, next);
                // Runs of another length are part of the code. In "a ``b`c`` d" the run of 2 at 2
                // skips the single one at 5 and closes at 7, so "``b`c``" is stored whole.
                if (nextLength == length) {
                    close = next;
                    break;
                }
                search = next + nextLength;
            }
            if (close < 0) {
                // copied stays behind, so the unpaired run is written out later as plain text. A
                // following run can still open a span: in "``a`b`" just "`b`" is protected.
                pos = open + length;
                continue;
            }
            m_shielded += text.mid(copied, open - copied);
            m_shielded += protect(text.mid(open, close + length - open).toString());
            pos = copied = close + length;
        }
        m_shielded += text.mid(copied);
    }

    // Null when the text left no character free, in which case nothing was shielded.
    QChar m_marker;
    QString m_shielded;
    QStringList m_pieces;
};

// ---- The parsed fragment ----

struct GumboDeleter {
    // The parse uses a copy of the default options that differs only in fragment_context, so the
    // memory functions used here match those it was allocated with.
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using GumboTree = std::unique_ptr<GumboOutput, GumboDeleter>;

// The node must be an element, because v is a union. A missing attribute gives a null string,
// which callers using isEmpty treat like an empty one.
QString attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
    return found ? QString::fromUtf8(found->value) : QString();
}

bool hasAttribute(const GumboNode* node, const char* name) {
    return gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
}

// A template node also keeps its data in v.element; for other node types that union member must
// not be read.
bool isElement(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Comments are left out here and are not elements either, so they vanish from the output.
bool isText(const GumboNode* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

QString tagName(const GumboNode* node) {
    const GumboElement& element = node->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) return QString::fromUtf8(gumbo_normalized_tagname(element.tag));
    // Gumbo keeps no name for an unknown tag, so it is cut from the source text. The call changes
    // the piece it is given, hence the copy, and the parsed buffer must still exist.
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QString::fromUtf8(piece.data, qsizetype(piece.length)).toLower();
}

const GumboVector& children(const GumboNode* node) { return node->v.element.children; }

// Visits the node before its children, in document order, template contents included. The visitor
// cannot stop the walk, and the recursion goes as deep as the nesting.
template <typename Visit>
void forEachElement(const GumboNode* node, const Visit& visit) {
    if (!isElement(node)) return;
    visit(node);
    const GumboVector& list = children(node);
    for (unsigned i = 0; i < list.length; ++i) forEachElement(static_cast<const GumboNode*>(list.data[i]), visit);
}

// HTML is what the back plainly means as HTML: media or line-break elements, or a known
// element that the text closes itself. "<T>", "a<b and c>d" or "<https://x>" are not.
bool looksLikeHtml(const GumboNode* root) {
    bool html = false;
    // The root is an element the parser adds itself, so the test starts with its children.
    const GumboVector& top = children(root);
    for (unsigned i = 0; i < top.length && !html; ++i) {
        forEachElement(static_cast<const GumboNode*>(top.data[i]), [&html](const GumboNode* node) {
            const GumboElement& element = node->v.element;
            // These count without an end tag. Others need one of their own: "<b>x</b>" is HTML,
            // while "a<b and c>d" yields a b element the text never closes.
            if (element.tag == GUMBO_TAG_IMG || element.tag == GUMBO_TAG_AUDIO || element.tag == GUMBO_TAG_BR) {
                html = true;
            } else if (element.tag != GUMBO_TAG_UNKNOWN && element.original_end_tag.length > 0 &&
                       !(node->parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG)) {
                html = true;
            }
        });
    }
    return html;
}

// What the media steps did to an element; gumbo's tree itself stays as parsed.
struct NodeChange {
    // kept is the default, so a node absent from the map reads as untouched. emptied prints
    // nothing, not even the children; referenced prints just the reference text.
    enum Kind { kept, emptied, referenced };
    Kind kind = kept;
    std::optional<QString> src;  // a new "src" of an img
    QString reference;           // the only text of a stored sound
};
using Changes = QHash<const GumboNode*, NodeChange>;

// For alt " Cat ", source a.png and title say "hi" the result is ![Cat](a.png "say \"hi\""). An
// image without a new source keeps the address it came with.
QString buildMarkdownImage(const GumboNode* img, const Changes& changes) {
    const NodeChange change = changes.value(img);
    const QString src = change.src ? *change.src : attribute(img, "src");
    // A source in one of these forms is written bare; alt and title are dropped.
    if (src.startsWith(QLatin1Char('[')) || src.startsWith(QLatin1String("media:"))) return src;
    QString out = QStringLiteral("![") + attribute(img, "alt").trimmed() + QStringLiteral("](") + src;
    const QString title = attribute(img, "title").trimmed();
    if (!title.isEmpty()) {
        QString escaped = title;
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        out += QStringLiteral(" \"") + escaped + QLatin1Char('"');
    }
    return out + QLatin1Char(')');
}

// Joins the text of all descendants without separators; comments add nothing.
QString textContent(const GumboNode* node) {
    if (isText(node)) return QString::fromUtf8(node->v.text.text);
    if (!isElement(node)) return {};
    QString out;
    const GumboVector& list = children(node);
    for (unsigned i = 0; i < list.length; ++i) out += textContent(static_cast<const GumboNode*>(list.data[i]));
    return out;
}

// Collects the output in m_out while walking the tree, so one writer serves one fragment. The
// Changes map is held by reference and must outlive it.
class FragmentWriter {
public:
    explicit FragmentWriter(const Changes& changes) : m_changes(changes) {}

    void visitChildren(const GumboNode* parent) {
        const GumboVector& list = children(parent);
        for (unsigned i = 0; i < list.length; ++i) visit(list, i);
    }

    QString text() const { return m_out; }

private:
    // Text and elements that stay on the line; img, sounds, br and blocks end it.
    bool isInline(const GumboNode* node) const {
        if (isText(node)) return true;
        if (!isElement(node)) return false;
        const NodeChange change = m_changes.value(node);
        if (change.kind == NodeChange::referenced) return false;
        const GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_BR || hasAttribute(node, "data-media")) return false;
        return !LocalApiMedia::isBlockElement(tagName(node));
    }

    const GumboNode* neighbour(const GumboVector& list, unsigned index, int step) const {
        // The signed index lets a step back from 0 reach -1 and end the loop; an unsigned one
        // would wrap around.
        for (qint64 i = qint64(index) + step; i >= 0 && i < qint64(list.length); i += step) {
            const auto* node = static_cast<const GumboNode*>(list.data[i]);
            if (node->type != GUMBO_NODE_COMMENT) return node;
        }
        return nullptr;
    }

    void visit(const GumboVector& list, unsigned index) {
        const auto* node = static_cast<const GumboNode*>(list.data[index]);
        if (isText(node)) {
            const QString text = QString::fromUtf8(node->v.text.text);
            // Text with any visible character is copied as it is. Blank text shrinks to one space
            // or to nothing, so the line feed in "<p>a</p>\n<p>b</p>" is dropped.
            if (!text.trimmed().isEmpty()) {
                m_out += text;
                return;
            }
            // Between two words of one line the blank stays: "<b>New</b> <i>York</i>".
            const GumboNode* before = neighbour(list, index, -1);
            const GumboNode* after = neighbour(list, index, 1);
            if (before && after && isInline(before) && isInline(after)) m_out += QLatin1Char(' ');
            return;
        }
        if (!isElement(node)) return;
        const NodeChange change = m_changes.value(node);
        const GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_IMG) {
            m_out += buildMarkdownImage(node, m_changes) + QLatin1Char('\n');
            return;
        }
        // The reference replaces the whole element, so the label of a link to a sound is not
        // printed.
        if (change.kind == NodeChange::referenced) {
            m_out += change.reference + QLatin1Char('\n');
            return;
        }
        // This comes before the data-media test, so a sound that could not be fetched leaves no
        // text behind.
        if (change.kind == NodeChange::emptied) return;
        if (hasAttribute(node, "data-media")) {
            m_out += textContent(node) + QLatin1Char('\n');
            return;
        }
        if (tag == GUMBO_TAG_BR) {
            m_out += QLatin1Char('\n');
            return;
        }
        // The size tells whether the children wrote anything: an empty div adds no line feed.
        const qsizetype before = m_out.size();
        visitChildren(node);
        if (m_out.size() > before && LocalApiMedia::isBlockElement(tagName(node))) m_out += QLatin1Char('\n');
    }

    const Changes& m_changes;
    QString m_out;
};

QString fragmentToText(const GumboNode* root, const Changes& changes) {
    FragmentWriter writer(changes);
    writer.visitChildren(root);
    static const QRegularExpression manyLineFeeds(QStringLiteral("\n{3,}"));
    QString text = writer.text();
    // Nested blocks each add a line feed, so "<div><p>x</p></div>" ends in two. Longer runs are
    // cut to one blank line; code is still a placeholder here, so its own blank lines survive.
    text.replace(manyLineFeeds, QStringLiteral("\n\n"));
    return text.trimmed();
}

QString lastPathSegment(const QString& source) {
    const QUrl url(source);
    if (!url.isValid()) return {};
    return url.path().section(QLatin1Char('/'), -1);
}

// Only a listed extension is returned: "a.b.PNG" gives "png" with the image list, while an
// unlisted one or a name without a dot gives an empty string.
QString extensionIn(const QString& segment, const QStringList& list) {
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    const QString extension = segment.mid(dot + 1).toLower();
    return list.contains(extension) ? extension : QString();
}

}  // namespace

// ---- Fences ----

QString LocalApiMedia::balanceCodeFences(const QString& text) {
    int fences = 0;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (CodeShield::isFence(line)) ++fences;
    }
    // An odd count means the last block is still open: "```cpp\nint x;" has one fence and gets a
    // closing one on a new line.
    return fences % 2 == 1 ? text + QStringLiteral("\n```") : text;
}

// ---- Sources ----

bool LocalApiMedia::isWebUrl(const QString& source) {
    // Strict mode refuses an address that the tolerant parser would repair, such as one with a
    // blank in it. The source is not trimmed here.
    const QUrl url(source, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool LocalApiMedia::isDataUri(const QString& source) {
    return source.trimmed().toLower().startsWith(QLatin1String("data:"));
}

bool LocalApiMedia::isAudioUrl(const QString& source) {
    const QUrl url(source);
    if (!url.isValid() || url.path().isEmpty()) return false;
    const QString segment = url.path().section(QLatin1Char('/'), -1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    return kAudioExtensions.contains((dot < 0 ? segment : segment.mid(dot + 1)).toLower());
}

std::optional<QByteArray> LocalApiMedia::decodeDataUri(const QString& source) {
    const QString text = source.trimmed();
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0) return std::nullopt;
    // The 5 skips "data:", so callers must have checked isDataUri first. In
    // "data:image/png;base64,..." the comma is at 21 and the header is the 16 characters
    // "image/png;base64".
    const QString header = text.mid(5, comma - 5).toLower();
    if (!header.contains(QLatin1String("base64"))) return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(text.mid(comma + 1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

QString LocalApiMedia::inferExtension(const QString& source) {
    const QString text = source.trimmed();
    if (isDataUri(text)) {
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma >= 0) {
            const QString type = text.mid(5, comma - 5).section(QLatin1Char(';'), 0, 0);
            if (type.contains(QLatin1Char('/'))) {
                const QString subtype = type.section(QLatin1Char('/'), -1).toLower();
                // "data:image/png;base64,..." ends here with "png"; a subtype outside the list
                // falls through to the file name test and then to "jpg".
                if (kImageExtensions.contains(subtype)) return subtype;
            }
        }
    }
    const QString extension = extensionIn(lastPathSegment(text), kImageExtensions);
    return extension.isEmpty() ? QStringLiteral("jpg") : extension;
}

QString LocalApiMedia::inferAudioExtension(const QString& source) {
    const QString extension = extensionIn(lastPathSegment(source.trimmed()), kAudioExtensions);
    return extension.isEmpty() ? QStringLiteral("mp3") : extension;
}

QString LocalApiMedia::formatBytesLimit() {
    constexpr qint64 mib = 1024 * 1024;
    // A limit of whole mebibytes prints without decimals: 2097152 would read "2MB" and 1572864
    // "1.5MB".
    if (kMaxAudioBytes % mib == 0) return QString::number(kMaxAudioBytes / mib) + QStringLiteral("MB");
    return QString::number(double(kMaxAudioBytes) / mib, 'f', 1) + QStringLiteral("MB");
}

bool LocalApiMedia::isBlockElement(const QString& tagName) { return kBlockElements.contains(tagName.toLower()); }

QCoro::Task<LocalApiMedia::Fetched> LocalApiMedia::downloadMedia(QString source, bool audio,
                                                                   QDeadlineTimer deadline) {
    // The parameters are taken by value because the coroutine can outlast the caller's strings.
    // Empty bytes mean failure, and a source that is neither a web address nor a data URI ends
    // that way too.
    Fetched fetched;
    if (isWebUrl(source)) {
        MediaService& media = MediaService::instance();
        if (audio) {
            MediaService::WebFetchResult result = co_await media.fetchWebUpTo(QUrl(source), kMaxAudioBytes, deadline);
            fetched.tooLarge = result.tooLarge;
            if (result.download) fetched.bytes = std::move(result.download->body);
        } else if (auto download = co_await media.fetchWeb(QUrl(source), deadline)) {
            // Pictures from the web are taken only in the plain raster formats, as everywhere.
            if (MediaService::isWebRasterImage(download->body)) fetched.bytes = std::move(download->body);
        }
    } else if (isDataUri(source)) {
        fetched.bytes = decodeDataUri(source);
        // The limit applies to the decoded bytes, and a sound of exactly that size still passes.
        if (audio && fetched.bytes && fetched.bytes->size() > kMaxAudioBytes) {
            fetched.bytes.reset();
            fetched.tooLarge = true;
        }
    }
    co_return fetched;
}

// ---- The back ----

QCoro::Task<LocalApiMedia::MediaProcessResult> LocalApiMedia::processBackMedia(QString back,
                                                                               QDeadlineTimer deadline) {
    if (back.trimmed().isEmpty()) co_return MediaProcessResult{back, {}, {}};

    const CodeShield shield(back);
    // Gumbo's nodes point into this buffer and tagName reads it during the final walk, so it has
    // to live as long as the tree.
    const QByteArray source = shield.shielded().toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    // Parses the text as the inside of a div rather than as a whole page.
    options.fragment_context = GUMBO_TAG_DIV;
    const GumboTree tree(gumbo_parse_with_options(&options, source.constData(), size_t(source.size())));
    // Returns the original back, not the shielded text, so no placeholder leaks out and nothing is
    // trimmed.
    if (!tree || !looksLikeHtml(tree->root)) co_return MediaProcessResult{back, {}, {}};

    QList<const GumboNode*> images, sounds, links;
    forEachElement(tree->root, [&](const GumboNode* node) {
        switch (node->v.element.tag) {
        case GUMBO_TAG_IMG:
            images.append(node);
            break;
        case GUMBO_TAG_AUDIO:
            sounds.append(node);
            break;
        case GUMBO_TAG_A:
            links.append(node);
            break;
        default:
            break;
        }
    });

    // Every download starts now and runs beside the others (tasks run until their first
    // wait on creation); an address named twice is fetched once.
    using Key = QPair<QString, bool>;
    QList<Key> order;
    QHash<Key, qsizetype> started;
    // Tasks can be moved but not copied, which std::vector allows. Entry i belongs to order[i], so
    // the two must grow together.
    std::vector<QCoro::Task<Fetched>> downloads;
    const auto start = [&](const QString& src, bool audio) {
        // The kind is part of the key because pictures and sounds are checked differently; one
        // address used as both is fetched twice.
        const Key key{src, audio};
        if (src.isEmpty() || started.contains(key)) return;
        started.insert(key, qsizetype(downloads.size()));
        order.append(key);
        downloads.push_back(downloadMedia(src, audio, deadline));
    };
    for (const GumboNode* img : images) start(attribute(img, "src").trimmed(), false);
    for (const GumboNode* sound : sounds) start(attribute(sound, "src").trimmed(), true);
    for (const GumboNode* link : links) {
        const QString href = attribute(link, "href").trimmed();
        if (isAudioUrl(href)) start(href, true);
    }
    QHash<Key, Fetched> results;
    for (qsizetype i = 0; i < qsizetype(downloads.size()); ++i) results.insert(order[i], co_await std::move(downloads[i]));
    // Hands out a copy, so a second node with the same address still finds its bytes after the
    // first has moved its own away.
    const auto take = [&results](const QString& src, bool audio) { return results.value(Key{src, audio}); };

    MediaService& media = MediaService::instance();
    Changes changes;
    QStringList warnings;
    QSet<QString> failedImages;
    for (const GumboNode* img : images) {
        const QString src = attribute(img, "src").trimmed();
        if (src.isEmpty()) continue;
        Fetched fetched = take(src, false);
        if (!fetched.bytes) {
            // No change is recorded, so the picture keeps its original address in the text.
            // Repeated addresses warn again but appear once in failedImages.
            warnings.append(QStringLiteral("Failed to download image: ") + src);
            failedImages.insert(src);
            continue;
        }
        // A storing error is logged and leaves this picture with its old address; the remaining
        // ones are still handled.
        try {
            if (const auto reference = co_await media.saveImage(std::move(*fetched.bytes), inferExtension(src)))
                changes[img].src = *reference;
        } catch (const std::exception& e) {
            log(QStringLiteral("Image not stored: ") + errorText(e));
        }
    }

    // Sounds and links to sound files alike: stored as a reference, or gone with a warning.
    const auto takeSound = [&](const GumboNode* node, QString src) -> QCoro::Task<void> {
        // This coroutine reaches its captures through the lambda object, so the lambda must stay
        // alive until the awaited call has finished.
        Fetched fetched = take(src, true);
        // Tested before the empty bytes, since an oversized data URI has both and would otherwise
        // be reported as a failed download.
        if (fetched.tooLarge) {
            warnings.append(QStringLiteral("Audio at ") + src + QStringLiteral(" exceeds ") + formatBytesLimit() +
                            QStringLiteral(" limit, skipped"));
            changes[node].kind = NodeChange::emptied;
            co_return;
        }
        if (!fetched.bytes) {
            warnings.append(QStringLiteral("Failed to download audio: ") + src);
            changes[node].kind = NodeChange::emptied;
            co_return;
        }
        try {
            if (const auto reference = co_await media.saveAudio(std::move(*fetched.bytes), inferAudioExtension(src))) {
                changes[node].kind = NodeChange::referenced;
                changes[node].reference = *reference;
            }
        } catch (const std::exception& e) {
            // The element stays as kept, so the writer prints its inner text without the address.
            log(QStringLiteral("Sound not stored: ") + errorText(e));
        }
    };
    for (const GumboNode* sound : sounds) {
        const QString src = attribute(sound, "src").trimmed();
        if (!src.isEmpty()) co_await takeSound(sound, src);
    }
    for (const GumboNode* link : links) {
        const QString href = attribute(link, "href").trimmed();
        // Must accept the same links as the loop that started the downloads; one without a result
        // would be reported as failed and removed.
        if (!href.isEmpty() && isAudioUrl(href)) co_await takeSound(link, href);
    }

    co_return MediaProcessResult{shield.restore(fragmentToText(tree->root, changes)), warnings, failedImages};
}
