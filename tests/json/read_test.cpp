/*
 * Fixes what json::read accepts, how it stores what it accepts, and the exact sentence it gives
 * when it refuses. Refusals are compared as whole strings, position included, so a changed wording
 * or column count fails here. json::read_with_kind is held to the same sentences and adds only the
 * kind of failure. The last test ties the reader to the writer by reading back both written forms
 * and writing the result again.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/read.h"
#include "json/write.h"

using namespace quorvelle;

// The column is the number of bytes consumed on the current line, the faulty byte included. Empty
// input therefore fails at column 0, and a newline starts the next line at 0 again.
struct FaultCase {
    std::string text;
    const char* message;
};

TEST(JsonReader, RefusesWhatIsNotStrictJson) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{'a':2}", "key must be a string at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul1", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1] // note", "trailing characters at line 1 column 5"},
        {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xe0\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // overlong
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // surrogate
        {"\"\xf0\x9f\x98", "EOF while parsing a string at line 1 column 4"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 11"},
        {"{\n  \"a\": 1,\n  \"a\": 1\n}", "duplicate field `a` at line 3 column 6"},
    };
    for (const auto& c : cases) {
        auto result = json::read(c.text);
        // ASSERT rather than EXPECT, since the next line reads an error that a successful result
        // does not hold.
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.message) << c.text;
    }
}

// A number without point or exponent stays an integer while it fits: up to 2^64 - 1 unsigned, down
// to -2^63 signed. One step past either end it becomes a double instead of a failure.
TEST(JsonReader, KeepsIntegersAndDoublesApart) {
    auto value = json::read(R"([0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
        -9223372036854775809, -0, 1920.0, 1e3, 1e-400, 2.5e-7])");
    ASSERT_TRUE(value.has_value()) << value.error();
    const auto& v = *value;
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(v[2].is_number_float());
    // 2^64 is a power of two, so the double holds it exactly and plain equality is enough.
    EXPECT_EQ(v[2].get<double>(), 18446744073709551616.0);
    // is_number_integer is also true for unsigned values, so the second half is what shows that -1
    // is stored as signed.
    EXPECT_TRUE(v[3].is_number_integer() && !v[3].is_number_unsigned());
    EXPECT_EQ(v[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(v[5].is_number_float());
    EXPECT_TRUE(v[6].is_number_float());
    // An integer zero has no sign, so -0 has to be a double. -0.0 == 0.0 holds, which is why the
    // sign bit is tested.
    EXPECT_TRUE(std::signbit(v[6].get<double>()));
    // The spelling decides, not the value: 1920.0 and 1e3 are whole, yet stay doubles.
    EXPECT_TRUE(v[7].is_number_float());
    EXPECT_TRUE(v[8].is_number_float());
    // Too small for a double, 1e-400 reads as zero, while the too large 1e400 is refused.
    EXPECT_EQ(v[9].get<double>(), 0.0);
    EXPECT_EQ(v[10].get<double>(), 2.5e-7);
}

TEST(JsonReader, ReadsStringsAndEscapes) {
    auto value = json::read(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83c\udfac", "\u0000", "é"])");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ((*value)[0], "a\"\\/\b\f\n\r\t");
    EXPECT_EQ((*value)[1], "\xc3\xa9\xf0\x9f\x8e\xac");
    // Built by length, because a "\0" literal would convert to an empty string.
    EXPECT_EQ((*value)[2].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ((*value)[3], "\xc3\xa9");
}

TEST(JsonReader, RepeatedKeysKeepTheLastWhenAsked) {
    // The same text is refused under the default options.
    auto value = json::read(R"({"a":1,"a":2})", {.duplicate_keys = json::DuplicateKeys::keep_last});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["a"], 2);
}

TEST(JsonReader, LimitsNestingDepth) {
    std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::read(deep_ok).has_value());
    std::string too_deep = std::string(129, '[') + std::string(129, ']');
    auto result = json::read(too_deep);
    ASSERT_FALSE(result.has_value());
    // The limit is inclusive: 128 brackets pass, and the 129th opening bracket is itself the
    // reported position.
    EXPECT_EQ(result.error(), "JSON nesting is deeper than 128 levels at line 1 column 129");
    // A hostile input far deeper than any stack must fail the same way, not crash.
    EXPECT_FALSE(json::read(std::string(1'000'000, '[')).has_value());
    // Objects count towards the depth as arrays do. None of these is closed, so the depth has to
    // be refused before the end of the text is reached.
    std::string objects;
    for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
    auto deep_objects = json::read(objects);
    ASSERT_FALSE(deep_objects.has_value());
    // rfind from position 0 matches only at the start, which makes this a prefix test that leaves
    // the column open.
    EXPECT_EQ(deep_objects.error().rfind("JSON nesting is deeper than 128 levels", 0), 0u);
}

// The agent tells arguments nested too deep from broken ones by the failure's kind; the
// sentence stays the one json::read gives.
TEST(JsonReader, SaysWhenNestingWasTheFault) {
    std::string deep_objects;
    // One level more than the default limit of 128.
    for (int i = 0; i < 129; ++i) deep_objects += "{\"a\":";
    struct Case {
        std::string text;
        FailureKind kind;
    };
    const Case cases[] = {
        {std::string(129, '[') + std::string(129, ']'), FailureKind::too_deep},
        {deep_objects, FailureKind::too_deep},
        {std::string(128, '[') + std::string(127, ']'), FailureKind::failed},  // within the limit, unclosed
        {"[1,]", FailureKind::failed},
        {R"({"a":1,"a":2})", FailureKind::failed},
        {"", FailureKind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        auto kinded = json::read_with_kind(c.text);
        ASSERT_FALSE(kinded.has_value());
        EXPECT_EQ(kinded.error().kind, c.kind);
        EXPECT_EQ(kinded.error().sentence, json::read(c.text).error());
    }
    // The number inside adds no level: [[1]] is two deep and passes with max_depth 2.
    EXPECT_EQ(json::read_with_kind("[[1]]", {.max_depth = 2}).value(), nlohmann::json::parse("[[1]]"));
}

TEST(JsonReader, WriterOutputReadsBackUnchanged) {
    nlohmann::json value = {
        {"numbers", {0.0, -0.0, 1e16, 2.5e-7, 5e-324, 123, -7, 0.1}},
        {"text", "a\"b\\c\x01\t\xc3\xa9"},
        {"nested", {{"empty", nlohmann::json::array()}, {"object", nlohmann::json::object()}}},
    };
    for (const auto& text : {json::write(value), json::write_pretty(value)}) {
        auto back = json::read(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        // Written text is compared instead of the values, because json equality treats 7 and 7.0,
        // or 0.0 and -0.0, as equal and would miss a lost type or sign.
        EXPECT_EQ(json::write(*back), json::write(value));
    }
}
