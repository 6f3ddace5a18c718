/*
 * Prepares a card's text for the Markdown parser and takes the result apart again. extractMath()
 * swaps each formula for a short marker, so that the parser cannot read its underscores or
 * backslashes as markup, and keeps the formula in a list; splitPlaceholders() and restoreSources()
 * later find the markers. The number in a marker is the position in that list, so a text and its
 * list belong together and the list must not be reordered. The remaining functions are independent
 * rewrites for media references, tabs, rules, numbers and code fences.
 */
#include "widgets/card_markdown_text.h"

#include "utils/card_text_patterns.h"

#include <QRegularExpression>
#include <QStringList>


namespace card_markdown {

using card_text::closesFence;
using card_text::codeFencePattern;
using card_text::displayLinePattern;
using card_text::kMathPairCount;
using card_text::kMathPairs;
using card_text::openingFence;

namespace {

// A formula stands in the text as kMarkOpen, its index and kMarkClose while the Markdown parser
// runs. The two characters are private-use ones that a card may hold too, so the card's own
// are written as kMarkOpen, a letter and kMarkClose: nothing in a card can pass for a formula.
const QChar kMarkOpen(0xE000);
const QChar kMarkClose(0xE001);
// The escape codes must not be digits: splitPlaceholders() reads a number between the marks as a
// formula index.
const QChar kEscapedOpen(u'e');
const QChar kEscapedClose(u'f');

// Compiled once per process, on first use.
const QRegularExpression& mediaRefPattern() {
    // Group 1 is the kind when it is image or audio. Other references match the second form, with
    // everything after "media:" in group 3, so an unknown kind ends up there as part of the name.
    static const QRegularExpression re(QStringLiteral(R"(\[media:(image|audio):([^\]]+)\]|\[media:([^\]]+)\])"));
    return re;
}

QString placeholder(int index) {
    return kMarkOpen + QString::number(index) + kMarkClose;
}

// Must run before any placeholder is inserted, or the placeholders would be escaped as well. Each
// mark found grows from one character to three.
QString escapeMarks(const QString& text) {
    if (!text.contains(kMarkOpen) && !text.contains(kMarkClose)) return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == kMarkOpen || c == kMarkClose) {
            out += kMarkOpen;
            out += c == kMarkOpen ? kEscapedOpen : kEscapedClose;
            out += kMarkClose;
        } else {
            out += c;
        }
    }
    return out;
}

// The text of an escaped stretch that holds no placeholder (a formula's own text).
QString unescapeMarks(const QString& text) {
    // Looking for the opening mark is enough, since an escaped closing mark starts with one too.
    if (!text.contains(kMarkOpen)) return text;
    QString out;
    for (const Run& run : splitPlaceholders(text)) out += run.text;
    return out;
}

// Replaces the inline formulas of a run of ordinary lines; formulas never start inside a
// code span, and a backslash escapes the next character unless a formula starts there.
QString replaceInline(const QString& text, QList<Formula>& formulas) {
    card_text::InlineMathScanner scanner(text);
    // Built at the first backtick met outside a formula, so text without code spans does not pay
    // for it.
    std::optional<card_text::BacktickRuns> backticks;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == u'$' || c == u'\\' || c == u'(' || c == u'[') {
            if (const auto m = scanner.matchAt(i)) {
                Formula f;
                // The text was escaped before scanning, so the card's own mark characters are put
                // back here. tex is what stands between the delimiters, source the whole stretch
                // including them.
                f.tex = unescapeMarks(text.mid(m->contentStart, m->contentEnd - m->contentStart));
                f.source = unescapeMarks(text.mid(i, m->end - i));
                // \ce and \pu are mhchem commands: the typesetter needs them with their braces.
                if (m->pair == 2 || m->pair == 3) f.tex = f.source;
                f.display = kMathPairs[m->pair].display;
                // The index is taken before the append: with two formulas in the list this writes
                // 2, the place the new one is about to get.
                out += placeholder(int(formulas.size()));
                formulas << f;
                i = m->end;
                continue;
            }
            if (c == u'\\') {
                // Both characters are copied together, so an escaped dollar or backtick opens
                // nothing. For a backslash at the very end mid() yields one character, and i
                // passes n, which ends the loop.
                out += QStringView(text).mid(i, 2);
                i += 2;
                continue;
            }
        }
        if (c == u'`') {
            if (!backticks) backticks.emplace(text);
            // The closing run has exactly the same length.
            const qsizetype end = backticks->codeSpanEnd(i);
            out += QStringView(text).mid(i, end - i);
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

QString balanceCodeFences(const QString& text) {
    int count = 0;
    auto it = codeFencePattern().globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    // An odd count means the last fence is still open: three fences get a fourth on a new line,
    // two stay as they are.
    return count % 2 == 1 ? text + QStringLiteral("\n```") : text;
}

QString prepareText(const QString& text) {
    static const QRegularExpression rule(QStringLiteral(R"(^\s*-{3,}\s*$)"), QRegularExpression::MultilineOption);
    static const QRegularExpression numbered(QStringLiteral(R"(^(\d+)\.)"), QRegularExpression::MultilineOption);
    QString out = text;
    // Blank lines around the drawn rule keep it a paragraph of its own. Left as hyphens directly
    // under a line of text, it would turn that line into a heading.
    out.replace(rule, QStringLiteral("\n\n") + QString(6, QChar(0x2500)) + QStringLiteral("\n\n"));
    // "1. One" becomes "1\. One", which Markdown shows as typed instead of making a list item and
    // renumbering it.
    out.replace(numbered, QStringLiteral("\\1\\."));
    return balanceCodeFences(out);
}

QList<Segment> parseSegments(const QString& text) {
    QList<Segment> segments;
    qsizetype last = 0;
    auto it = mediaRefPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // Plain text between two references becomes a segment; references that touch leave no
        // empty one between them.
        if (m.capturedStart() > last) segments << Segment{text.mid(last, m.capturedStart() - last), false, false, std::nullopt};
        Segment media;
        media.isImage = m.captured(1) == QLatin1String("image");
        // A reference without a known kind counts as audio. ref keeps the whole match, brackets
        // included.
        media.isAudio = m.captured(1) == QLatin1String("audio") || m.hasCaptured(3);
        media.ref = m.captured(0);
        segments << media;
        last = m.capturedEnd();
    }
    if (last < text.size()) segments << Segment{text.mid(last), false, false, std::nullopt};
    return segments;
}

