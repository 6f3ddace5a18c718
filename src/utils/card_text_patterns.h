#pragma once

#include <QRegularExpression>
#include <QString>

#include <iterator>
#include <optional>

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

// An inline formula: capture 1 is the whole formula with its delimiters, capture 2 + n the
// inside of pair n. A formula ends before a blank, a mark or the line's end.
const QRegularExpression& inlineMathPattern();

// The same on stored text, where the two characters backslash and n also end a line.
const QRegularExpression& storedInlineMathPattern();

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

}  // namespace card_text
