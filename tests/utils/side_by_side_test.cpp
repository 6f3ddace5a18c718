#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "utils/side_by_side.h"

namespace {

// A part that throws reaches the caller once every part is done, the first in part order;
// before, it ended the whole process.
TEST(SideBySide, EveryPartRunsAndTheFirstFailureReachesTheCaller) {
    std::atomic<int> ran{0};
    try {
        sideBySide(4, [&](int part) {
            ++ran;
            if (part >= 2) throw std::runtime_error("part " + std::to_string(part));
        });
        FAIL() << "no failure reached the caller";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "part 2");
    }
    EXPECT_EQ(ran.load(), 4);

    int parts = 0;
    sideBySide(1, [&](int) { ++parts; });
    EXPECT_EQ(parts, 1);
}

}  // namespace
