// The small helpers: random identifiers, hexadecimal text, JSON member lookup, the log line,
// seconds for a sentence.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "common/hex.h"
#include "common/json_member.h"
#include "common/log.h"
#include "common/random.h"
#include "common/seconds_text.h"

namespace quorvelle {
namespace {

TEST(NewUuid, IsLowerCaseVersionFourText) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at = 0; at < id.size(); ++at) {
            const char c = id[at];
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(c, '-') << id;
            } else {
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The clean-up after a crash removes only folders named in new_uuid's own form, so the
// lower-case-only check must refuse what a service's upper-case id or a near miss gives.
TEST(IsUuid, TellsTheFormInEitherCaseOrLowerCaseOnly) {
    struct Case {
        const char* text;
        bool any_case;
        bool lower_case;
    };
    const Case cases[] = {
        {"3f2a9c4e-1b7d-4e8f-9a0b-1c2d3e4f5a6b", true, true},
        {"3F2A9C4E-1B7D-4E8F-9A0B-1C2D3E4F5A6B", true, false},
        {"3f2a9c4e1b7d-4e8f-9a0b-1c2d3e4f5a6b-", false, false},
        {"3f2a9c4e-1b7d-4e8f-9a0b-1c2d3e4f5a6", false, false},
        {"3f2a9c4e-1b7d-4e8f-9a0b-1c2d3e4f5a6g", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_uuid(c.text), c.any_case) << c.text;
        EXPECT_EQ(is_uuid(c.text, /*lower_case_only=*/true), c.lower_case) << c.text;
    }
    EXPECT_TRUE(is_uuid(new_uuid(), /*lower_case_only=*/true));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    // A buffer of 4096 zero bytes staying all zero would mean a short fill.
    std::string buffer(4096, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    EXPECT_NE(buffer.find_first_not_of('\0', 4000), std::string::npos);
    EXPECT_NE(buffer.find_first_not_of('\0'), std::string::npos);
}

TEST(HexText, TwoLowerCaseDigitsEachByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_text(bytes, 0), "");
    EXPECT_EQ(hex_text(bytes, 1), "00");
    EXPECT_EQ(hex_text(bytes, sizeof bytes), "000fa0ff5c");
}

TEST(JsonMember, FindsOnlyMembersOfObjects) {
    const nlohmann::json object = {{"name", "clip"}, {"empty", nullptr}};
    struct Case {
        nlohmann::json value;
        const char* key;
        const nlohmann::json* expected;
    };
    const Case cases[] = {
        {object, "name", &object["name"]},
        {object, "empty", &object["empty"]},
        {object, "missing", nullptr},
        {nlohmann::json::array({"name"}), "name", nullptr},
        {nlohmann::json("name"), "name", nullptr},
        {nlohmann::json(), "name", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump() + " / " + c.key);
        const nlohmann::json* found = json_member(c.value, c.key);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr);
            EXPECT_TRUE(json_member_or_null(c.value, c.key).is_null());
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, *c.expected);
            EXPECT_EQ(json_member_or_null(c.value, c.key), *c.expected);
        }
    }
    // A lookup through a missing level ends in null rather than an exception.
    EXPECT_TRUE(json_member_or_null(json_member_or_null(object, "pricing"), "prompt").is_null());
}

TEST(LogLine, WritesTheTextAndOneNewlineToStandardError) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(ends[1], STDERR_FILENO);
    log_line("Quorvelle: a line");
    log_line("");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(ends[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
    ::close(ends[0]);
    EXPECT_EQ(written, "Quorvelle: a line\n\n");
}

TEST(SecondsText, AtMostThreeDecimalsWithoutTrailingZeros) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {41.33333366666667, "41.333"},  // a length worked out from a speed
        {3.0, "3"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {10.002, "10.002"},
        {9.9996, "10"},       // rounds up across the point
        {0.0005, "0.001"},
        {-1.25, "-1.25"},
        {-0.0004, "0"},       // never "-0"
        {-0.0, "0"},
        {1e-7, "0"},
        {1e8, "100000000"},
        {999999999999999.9, "999999999999999.875"},  // the last value written out in full
        {1e15, "1e+15"},      // from here on the digits would be noise: the shortest exponent form
        {1e21, "1e+21"},
        {-1.5e20, "-1.5e+20"},
        {1e300, "1e+300"},    // a cut range up to 1e300 is no 301-digit sentence
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.seconds), c.text) << c.text;
}

}  // namespace
}  // namespace quorvelle
