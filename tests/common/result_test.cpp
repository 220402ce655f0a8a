#include "common/result.h"

#include <gtest/gtest.h>

namespace quorvelle {
namespace {

Result<int> half(int value) {
    if (value % 2 != 0) return fail("Value must be even");
    return value / 2;
}

Result<int> quarter(int value) {
    int once = TRY(half(value));
    return TRY(half(once));
}

TEST(Result, TryPassesValuesAndFirstFailureThrough) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), "Value must be even");
    EXPECT_EQ(quarter(3).error(), "Value must be even");
}

}  // namespace
}  // namespace quorvelle
