#include "process/arguments.h"

#include <gtest/gtest.h>

using namespace quorvelle::process;

TEST(ProcessArguments, ShortestHasNoExponentAndNoPointForWholeValues) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {3.0, "3"}, {0.1, "0.1"}, {12.5, "12.5"}, {1e-7, "0.0000001"}, {1e16, "10000000000000000"},
        {29.97002997002997, "29.97002997002997"}, {0.0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.value;
}

TEST(ProcessArguments, FixedRoundsToTheGivenDecimals) {
    EXPECT_EQ(fixed(2.0 / 3.0, 3), "0.667");
    EXPECT_EQ(fixed(1.0, 3), "1.000");
    EXPECT_EQ(fixed(0.3, 9), "0.300000000");
    EXPECT_EQ(fixed(1.4 + 0.5, 15), "1.900000000000000");
    EXPECT_EQ(fixed(12.0, 6), "12.000000");
}

// Frame counts and sizes go into filter graphs and file names: no grouping, no sign, and
// the full range of a frame count.
TEST(ProcessArguments, WholeIsPlainDecimalOverTheFullRange) {
    struct Case { std::uint64_t value; const char* text; };
    const Case cases[] = {{0, "0"}, {30, "30"}, {1920, "1920"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const auto& c : cases) EXPECT_EQ(whole(c.value), c.text) << c.value;
}
