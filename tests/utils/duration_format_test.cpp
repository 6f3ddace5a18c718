/*
 * Checks two ways to write seconds as text: duration() with the two largest units and perCard()
 * with one decimal.
 */
#include <gtest/gtest.h>

#include "utils/duration_format.h"

TEST(DurationFormat, TwoLargestUnits) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "0s"},           {59, "59s"},       {60, "1m 0s"},     {3'599, "59m 59s"}, {3'600, "1h 0m"},
        {86'399, "23h 59m"}, {86'400, "1d 0h"}, {90'061, "1d 1h"}, {-5, "-5s"},        {270, "4m 30s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationFormat::duration(seconds), text) << seconds;
}

TEST(DurationFormat, PerCardKeepsOneDecimal) {
    // The unit is chosen before rounding: 59.96 is below 60 and stays in seconds as "60.0s", while
    // 60 becomes "1.0m".
    const std::pair<double, const char*> cases[] = {
        {7.5, "7.5s"}, {60, "1.0m"}, {59.96, "60.0s"}, {90, "1.5m"}, {0, "0.0s"}, {3'600, "60.0m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationFormat::perCard(seconds), text) << seconds;
}
