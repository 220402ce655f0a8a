// Waiting for a user's drive: which drive a path is said to lie on, found from the mount
// table alone, and work on a drive that answers waited for whole however long it takes
// (a silent drive is tried on a stopped FUSE server in tests/server/stopped_drive_test.cpp).

#include "drive/bound.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/test_folder.h"
#include "support/time_limit.h"

namespace quorvelle::drive {
namespace {

using namespace std::chrono_literals;

TEST(DriveBound, APathLiesOnTheDeepestMountThatHoldsItAsWritten) {
    struct Case {
        const char* path;
        bool on_proc;
    };
    // /proc is a mount of its own on every Linux system.
    const Case cases[] = {
        {"/proc", true},
        {"/proc/", true},
        {"/proc/self/status", true},
        {"/proc/../proc/self", true},
        {"/procfs-not-a-mount/file", false},  // a name that only begins like the mount point
        {"/proc/../procfs-not-a-mount", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(drive_named_for(c.path) == "/proc", c.on_proc) << drive_named_for(c.path);
    }
    // A relative path is taken from the working folder, as the calls that reach the drive take it.
    EXPECT_EQ(drive_named_for("relative/file"), drive_named_for(std::filesystem::current_path() / "relative/file"));
}

TEST(DriveBound, WorkOnADriveThatAnswersIsWaitedForWhole) {
    test_support::TestFolder folder;
    // The bound is the core's wait for a look at the drive: a look on a loaded machine
    // (its thread started, statfs answered) must fit in it, so it is a hang bound; the
    // work lasts five of them whatever it is.
    const std::chrono::milliseconds bound = test_support::hang_bound(50ms);
    struct Case {
        const char* name;
        std::filesystem::path path;
        int bounds;  // how many bounds the work lasts
    };
    const Case cases[] = {
        {"quick work", folder.path() / "file", 0},
        // Many looks at the drive while it works: each answers, so it is never given up.
        {"work five bounds long", folder.path() / "file", 5},
        {"a name not there yet, in a folder not there either", folder.path() / "missing" / "file", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<int()> work = [length = c.bounds * bound] {
            std::this_thread::sleep_for(length);
            return 7;
        };
        auto done = while_drive_answers(c.path, work, bound);
        ASSERT_TRUE(done) << done.error().mount_point;
        EXPECT_EQ(*done, 7);
    }
}

// Work on a drive that outlives the bound is on the record in the data folder, naming this
// process, the drive and the thread, until it ends; a record names a drive as still waited
// on only while that thread of that very process lives.
TEST(DriveBound, WorkPastTheBoundIsOnTheRecordUntilItEnds) {
    test_support::TestFolder data;
    keep_record_in(data.path());
    const auto bound = drive_bound();
    std::promise<void> release;
    std::promise<int> thread;
    std::thread work([&] {
        const auto on = entering("/proc/self");
        thread.set_value(static_cast<int>(::syscall(SYS_gettid)));
        release.get_future().wait();
    });
    const int tid = thread.get_future().get();
    const auto record_file = data.path() / waits_record_name;
    auto until = [&](const std::function<bool()>& done) {
        const auto by = std::chrono::steady_clock::now() + test_support::hang_bound(30s) + bound;
        while (!done() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(20ms);
        return done();
    };
    ASSERT_TRUE(until([&] { return read_waits_record(data.path()).has_value(); })) << "no record past the bound";
    const auto record = *read_waits_record(data.path());
    EXPECT_EQ(record.pid, ::getpid());
    EXPECT_FALSE(record.ending);
    ASSERT_EQ(record.waits.size(), 1u);
    EXPECT_EQ(record.waits[0].drive, "/proc");
    EXPECT_EQ(record.waits[0].thread, tid);
    EXPECT_EQ(drives_still_waited(record), std::vector<std::string>{"/proc"});

    release.set_value();
    work.join();
    // The thread is gone: the record names nothing still waited on, and goes.
    EXPECT_TRUE(drives_still_waited(record).empty());
    EXPECT_TRUE(until([&] { return !std::filesystem::exists(record_file); })) << "the record stayed";

    // A record of another process start (an id reused) names nothing.
    WaitsRecord reused = record;
    reused.started += 1;
    reused.waits[0].thread = ::getpid();
    EXPECT_TRUE(drives_still_waited(reused).empty());
    // Unreadable records are none.
    std::ofstream(record_file) << "{\"pid\": \"x\"}";
    EXPECT_FALSE(read_waits_record(data.path()).has_value());
}

}  // namespace
}  // namespace quorvelle::drive
