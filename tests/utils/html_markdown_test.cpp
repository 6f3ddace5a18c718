/*
 * Holds the conversion from HTML to Markdown to two standards: fixed examples, and a second
 * conversion built from regular expressions. convertAll takes a text the whole way: entities are
 * decoded, image tags are found and replaced by Markdown images, and the rest is converted.
 * expectSameAsPatterns sends one text down both ways and compares image tags, links and the final
 * result, for hand-written pages as well as for random tag soup. The last test treats entity
 * decoding alike, against replacements made one after the other.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include "utils/html_markdown.h"

using namespace HtmlMarkdown;

namespace {

// The conversion written with the plain backtracking patterns: slow on hostile text, but the
// yardstick the scanning version must equal.
QRegularExpression rx(const char* pattern, QRegularExpression::PatternOptions options = {}) {
    return QRegularExpression(QString::fromUtf8(pattern), options);
}

QList<ImageTag> patternImageTags(const QString& text) {
    // The greedy part before src makes the last src of a tag win, even the one inside data-src.
    // The quoted source may contain '>', so src="e>f" gives e>f. The pattern is static because the
    // random test comes here thousands of times.
    static const QRegularExpression image = rx(R"(<img[^>]+src\s*=\s*["']([^"']+)["'][^>]*>)",
                                               QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::MultilineOption |
                                                   QRegularExpression::DotMatchesEverythingOption);
    QList<ImageTag> tags;
    for (auto it = image.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        tags.append({m.capturedStart(), m.capturedEnd(), m.captured(1)});
    }
    return tags;
}

QString patternLinks(const QString& text) {
    // The link text may not contain '<'. A link around other markup therefore does not match, and
    // patternConvert later strips its tags and keeps the bare text.
    static const QRegularExpression link =
        rx(R"(<a[^>]*href=["']([^'"]+)["'][^>]*>([^<]*)</a>)", QRegularExpression::CaseInsensitiveOption);
    QString out;
    // End of the input already written out. Each match adds the text before it and then the
    // Markdown link; what follows the last match is added after the loop, so a text without links
    // comes back unchanged.
    qsizetype copied = 0;
    for (auto it = link.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(copied, m.capturedStart() - copied) + u'[' + m.captured(2) + QStringLiteral("](") +
               m.captured(1) + u')';
        copied = m.capturedEnd();
    }
    return out + text.mid(copied);
}

QString patternConvert(QString t) {
    // The steps depend on their order. Line breaks go first because the pattern for an opening b
    // tag would match a br tag too and turn it into "**".
    t.replace(rx(R"(<br\s*/?>)"), QStringLiteral("\n"));
    t.replace(rx("</p>"), QStringLiteral("\n\n"));
    t.replace(rx("</div>"), QStringLiteral("\n"));
    t.replace(rx("<b[^>]*>"), QStringLiteral("**"));
    t.replace(rx("</b>"), QStringLiteral("**"));
    t.replace(rx("<strong[^>]*>"), QStringLiteral("**"));
    t.replace(rx("</strong>"), QStringLiteral("**"));
    t = patternLinks(t);
    // Removes whatever tags are left, so it has to follow the steps that turn tags into Markdown.
    // It also has to precede the entities: a '<' decoded from &lt; would otherwise be taken for
    // the start of a tag.
    t.replace(rx("<[^>]*>"), QString());
    t.replace(rx("&nbsp;"), QStringLiteral(" "));
    t.replace(rx("&quot;"), QStringLiteral("\""));
    t.replace(rx("&lt;"), QStringLiteral("<"));
    t.replace(rx("&gt;"), QStringLiteral(">"));
    // Comes last of the entities, so that &amp;lt; ends as &lt; and is not decoded a second time.
    t.replace(rx("&amp;"), QStringLiteral("&"));
    t.replace(rx(R"(\n{3,})"), QStringLiteral("\n\n"));
    t.replace(rx(R"(\n\s*!\[image\]\()"), QStringLiteral("\n![image]("));
    // The blank space may span several lines and the match runs to its last newline: "(a)", three
    // blanks, a newline and an indented b keep the indent of b, but blank lines after the ')'
    // vanish.
    t.replace(rx(R"(\)\s*\n)"), QStringLiteral(")\n"));
    t.replace(rx(R"(^\s+)"), QString());
    t.replace(rx(R"(\s+$)"), QString());
    return t.trimmed();
}

