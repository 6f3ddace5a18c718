/*
 * Holds the one-pass formula scanner against a slow reference built from a regular expression, and
 * checks that placeholder characters typed in a card remain text. The reference walks a text from
 * left to right, skipping escapes and code spans, and lists the formula sources it finds. Random
 * short texts go through both, and the lists must be equal. The reference knows only ordinary
 * lines, so texts with fences or display lines are left out first.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include "widgets/card_markdown_text.h"

using namespace card_markdown;

namespace {

// The inline formula rule written as one regular expression, tried at every position: slow
// (each opener looks at the rest of its line) but plainly right, so the one-pass scanner is
// held against it.
const QRegularExpression& referencePattern() {
    static const QRegularExpression re = [] {
        const char* pairs[][2] = {{"$$", "$$"}, {"$", "$"},   {"\\pu{", "}"}, {"\\ce{", "}"},
                                  {"\\(", "\\)"}, {"( ", " )"}, {"\\[", "\\]"}, {"[ ", " ]"}};
        // Puts a backslash before each character that is special in a pattern, so that a delimiter
        // such as $ or ( stands for itself.
        const auto escape = [](const QString& s) {
            QString out;
            for (QChar c : s) {
                if (QStringLiteral("-/\\^$*+?.()|[]{}").contains(c)) out += u'\\';
                out += c;
            }
            return out;
        };
        QStringList alternatives;
        for (const auto& pair : pairs) {
            const QString open = escape(QString::fromLatin1(pair[0]));
            const QString close = escape(QString::fromLatin1(pair[1]));
            // The body runs on within one line, takes a backslash together with the character
            // after it, and holds at least one such unit. An escaped dollar therefore does not
            // close a formula, and an empty pair of delimiters is none.
            alternatives << open + QStringLiteral(R"(((?:\\.|[^\\\n])*?(?:\\.|[^\\\n]|(?!)") + close + QStringLiteral(")))") + close;
        }
        // A formula counts only before white space, one of these punctuation marks or the line
        // end. In "$x$y$" the second dollar is followed by y, so the body grows to "x$y" and the
        // third dollar closes it.
        return QRegularExpression(QStringLiteral("(") + alternatives.join(u'|') + QStringLiteral(")(?=[\\s?!.,:？！。，：]|$)"),
                                  QRegularExpression::MultilineOption);
    }();
    return re;
}

// The formulas of a text of ordinary lines (no fences, no display lines) by the reference
// rule: "source" for each, in order.
QStringList referenceFormulas(const QString& text) {
    QStringList found;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c == u'$' || c == u'\\' || c == u'(' || c == u'[') {
            // The match must start exactly at i. A free search could jump ahead to a formula
            // inside a code span that the loop has yet to skip.
            const auto m = referencePattern().match(text, i, QRegularExpression::NormalMatch,
                                                    QRegularExpression::AnchorAtOffsetMatchOption);
            if (m.hasMatch()) {
                found << m.captured(1);
                i = m.capturedEnd(1);
                continue;
            }
            if (c == u'\\') {
                // A backslash that opens no formula takes the next character with it, so in "\$x$"
                // the first dollar opens nothing.
                i += 2;
                continue;
            }
        }
        if (c == u'`') {
            qsizetype run = 0;
            while (i + run < text.size() && text[i + run] == u'`') ++run;
            qsizetype j = i + run, close = -1;
            while (j < text.size()) {
                if (text[j] != u'`') {
                    ++j;
                    continue;
                }
                qsizetype k = 0;
                while (j + k < text.size() && text[j + k] == u'`') ++k;
                // Only a run of the same length closes a code span: in "``a`b``" the single
                // backtick is passed over and the final pair closes.
                if (k == run) {
                    close = j + k;
                    break;
                }
                j += k;
            }
            // Without a closing run only the opening backticks are skipped, and formulas after
            // them still count.
            i = close >= 0 ? close : i + run;
            continue;
        }
        ++i;
    }
    return found;
}

bool hasBlockLines(const QString& text) {
    static const QRegularExpression display(QStringLiteral(R"(^(?:\${1,2}|\\\[(.+)\\\])$)"), QRegularExpression::MultilineOption);
    static const QRegularExpression fence(QStringLiteral(R"(^ {0,3}(`{3,}|~{3,}))"), QRegularExpression::MultilineOption);
    return display.match(text).hasMatch() || fence.match(text).hasMatch();
}

}  // namespace

TEST(CardMarkdownTextTest, OnePassFormulaScanAgreesWithTheRule) {
    // Dollar and backslash stand in the alphabet three times each, which makes openers and escapes
    // frequent in the short texts.
    const QString alphabet = QStringLiteral("$$$\\\\\\(()[] ]{}ab.?\n`ce pu x,");
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    QRandomGenerator random(20261214);
    int compared = 0;
    for (int round = 0; round < 40000; ++round) {
        QString text;
        const int length = 1 + int(random.bounded(24));
        for (int i = 0; i < length; ++i) text += alphabet[int(random.bounded(alphabet.size()))];
        // The four characters of this opener seldom line up by chance, so every third text gets
        // it.
        if (round % 3 == 0) text.prepend(QStringLiteral("\\ce{"));
        if (hasBlockLines(text)) continue;
        QStringList sources;
        for (const Formula& f : extractMath(text).formulas) sources << f.source;
        ASSERT_EQ(sources, referenceFormulas(text)) << text.toStdString();
        ++compared;
    }
    // Guards the test itself: more than half of the 40000 rounds must get past the block line
    // filter.
    EXPECT_GT(compared, 20000);
}

TEST(CardMarkdownTextTest, PlaceholderCharactersOfTheCardStayText) {
    const QString open(QChar(0xE000)), close(QChar(0xE001));
    const struct {
        QString text;
        QStringList runs;  // text runs, and "#n" for formula n
    } cases[] = {
        {open + QStringLiteral("0") + close + QStringLiteral(" and $x$"), {open + "0" + close + " and ", "#0"}},
        {QStringLiteral("$x$ ") + close + open + QStringLiteral("e") + close, {"#0", " " + close + open + "e" + close}},
        {QStringLiteral("$a") + open + QStringLiteral("1") + close + QStringLiteral("$"), {"#0"}},
    };
    for (const auto& c : cases) {
        const MathText math = extractMath(c.text);
        QStringList runs;
        for (const card_markdown::Run& run : splitPlaceholders(math.text)) runs << (run.formula < 0 ? run.text : QStringLiteral("#%1").arg(run.formula));
        EXPECT_EQ(runs, c.runs) << c.text.toStdString();
        EXPECT_EQ(restoreSources(math.text, math.formulas), c.text);
    }
    // A formula keeps the characters as typed.
    EXPECT_EQ(extractMath(cases[2].text).formulas.first().tex, QStringLiteral("a") + open + QStringLiteral("1") + close);
}
