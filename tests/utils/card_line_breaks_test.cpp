#include <gtest/gtest.h>

#include "utils/card_line_breaks.h"

namespace {

using card_text::convertBrToNewline;
using card_text::decodeLineBreaks;
using card_text::encodeLineBreaks;

struct Case {
    const char* stored;  // as kept in the store, backslash-n written as \\n here
    const char* shown;   // after decoding
};

// Stored text to text with line breaks; every stored text comes back unchanged through the
// editor's encoding, since only pairs are decoded.
TEST(CardLineBreaks, DecodesPairsOutsideCodeAndTexCommands) {
    const Case cases[] = {
        {"line1\\nline2", "line1\nline2"},
        {"real\nbreak", "real\nbreak"},
        {"see\\nabla", "see\nabla"},                         // outside formulas every pair breaks
        {"$\\nabla f$", "$\\nabla f$"},
        {"$a \\neq b$ and $\\ne$, $\\neg p$", "$a \\neq b$ and $\\ne$, $\\neg p$"},
        {"\\(\\nu\\)", "\\(\\nu\\)"},
        {"$x \\notin A$\\nnext", "$x \\notin A$\nnext"},      // a pair after the formula ends its line
        {"$$\\nx^2\\n$$", "$$\nx^2\n$$"},                      // a display block as the editor stores it
        {"$$\\n\\nabla f\\n$$", "$$\n\\nabla f\n$$"},
        {"$$\\n\\nabla f\\n$$\\nafter\\nabla", "$$\n\\nabla f\n$$\nafter\nabla"},
        {"\\[\\nu\\]\\nx", "\\[\\nu\\]\nx"},
        {"$\\nx$ ", "$\nx$ "},                                 // not a command: a line break
        {"$a\\\\nb$ ", "$a\\\\nb$ "},                          // a TeX line break before "nb"
        {"`a\\nb`", "`a\\nb`"},
        {"``x `\\n` y``\\nz", "``x `\\n` y``\nz"},
        {"`open\\nno close", "`open\nno close"},
        {"```\\n$\\nu$ `a\\nb`\\n```\\nafter", "```\n$\nu$ `a\nb`\n```\nafter"},  // fences: every pair
        {"~~~\\nx\\n~~~", "~~~\nx\n~~~"},
        {"costs $5\\nand $10", "costs $5\nand $10"},
        {"back\\\\nslash", "back\\\nslash"},
        {"$$\\n\\neq\\nno close", "$$\n\\neq\nno close"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const QString stored = QString::fromUtf8(c.stored);
        EXPECT_EQ(decodeLineBreaks(stored), QString::fromUtf8(c.shown)) << c.stored;
        if (!stored.contains(QLatin1Char('\n'))) EXPECT_EQ(encodeLineBreaks(decodeLineBreaks(stored)), stored) << c.stored;
    }
}

TEST(CardLineBreaks, OnlyTheExactBreakTagsBecomeLineBreaks) {
    EXPECT_EQ(convertBrToNewline(QStringLiteral("a<br>b<br/>c<br />d")), QStringLiteral("a\nb\nc\nd"));
    for (const char* kept : {"a<BR>b", "a<br >b", "a<Br/>b", "a<br  />b"}) {
        EXPECT_EQ(convertBrToNewline(QString::fromUtf8(kept)), QString::fromUtf8(kept));
    }
    EXPECT_EQ(encodeLineBreaks(QStringLiteral("a\nb\n")), QStringLiteral("a\\nb\\n"));
}

}  // namespace
