/*
 * Checks that shortestDouble() writes a text that reads back as the very same double, with whole
 * numbers such as 2 written as "2.0".
 */
#include <gtest/gtest.h>

#include <limits>

#include "utils/number_format.h"

TEST(NumberFormat, ShortestDoubleReadsBackAndKeepsThePoint) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},     {0.9, "0.9"},          {1.5, "1.5"},       {0.25, "0.25"},   {-3.0, "-3.0"},
        {0.1 + 0.2, "0.30000000000000004"},      {30.0, "30.0"},     {1e21, "1e+21"},  {1e-7, "1e-7"},
        {123456789.125, "123456789.125"},        {0.0, "0.0"},       {2.4996, "2.4996"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberFormat::shortestDouble(c.value).toStdString(), c.text);
        // The comparison is exact on purpose: 0.1 + 0.2 needs its 17 digits, as "0.3" would read
        // back as a different double.
        EXPECT_EQ(NumberFormat::shortestDouble(c.value).toDouble(), c.value);
    }
}