// Images that could not be stored, as the paste writes them.
QStringList unstored(const QList<ImageTag>& tags) {
    QStringList out;
    // One text for each tag, in the order of the tags, since replaceImageTags gets the two lists
    // side by side.
    for (const ImageTag& tag : tags) out << QStringLiteral("![image](") + tag.source + u')';
    return out;
}

QString convertAll(const QString& html) {
    const QString decoded = decodeHtmlEntities(html);
    const QList<ImageTag> tags = findImageTags(decoded);
    return convertHtmlToMarkdown(replaceImageTags(decoded, tags, unstored(tags)));
}

// Both ways must agree on the image tags and on the whole result.
void expectSameAsPatterns(const QString& html) {
    SCOPED_TRACE(html.toStdString());
    const QString decoded = decodeHtmlEntities(html);
    const QList<ImageTag> expectedTags = patternImageTags(decoded);
    // Stops here when the tags differ, as the comparisons below would just show the same
    // difference again.
    ASSERT_EQ(findImageTags(decoded), expectedTags);
    EXPECT_EQ(replaceLinkTags(decoded), patternLinks(decoded));
    // Decoding and replaceImageTags serve both sides; finding the tags and converting the rest are
    // done separately, and those are what is compared.
    EXPECT_EQ(convertAll(html), patternConvert(replaceImageTags(decoded, expectedTags, unstored(expectedTags))));
}

}  // namespace

