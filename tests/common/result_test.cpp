/*
 * Checks how TRY carries values and failures through nested calls, first with plain Result and
 * then with Fallible, whose error adds a kind to the sentence. Small halving functions supply the
 * failures, and sentence_only turns a Fallible back into a Result that keeps only the sentence.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/failure.h"

namespace quorvelle {
namespace {

Result<int> half(int value) {
    if (value % 2 != 0) return fail("Value must be even");
    return value / 2;
}

// Either step can fail: 6 halves to 3 and the second half refuses it, while 3 is refused at once.
Result<int> quarter(int value) {
    int once = TRY(half(value));
    return TRY(half(once));
}

TEST(Result, TryPassesValuesAndFirstFailureThrough) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), "Value must be even");
    EXPECT_EQ(quarter(3).error(), "Value must be even");
}

// Negative values stand for a cancelled caller; a plain Result passed through TRY is a
// plain failure.
Fallible<int> checked_half(int value) {
    // The range checks come before the halving, so 400 fails as too_large although it is even.
    if (value < 0) return export_cancelled();
    if (value > 100) return fail(FailureKind::too_large, "Value is too large");
    return TRY(half(value));
}

Fallible<int> checked_quarter(int value) {
    const int once = TRY(checked_half(value));
    return TRY(checked_half(once));
}

struct QuarterCase {
    int value;
    std::optional<int> quarter;
    FailureKind kind;
    const char* sentence;
};

// The row for 6 passes the first checked_half and fails in the second, inside plain half, so its
// kind is failed.
const QuarterCase quarter_cases[] = {
    {8, 2, FailureKind::failed, ""},
    {6, std::nullopt, FailureKind::failed, "Value must be even"},
    {-8, std::nullopt, FailureKind::cancelled, export_cancelled_sentence},
    {400, std::nullopt, FailureKind::too_large, "Value is too large"},
};

TEST(Failure, KindAndSentenceTravelThroughTryAndLeaveAsTheSentence) {
    for (const auto& c : quarter_cases) {
        SCOPED_TRACE(c.value);
        const Fallible<int> checked = checked_quarter(c.value);
        const Result<int> shown = sentence_only(checked_quarter(c.value));
        // A row with a quarter ends here, so its kind and sentence are never compared.
        if (c.quarter) {
            ASSERT_TRUE(checked);
            EXPECT_EQ(*checked, *c.quarter);
            ASSERT_TRUE(shown);
            EXPECT_EQ(*shown, *c.quarter);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().sentence, c.sentence);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), c.sentence);
    }
}

Fallible<void> not_cancelled(int value) {
    if (value < 0) return export_cancelled();
    return {};
}

Fallible<void> checked_even(int value) {
    // This has to come before the parity test: -2 is even, so without it the call would succeed
    // instead of reporting cancelled.
    TRY(not_cancelled(value));
    if (value % 2 != 0) return fail("Value must be even");
    return {};
}

TEST(Failure, VoidOutcomesKeepTheirKindAndLeaveAsTheSentence) {
    EXPECT_TRUE(sentence_only(checked_even(4)));
    EXPECT_EQ(checked_even(-2).error().kind, FailureKind::cancelled);
    EXPECT_EQ(sentence_only(checked_even(-2)).error(), export_cancelled_sentence);
    EXPECT_EQ(checked_even(3).error().kind, FailureKind::failed);
    EXPECT_EQ(sentence_only(checked_even(3)).error(), "Value must be even");
}

}  // namespace
}  // namespace quorvelle