QString expandLeadingTabs(const QString& text) {
    static const QRegularExpression tabs(QStringLiteral("^\\t+"), QRegularExpression::MultilineOption);
    QString out;
    qsizetype last = 0;
    auto it = tabs.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        // Two leading tabs become six spaces. A single tab stays below the four columns at which
        // Markdown starts an indented code block.
        out += QString(m.capturedLength() * 3, QLatin1Char(' '));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

MathText extractMath(const QString& text) {
    MathText result;
    // Escaping comes first, so from here on any mark followed by a number is one this function
    // wrote.
    const QStringList lines = escapeMarks(text).split(QLatin1Char('\n'));
    QStringList out;
    QStringList ordinary;  // lines waiting for the inline pass
    // Ordinary lines are scanned joined, so a code span may run over a line break. Flushing before
    // each block keeps both the output and the formula numbers in text order.
    auto flush = [&] {
        if (ordinary.isEmpty()) return;
        out << replaceInline(ordinary.join(QLatin1Char('\n')), result.formulas);
        ordinary.clear();
    };
    std::optional<card_text::Fence> fence;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // Inside a fence lines are copied untouched, so a dollar sign in code stays code. A fence
        // that is never closed runs to the end of the text.
        if (fence) {
            out << line;
            if (closesFence(line, *fence)) fence.reset();
            continue;
        }
        if (const auto m = displayLinePattern().match(line); m.hasMatch()) {
            flush();
            Formula f;
            f.display = true;
            f.block = true;
            // Group 1 is set when the whole formula stands on one line; otherwise this line opens
            // a formula whose body runs to the next line matching the pattern.
            if (m.hasCaptured(1)) {
                f.tex = unescapeMarks(m.captured(1));
                f.source = unescapeMarks(line);
            } else {
                QStringList body;
                qsizetype j = i + 1;
                while (j < lines.size() && !displayLinePattern().match(lines[j]).hasMatch()) body << lines[j++];
                f.tex = unescapeMarks(body.join(QLatin1Char('\n')).trimmed());
                // With the opening line at 4 and the closing one at 6, this takes three lines and
                // the loop goes on at 7. Without a closing line j equals lines.size(); qMin keeps
                // the count in range and the rest of the text is the body.
                f.source = unescapeMarks(lines.mid(i, qMin(j + 1, lines.size()) - i).join(QLatin1Char('\n')));
                i = j;  // the closing line is dropped
            }
            // A paragraph of its own.
            out << QString() << placeholder(int(result.formulas.size())) << QString();
            // Appended only after the placeholder above has used the old size as its index.
            result.formulas << f;
            continue;
        }
        if (const auto f = openingFence(line)) {
            flush();
            fence = f;
            out << line;
            continue;
        }
        ordinary << line;
    }
    flush();
    result.text = out.join(QLatin1Char('\n'));
    return result;
}

// Gives the text as runs in order: "a", marker 0, "b" becomes text "a", formula 0, text "b", where
// text runs carry -1. Escaped marks turn back into plain characters and join the text around them,
// so they never split a run.
QList<Run> splitPlaceholders(const QString& text) {
    QList<Run> runs;
    QString pending;  // text gathered since the last formula
    qsizetype last = 0;
    qsizetype open = text.indexOf(kMarkOpen);
    while (open >= 0) {
        const qsizetype close = text.indexOf(kMarkClose, open);
        // An opening mark without a closing one is ordinary text; the line after the loop adds it
        // with the rest.
        if (close < 0) break;
        const QStringView inside = QStringView(text).mid(open + 1, close - open - 1);
        pending += QStringView(text).mid(last, open - last);
        if (inside == QStringView(&kEscapedOpen, 1)) {
            pending += kMarkOpen;
        } else if (inside == QStringView(&kEscapedClose, 1)) {
            pending += kMarkClose;
        } else {
            bool ok = false;
            const int index = inside.toInt(&ok);
            if (!ok) {  // not one of ours: kept as it stands
                pending += QStringView(text).mid(open, close - open + 1);
            } else {
                // The gathered text goes out before the formula, and exchange() leaves pending
                // empty for what follows.
                if (!pending.isEmpty()) runs << Run{std::exchange(pending, QString()), -1};
                runs << Run{QString(), index};
            }
        }
        last = close + 1;
        open = text.indexOf(kMarkOpen, last);
    }
    pending += QStringView(text).mid(last);
    if (!pending.isEmpty()) runs << Run{pending, -1};
    return runs;
}

QString restoreSources(const QString& text, const QList<Formula>& formulas) {
    if (!text.contains(kMarkOpen)) return text;
    QString out;
    for (const Run& run : splitPlaceholders(text)) {
        // An index beyond the list adds nothing to the result, so a text paired with a shorter
        // list loses those formulas without reading out of range.
        if (run.formula < 0) {
            out += run.text;
        } else if (run.formula < formulas.size()) {
            out += formulas[run.formula].source;
        }
    }
    return out;
}

}  // namespace card_markdown
