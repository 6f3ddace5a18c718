#include "widgets/card_markdown_text.h"

#include "utils/card_text_patterns.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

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
const QChar kEscapedOpen(u'e');
const QChar kEscapedClose(u'f');

// Compiled once per process, on first use.
const QRegularExpression& mediaRefPattern() {
    static const QRegularExpression re(QStringLiteral(R"(\[media:(image|audio):([^\]]+)\]|\[media:([^\]]+)\])"));
    return re;
}

QString placeholder(int index) {
    return kMarkOpen + QString::number(index) + kMarkClose;
}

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
    if (!text.contains(kMarkOpen)) return text;
    QString out;
    for (const Run& run : splitPlaceholders(text)) out += run.text;
    return out;
}

bool isBlankOrMark(QChar c) {
    switch (c.unicode()) {
    case u' ': case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
    case u'?': case u'!': case u'.': case u',': case u':':
    case u'？': case u'！': case u'。': case u'，': case u'：':
        return true;
    default:
        return false;
    }
}

// Finds formulas in one pass. A formula is an opening delimiter, at least one character on
// the same line (a backslash takes the next character with it), the closing delimiter, and then
// a blank, one of the marks or the end of the line; the first pair of kMathPairs that has one at a
// position wins, with its shortest formula.
//
// Whether a closing delimiter at c can end a formula does not depend on where the formula
// started: the character before a formula's first character is never a backslash, so c is
// reached exactly when the backslashes right before it are even in number. The first usable
// closing delimiter after any position is therefore looked up in a table, one per delimiter,
// and every opener costs the same whatever follows it.
class InlineMathScanner {
public:
    explicit InlineMathScanner(const QString& text) : m_text(text), m_n(text.size()) {
        m_lineEnd.resize(m_n + 1);
        m_lineEnd[m_n] = m_n;
        for (qsizetype p = m_n - 1; p >= 0; --p) m_lineEnd[p] = m_text[p] == u'\n' ? p : m_lineEnd[p + 1];
        m_evenBackslashes.resize(m_n + 1);
        qsizetype run = 0;
        for (qsizetype p = 0; p <= m_n; ++p) {
            m_evenBackslashes[p] = run % 2 == 0;
            run = p < m_n && m_text[p] == u'\\' ? run + 1 : 0;
        }
    }

    struct Match {
        int pair = -1;
        qsizetype contentStart = 0;
        qsizetype contentEnd = 0;
        qsizetype end = 0;
    };

    std::optional<Match> matchAt(qsizetype i) {
        for (int k = 0; k < int(kMathPairCount); ++k) {
            const QLatin1String open(kMathPairs[k].open);
            if (!QStringView(m_text).mid(i).startsWith(open)) continue;
            const qsizetype start = i + open.size();
            if (start + 1 > m_n) continue;
            const qsizetype close = nextClose(QLatin1String(kMathPairs[k].close))[start + 1];
            if (close >= m_lineEnd[start]) continue;
            return Match{k, start, close, close + qsizetype(qstrlen(kMathPairs[k].close))};
        }
        return std::nullopt;
    }

private:
    // For every position, the first closing delimiter at or after it that may end a formula:
    // reached from the formula's start and followed by a blank, a mark or the end of a line.
    const std::vector<qsizetype>& nextClose(QLatin1String close) {
        auto& table = m_closes[close];
        if (!table.empty()) return table;
        table.resize(m_n + 2, m_n + 1);
        for (qsizetype p = m_n; p >= 0; --p) {
            const qsizetype after = p + close.size();
            const bool usable = after <= m_n && m_evenBackslashes[p] && QStringView(m_text).mid(p).startsWith(close) &&
                                (after == m_n || isBlankOrMark(m_text[after]));
            table[p] = usable ? p : table[p + 1];
        }
        return table;
    }

    const QString& m_text;
    const qsizetype m_n;
    std::vector<qsizetype> m_lineEnd;
    std::vector<bool> m_evenBackslashes;
    std::map<QLatin1String, std::vector<qsizetype>> m_closes;
};

// The backtick runs of a text, so that the closing run of a code span is found without
// scanning: runs are maximal, and each length has its own list of run starts.
class BacktickRuns {
public:
    explicit BacktickRuns(const QString& text) {
        for (qsizetype i = 0; i < text.size();) {
            if (text[i] != u'`') {
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < text.size() && text[j] == u'`') ++j;
            m_byLength[j - i].push_back(i);
            i = j;
        }
    }

