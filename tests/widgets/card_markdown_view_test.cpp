/*
 * Checks what a card looks like and does once it is rendered: its text, formulas, media, links,
 * code blocks and tables. Most tests build a view from markdown, wait for the formulas where they
 * matter and inspect the child widgets or a grabbed image. Formulas are typeset on another thread
 * after the view is built, so a description taken too early would show an unfinished card. The
 * typesetter, the desktop's link handlers and the snack bar service are shared by the whole
 * process, and the tests that use them count differences or undo their settings.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextTable>
#include <QThread>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "l10n/localization_scope.h"
#include "support/card_markdown_describe.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "services/math_typesetter.h"
#include "widgets/card_markdown_blocks.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"
#include "widgets/floating_snack_bar.h"

using namespace card_markdown;
using namespace card_markdown_describe;

// Readable failures.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// The expected strings are the notation of describe(): P is a paragraph, H a heading, C a code
// block and R a list, quote or table. In the text, {T:...} is an inline formula, {D:...} a display
// formula and {!...} one that failed, and a slash marks a line break.
TEST(CardMarkdownViewTest, RendersTheDialect) {
    // A line of three dashes is expected as six box-drawing characters, not as a ruler.
    const QString rule(6, QChar(0x2500));
    const struct {
        const char* text;
        QString expected;
    } cases[] = {
        {"", "P[ ]"},
        {"  \n \n", "P[ ]"},
        {"a\n---\nb", "P[a] P[" + rule + "] P[b]"},
        {"***", ""},
        {"a\n***\nb", "P[a] P[b]"},
        {"1. apples", "P[1. apples]"},
        {"1) apples", "R[apples]"},
        // Inside code the rewrites show: the escaped point and the box-drawing rule.
        {"```\n1. apples\n---\n```", "C[1\\. apples///" + rule + "//]"},
        // A single fence runs to the end; a fence with two words is not counted.
        {"text\n```\ncode 1\ncode 2", "P[text] C[code 1/code 2]"},
        {"```bash extra\ncode", "C[code]"},
        {"text\n\n\t\tindented code", "P[text] C[  indented code]"},
        {"\tone tab", "P[one tab]"},
        {"line one\nline two", "P[line one/line two]"},
        {"costs $5 and $10 today", "P[costs $5 and $10 today]"},
        {"$x^2$.", "P[{T:x^2}.]"},
        {"$x$y", "P[$x$y]"},
        {"( x ) here", "P[{T:x} here]"},
        {"(x) here", "P[(x) here]"},
        {"$$\n\\frac{a}{b}\n$$", "P[{D:\\frac{a}{b}}]"},
        {"before\n$$\nx\n\n$$\nafter", "P[before] P[{D:x}] P[after]"},
        {"\\[x+1\\]", "P[{D:x+1}]"},
        {"see \\[x\\]", "P[see {D:x}]"},
        {"\\ce{H2O} and \\(a_1 * b_1\\)", "P[{T:\\ce{H2O}} and {T:a_1 * b_1}]"},
        {"`$x$ stays` code", "P[$x$ stays code]"},
        {"```\n$x$ stays\n```", "C[$x$ stays]"},
        {"# Title $x$", "H[Title {T:x}]"},
        {"- [x] done\n- [ ] open", "R[\u2611 done|\u2610 open]"},
        {"| a | b |\n|---|---|\n| 1 | $x$ |", "R[|a|b|1|{T:x}|]"},
        {"~~gone~~ <b>raw</b> https://example.org", "P[gone <b>raw</b> https://example.org]"},
        {"[media:audio:x.mp3]", "AUD(null_[media:audio:x.mp3])"},
        {"[media:x.mp3]", "AUD(null_[media:x.mp3])"},
        {"[media:video:x.mp4]", "AUD(null_[media:video:x.mp4])"},
        {"see [media:image:a.png] and [media:image:b.png]",
         "P[see] IMG([media:image:a.png]) P[and] IMG([media:image:b.png])"},
        {"```\ncode [media:audio:y.mp3] more", "C[code ] AUD(null_[media:audio:y.mp3]) P[more]"},
        // Markdown images follow the block that holds them; other schemes show nothing.
        {"a ![x](media:p.png#frag) b\n\n# ![h](https://example.org/h.png)",
         "P[a  b] MDIMG(media:p.png) MDIMG(https://example.org/h.png)"},
        {"- one ![i](media:i.png)\n- ![f](file:///etc/passwd) ![q](qrc:/x.png) ![d](data:image/png;base64,AA)",
         "R[one |  ] MDIMG(media:i.png)"},
        // Private-use characters are text, also beside a formula, in code and in link targets.
        {"\uE000\uE001 and \uE0000\uE001 next to $x$", "P[\uE000\uE001 and \uE0000\uE001 next to {T:x}]"},
        {"`\uE0001\uE001` code", "P[\uE0001\uE001 code]"},
        // Nesting beyond what is drawn is shown flat.
        {"> > > > > > > > > > > > > > > > > > > > > > > > > > > > > > deep\n\n> > > > > > > > > > > > > > > > > > > > "
         "> > > > > > > > > - a\n- b",
         "R[deep] R[a] R[b]"},
    };
    for (const auto& c : cases) {
        CardMarkdownView view(QString::fromUtf8(c.text));
        // Needed before describe(): the T and D marks are only there once the formulas have been
        // typeset.
        waitForMath(view);
        EXPECT_EQ(describe(view), c.expected) << "text: " << c.text;
    }
}

TEST(CardMarkdownViewTest, MediaPiecesCarryKeysAndTheImageList) {
    CardMarkdownView view(QStringLiteral("[media:image:a.png] x [media:audio:s.mp3] [media:image:b.png]"), std::nullopt,
                          QStringLiteral("3_b"));
    const auto images = view.findChildren<InlineImageView*>();
    const auto sounds = view.findChildren<AudioButtonView*>();
    ASSERT_EQ(images.size(), 2);
    ASSERT_EQ(sounds.size(), 1);
    // The key is the prefix given to the view, an underscore and the media tag as written. A view
    // built without a prefix has "null" in that place, as the expected strings of the dialect test
    // show.
    EXPECT_EQ(sounds[0]->key(), QStringLiteral("3_b_[media:audio:s.mp3]"));
    // Each image knows all images of the card in their order, with the audio tag between them left
    // out, so the second has index 1.
    EXPECT_EQ(images[1]->viewerImages(), QStringList({"[media:image:a.png]", "[media:image:b.png]"}));
    EXPECT_EQ(images[1]->viewerIndex(), 1);
    // An unresolved image takes no room.
    EXPECT_EQ(images[0]->sizeHint(), QSize(0, 0));
}

TEST(CardMarkdownViewTest, FormulaThatCannotBeTypesetShowsItsSourceInOrange) {
    CardMarkdownView view(QStringLiteral("before $\\frac{a}$ after $x$ end"));
    waitForMath(view);
    EXPECT_EQ(describe(view), QStringLiteral("P[before {!\\frac{a}} after {T:x} end]"));
    const auto* block = view.findChild<CardMarkdownTextBlock*>();
    ASSERT_NE(block, nullptr);
    // Walks the fragments of the first text block, which holds the whole card here. A fragment is
    // a stretch of equal format, so each formula and the text around it can be checked apart.
    for (auto it = block->document()->begin().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        if (format.intProperty(FormulaStateProperty) == int(FormulaState::Failed)) {
            EXPECT_EQ(format.foreground().color(), view.style().mathError);
            EXPECT_EQ(format.font().pixelSize(), 12);
        } else if (!format.hasProperty(FormulaTexProperty)) {
            // Plain text must keep the card's own colour and size, so that the error format does
            // not spill over from the failed formula beside it. The typeset formula takes neither
            // branch.
            EXPECT_EQ(format.foreground().color(), view.style().text);
            EXPECT_EQ(format.font().pixelSize(), view.style().font.pixelSize());
        }
    }
}

TEST(CardMarkdownViewTest, TypesetsOffTheMainThreadAndOnlyOncePerFormula) {
    MathTypesetter& typesetter = MathTypesetter::instance();
    // The typesetter counts for the whole process, so the test compares with the count at its
    // start and does not depend on which tests ran earlier.
    const int before = typesetter.engineRuns();
    // The same formula stands here twice, and one engine run has to serve both. It must be one
    // that no earlier card has used, or the cache would answer and nothing would be waiting.
    CardMarkdownView first(QStringLiteral("$\\sqrt{q_{17}}$ and $\\sqrt{q_{17}}$"));
    EXPECT_TRUE(first.waitingForMath());  // nothing is typeset while the view is built
    waitForMath(first);
    EXPECT_EQ(typesetter.engineRuns() - before, 1);
    // The thread that runs the engine must not be the one that builds the widgets, which would
    // otherwise stand still while a formula is typeset.
    EXPECT_NE(typesetter.lastRunThread(), QThread::currentThread());

    CardMarkdownView again(QStringLiteral("$\\sqrt{q_{17}}$"));
    EXPECT_FALSE(again.waitingForMath());  // straight from the cache
    EXPECT_EQ(typesetter.engineRuns() - before, 1);
    EXPECT_EQ(describe(again), QStringLiteral("P[{T:\\sqrt{q_{17}}}]"));
}

// Stands in for the desktop: it records each address it is handed instead of opening it.
// QDesktopServices calls the handler by the name of its slot, so open() has to be known to the
// meta-object system. That is also why the moc output is included at the end, as the class is
// defined in a source file.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

TEST(CardMarkdownViewTest, OpensOnlyWebAndMailLinks) {
    LinkCatcher catcher;
    // The schemes that must be refused get the handler too. If one were let through, it would be
    // recorded and fail the test instead of starting a program.
    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");

    CardMarkdownView view(QStringLiteral("[site](https://example.org/a) and x"));
    QSignalSpy failed(&view, &CardMarkdownView::linkFailed);
    const struct {
        const char* address;
        bool opens;
        bool fails;
    } cases[] = {
        {"https://example.org/a", true, false},
        {"http://example.org", true, false},
        {"mailto:someone@example.org", true, false},
        {"file:///etc/passwd", false, true},
        {"javascript:alert(1)", false, true},
        {"relative/path", false, true},
        {"http://exa mple.org/%zz", false, false},  // not a valid address: nothing happens
    };
    for (const auto& c : cases) {
        catcher.opened.clear();
        failed.clear();
        // The checks follow without a wait, so launchUrl() has to hand over the address or report
        // the failure before it returns.
        view.launchUrl(QString::fromLatin1(c.address));
        EXPECT_EQ(!catcher.opened.isEmpty(), c.opens) << c.address;
        // Refusing and ignoring are told apart: a valid address of a refused scheme gives exactly
        // one signal, an invalid address gives none.
        EXPECT_EQ(failed.size(), c.fails ? 1 : 0) << c.address;
        if (!failed.isEmpty())
            EXPECT_EQ(failed.first().first().toString(), LocalizationScope::instance().localizations().cannotOpenLink());
    }
    EXPECT_EQ(LocalizationScope::resolve(QStringLiteral("en")).cannotOpenLink(), QStringLiteral("Unable to open link"));

    // A click on the link text opens it.
    view.resize(400, view.heightForWidth(400));
    view.show();
    auto* block = view.findChild<CardMarkdownTextBlock*>();
    ASSERT_NE(block, nullptr);
    QPoint onLink(-1, -1);
    // Looks along the middle of the block for the first x that has an anchor, then goes two pixels
    // further so that the click lands inside the link and not on its edge.
    for (int x = 0; x < block->width() && onLink.x() < 0; ++x)
        if (!block->anchorAt(QPoint(x, block->height() / 2)).isEmpty()) onLink = QPoint(x + 2, block->height() / 2);
    // Still negative if no anchor was found, and a click there would prove nothing.
    ASSERT_GE(onLink.x(), 0);
    catcher.opened.clear();
    QTest::mouseClick(block, Qt::LeftButton, {}, onLink);
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/a"))});

    // A mail link reaches the desktop with its address and visible fields only.
    const struct {
        // The field names are compared decoded and without regard to their place: "%61ttach" reads
        // as "attach" and is dropped from between Subject and body. When no field is left, the
        // question mark goes as well.
        const char* link;
        const char* handed;
    } mails[] = {
        {"mailto:a@example.org?attach=/etc/passwd&subject=Hi%20there", "mailto:a@example.org?subject=Hi%20there"},
        {"mailto:a@example.org?Subject=x&%61ttach=/etc/passwd&body=b&cc=c@example.org&bcc=d@example.org&x-header=1",
         "mailto:a@example.org?Subject=x&body=b&cc=c@example.org&bcc=d@example.org"},
        {"mailto:a@example.org?attachment=~/.ssh/id_rsa", "mailto:a@example.org"},
    };
    for (const auto& m : mails) {
        catcher.opened.clear();
        view.launchUrl(QString::fromLatin1(m.link));
        ASSERT_EQ(catcher.opened.size(), 1) << m.link;
        // The fully encoded form keeps "%20" as it is, so the comparison also shows that the
        // subject was passed on without being decoded.
        EXPECT_EQ(catcher.opened.first().toString(QUrl::FullyEncoded), QString::fromLatin1(m.handed)) << m.link;
    }

    // The handlers are set for the whole process and point at a local object, so they are taken
    // back before it goes out of scope.
    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

namespace {

// Gives the frame the colours of the theme, so that the background in a screenshot matches the
// card style drawn on it.
QPalette samplePalette(bool dark) { return AppTheme::palette(AppTheme::roles(dark)); }

// Holds five formulas that can be typeset (the fraction, the water, the matrix, the aligned lines
// and the mass in the table) and a broken one at the end. The screenshot test counts them, so a
// formula added here changes its numbers too. The raw string keeps the backslashes and line breaks
// as written.
const char* kSampleCard = R"(# Sample card

A fraction $\frac{a+b}{c}$, water \ce{H2O} and a [link](https://example.org).

$$
\begin{pmatrix} 1 & 2 \\ 3 & 4 \end{pmatrix}
$$

$$
\begin{aligned} f(x) &= (x+1)^2 \\ &= x^2 + 2x + 1 \end{aligned}
$$

| Term | Value |
|------|-------|
| mass | $m = 2\,\mathrm{kg}$ |
| **speed** | ~~3~~ 4 m/s |

```
int main() { return 0; }
```

- [x] learn the fraction
- [ ] learn the matrix

Broken: $\frac{1}$ stays readable.)";

}  // namespace

TEST(CardMarkdownViewTest, SampleCardScreenshots) {
    const QString outDir = qEnvironmentVariable("QUIBBET_TEST_OUTPUT_DIR");
    // The pictures are kept after the run, so the test stops at once if their directory is neither
    // there nor can be made.
    ASSERT_TRUE(QDir().mkpath(outDir));
    for (bool dark : {false, true}) {
        QWidget frame;
        frame.setPalette(samplePalette(dark));
        frame.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* view = new CardMarkdownView(QString::fromUtf8(kSampleCard),
                                          CardMarkdownStyle::fromTheme(AppTheme::roles(dark)), std::nullopt, &frame);
        layout->addWidget(view);
        // The formulas are settled before the height is worked out, so the frame is sized for the
        // finished card.
        waitForMath(*view);
        // The height of a card depends on its width because the text wraps, so it is asked for at
        // 640 and then set with one pixel to spare.
        frame.resize(640, layout->heightForWidth(640) + 1);
        frame.show();
        QCoreApplication::processEvents();
        const QImage shot = frame.grab().toImage();
        EXPECT_GT(shot.height(), 400);
        const QString path = outDir + (dark ? QStringLiteral("/card_markdown_dark.png") : QStringLiteral("/card_markdown_light.png"));
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
        // The card shows every formula but the broken one as an image.
        QList<FormulaInfo> formulas;
        for (auto* block : view->findChildren<CardMarkdownTextBlock*>()) formulas << block->formulas();
        int typeset = 0, failed = 0;
        // Anything but Typeset counts as failed, so a formula that never got its image would show
        // up in both numbers.
        for (const auto& f : formulas) (f.state == FormulaState::Typeset ? typeset : failed)++;
        EXPECT_EQ(typeset, 5);
        EXPECT_EQ(failed, 1);
    }
}

TEST(CardMarkdownViewTest, CodeBlockKeepsIndentationAndShowsEveryLine) {
    // The long line has to be wider than the view, which is 420 less two margins of 24, so 372
    // pixels. Otherwise no scroll bar would be needed and the checks below would have nothing to
    // show.
    const QString card = QStringLiteral(
        "```\n"
        "def area(r):\n"
        "    if r < 0:\n"
        "        raise ValueError(\"negative radius, which no circle has, so nothing can be computed here\")\n"
        "    return 3.14159 * r * r\n"
        "```");
    for (bool dark : {false, true}) {
        QWidget frame;
        frame.setPalette(samplePalette(dark));
        frame.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* view = new CardMarkdownView(card, CardMarkdownStyle::fromTheme(AppTheme::roles(dark)), std::nullopt, &frame);
        layout->addWidget(view);
        frame.resize(420, layout->heightForWidth(420) + 1);
        // Needed before the checks: a scroll bar counts as visible only when the window around it
        // is shown, and the layout gets its final sizes with the events that follow.
        frame.show();
        QCoreApplication::processEvents();

        auto* block = view->findChild<CardMarkdownCodeBlock*>();
        ASSERT_NE(block, nullptr);
        auto* label = block->findChild<QLabel*>();
        auto* scroll = block->findChild<QScrollArea*>();
        ASSERT_TRUE(label && scroll);
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
        // Centred code would lose the indentation that gives these lines their meaning, so both
        // the left flag and the absence of the centred one are checked.
        EXPECT_FALSE(label->alignment() & Qt::AlignHCenter);
        EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible()) << "the long line scrolls sideways";
        // The last line is whole: the visible part of the code is as high as all its lines.
        EXPECT_GE(scroll->viewport()->height(), label->sizeHint().height());

        saveScreenshot(&frame, dark ? QStringLiteral("card_code_block_dark") : QStringLiteral("card_code_block_light"));
    }
}

TEST(CardMarkdownViewTest, CodeBlocksAndTablesShareTheCardsWidth) {
    // 300 letters without a space cannot wrap and are wider than the wider of the two frames, so
    // this block has to scroll at both sizes.
    const QString wide(300, QLatin1Char('w'));
    const QString card = QStringLiteral("```\nx = 1\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\n") + wide +
                         QStringLiteral("\n```");
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new CardMarkdownView(card, CardMarkdownStyle::fromTheme(AppTheme::roles(false)), std::nullopt, &frame);
    layout->addWidget(view);
    // The same view is resized from 420 to 1200, so the blocks also have to grow with the card and
    // not keep the width they first had.
    for (int width : {420, 1200}) {
        frame.resize(width, layout->heightForWidth(width) + 1);
        frame.show();
        QCoreApplication::processEvents();
        const QList<CardMarkdownCodeBlock*> blocks = view->findChildren<CardMarkdownCodeBlock*>();
        ASSERT_EQ(blocks.size(), 2);
        // Code blocks are widgets of their own type, so the first text block is the table.
        // value(0) gives a null pointer on an empty list, which the next line catches.
        const auto* table = view->findChildren<CardMarkdownTextBlock*>().value(0);
        ASSERT_TRUE(table);
        // A short block is as wide as the table beside it; a long one as wide, scrolling past it.
        EXPECT_EQ(blocks[0]->width(), view->width()) << width;
        EXPECT_EQ(blocks[1]->width(), view->width()) << width;
        // One pixel is allowed for rounding when the table's width is shared out among its
        // columns.
        EXPECT_GE(table->width(), view->width() - 1) << width;
        EXPECT_TRUE(blocks[1]->findChild<QScrollArea*>()->horizontalScrollBar()->isVisible()) << width;
        // The short block must not show a bar: the long block's width belongs to its own scroll
        // area and must not spread to its neighbour.
        EXPECT_FALSE(blocks[0]->findChild<QScrollArea*>()->horizontalScrollBar()->isVisible()) << width;
    }
}

TEST(CardMarkdownViewTest, OneLineAndTableScreenshotsInTheDarkTheme) {
    QWidget frame;
    frame.setPalette(samplePalette(true));
    frame.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* view = new CardMarkdownView(QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |"),
                                      CardMarkdownStyle::fromTheme(AppTheme::roles(true)), std::nullopt, &frame);
    layout->addWidget(view);
    frame.resize(420, layout->heightForWidth(420) + 1);
    frame.show();
    QCoreApplication::processEvents();
    const QImage shot(saveScreenshot(&frame, QStringLiteral("card_table_dark")));
    ASSERT_FALSE(shot.isNull());
    // The table's left grid line (no text is that close to it) stands well apart from the fill.
    const QColor fill = AppTheme::roles(true).surface;
    // The image is measured in device pixels, the layout in logical ones: at a ratio of 2, x = 24
    // is column 48 of the image.
    const qreal dpr = shot.devicePixelRatio();
    int strongest = 0;
    // The left margin is 24, so the table's edge lies within the ten columns from 20 to 29. The
    // exact column does not matter, since only the strongest difference is kept.
    for (int x = 20; x < 30; ++x) {
        const QColor c = shot.pixelColor(int(x * dpr), shot.height() / 2);
        strongest = std::max(strongest, std::abs(c.lightness() - fill.lightness()));
    }
    // Lightness runs from 0 to 255. A line that nearly melts into the dark fill stays below 40 and
    // fails.
    EXPECT_GT(strongest, 40);
}

using CardMarkdownLinkTest = WidgetTest;

TEST_F(CardMarkdownLinkTest, RefusedLinkShowsAnErrorMessageOnScreen) {
    // The message needs a host to appear on, and it is taken away again at the end because the
    // service outlives this test's window.
    FloatingSnackBarService::instance().setNavigator(host);
    auto* view = new CardMarkdownView(QStringLiteral("[x](file:///etc/passwd)"));
    // The window takes ownership of the view, so it is not deleted here.
    window->setCentralWidget(view);
    view->show();
    view->launchUrl(QStringLiteral("file:///etc/passwd"));
    // The view is not asked for a signal this time: the message must reach the screen by itself,
    // before launchUrl() returns.
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), QString("Unable to open link"));
    FloatingSnackBarService::instance().setNavigator(nullptr);
}

#include "card_markdown_view_test.moc"