TEST(HtmlMarkdownTest, ClipboardHtmlBecomesMarkdown) {
    // Decoding comes before tags are stripped, so &lt;x&gt; turns into a tag and is dropped.
    // &amp;lt;kept&amp;gt; is decoded once at the start and again after the stripping, and so
    // survives in angle brackets.
    const struct {
        const char* html;
        const char* markdown;
    } cases[] = {
        {"<p>Q</p><p>A</p>", "Q\n\nA"},
        {"<p><b>Q</b><br>A</p>", "**Q**\nA"},
        {"<p>see <a class=\"x\" href=\"https://u.org/p?a=1\">the text</a> here</p>", "see [the text](https://u.org/p?a=1) here"},
        {"<p>a&lt;x&gt;b</p>", "ab"},
        {"<blockquote>Q</blockquote>", "**Q"},
        {"<p><strong style=\"a\">S</strong>&amp;T&nbsp;U &quot;v&quot;</p>", "**S**&T U \"v\""},
        {"<div>one</div><div>two<br/>three<br />four</div>", "one\ntwo\nthree\nfour"},
        {"<p>1</p>\n\n\n\n<p>2</p>", "1\n\n2"},
        {"<p>x</p>  \n  <img src=\"file:///etc/passwd\">", "x\n![image](file:///etc/passwd)"},
        {"<p>(a)   \n   b</p>", "(a)\n   b"},
        {"<p>link with <a href='u'><i>markup</i></a> inside</p>", "link with markup inside"},
        {"<p>&amp;lt;kept&amp;gt;</p>", "<kept>"},
        {"  \n<p> padded </p>\n ", "padded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(convertAll(QString::fromUtf8(c.html)), QString::fromUtf8(c.markdown));
    }
}

TEST(HtmlMarkdownTest, ImageTagsTakeTheirLastSourceAndMayRunPastAnAngleBracket) {
    const QString text = QStringLiteral(
        "<p><IMG alt=x SRC = 'one.png'></p><img data-src=\"a\" src=\"b\"><img src=\"c\" data-src=\"d\">"
        "<img alt=\"none\"><img src=\"e>f\" x>");
    QStringList sources;
    for (const ImageTag& tag : findImageTags(text)) sources << tag.source;
    EXPECT_EQ(sources, (QStringList{"one.png", "b", "d", "e>f"}));
    expectSameAsPatterns(text);
}

TEST(HtmlMarkdownTest, EqualsTheBacktrackingPatternsOnPagesAndOnRandomTagSoup) {
    const char* pages[] = {
        ("<html><body><h1>Title</h1><p>First <b>bold</b> and <strong>strong</strong>.</p>"
         "<p><img src=\"https://example.org/a.png\" width=\"10\"> after</p>"
         "<ul><li><a href=\"https://example.org\" target=\"_blank\">Example</a></li></ul>"
         "<table><tr><td>c1</td><td>c2</td></tr></table></body></html>"),
        ("<meta charset='utf-8'><div style=\"color:red\"><span>Line&nbsp;one</span><br>Line two (with)\n\n\n"
         "\t<img class=a src='x.png' /></div><p>&quot;quoted&quot; &amp; done</p>"),
        "<!-- comment --><p>unclosed <b tag and <a href=\"u\">text</a> more</p>",
        "<P>Upper</P><BR><A HREF='u'>T</A><Img Src=\"s\">",
    };
    for (const char* page : pages) expectSameAsPatterns(QString::fromUtf8(page));

    // Whole tags, broken tags and loose pieces of them.
    const QStringList pieces{"<img src='a.png'>", "<IMG alt=x SRC = \"b\" ", " src=\"c>d\"", "<img", " src", "=",
                             "'", "\"", ">", "<a href='u'>", "<A class=x HREF=\"v\">", "t</a>", "</A>", "<a",
                             " href=", "</a>", "<b>", "<b", "</b>", "<br>", "<br />", "<br", "/", "<strong x>",
                             "</strong>", "<p>", "</p>", "</div>", "<", "\n", " ", "\t", "x", "&lt;", "&gt;",
                             "&amp;", "&nbsp;", "&quot;", "quot;", "#39;", "apos;", "lt;", "amp;", "![image](", ")",
                             "<i>"};
    // A fixed seed builds the same texts in every run, so a failure can be repeated.
    QRandomGenerator random(20261214);
    int withImages = 0;
    int withLinks = 0;
    for (int round = 0; round < 2000; ++round) {
        QString html;
        // The upper bound is excluded: a text has 1 to 39 pieces.
        const int length = int(random.bounded(1, 40));
        for (int i = 0; i < length; ++i) html += pieces[int(random.bounded(pieces.size()))];
        expectSameAsPatterns(html);
        // A failed ASSERT inside expectSameAsPatterns leaves that function alone, not this loop.
        // Breaking here reports the first differing text instead of up to 2000.
        if (HasFailure()) break;
        const QString decoded = decodeHtmlEntities(html);
        // The truth value adds 0 or 1, so this counts texts with an image, not images.
        withImages += !findImageTags(decoded).isEmpty();
        withLinks += replaceLinkTags(decoded) != decoded;
    }
    // The soup must hold enough real tags to compare anything.
    EXPECT_GT(withImages, 100);
    EXPECT_GT(withLinks, 20);
}

TEST(HtmlMarkdownTest, EntitiesAreDecodedAsReplacementsInTurnWould) {
    const auto inTurn = [](QString text) {
        // &amp; is replaced after &lt; and &gt; but before the quotes. So &amp;lt; stops at &lt;,
        // while &amp;quot; becomes &quot; and then a plain quote.
        for (const auto& [entity, character] : {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"},
                                                {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}}) {
            text.replace(QLatin1String(entity), QLatin1String(character));
        }
        return text;
    };
    const char* cases[] = {"&nbsp;&lt;&gt;&quot;&#39;&apos;", "&amp;lt;", "&amp;quot;", "&amp;#39;&amp;apos;",
                           "&amp;amp;quot;", "&amp;&quot;", "&&lt;;", "&nbsp", "a & b &amp c &amp;"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(decodeHtmlEntities(QString::fromUtf8(c)), inTurn(QString::fromUtf8(c)));
    }
    EXPECT_EQ(decodeHtmlEntities(QStringLiteral("&amp;lt;&amp;quot;")), QStringLiteral("&lt;\""));
}
