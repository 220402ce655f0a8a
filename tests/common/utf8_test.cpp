#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// The scanner reports the column of the first byte that does not fit a sequence, and the
// lossy forms replace what fitted: both read it from the length of a malformed sequence.
TEST(Utf8, DecodeAtSaysWhereASequenceGoesWrong) {
    struct Case {
        std::string bytes;
        char32_t value;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC!", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\x80", utf8::invalid, 0},              // a continuation byte cannot lead
        {"\xC0\xAF", utf8::invalid, 0},          // nor can a lead that is always overlong
        {"\xF5\x80\x80\x80", utf8::invalid, 0},  // past U+10FFFF
        {"\xE0\x9F\xBF", utf8::invalid, 1},      // overlong
        {"\xED\xA0\x80", utf8::invalid, 1},      // surrogate
        {"\xF4\x90\x80\x80", utf8::invalid, 1},  // past U+10FFFF
        {"\xE2\x82x", utf8::invalid, 2},
        {"\xE2\x82", utf8::invalid, 2},           // cut short: the length reaches the end
        {"\xF0\x9F\x98", utf8::invalid, 3},
    };
    for (const auto& c : cases) {
        const utf8::Decoded decoded = utf8::decode_at(c.bytes, 0);
        EXPECT_EQ(decoded.value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
    }
    // Decoding starts at the position given, not at the text's start.
    EXPECT_EQ(utf8::decode_at("ab\xC3\xA9", 2).value, U'\u00E9');
    EXPECT_EQ(utf8::decode_at("\xC3\xA9\xC3", 2).length, 1u);
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
    const char32_t values[] = {0, 0x7F, 0x80, 0xFF, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
    for (char32_t value : values) {
        std::string bytes;
        utf8::append(bytes, value);
        const utf8::Decoded decoded = utf8::decode_at(bytes, 0);
        EXPECT_EQ(decoded.value, value) << std::hex << std::uint32_t(value);
        EXPECT_EQ(decoded.length, bytes.size()) << std::hex << std::uint32_t(value);
    }
    std::string euro = "=";
    utf8::append(euro, U'\u20AC');
    EXPECT_EQ(euro, "=\xE2\x82\xAC");
}

TEST(Utf8, CharactersReplaceEachMalformedByte) {
    struct Case {
        std::string bytes;
        std::u32string characters;
    };
    const Case cases[] = {
        {"", U""},
        {"A\nb", U"A\nb"},
        {"日本\U0001F600", U"日本\U0001F600"},
        {"a\xE2\x82", U"a\uFFFD\uFFFD"},
        {"\xED\xA0\x80z", U"\uFFFD\uFFFD\uFFFDz"},
        {"\xC0\xA0", U"\uFFFD\uFFFD"},  // an overlong space is no space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::characters(c.bytes), c.characters) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::characters(c.bytes).size(), utf8::length(c.bytes)) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, LastCharactersNeverSplitACharacter) {
    EXPECT_EQ(utf8::last_characters("日本語", 2), "本語");
    EXPECT_EQ(utf8::last_characters("a\U0001F600b", 2), "\U0001F600b");
    EXPECT_EQ(utf8::last_characters("ab", 5), "ab");
    EXPECT_EQ(utf8::last_characters("ab", 0), "");
}

// A file name in a sentence stays on one line and cannot close its own quotes.
TEST(Utf8, QuotedKeepsANameOnOneLine) {
    struct Case {
        std::string_view bytes;
        const char* text;
    };
    const Case cases[] = {
        {"/tmp/take.mp4", R"("/tmp/take.mp4")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {std::string_view("nul\0esc\x1b" "del\x7f", 12), R"("nul\u0000esc\u001bdel\u007f")"},
        {"next\xC2\x85line\xE2\x80\xA8para\xE2\x80\xA9", R"("next\u0085line\u2028para\u2029")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::quoted(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
}
