#pragma once

#include <QList>
#include <QString>

#include <optional>

// The text side of the card view: the rewrites a card side goes through before it is parsed,
// its cut into text and media pieces, and the math pass that takes formulas out before the
// Markdown parser sees them. No widgets here.
namespace card_markdown {

// One piece of a prepared card side.
struct Segment {
    QString text;                // empty for a media piece
    bool isAudio = false;
    bool isImage = false;
    std::optional<QString> ref;  // the whole media reference, brackets included

    bool operator==(const Segment&) const = default;
};

// Closes a code block left open: appends a line break and three backticks when an odd number
// of lines are fences (three or more backticks, at most one word after them).
QString balanceCodeFences(const QString& text);

// Rules become a paragraph of box-drawing characters, "1." at a line start stays text, and an
// unclosed code fence is closed at the end.
QString prepareText(const QString& text);

// The pieces of a prepared text around its media references, in text order.
QList<Segment> parseSegments(const QString& text);

// Three blanks for every leading tab of a line.
QString expandLeadingTabs(const QString& text);

// A formula found by the math pass.
struct Formula {
    QString tex;      // the formula between its delimiters
    QString source;   // as written, delimiters included (put back inside code)
    bool display = false;
    bool block = false;  // a display block of its own lines ("$$" lines or "\[...\]" alone)
};

// The text with every formula replaced by a placeholder that the Markdown parser passes
// through untouched, and the formulas by placeholder index. The placeholder characters that
// the card itself holds are escaped, so strings taken from the parsed text must go through
// splitPlaceholders or restoreSources before they are shown.
struct MathText {
    QString text;
    QList<Formula> formulas;
};

MathText extractMath(const QString& text);

// A run of text or a formula index, in order, from a string holding placeholders; escaped
// characters come back as the card had them.
struct Run {
    QString text;
    int formula = -1;  // index into MathText::formulas, -1 for text
};
QList<Run> splitPlaceholders(const QString& text);

// The string with each placeholder put back as its formula's source and escaped characters
// as the card had them.
QString restoreSources(const QString& text, const QList<Formula>& formulas);

}  // namespace card_markdown
