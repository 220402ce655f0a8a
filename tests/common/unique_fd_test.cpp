#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace quorvelle {
namespace {

// A pipe whose write end the test hands to a UniqueFd: the read end sees the end of the
// stream exactly when the last write end is closed, which a reused descriptor number
// cannot fake.
struct Pipe {
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() {
        ::close(read_end);
        if (write_end >= 0 && !write_closed()) ::close(write_end);
    }
    // True when no write end is open any more (a read gives the end of the stream).
    bool write_closed() const {
        char byte;
        return ::read(read_end, &byte, 1) == 0;
    }
    int read_end = -1;
    int write_end = -1;
};

TEST(UniqueFd, ClosesOnceWhenItsOwnerGoes) {
    Pipe pipe;
    {
        UniqueFd owner(pipe.write_end);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), pipe.write_end);
        EXPECT_FALSE(pipe.write_closed());
    }
    EXPECT_TRUE(pipe.write_closed());
}

TEST(UniqueFd, MovingHandsTheDescriptorOn) {
    Pipe pipe;
    UniqueFd first(pipe.write_end);
    {
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), pipe.write_end);

        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_FALSE(pipe.write_closed());
    }
    EXPECT_TRUE(pipe.write_closed());
}

TEST(UniqueFd, MoveAssignmentClosesWhatItHeld) {
    Pipe held, incoming;
    UniqueFd owner(held.write_end);
    UniqueFd other(incoming.write_end);
    owner = std::move(other);
    EXPECT_TRUE(held.write_closed());
    EXPECT_FALSE(incoming.write_closed());
    EXPECT_EQ(owner.get(), incoming.write_end);
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
    Pipe pipe;
    int released = -1;
    {
        UniqueFd owner(pipe.write_end);
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released, pipe.write_end);
    EXPECT_FALSE(pipe.write_closed());
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
    Pipe first, second;
    UniqueFd owner(first.write_end);
    owner.reset(second.write_end);
    EXPECT_TRUE(first.write_closed());
    EXPECT_FALSE(second.write_closed());
    owner.reset();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(second.write_closed());
}

TEST(UniqueFd, EmptyOwnerHoldsNothing) {
    UniqueFd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
    EXPECT_EQ(empty.release(), -1);
    empty.reset();  // nothing to close
    EXPECT_FALSE(UniqueFd(-1));
}

}  // namespace
}  // namespace quorvelle
