#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = quorvelle::utf8;

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n a b \r\n", "a b"},
        {"\u3000\u00a0word\u2029\u0085", "word"},
        {"\u200bword", "\u200bword"},  // zero-width space is not White_Space
        {"é ", "é"},
        {" \xFF ", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.text), c.trimmed) << c.text;
}

TEST(Utf8, CountsScalarValues) {
    EXPECT_EQ(utf8::length(""), 0u);
    EXPECT_EQ(utf8::length("abc"), 3u);
    EXPECT_EQ(utf8::length("日本語"), 3u);
    EXPECT_EQ(utf8::length("\U0001F600x"), 2u);
    EXPECT_EQ(utf8::length("a\xC3"), 2u);
}

TEST(Utf8, RefusesMalformedSequences) {
    const std::string bad[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
    for (const auto& text : bad) {
        std::size_t pos = 0;
        EXPECT_FALSE(utf8::next(text, pos).has_value());
        EXPECT_EQ(pos, 0u);
    }
}

// Validity is decided in two places (a whole-text check and the decoder); they must agree
// on every byte string, or a path accepted by one is refused by the other.
TEST(Utf8, ValidityAgreesWithTheDecoder) {
    const std::string cases[] = {"",           "abc",          "Größe ✓",        "\U0001F600",   "\x80",
                                 "\xC0\xAF",   "\xC1\xBF",     "\xC2\x80",       "\xE0\x9F\xBF", "\xE0\xA0\x80",
                                 "\xED\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80",
                                 "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "a\xFF"};
    for (const auto& text : cases) {
        bool decodes = true;
        for (std::size_t pos = 0; pos < text.size() && decodes;) decodes = utf8::next(text, pos).has_value();
        EXPECT_EQ(utf8::is_valid(text), decodes) << testing::PrintToString(text);
    }
}

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"日本", "日本"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82" "x", "\uFFFD" "x"},          // a cut-short sequence is one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's bytes never fit a lead
        {"\xC0\xAF", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.bytes)));
    }
}

TEST(Utf8, FirstCharactersNeverSplitACharacter) {
    EXPECT_EQ(utf8::first_characters("日本語", 2), "日本");
    EXPECT_EQ(utf8::first_characters("a\U0001F600b", 2), "a\U0001F600");
    EXPECT_EQ(utf8::first_characters("ab", 5), "ab");
    EXPECT_EQ(utf8::first_characters("ab", 0), "");
}
