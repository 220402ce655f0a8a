/*
 * Checks that SerialWorker runs posted callables in order on one thread of its own, that sync
 * waits for earlier work and hands back its callable's result, and that destruction finishes the
 * queue.
 */
#include "common/serial_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle {
namespace {

TEST(SerialWorker, RunsPostedWorkInOrderOnOneThread) {
    std::vector<int> order;  // touched by the worker's thread only until sync returns
    std::vector<std::thread::id> threads;
    SerialWorker worker;
    for (int i = 0; i < 100; ++i) {
        worker.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // An empty sync is the barrier: the posted lambdas write to both vectors by reference, so
    // reading them earlier would be a data race.
    worker.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialWorker, SyncWaitsForEarlierWorkAndGivesTheResult) {
    SerialWorker worker;
    std::string log;
    // The first item is slow: a sync that did not wait would see it unfinished.
    worker.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log += "slow;";
    });
    worker.post([&] { log += "quick;"; });
    const std::string seen = worker.sync([&] { return log; });
    EXPECT_EQ(seen, "slow;quick;");
    worker.sync([&] { log += "void;"; });
    EXPECT_EQ(log, "slow;quick;void;");
}

TEST(SerialWorker, WorkStillQueuedRunsBeforeTheWorkerGoes) {
    int ran = 0;
    {
        SerialWorker worker;
        // The sleep holds the thread so that the increments are likely still queued when the block
        // ends and the worker is destroyed.
        worker.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 10; ++i) worker.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace quorvelle
