// Waiting for a user's drive: which drive a path is said to lie on, found from the mount
// table alone, and work on a drive that answers waited for whole however long it takes
// (a silent drive is tried on a stopped FUSE server in tests/server/stopped_drive_test.cpp).

#include "drive/bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace quorvelle::drive
