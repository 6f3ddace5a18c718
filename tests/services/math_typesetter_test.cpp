/*
 * Runs formulas through MathTypesetter and checks which thread does the work, when the cache
 * spares an engine run, and how bad, slow or oversized formulas are reported. Tests build requests
 * with req, then await typeset for a result or call request to start work without waiting. The
 * counters and cached show what happened inside; each test makes its own typesetter, so they start
 * afresh. Slow cases lean on the budget: ten minutes keeps a formula running, 50 ms ends it.
 */
#include <gtest/gtest.h>

#include <QThread>

#include "services/math_typesetter.h"
#include "support/async.h"

namespace {

// The pixel size is fixed at 16, which the height check in the first test relies on.
MathRequest req(const QString& tex, bool display = false, QColor color = Qt::black) {
    MathRequest r;
    r.tex = tex;
    r.display = display;
    r.pixelSize = 16;
    r.color = color;
    return r;
}

// Fraction bar and glyphs are drawn in the requested colour.
bool hasColour(const QImage& image, QColor colour) {
    // Partly transparent pixels are skipped, so blended glyph edges cannot match by chance; each
    // channel may be off by up to 7. An empty image gives false.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255 && qAbs(c.red() - colour.red()) < 8 && qAbs(c.green() - colour.green()) < 8 &&
                qAbs(c.blue() - colour.blue()) < 8)
                return true;
        }
    return false;
}

}  // namespace

TEST(MathTypesetterTest, TypesetsOffTheMainThreadAndCachesRepeats) {
    MathTypesetter typesetter;
    const MathImage first = test_support::await(typesetter.typeset(req(QStringLiteral("\\frac{a}{b}"))));
    ASSERT_TRUE(first.ok()) << first.error.toStdString();
    // A null thread would also differ from the current one, so it is ruled out first.
    EXPECT_NE(typesetter.lastRunThread(), nullptr);
    EXPECT_NE(typesetter.lastRunThread(), QThread::currentThread());
    EXPECT_EQ(typesetter.lastRunThread(), typesetter.engineThread());
    // A fraction stands taller than one line of text and reaches below the baseline.
    const QSizeF size = first.image.deviceIndependentSize();
    EXPECT_GT(size.height(), 16);
    EXPECT_GT(first.baseline, 0);
    EXPECT_LT(first.baseline, size.height());
    EXPECT_EQ(typesetter.engineRuns(), 1);

    const MathImage again = test_support::await(typesetter.typeset(req(QStringLiteral("\\frac{a}{b}"))));
    EXPECT_EQ(typesetter.engineRuns(), 1);
    // QImage compares by content, so this proves equal pixels; the unchanged run count above is
    // what proves the cache was used.
    EXPECT_EQ(again.image, first.image);

    // Another colour redraws the same engine output; display style is a new formula.
    const MathImage red = test_support::await(typesetter.typeset(req(QStringLiteral("\\frac{a}{b}"), false, QColor(200, 0, 0))));
    EXPECT_TRUE(hasColour(red.image, QColor(200, 0, 0)));
    EXPECT_FALSE(hasColour(red.image, Qt::black));
    EXPECT_EQ(typesetter.engineRuns(), 1);
    test_support::await(typesetter.typeset(req(QStringLiteral("\\frac{a}{b}"), true)));
    EXPECT_EQ(typesetter.engineRuns(), 2);
}

TEST(MathTypesetterTest, CommonPackagesWorkAndBadFormulasReportErrors) {
    MathTypesetter typesetter;
    // The last three formulas break in different ways: a missing argument, an unknown macro and a
    // group left open. A failure comes back as an ordinary result with its error text filled.
    const struct {
        const char* tex;
        bool ok;
    } cases[] = {
        {"\\ce{H2O}", true},
        {"\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}", true},
        {"\\begin{aligned} x &= 1 \\\\ y &= 2 \\end{aligned}", true},
        {"\\pu{123 kJ/mol}", true},
        {"\\frac{a}", false},
        {"\\undefinedmacro{x}", false},
        {"x^{", false},
    };
    for (const auto& c : cases) {
        const MathImage image = test_support::await(typesetter.typeset(req(QString::fromUtf8(c.tex), true)));
        EXPECT_EQ(image.ok(), c.ok) << c.tex << " " << image.error.toStdString();
        if (!c.ok) EXPECT_FALSE(image.error.isEmpty()) << c.tex;
    }
}

