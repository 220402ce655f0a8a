#include "render/video.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"

using namespace quorvelle;

namespace {

// Both ends of a pipe, non-blocking as a child's streams are.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read.reset(ends[0]);
            write.reset(ends[1]);
        }
    }
};

}  // namespace

// The callers tell a cancelled export from a stream that broke off by the failure's kind;
// each must keep its own kind whatever else is true of the stream at that moment.
TEST(ChildStreams, ReadsSayWhetherTheyWereCancelledOrTheStreamEnded) {
    struct Case {
        const char* name;
        std::string written;  // what the child wrote before the read
        bool writer_closed;
        bool cancelled;
        std::optional<FailureKind> kind;  // none: the read succeeds
    };
    const Case cases[] = {
        {"all there", "abcd", false, false, std::nullopt},
        {"ended early", "ab", true, false, FailureKind::ended},
        {"ended before anything", "", true, false, FailureKind::ended},
        {"cancelled while waiting", "ab", false, true, FailureKind::cancelled},
        {"cancelled after the end", "ab", true, true, FailureKind::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ASSERT_TRUE(pipe.read && pipe.write);
        ASSERT_EQ(::write(pipe.write.get(), c.written.data(), c.written.size()), ssize_t(c.written.size()));
        if (c.writer_closed) pipe.write.reset();
        std::atomic<bool> cancel{c.cancelled};
        char into[4];
        auto read = render::video::read_exact(pipe.read.get(), into, sizeof into, cancel, "The stream ended early");
        if (!c.kind) {
            ASSERT_TRUE(read);
            EXPECT_EQ(std::string(into, sizeof into), c.written);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, *c.kind);
        EXPECT_EQ(read.error().sentence,
                  *c.kind == FailureKind::cancelled ? export_cancelled_sentence : "The stream ended early");
    }
}

// A child that stops reading leaves the write waiting on a full pipe: the cancel flag must
// end it as a cancelled export, not as a failed write.
TEST(ChildStreams, CancellingAWriteToAFullPipeIsACancellation) {
    Pipe pipe;
    ASSERT_TRUE(pipe.read && pipe.write);
    const std::string frame(4 << 20, 'x');  // far more than a pipe holds
    std::atomic<bool> cancel{false};
    std::optional<Fallible<void>> written;
    std::thread writer([&] { written = render::video::write_all(pipe.write.get(), frame.data(), frame.size(), cancel); });
    cancel.store(true);
    writer.join();
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().kind, FailureKind::cancelled);
    EXPECT_EQ(written->error().sentence, export_cancelled_sentence);
}
