#include "common/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "media/test_folder.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TestFolder;

// Callers decide on a file that is too large (an oversized output is deleted); only that
// fault may carry the kind, whatever else is wrong with the path.
TEST(ReadFile, OnlyAFilePastTheLimitIsTooLarge) {
    TestFolder folder;
    std::ofstream(folder.path() / "four") << "abcd";
    fs::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::size_t max_bytes;
        std::optional<FailureKind> kind;  // none: the bytes are read
    };
    const Case cases[] = {
        {"four", 4, std::nullopt},
        {"four", 3, FailureKind::too_large},
        {"missing", 3, FailureKind::failed},
        {"folder", 3, FailureKind::failed},
        {"fifo", 3, FailureKind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.max_bytes));
        const ReadLimit limit{.max_bytes = c.max_bytes, .too_large = "Too large"};
        auto kinded = read_file_with_kind(folder.path() / c.name, limit);
        auto shown = read_file(folder.path() / c.name, limit);
        if (!c.kind) {
            ASSERT_TRUE(kinded) << kinded.error().sentence;
            EXPECT_EQ(*kinded, "abcd");
            EXPECT_EQ(shown.value_or(""), "abcd");
            continue;
        }
        ASSERT_FALSE(kinded);
        EXPECT_EQ(kinded.error().kind, *c.kind);
        EXPECT_EQ(kinded.error().sentence == "Too large", *c.kind == FailureKind::too_large) << kinded.error().sentence;
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), kinded.error().sentence);
    }
}

}  // namespace
}  // namespace quorvelle
