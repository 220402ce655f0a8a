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