    // The end of the first run of exactly `length` backticks starting at or after `from`.
    std::optional<qsizetype> closingEnd(qsizetype from, qsizetype length) const {
        const auto it = m_byLength.find(length);
        if (it == m_byLength.end()) return std::nullopt;
        const auto next = std::lower_bound(it->second.begin(), it->second.end(), from);
        if (next == it->second.end()) return std::nullopt;
        return *next + length;
    }

private:
    std::unordered_map<qsizetype, std::vector<qsizetype>> m_byLength;
};

// Replaces the inline formulas of a run of ordinary lines; formulas never start inside a
// code span, and a backslash escapes the next character unless a formula starts there.
QString replaceInline(const QString& text, QList<Formula>& formulas) {
    InlineMathScanner scanner(text);
    std::optional<BacktickRuns> backticks;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == u'$' || c == u'\\' || c == u'(' || c == u'[') {
            if (const auto m = scanner.matchAt(i)) {
                Formula f;
                f.tex = unescapeMarks(text.mid(m->contentStart, m->contentEnd - m->contentStart));
                f.source = unescapeMarks(text.mid(i, m->end - i));
                // \ce and \pu are mhchem commands: the typesetter needs them with their braces.
                if (m->pair == 2 || m->pair == 3) f.tex = f.source;
                f.display = kMathPairs[m->pair].display;
                out += placeholder(int(formulas.size()));
                formulas << f;
                i = m->end;
                continue;
            }
            if (c == u'\\') {
                out += QStringView(text).mid(i, 2);
                i += 2;
                continue;
            }
        }
        if (c == u'`') {
            qsizetype run = 0;
            while (i + run < n && text[i + run] == u'`') ++run;
            if (!backticks) backticks.emplace(text);
            // The closing run has exactly the same length.
            const qsizetype end = backticks->closingEnd(i + run, run).value_or(i + run);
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
    return count % 2 == 1 ? text + QStringLiteral("\n```") : text;
}

QString prepareText(const QString& text) {
    static const QRegularExpression rule(QStringLiteral(R"(^\s*-{3,}\s*$)"), QRegularExpression::MultilineOption);
    static const QRegularExpression numbered(QStringLiteral(R"(^(\d+)\.)"), QRegularExpression::MultilineOption);
    QString out = text;
    out.replace(rule, QStringLiteral("\n\n") + QString(6, QChar(0x2500)) + QStringLiteral("\n\n"));
    out.replace(numbered, QStringLiteral("\\1\\."));
    return balanceCodeFences(out);
}

QList<Segment> parseSegments(const QString& text) {
    QList<Segment> segments;
    qsizetype last = 0;
    auto it = mediaRefPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > last) segments << Segment{text.mid(last, m.capturedStart() - last), false, false, std::nullopt};
        Segment media;
        media.isImage = m.captured(1) == QLatin1String("image");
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
        out += QString(m.capturedLength() * 3, QLatin1Char(' '));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

MathText extractMath(const QString& text) {
    MathText result;
    const QStringList lines = escapeMarks(text).split(QLatin1Char('\n'));
    QStringList out;
    QStringList ordinary;  // lines waiting for the inline pass
    auto flush = [&] {
        if (ordinary.isEmpty()) return;
        out << replaceInline(ordinary.join(QLatin1Char('\n')), result.formulas);
        ordinary.clear();
    };
    std::optional<card_text::Fence> fence;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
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
            if (m.hasCaptured(1)) {
                f.tex = unescapeMarks(m.captured(1));
                f.source = unescapeMarks(line);
            } else {
                QStringList body;
                qsizetype j = i + 1;
                while (j < lines.size() && !displayLinePattern().match(lines[j]).hasMatch()) body << lines[j++];
                f.tex = unescapeMarks(body.join(QLatin1Char('\n')).trimmed());
                f.source = unescapeMarks(lines.mid(i, qMin(j + 1, lines.size()) - i).join(QLatin1Char('\n')));
                i = j;  // the closing line is dropped
            }
            // A paragraph of its own.
            out << QString() << placeholder(int(result.formulas.size())) << QString();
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

QList<Run> splitPlaceholders(const QString& text) {
    QList<Run> runs;
    QString pending;  // text gathered since the last formula
    qsizetype last = 0;
    qsizetype open = text.indexOf(kMarkOpen);
    while (open >= 0) {
        const qsizetype close = text.indexOf(kMarkClose, open);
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
        if (run.formula < 0) {
            out += run.text;
        } else if (run.formula < formulas.size()) {
            out += formulas[run.formula].source;
        }
    }
    return out;
}

}  // namespace card_markdown
