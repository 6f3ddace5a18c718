#include "utils/html_markdown.h"

#include <QStringView>

#include <algorithm>
#include <span>

namespace HtmlMarkdown {

namespace {

bool isQuote(QChar c) { return c == u'"' || c == u'\''; }

bool startsWithAt(const QString& text, qsizetype at, QLatin1StringView word, Qt::CaseSensitivity cs) {
    return at >= 0 && at + word.size() <= text.size() && QStringView(text).mid(at, word.size()).compare(word, cs) == 0;
}

qsizetype skipSpaces(const QString& text, qsizetype at) {
    while (at < text.size() && text[at].isSpace()) ++at;
    return at;
}

// The next `needle` at or after `from`. Every needle here begins with a character that is not a
// letter, so that character is found by the fast search and the rest compared where it stands.
qsizetype findText(const QString& text, QLatin1StringView needle, qsizetype from,
                   Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    const QChar first(needle.front());
    while ((from = text.indexOf(first, from)) >= 0) {
        if (startsWithAt(text, from, needle, cs)) return from;
        ++from;
    }
    return -1;
}

// Every `needle` replaced, left to right, the replacements not searched again.
QString replaceAll(const QString& text, QLatin1StringView needle, QLatin1StringView replacement) {
    QString out;
    qsizetype copied = 0;
    for (qsizetype at = findText(text, needle, 0); at >= 0; at = findText(text, needle, copied)) {
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, at - copied);
        out += replacement;
        copied = at + needle.size();
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// The positions of one kind of character, to find the next one after any place in O(log n):
// a tag whose attribute value runs on past its ">" may ask for places far ahead, and asking
// by scanning would make hostile text quadratic.
class CharPositions {
public:
    CharPositions(const QString& text, QChar c) {
        for (qsizetype at = text.indexOf(c); at >= 0; at = text.indexOf(c, at + 1)) m_at.append(at);
    }
    // Either of two characters.
    CharPositions(const QString& text, QChar c, QChar d) : CharPositions(text, c) {
        const CharPositions other(text, d);
        QList<qsizetype> merged(m_at.size() + other.m_at.size());
        std::merge(m_at.cbegin(), m_at.cend(), other.m_at.cbegin(), other.m_at.cend(), merged.begin());
        m_at = std::move(merged);
    }
    // The first position >= from, or -1.
    qsizetype next(qsizetype from) const {
        const auto it = std::lower_bound(m_at.cbegin(), m_at.cend(), from);
        return it == m_at.cend() ? -1 : *it;
    }

private:
    QList<qsizetype> m_at;
};

// Replaces every tag that begins with `prefix` (case-sensitive), up to its first ">", by
// `replacement`. A prefix with no ">" after it ends the work: no later one can close either.
QString replaceOpenTags(const QString& text, QLatin1StringView prefix, QLatin1StringView replacement) {
    QString out;
    qsizetype copied = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findText(text, prefix, from);
        if (start < 0) break;
        const qsizetype close = text.indexOf(u'>', start + prefix.size());
        if (close < 0) break;
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, start - copied);
        out += replacement;
        copied = from = close + 1;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// "<br", blanks, an optional "/", then ">".
QString replaceLineBreakTags(const QString& text) {
    QString out;
    qsizetype copied = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findText(text, QLatin1StringView("<br"), from);
        if (start < 0) break;
        qsizetype at = skipSpaces(text, start + 3);
        if (at < text.size() && text[at] == u'/') ++at;
        if (at < text.size() && text[at] == u'>') {
            if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, start - copied);
            out += u'\n';
            copied = from = at + 1;
        } else {
            from = start + 1;
        }
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// Runs of three or more line breaks become two.
QString squeezeLineBreakRuns(const QString& text) {
    static const QLatin1StringView three("\n\n\n");
    QString out;
    qsizetype copied = 0;
    for (qsizetype at = findText(text, three, 0); at >= 0; at = findText(text, three, copied)) {
        qsizetype end = at + three.size();
        while (end < text.size() && text[end] == u'\n') ++end;
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, at - copied);
        out += QLatin1StringView("\n\n");
        copied = end;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// A run of blanks holding a line break, right before "![image](", shrinks to one line break
// (blanks in front of the run's first line break stay).
QString tightenBeforeImages(const QString& text) {
    static const QLatin1StringView image("![image](");
    QString out;
    qsizetype copied = 0;
    for (qsizetype at = findText(text, image, 0); at >= 0; at = findText(text, image, at + image.size())) {
        qsizetype runStart = at;
        while (runStart > copied && text[runStart - 1].isSpace()) --runStart;
        const qsizetype firstBreak = text.indexOf(u'\n', runStart);
        if (firstBreak < 0 || firstBreak >= at) continue;
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, firstBreak - copied);
        out += u'\n';
        copied = at;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

// ")" and the blanks after it up to their last line break become ")" and a line break.
QString tightenAfterClosingBrackets(const QString& text) {
    QString out;
    qsizetype copied = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype bracket = text.indexOf(u')', from);
        if (bracket < 0) break;
        const qsizetype runEnd = skipSpaces(text, bracket + 1);
        qsizetype lastBreak = -1;
        for (qsizetype k = runEnd - 1; k > bracket; --k) {
            if (text[k] == u'\n') {
                lastBreak = k;
                break;
            }
        }
        if (lastBreak < 0) {
            from = runEnd;
            continue;
        }
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, bracket - copied);
        out += QStringLiteral(")\n");
        copied = from = lastBreak + 1;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

QString trimLeading(const QString& text) { return text.mid(skipSpaces(text, 0)); }

QString trimTrailing(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    return text.left(end);
}

struct Entity {
    const char* text;
    char16_t character;
};

// Entities replaced in one pass: at each "&" the first of `before` that stands there, else
// "&amp;" (followed by one of `after`, the two together make that character), else the first
// of `after`.
QString decodeEntities(const QString& text, std::span<const Entity> before, std::span<const Entity> after) {
    const auto entityAt = [&text](qsizetype at, std::span<const Entity> entities) -> const Entity* {
        for (const Entity& entity : entities) {
            if (startsWithAt(text, at, QLatin1StringView(entity.text), Qt::CaseSensitive)) return &entity;
        }
        return nullptr;
    };
    static const QLatin1StringView amp("&amp;");
    QString out;
    qsizetype copied = 0;
    for (qsizetype at = text.indexOf(u'&'); at >= 0; at = text.indexOf(u'&', at)) {
        qsizetype end = at;
        QChar character;
        if (const Entity* entity = entityAt(at, before)) {
            character = entity->character;
            end = at + qstrlen(entity->text);
        } else if (startsWithAt(text, at, amp, Qt::CaseSensitive)) {
            character = u'&';
            end = at + amp.size();
            // The "&" it leaves may begin one of the later entities.
            for (const Entity& entity : after) {
                const QLatin1StringView rest = QLatin1StringView(entity.text).mid(1);
                if (startsWithAt(text, end, rest, Qt::CaseSensitive)) {
                    character = entity.character;
                    end += rest.size();
                    break;
                }
            }
        } else if (const Entity* late = entityAt(at, after)) {
            character = late->character;
            end = at + qstrlen(late->text);
        } else {
            ++at;
            continue;
        }
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, at - copied);
        out += character;
        copied = at = end;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace

QString decodeHtmlEntities(QString html) {
    // One pass that gives what the seven replacements in turn give: "&amp;" becomes "&" only
    // after the less-than and greater-than entities are done, so "&amp;lt;" stays "&lt;", but
    // before the quote entities, so "&amp;quot;" becomes a quote.
    static const Entity before[] = {{"&nbsp;", u' '}, {"&lt;", u'<'}, {"&gt;", u'>'}};
    static const Entity after[] = {{"&quot;", u'"'}, {"&#39;", u'\''}, {"&apos;", u'\''}};
    return decodeEntities(html, before, after);
}

// An image tag is "<img", at least one character, "src", blanks, "=", blanks, a quote, a source
// without quotes, a quote, then anything up to the next ">". The last "src" before the tag's
// first ">" that completes this form wins; the source may run on past that ">". A tag that has
// none gives nothing from any place inside it, so the search goes on after its ">".
QList<ImageTag> findImageTags(const QString& text) {
    QList<ImageTag> tags;
    const CharPositions closes(text, u'>');
    const CharPositions quotes(text, u'"', u'\'');
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findText(text, QLatin1StringView("<img"), from, Qt::CaseInsensitive);
        if (start < 0) break;
        const qsizetype close = closes.next(start + 4);
        if (close < 0) break;
        std::optional<ImageTag> found;
        for (qsizetype at = close - 3; at >= start + 5 && !found; --at) {
            if (!startsWithAt(text, at, QLatin1StringView("src"), Qt::CaseInsensitive)) continue;
            qsizetype open = skipSpaces(text, at + 3);
            if (open >= text.size() || text[open] != u'=') continue;
            open = skipSpaces(text, open + 1);
            if (open >= text.size() || !isQuote(text[open])) continue;
            const qsizetype shut = quotes.next(open + 1);
            if (shut < 0 || shut == open + 1) continue;
            const qsizetype end = shut < close ? close : closes.next(shut + 1);
            if (end < 0) continue;
            found = ImageTag{start, end + 1, text.mid(open + 1, shut - open - 1)};
        }
        if (found) {
            from = found->end;
            tags.append(std::move(*found));
        } else {
            from = close + 1;
        }
    }
    return tags;
}

QString replaceImageTags(const QString& text, const QList<ImageTag>& tags, const QStringList& replacements) {
    QString out;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < tags.size(); ++i) {
        if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, tags[i].start - copied);
        out += replacements.value(i);
        copied = tags[i].end;
    }
    out += QStringView(text).mid(copied);
    return out;
}

// A link is "<a", anything, "href=", a quote, an address without quotes, a quote, anything up
// to the next ">", a text without "<", then "</a>" (letters in any case). Found as the image
// tags are.
QString replaceLinkTags(const QString& text) {
    const CharPositions closes(text, u'>');
    const CharPositions quotes(text, u'"', u'\'');
    const CharPositions opens(text, u'<');
    QString out;
    qsizetype copied = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = findText(text, QLatin1StringView("<a"), from, Qt::CaseInsensitive);
        if (start < 0) break;
        const qsizetype close = closes.next(start + 2);
        if (close < 0) break;
        bool matched = false;
        for (qsizetype at = close - 5; at >= start + 2 && !matched; --at) {
            if (!startsWithAt(text, at, QLatin1StringView("href="), Qt::CaseInsensitive)) continue;
            const qsizetype open = at + 5;
            if (open >= text.size() || !isQuote(text[open])) continue;
            const qsizetype shut = quotes.next(open + 1);
            if (shut < 0 || shut == open + 1) continue;
            const qsizetype tagEnd = shut < close ? close : closes.next(shut + 1);
            if (tagEnd < 0) continue;
            const qsizetype textEnd = opens.next(tagEnd + 1);
            if (textEnd < 0 || !startsWithAt(text, textEnd, QLatin1StringView("</a>"), Qt::CaseInsensitive)) continue;
            if (out.isEmpty()) out.reserve(text.size());
        out += QStringView(text).mid(copied, start - copied);
            out += u'[';
            out += QStringView(text).mid(tagEnd + 1, textEnd - tagEnd - 1);
            out += QStringLiteral("](");
            out += QStringView(text).mid(open + 1, shut - open - 1);
            out += u')';
            copied = from = textEnd + 4;
            matched = true;
        }
        if (!matched) from = close + 1;
    }
    if (copied == 0) return text;
    out += QStringView(text).mid(copied);
    return out;
}

QString convertHtmlToMarkdown(const QString& html) {
    QString t = replaceLineBreakTags(html);
    t = replaceAll(t, QLatin1StringView("</p>"), QLatin1StringView("\n\n"));
    t = replaceAll(t, QLatin1StringView("</div>"), QLatin1StringView("\n"));
    // Any tag whose name begins with "b" (blockquote and body too) opens bold.
    t = replaceOpenTags(t, QLatin1StringView("<b"), QLatin1StringView("**"));
    t = replaceAll(t, QLatin1StringView("</b>"), QLatin1StringView("**"));
    t = replaceOpenTags(t, QLatin1StringView("<strong"), QLatin1StringView("**"));
    t = replaceAll(t, QLatin1StringView("</strong>"), QLatin1StringView("**"));
    t = replaceLinkTags(t);
    t = replaceOpenTags(t, QLatin1StringView("<"), QLatin1StringView(""));
    // No entity here yields another, so one pass does the five replacements.
    static const Entity entities[] = {
        {"&nbsp;", u' '}, {"&quot;", u'"'}, {"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}};
    t = decodeEntities(t, entities, {});
    t = squeezeLineBreakRuns(t);
    t = tightenBeforeImages(t);
    t = tightenAfterClosingBrackets(t);
    t = trimTrailing(trimLeading(t));
    return t.trimmed();
}

}  // namespace HtmlMarkdown
