/*
 * Checks that ActivityGate counts running operations through the permits it hands out and turns
 * new operations away while an update permit is held. A permit keeps its slot for as long as its
 * owner lives, so the tests open and close scopes and read state() on either side.
 */
#include "activity/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorvelle::activity {
namespace {

TEST(ActivityGate, CountsPermitsUntilEachIsDropped) {
    ActivityGate gate;
    {
        auto first = gate.operation();
        ASSERT_TRUE(first);
        {
            auto second = gate.operation();
            ASSERT_TRUE(second);
            EXPECT_EQ(gate.state().operations, 2u);
        }
        EXPECT_EQ(gate.state().operations, 1u);
        // A permit moved into another owner is given back once, by its last owner.
        auto moved = std::move(*first);
        EXPECT_EQ(gate.state().operations, 1u);
    }
    // moved is destroyed before first, and first holds only a moved-from permit by then, so the
    // count falls from 1 to 0 once.
    EXPECT_EQ(gate.state().operations, 0u);
}

TEST(ActivityGate, PermitOnAFailurePathGivesItsSlotBack) {
    ActivityGate gate;
    auto work = [&]() -> Result<int> {
        // The permit is a local of the lambda, so the failure return below destroys it before the
        // caller looks at the count.
        auto permit = gate.operation();
        if (!permit) return fail(permit.error());
        return fail("the command failed");
    };
    EXPECT_FALSE(work());
    EXPECT_EQ(gate.state().operations, 0u);
}

TEST(ActivityGate, RefusesOperationsWhileAnUpdateInstalls) {
    ActivityGate gate;
    auto running = gate.operation();
    ASSERT_TRUE(running);
    {
        auto update = gate.update();
        ASSERT_TRUE(update);
        EXPECT_TRUE(gate.state().updating);
        auto refused = gate.operation();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "An update is installing");
        EXPECT_EQ(gate.state().operations, 1u);
        // A second update is refused too while the first permit lives.
        EXPECT_FALSE(gate.update());
    }
    // Giving the update permit back clears the flag and leaves the count alone.
    EXPECT_FALSE(gate.state().updating);
    EXPECT_EQ(gate.state().operations, 1u);
    EXPECT_TRUE(gate.operation());
}

TEST(ActivityGate, CountsConsistentlyAcrossThreads) {
    ActivityGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto permit = gate.operation();
                // A failed ASSERT_TRUE leaves only this thread's lambda; the other threads run on.
                ASSERT_TRUE(permit);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(gate.state().operations, 0u);
}

}  // namespace
}  // namespace quorvelle::activity
