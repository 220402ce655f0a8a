/*
 * Fixes the text the JSON writer produces for numbers, strings and whole documents. A table holds
 * the chosen number forms, and two loops over random doubles check whole numbers against fmt and
 * the rest by parsing the text back. Strings are checked through append_string, and whole
 * documents in compact and indented form.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/write.h"

using namespace quorvelle;

struct NumberCase {
    double value;
    const char* text;
};

const NumberCase number_cases[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {7.0, "7.0"},
    {16.0, "16.0"},
    {250.0, "250.0"},
    {1e15, "1000000000000000.0"},
    {12.5, "12.5"},
    {1.5, "1.5"},
    {0.25, "0.25"},
    {0.1, "0.1"},
    {0.00001, "0.00001"},
    {0.000012345, "0.000012345"},
    {1e16, "1e+16"},
    {1.5e16, "1.5e+16"},
    {0.000001, "1e-6"},
    {2.5e-7, "2.5e-7"},
    {5e-324, "5e-324"},
    {-1.5, "-1.5"},
    {-2.5e-7, "-2.5e-7"},
    {1.0 / 3.0, "0.3333333333333333"},
    {123456.789, "123456.789"},
    {9007199254740993.0, "9007199254740992.0"},
    {9007199254740991.0, "9007199254740991.0"},
    {-9007199254740991.0, "-9007199254740991.0"},
    {9007199254740994.0, "9007199254740994.0"},
    {1e15 + 1, "1000000000000001.0"},
    {-7.0, "-7.0"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {std::nan(""), "null"},
    {INFINITY, "null"},
    {-INFINITY, "null"},
};

TEST(JsonWriter, WritesNumbersInTheFileForm) {
    for (const auto& c : number_cases) EXPECT_EQ(json::write_number(c.value), c.text) << c.text;
}

// Whole numbers take a short road; below 2^53 their text is the integer and ".0".
TEST(JsonWriter, WholeNumbersAreTheirDigits) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const int bits = 1 + static_cast<int>(random() % 53);
        // The shift leaves at most 53 bits, so the conversion to double is exact. With bits at
        // least 1 it never shifts by 64, which would be undefined.
        const double value = static_cast<double>(static_cast<std::int64_t>(random() >> (64 - bits))) * (i % 2 ? 1 : -1);
        if (value == 0) continue;
        EXPECT_EQ(json::write_number(value), fmt::format("{:.1f}", value));
    }
}

TEST(JsonWriter, NumbersReadBackAsTheSameDouble) {
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns reach all magnitudes, subnormals included, where random values in a
        // range would hardly touch the small ones.
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        std::string text = json::write_number(value);
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        // from_chars stops quietly at the first character it cannot use, so the end must be
        // checked too.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        // Comparing bytes also catches a lost sign on zero.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        const char* written;
    };
    const Case cases[] = {
        {"a\"b\\c\td \xc3\xa9/", "\"a\\\"b\\\\c\\td \xc3\xa9/\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {std::string("\x1b\x01\x1f\x7f", 4), "\"\\u001b\\u0001\\u001f\x7f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},
        // Bytes that are not UTF-8 would make a file that cannot be read back.
        {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_string(out, c.text);
        EXPECT_EQ(out, c.written);
    }
}

TEST(JsonWriter, CompactAndPrettyForms) {
    // The keys are out of order on purpose: nlohmann::json sorts object keys, so both forms start
    // with "a".
    nlohmann::json value = {
        {"b", nlohmann::json::array()},
        {"a", {1, -2, 7.0, nullptr, true}},
        {"c", nlohmann::json::object()},
        {"d", {{"z", "x"}}},
    };
    EXPECT_EQ(json::write(value), R"({"a":[1,-2,7.0,null,true],"b":[],"c":{},"d":{"z":"x"}})");
    EXPECT_EQ(json::write_pretty(value),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    -2,\n"
              "    7.0,\n"
              "    null,\n"
              "    true\n"
              "  ],\n"
              "  \"b\": [],\n"
              "  \"c\": {},\n"
              "  \"d\": {\n"
              "    \"z\": \"x\"\n"
              "  }\n"
              "}");
    // This value fits neither a signed integer nor, exactly, a double, so unsigned numbers need
    // their own path.
    EXPECT_EQ(json::write(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json::write(nlohmann::json(NAN)), "null");
}
