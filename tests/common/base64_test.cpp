/*
 * Checks base64 both ways over the same pairs, then the decoder's nullopt for text that is not
 * canonical.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvelle {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFF\xFE\0", 3), "//4A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RefusesAllButCanonicalText) {
    // "Zh==" fails on spare bits: h is 33, binary 100001, and its low four bits must be zero, as
    // in g (32).
    for (const char* text : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!A==", "Zm-v", "Zm_v"}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace quorvelle