TEST(MathTypesetterTest, ConcurrentRequestsForOneFormulaRunOnce) {
    MathTypesetter typesetter;
    int readies = 0;
    QObject::connect(&typesetter, &MathTypesetter::ready, [&] { ++readies; });
    typesetter.request(req(QStringLiteral("e^{i\\pi}")));
    typesetter.request(req(QStringLiteral("e^{i\\pi}")));
    test_support::await(typesetter.typeset(req(QStringLiteral("e^{i\\pi}"))));
    EXPECT_EQ(typesetter.engineRuns(), 1);
    EXPECT_EQ(readies, 1);
    EXPECT_NE(typesetter.cached(req(QStringLiteral("e^{i\\pi}"))), nullptr);
}

namespace {
// mhchem takes minutes over this.
const QString kEndlessFormula = QStringLiteral("\\ce{") + QString(3000, u'(') + QStringLiteral("}");
}  // namespace

TEST(MathTypesetterTest, FormulaOverItsBudgetIsGivenUpWithoutHoldingUpOthers) {
    MathTypesetter typesetter;
    // Long enough that only the interruption below can end the endless formula.
    typesetter.setBudgetForTesting(std::chrono::minutes(10));
    typesetter.request(req(kEndlessFormula));
    const MathImage normal = test_support::await(typesetter.typeset(req(QStringLiteral("\\sqrt{2}"))));
    EXPECT_TRUE(normal.ok()) << normal.error.toStdString();
    EXPECT_EQ(typesetter.cached(req(kEndlessFormula)), nullptr);  // still running meanwhile

    typesetter.setBudgetForTesting(std::chrono::milliseconds(50));
    // Asks again for the formula that is already running, now under the short budget, and gets the
    // time-out as its result.
    const MathImage given = test_support::await(typesetter.typeset(req(kEndlessFormula)));
    EXPECT_FALSE(given.ok());
    EXPECT_EQ(given.error, QStringLiteral("The formula took too long to typeset"));

    // The interrupted engine starts afresh and typesets again.
    typesetter.setBudgetForTesting(std::chrono::minutes(10));
    const MathImage after = test_support::await(typesetter.typeset(req(QStringLiteral("\\frac{1}{3}"))));
    EXPECT_TRUE(after.ok()) << after.error.toStdString();
}

TEST(MathTypesetterTest, FormulaNobodyWaitsForAnyMoreIsDroppedFromTheQueue) {
    MathTypesetter typesetter;
    typesetter.setBudgetForTesting(std::chrono::minutes(10));
    // Differing in display style makes these two separate formulas, so the second does not join
    // the first.
    typesetter.request(req(kEndlessFormula));
    typesetter.request(req(kEndlessFormula, true));  // both engines busy
    typesetter.request(req(QStringLiteral("a+b")));
    typesetter.request(req(QStringLiteral("c+d")));
    // Running formulas are not in this count: four requests, two of them running, leave two.
    EXPECT_EQ(typesetter.queuedCount(), 2);
    typesetter.release(MathTypesetter::cacheKey(req(QStringLiteral("a+b"))));
    EXPECT_EQ(typesetter.queuedCount(), 1);
    // The short budget gets the endless runs out of the way, so that c+d can have an engine.
    typesetter.setBudgetForTesting(std::chrono::milliseconds(50));
    test_support::await(typesetter.typeset(req(QStringLiteral("c+d"))));
    EXPECT_EQ(typesetter.queuedCount(), 0);
    EXPECT_EQ(typesetter.cached(req(QStringLiteral("a+b"))), nullptr);  // never typeset
}

TEST(MathTypesetterTest, HugeFormulaIsRefusedBeforeDrawingAndNotTypesetAgain) {
    MathTypesetter typesetter;
    // With an em of 16 pixels the rule would measure 32000 by 32000, over a billion pixels.
    const MathImage huge = test_support::await(typesetter.typeset(req(QStringLiteral("\\rule{2000em}{2000em}"))));
    EXPECT_EQ(huge.error, QStringLiteral("The typeset formula is too large to draw"));
    ASSERT_NE(typesetter.cached(req(QStringLiteral("\\rule{2000em}{2000em}"))), nullptr);
    // The refusal is cached like a result, so this must not start a run. Processing events lets
    // posted work go ahead before the count is read.
    typesetter.request(req(QStringLiteral("\\rule{2000em}{2000em}")));
    QCoreApplication::processEvents();
    EXPECT_EQ(typesetter.engineRuns(), 1);
    // A long line is wide but not large: it is drawn.
    typesetter.setBudgetForTesting(std::chrono::minutes(10));
    // Eighty terms and a closing x that gives the last plus its right-hand side. A term needs
    // about 26 pixels on average to pass 2048.
    const MathImage wide = test_support::await(typesetter.typeset(req(QStringLiteral("x_{1} + ").repeated(80) + QStringLiteral("x"))));
    EXPECT_TRUE(wide.ok()) << wide.error.toStdString();
    EXPECT_GT(wide.image.width(), 2048);
}

