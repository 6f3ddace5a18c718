#include "utils/card_line_breaks.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>

#include "utils/card_text_patterns.h"

namespace card_text {

namespace {

// The control words that begin with "n" in the math bundle's TeX input, all packages loaded
// (the same set the typesetter accepts), sorted. Only these can make a backslash-n in a
// formula something other than a line break.
constexpr const char* kTexCommandsWithN[] = {
    "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla", "natural", "ncong",
    "ndownarrow", "ne", "nearrow", "neg", "negmedspace", "negthickspace", "negthinspace", "neq",
    "newcommand", "newenvironment", "newline", "newtagform", "nexists", "ngeq", "ngeqq", "ngeqslant",
    "ngtr", "ni", "nleftarrow", "nleftrightarrow", "nleq", "nleqq", "nleqslant", "nless",
    "nmid", "noLine", "nobreakspace", "nolimits", "nonscript", "nonumber", "normalsize", "not",
    "notChar", "notag", "notin", "nparallel", "nprec", "npreceq", "nrightarrow", "nshortmid",
    "nshortparallel", "nsim", "nsubseteq", "nsubseteqq", "nsucc", "nsucceq", "nsupseteq", "nsupseteqq",
    "ntriangleleft", "ntrianglelefteq", "ntriangleright", "ntrianglerighteq", "nu", "nuparrow", "nvDash", "nvdash",
    "nwarrow",
};

bool isPair(const QString& s, qsizetype i) {
    return i + 1 < s.size() && s[i] == QLatin1Char('\\') && s[i + 1] == QLatin1Char('n');
}

bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// In a formula, whether the pair at `i` begins a TeX command rather than a line.
bool keptInFormula(const QString& s, qsizetype i) {
    qsizetype j = i + 1;
    while (j < s.size() && isAsciiLetter(s[j])) ++j;
    return isTexCommand(QStringView(s).mid(i + 1, j - i - 1));
}

// Where the line from `i` ends: at a real break or at a pair that breaks the line (all pairs
// outside formulas, pairs that are no command inside one).
qsizetype lineEnd(const QString& s, qsizetype i, bool inFormula) {
    while (i < s.size()) {
        if (s[i] == QLatin1Char('\n')) return i;
        if (isPair(s, i)) {
            if (!inFormula || !keptInFormula(s, i)) return i;
            i += 2;
            continue;
        }
        i += (inFormula && s[i] == QLatin1Char('\\')) ? 2 : 1;
    }
    return s.size();
}

// Steps over the line end at `i` (a real break or a pair), writing a line break.
qsizetype takeLineEnd(const QString& s, qsizetype i, QString& out) {
    if (i >= s.size()) return i;
    out += QLatin1Char('\n');
    return i + (s[i] == QLatin1Char('\n') ? 1 : 2);
}

// A formula's text from `from` to `to`: pairs that begin a command stay, the others break.
void decodeFormula(const QString& s, qsizetype from, qsizetype to, QString& out) {
    qsizetype i = from;
    while (i < to) {
        if (isPair(s, i) && !keptInFormula(s, i)) {
            out += QLatin1Char('\n');
            i += 2;
        } else if (s[i] == QLatin1Char('\\') && i + 1 < to) {
            out += QStringView(s).mid(i, 2);
            i += 2;
        } else {
            out += s[i++];
        }
    }
}

// Lines from `i` (just after an opening line) up to and including the closing line, each
// line decoded as `inFormula` says; returns where the closing line ends.
template <typename Closes>
qsizetype decodeBlock(const QString& s, qsizetype i, bool inFormula, Closes closes, QString& out) {
    while (i < s.size()) {
        i = takeLineEnd(s, i, out);
        const qsizetype end = lineEnd(s, i, inFormula);
        out += QStringView(s).mid(i, end - i);
        const bool closed = closes(QStringView(s).mid(i, end - i));
        i = end;
        if (closed) break;
    }
    return i;
}

}  // namespace

bool isTexCommand(QStringView word) {
    if (word.isEmpty()) return false;
    return std::any_of(std::begin(kTexCommandsWithN), std::end(kTexCommandsWithN),
                       [word](const char* command) { return word == QLatin1String(command); });
}

QString decodeLineBreaks(const QString& stored) {
    if (!stored.contains(QLatin1String("\\n"))) return stored;
    const QString& s = stored;
    QString out;
    out.reserve(s.size());
    bool lineStart = true;
    InlineMathScanner formulas(s, true);
    const BacktickRuns backticks(s);
    qsizetype i = 0;
    while (i < s.size()) {
        if (lineStart) {
            lineStart = false;
            const qsizetype end = lineEnd(s, i, false);
            const QStringView line = QStringView(s).mid(i, end - i);
            if (const auto fence = openingFence(line)) {
                // Code block lines: every pair breaks, nothing else is read.
                out += line;
                i = decodeBlock(s, end, false, [&](QStringView l) { return closesFence(l, *fence); }, out);
                continue;
            }
            // "$\nabla f$" is a formula, not a "$" line: a command does not end the line.
            const qsizetype mathEnd = lineEnd(s, i, true);
            const QStringView mathLine = QStringView(s).mid(i, mathEnd - i);
            if (mathLine == QLatin1String("$") || mathLine == QLatin1String("$$")) {
                out += mathLine;
                i = decodeBlock(s, mathEnd, true, [](QStringView l) { return displayLinePattern().match(l).hasMatch(); },
                                out);
                continue;
            }
        }
        const QChar c = s[i];
        if (c == QLatin1Char('\n') || isPair(s, i)) {
            i = takeLineEnd(s, i, out);
            lineStart = true;
            continue;
        }
        if (c == QLatin1Char('`')) {
            const qsizetype end = backticks.codeSpanEnd(i);
            out += QStringView(s).mid(i, end - i);
            i = end;
            continue;
        }
        if (c == QLatin1Char('$') || c == QLatin1Char('\\') || c == QLatin1Char('(') || c == QLatin1Char('[')) {
            if (const auto m = formulas.matchAt(i)) {
                decodeFormula(s, i, m->end, out);
                i = m->end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

QString encodeLineBreaks(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return out;
}

QString convertBrToNewline(const QString& text) {
    QString out = text;
    out.replace(QLatin1String("<br>"), QLatin1String("\n"));
    out.replace(QLatin1String("<br/>"), QLatin1String("\n"));
    out.replace(QLatin1String("<br />"), QLatin1String("\n"));
    return out;
}

QString shortMediaRefs(const QString& text) {
    if (!text.contains(QLatin1String("[media:"))) return text;
    // The same forms the card view renders: typed image and audio references, and untyped ones,
    // which it plays as audio.
    static const QRegularExpression ref(QStringLiteral(R"(\[media:(?:(image|audio):)?[^\]]+\])"));
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = ref.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(from, m.capturedStart() - from);
        out += m.captured(1) == u"image" ? QStringLiteral("[image]") : QStringLiteral("[audio]");
        from = m.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}

}  // namespace card_text
