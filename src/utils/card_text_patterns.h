#pragma once

#include <QRegularExpression>
#include <QString>

#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

// The patterns by which card text is read: the renderer finds code fences and formulas with
// them, and the line-break decoding finds the same places in the stored text.
namespace card_text {

struct DelimiterPair {
    const char* open;
    const char* close;
    bool display;
};

// Inline formula delimiters, tried in this order; the first pair that matches at a place wins.
inline constexpr DelimiterPair kMathPairs[] = {
    {"$$", "$$", true}, {"$", "$", false},     {"\\pu{", "}", false}, {"\\ce{", "}", false},
    {"\\(", "\\)", false}, {"( ", " )", false}, {"\\[", "\\]", true},  {"[ ", " ]", true},
};
inline constexpr int kMathPairCount = int(std::size(kMathPairs));

// A line that is a code fence: three or more backticks and at most one word.
const QRegularExpression& codeFencePattern();

// A line that opens or closes a display block ("$", "$$"), or is a one-line "\[...\]" block
// (capture 1).
const QRegularExpression& displayLinePattern();

// A fence as the Markdown parser sees it: up to three blanks, three or more backticks or tildes.
struct Fence {
    QChar marker;
    int length = 0;
};

// The fence that `line` opens, if it is one.
std::optional<Fence> openingFence(QStringView line);
// Whether `line` closes a block opened by `fence`.
bool closesFence(QStringView line, const Fence& fence);

// Finds the inline formulas of a text in one pass: at each opener the first pair of kMathPairs
// with a formula there wins, with its shortest formula, exactly as inlineMathPattern would
// match, but every opener costs the same whatever follows it (the pattern reads on to the end
// of the line at each one, which long lines of dollar signs or brackets turn quadratic).
class InlineMathScanner {
public:
    // With `storedBreaks`, the two characters backslash and n after a formula also end it
    // (storedInlineMathPattern).
    explicit InlineMathScanner(const QString& text, bool storedBreaks = false);

    struct Match {
        int pair = -1;                // index into kMathPairs
        qsizetype contentStart = 0;   // the inside of the delimiters
        qsizetype contentEnd = 0;
        qsizetype end = 0;            // after the closing delimiter
    };
    std::optional<Match> matchAt(qsizetype i);

private:
    const std::vector<qsizetype>& nextClose(QLatin1String close);

    const QString& m_text;
    const qsizetype m_n;
    const bool m_storedBreaks;
    std::vector<qsizetype> m_lineEnd;
    std::vector<bool> m_evenBackslashes;
    std::map<QLatin1String, std::vector<qsizetype>> m_closes;
};

// The backtick runs of a text, so that the closing run of a code span is found without
// scanning the rest of the text for every run.
class BacktickRuns {
public:
    explicit BacktickRuns(const QString& text);
    // Where the code span from the backtick run at `i` ends (after its closing run of the same
    // length), or the end of that run when nothing closes it.
    qsizetype codeSpanEnd(qsizetype i) const;

private:
    const QString& m_text;
    std::unordered_map<qsizetype, std::vector<qsizetype>> m_byLength;  // run starts by length
};

}  // namespace card_text
