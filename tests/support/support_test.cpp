// The shared test helpers themselves: a test folder is private to its owner and gone
// with it, and one that cannot be made is an error rather than some other folder; the
// loopback client tells a listening port from a refusing one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback.h"
#include "support/test_folder.h"

namespace quorvelle::test_support {
namespace {

namespace fs = std::filesystem;

TEST(TestFolder, IsFreshAndGoesWithEverythingInIt) {
    fs::path kept;
    {
        TestFolder one("qv-support");
        TestFolder two("qv-support");
        EXPECT_NE(one.path(), two.path());
        EXPECT_TRUE(fs::is_directory(one.path()));
        EXPECT_TRUE(fs::is_empty(one.path()));
        EXPECT_EQ(one.path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(one.path().filename().string().rfind("qv-support-", 0), 0u) << one.path();
        fs::create_directories(one.path() / "a" / "b");
        std::ofstream(one.path() / "a" / "b" / "file") << "bytes";
        kept = one.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

// A test folder that cannot be made is an error: it never falls back to another folder,
// which it would then remove with everything in it.
TEST(TestFolder, ThatCannotBeMadeThrowsAndRemovesNothing) {
    TestFolder outer("qv-support");
    const std::string under_missing = (outer.path() / "missing" / "qv-support").string();
    const std::string relative = fs::relative(under_missing, fs::temp_directory_path()).string();
    EXPECT_THROW(TestFolder inner(relative), std::system_error);
    EXPECT_TRUE(fs::exists(outer.path()));
    EXPECT_TRUE(fs::exists(fs::temp_directory_path()));
    EXPECT_FALSE(fs::exists(outer.path() / "missing"));
}

TEST(ConnectTo, ReachesAListenerAndSaysWhyNothingAnswers) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    // Bound but not listening: the connection is refused.
    errno = 0;
    EXPECT_EQ(connect_to(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    ASSERT_EQ(::listen(listener, 4), 0);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(fd);
    ::close(listener);
}

}  // namespace
}  // namespace quorvelle::test_support
