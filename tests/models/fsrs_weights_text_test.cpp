/*
 * Checks how a list of FSRS weights is turned into comma-separated text and read back. Formatting
 * and parsing are tested against each other: what the formatter writes must parse to an equal
 * list, while the single-number reader sets what the list reader takes or drops. The last test
 * switches the process-wide numeric locale and puts it back, because reading must not depend on
 * it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "models/app_settings.h"
#include "models/fsrs_weights_text.h"

namespace {

TEST(FsrsWeightsTextTest, FormatIsShortestRoundTripWithWholeNumbersKeepingAFraction) {
    const QString defaults = FsrsWeightsText::format(AppSettings::defaultFsrsWeights());
    EXPECT_TRUE(defaults.startsWith("0.212, 1.2931, 2.3065, 8.2956, ")) << defaults.toStdString();
    EXPECT_TRUE(defaults.endsWith(", 0.0658, 0.1542")) << defaults.toStdString();
    EXPECT_EQ(FsrsWeightsText::parse(defaults), AppSettings::defaultFsrsWeights());

    // A whole number gets ".0" unless it is written with an exponent: 2 gives "2.0", but 1e21
    // gives "1e+21". 0.1 + 0.2 is not the double nearest to 0.3, so it needs 17 digits to read
    // back unchanged.
    EXPECT_EQ(FsrsWeightsText::format({2, 0.1 + 0.2, -3, 1e21, 1e-7}),
              "2.0, 0.30000000000000004, -3.0, 1e+21, 1e-7");
    // Every text reads back as the same doubles.
    const QList<double> odd{0.1 + 0.2, 1e21, 1e-7, 123456.789, -0.0, 5e-324};
    // 5e-324 is the smallest positive double. List equality compares with ==, for which -0.0 and
    // 0.0 are equal.
    EXPECT_EQ(FsrsWeightsText::parse(FsrsWeightsText::format(odd)), odd);
}

TEST(FsrsWeightsTextTest, OnlyDecimalNumbersRead) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* piece;
        std::optional<double> value;
    };
    // A number that is well formed but out of range still has a value: "1e400" reads as infinity
    // and "1e-400" as 0. An empty optional means the text is not a plain decimal number, so the
    // words "inf" and "nan" and hexadecimal forms give nothing.
    const Row rows[] = {
        {"1", 1},          {" -2.5\n", -2.5}, {"+.5", 0.5},       {"3.", 3},         {"1e3", 1000},
        {"1E-2", 0.01},    {"2e+1", 20},      {"1e400", inf},     {"-1e400", -inf},  {"1e-400", 0},
        {"", {}},          {"  ", {}},        {"nan", {}},        {"NaN", {}},       {"inf", {}},
        {"Infinity", {}},  {"0x10", {}},      {"0x1p3", {}},      {"1,5", {}},       {"1.5.2", {}},
        {"1 2", {}},       {"e5", {}},        {".", {}},          {"1e", {}},        {"x", {}},
        {"１", {}},  // full-width digit
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.piece);
        EXPECT_EQ(FsrsWeightsText::parseNumber(QString::fromUtf8(row.piece)), row.value);
    }
}

TEST(FsrsWeightsTextTest, ParseSplitsAtCommasAndSkipsWhatDoesNotRead) {
    // The unreadable piece is dropped without a gap, so 3 moves up to index 2.
    EXPECT_EQ(FsrsWeightsText::parse("1, 2, x, 3"), (QList<double>{1, 2, 3}));
    EXPECT_EQ(FsrsWeightsText::parse("1,2,\n3,"), (QList<double>{1, 2, 3}));
    // Without commas this is one piece, and inner spaces make that piece unreadable.
    EXPECT_TRUE(FsrsWeightsText::parse("1 2 3 4").isEmpty());
    EXPECT_TRUE(FsrsWeightsText::parse("").isEmpty());
}

TEST(FsrsWeightsTextTest, ReadingIgnoresTheLocaleDecimalComma) {
    // Passing nullptr only asks for the current locale. The result is copied into a string because
    // a later setlocale call may overwrite the buffer it points to.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // Where no such locale is installed the call fails and the test still holds.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(FsrsWeightsText::parseNumber(u"0.25"), 0.25);
    // The locale belongs to the whole process, so later tests would run with the decimal comma if
    // it stayed set.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
