#include "common/movie_fragments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "media/test_folder.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

// One box: a 32-bit size (or 1 and a 64-bit size), its type and `body` bytes.
std::string box(const char* type, std::size_t body, bool wide = false) {
    std::string out;
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    if (wide) {
        put(1, 4);
        out += type;
        put(16 + body, 8);
    } else {
        put(8 + body, 4);
        out += type;
    }
    out += std::string(body, 'x');
    return out;
}

// A fragmented movie as it stands on disk when the writing stopped somewhere: whole,
// cut inside a fragment's samples or its index, or with an index whose samples never
// came. The whole part is what plays; anything after it is cut off.
TEST(MovieFragments, TheTornFragmentIsCutAndTheWholeOnesStay) {
    const std::string head = box("ftyp", 20) + box("moov", 300);
    const std::string first = box("moof", 100) + box("mdat", 5000);
    const std::string second = box("moof", 120) + box("mdat", 7000, true);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> whole;  // none: not a movie at all
        std::size_t fragments;             // whole index-and-samples pairs
    };
    const std::string all = head + first + second;
    const Case cases[] = {
        {"complete", all + box("mfra", 40), all.size() + 48, 2},
        {"samples cut short", head + first + second.substr(0, 500), (head + first).size(), 1},
        {"index cut short", head + first + second.substr(0, 60), (head + first).size(), 1},
        {"a header cut short", head + first + second.substr(0, 5), (head + first).size(), 1},
        {"an index without its samples", head + first + box("moof", 120), (head + first).size(), 1},
        {"only the head", head, head.size(), 0},
        {"samples without an index", head + box("mdat", 50), head.size() + 58, 0},
        {"not boxes", std::string("\0\0\0\3abcdefgh", 12), std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TestFolder dir;
        const auto movie = dir.path() / "Take.mp4";
        std::ofstream(movie, std::ios::binary) << c.bytes;
        auto whole = whole_movie_length(movie);
        ASSERT_EQ(whole.has_value(), c.whole.has_value());
        EXPECT_EQ(whole_fragments(movie), c.fragments);
        auto cut = cut_torn_fragment(movie);
        ASSERT_TRUE(cut) << cut.error();
        const auto kept = c.whole.value_or(c.bytes.size());
        EXPECT_EQ(*cut, kept != c.bytes.size());
        EXPECT_EQ(fs::file_size(movie), kept);
        // Cutting again changes nothing.
        EXPECT_FALSE(*cut_torn_fragment(movie));
    }
}

TEST(MovieFragments, AMissingFileIsTheSystemsReason) {
    test_support::TestFolder dir;
    EXPECT_FALSE(whole_movie_length(dir.path() / "none.mp4"));
    auto cut = cut_torn_fragment(dir.path() / "none.mp4");
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().find("No such file"), std::string::npos) << cut.error();
}

}  // namespace
}  // namespace quorvelle
