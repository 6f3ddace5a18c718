/*
 * Times the conversion of pasted HTML to Markdown on three generated inputs: ordinary markup, and
 * unclosed tags with or without one final closing bracket. Each benchmark builds its text before
 * the timed loop and hands it to convert, which repeats the same sequence of HtmlMarkdown calls on
 * it.
 */
#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>

#include "bench_main.h"
#include "utils/html_markdown.h"

// The text work of one paste of clipboard HTML (entities, image tags, links, tags, blank
// runs) on 5 MB. Run with QT_ENABLE_REGEXP_JIT=0 too: nothing here may depend on the JIT.
namespace {

constexpr qsizetype kSize = 5 * 1024 * 1024;

QString repeatTo(const QString& block, qsizetype size) {
    QString out;
    // Whole blocks are appended, so the result can overshoot size by less than one block; the
    // extra room avoids a reallocation. An empty block would never end the loop.
    out.reserve(size + block.size());
    while (out.size() < size) out += block;
    return out;
}

QString realPage() {
    const QString block = QStringLiteral(
        "<div class=\"article\"><h2 id=\"s\">Section</h2><p>Some <b>bold</b> and <strong class=\"x\">strong</strong> "
        "text with a <a href=\"https://example.org/page?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">link</a>, "
        "an entity &nbsp;&lt;tag&gt; and &quot;quotes&quot;.<br>Next line<br/>and more.</p>\n"
        "<p><img class=\"photo\" alt=\"A picture\" src=\"https://example.org/images/p.png\" width=\"400\"></p>\n"
        "<ul><li><span style=\"color:red\">item (one)</span></li>\n\n\n<li>item two</li></ul></div>\n");
    return repeatTo(block, kSize);
}

// Thousands of tags that never close, then a megabyte of blanks and line breaks.
QString hostilePage(bool closedAtTheEnd) {
    // Leaves 4 MiB for the unclosed tags, since 1 MiB of blanks follows.
    QString text = repeatTo(QStringLiteral("<img <a href= <b < x src= ' "), kSize - 1024 * 1024);
    text += repeatTo(QStringLiteral(" \n"), 1024 * 1024);
    text += QStringLiteral("x)");
    // With this single bracket, a search for the end of any earlier tag succeeds only after
    // crossing the remaining text.
    if (closedAtTheEnd) text += u'>';
    return text;
}

void convert(benchmark::State& state, const QString& html) {
    for (auto _ : state) {
        const QString decoded = HtmlMarkdown::decodeHtmlEntities(html);
        const QList<HtmlMarkdown::ImageTag> tags = HtmlMarkdown::findImageTags(decoded);
        QStringList replacements;
        // One replacement per tag, in the same order, because replaceImageTags takes the two lists
        // together with the decoded text the tags were found in.
        for (const HtmlMarkdown::ImageTag& tag : tags) replacements << QStringLiteral("![image](") + tag.source + u')';
        const QString markdown =
            HtmlMarkdown::convertHtmlToMarkdown(HtmlMarkdown::replaceImageTags(decoded, tags, replacements));
        benchmark::DoNotOptimize(markdown.size());
    }
}

void BM_RealPage(benchmark::State& state) { convert(state, realPage()); }
void BM_HostileUnclosedTags(benchmark::State& state) { convert(state, hostilePage(false)); }
void BM_HostileTagsClosedAtTheEnd(benchmark::State& state) { convert(state, hostilePage(true)); }

BENCHMARK(BM_RealPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUnclosedTags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileTagsClosedAtTheEnd)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
