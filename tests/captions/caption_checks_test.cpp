/*
 * Table tests for the rules that captions and their style must meet. Each cue case starts from two
 * valid cues, lets its change function alter them, and passes the list to model::validate_cues
 * together with the source duration and the font's text check. Style cases do the same with a
 * default style and its validate method. A refusal is compared with the full sentence, so the
 * wording is fixed here as well as the limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "captions/raster/font.h"
#include "model/caption.h"

using namespace quorvelle;

namespace {

const std::string invalid_caption =
    "Invalid caption: unique ID, text (1–240 characters) and source bounds required";
const std::string invalid_timing = "Invalid caption token timing";
const std::string invalid_style =
    "Invalid caption style: size 20–64, opacity 0–1, hex colors and top/center/bottom position required";

model::Cue cue(std::string id, double start, double end, std::string text) {
    return model::Cue{.id = std::move(id), .start = start, .end = end, .text = std::move(text), .words = {}};
}

// The change functions are generic lambdas; storing them as std::function fixes their auto&
// parameter to a vector of cues, so a case may edit a cue, resize the list or replace it.
struct CueCase {
    const char* label;
    std::function<void(std::vector<model::Cue>&)> change;
    std::string expected;  // empty: passes
};

}  // namespace

TEST(CaptionChecks, Cues) {
    // The upper bound for cue ends. The cases allow a small slack past it: 10.0005 passes and
    // 10.002 does not. The start has no such slack, as -0.0001 is already refused.
    const double duration = 10;
    // The order of checks shows in which sentence comes back. The count is tested before any cue
    // is looked at, so 5001 broken cues report the count. After that the first faulty cue decides,
    // whatever is wrong with a later one. Word times get a slack around their cue like the one at
    // the source end: for a cue 1..2, a start at 0.9995 passes while 0.998 fails.
    const CueCase cases[] = {
        {"empty list", [](auto& c) { c.clear(); }, ""},
        {"5000 cues", [](auto& c) {
             // The ids must differ, hence the number as id. All 5000 cues share the times 1..2, so
             // this also shows that overlapping cues within one clip are accepted.
             c.clear();
             for (int i = 0; i < 5000; ++i) c.push_back(cue(std::to_string(i), 1, 2, "x"));
         }, ""},
        {"5001 broken cues fail on the count", [](auto& c) { c.assign(5001, cue("", -1, -2, "")); },
         "At most 5000 captions per audio clip"},
        {"end 0.0005 past the source", [](auto& c) { c[0].end = 10.0005; }, ""},
        {"end 0.002 past the source", [](auto& c) { c[0].end = 10.002; }, invalid_caption},
        {"end equal to start", [](auto& c) { c[0].end = c[0].start; }, invalid_caption},
        {"start below 0", [](auto& c) { c[0].start = -0.0001; }, invalid_caption},
        {"start at -0", [](auto& c) { c[0].start = -0.0; }, ""},
        {"end NaN", [](auto& c) { c[0].end = NAN; }, invalid_caption},
        {"empty id", [](auto& c) { c[0].id = ""; }, invalid_caption},
        {"repeated id", [](auto& c) { c[1].id = c[0].id; }, invalid_caption},
        {"spaces only", [](auto& c) { c[0].text = "   "; }, invalid_caption},
        {"line feed", [](auto& c) { c[0].text = "two\nlines"; }, ""},
        {"tab", [](auto& c) { c[0].text = "a\tb"; }, invalid_caption},
        {"carriage return", [](auto& c) { c[0].text = "a\rb"; }, invalid_caption},
        {"delete character", [](auto& c) { c[0].text = "a\x7f"; }, invalid_caption},
        {"C1 control", [](auto& c) { c[0].text = "a\u009f"; }, invalid_caption},
        {"240 two-byte letters", [](auto& c) {
             // Each of these letters takes two bytes, so the text is 480 bytes long and passes
             // only because the limit counts characters.
             c[0].text.clear();
             for (int i = 0; i < 240; ++i) c[0].text += "é";
         }, ""},
        {"241 two-byte letters", [](auto& c) {
             // One character over the limit; together with the case above it fixes 240 as the last
             // accepted length.
             c[0].text.clear();
             for (int i = 0; i < 241; ++i) c[0].text += "é";
         }, invalid_caption},
        {"1001 words", [](auto& c) { c[0].words.assign(1001, model::Word{1, 1, "w"}); }, invalid_caption},
        {"Hebrew text", [](auto& c) { c[0].text = "\u05e9\u05dc\u05d5\u05dd"; }, std::string(captions::raster::unsupported_text_message)},
        {"bounds before coverage", [](auto& c) {
             // The first cue has a character the font lacks and the second ends past the source.
             // The answer is about the font, so the first cue's text is checked before the second
             // cue's bounds.
             c[0].text = "\u4e2d";
             c[1].end = 11;
         }, std::string(captions::raster::unsupported_text_message)},
        {"word 0.0005 before its cue", [](auto& c) { c[0].words = {{0.9995, 1.5, " a"}}; }, ""},
        {"word 0.002 before its cue", [](auto& c) { c[0].words = {{0.998, 1.5, " a"}}; }, invalid_timing},
        {"zero-length word", [](auto& c) { c[0].words = {{1.5, 1.5, " a"}}; }, ""},
        {"reversed word", [](auto& c) { c[0].words = {{1.6, 1.5, " a"}}; }, invalid_timing},
        {"word past its cue", [](auto& c) { c[0].words = {{1.5, 2.002, " a"}}; }, invalid_timing},
        {"word text of 1001 bytes", [](auto& c) { c[0].words = {{1.5, 1.6, std::string(1001, 'a')}}; }, invalid_timing},
        {"timing after the text of a later cue", [](auto& c) {
             // The words of the first cue lie at 5..6, outside its 1..2, and the second cue has no
             // text. The timing sentence wins because the first cue is finished, words included,
             // before the second is looked at.
             c[0].words = {{5, 6, "late"}};
             c[1].text = "";
         }, invalid_timing},
    };
    for (const auto& c : cases) {
        // Rebuilt for every case, so no change carries over to the next one.
        std::vector<model::Cue> cues = {cue("a", 1, 2, "Hello"), cue("b", 3, 4, "World")};
        c.change(cues);
        // The text check is handed in as a function, which is how the font's coverage takes part
        // in the model's validation.
        const auto result = model::validate_cues(cues, duration, captions::raster::validate_text);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error());
        } else {
            // Reading the error is valid only on a refusal, so an unexpected pass has to end the
            // test here.
            ASSERT_FALSE(result.has_value()) << c.label;
            EXPECT_EQ(result.error(), c.expected) << c.label;
        }
    }
}

TEST(CaptionChecks, TheSameIdInTwoClipsPasses) {
    const std::vector<model::Cue> first = {cue("same", 1, 2, "a")};
    const std::vector<model::Cue> second = {cue("same", 3, 4, "b")};
    // Each call sees the cues of one clip, so ids need to be unique only within that list.
    EXPECT_TRUE(model::validate_cues(first, 10, captions::raster::validate_text).has_value());
    EXPECT_TRUE(model::validate_cues(second, 10, captions::raster::validate_text).has_value());
}

TEST(CaptionChecks, Style) {
    struct StyleCase {
        const char* label;
        std::function<void(model::CaptionStyle&)> change;
        bool valid;
    };
    // NaN needs its own case because every ordered comparison with it is false, and a test for too
    // small or too large alone would let it through. The colour without a hash has seven
    // characters and the one ending in g has a hash and the right length, so each can fail for one
    // reason only.
    const StyleCase cases[] = {
        {"default", [](auto&) {}, true},
        {"size 20", [](auto& s) { s.size = 20; }, true},
        {"size 64", [](auto& s) { s.size = 64; }, true},
        {"size 19.99", [](auto& s) { s.size = 19.99; }, false},
        {"size NaN", [](auto& s) { s.size = NAN; }, false},
        {"opacity 0", [](auto& s) { s.background_opacity = 0; }, true},
        {"opacity 1", [](auto& s) { s.background_opacity = 1; }, true},
        {"opacity 1.1", [](auto& s) { s.background_opacity = 1.1; }, false},
        {"position Bottom", [](auto& s) { s.position = "Bottom"; }, false},
        {"position center", [](auto& s) { s.position = "center"; }, true},
        {"upper-case hex", [](auto& s) { s.color = "#ABCDEF"; }, true},
        {"three digits", [](auto& s) { s.color = "#fff"; }, false},
        {"no hash", [](auto& s) { s.background = "1113180"; }, false},
        {"letter past f", [](auto& s) { s.background = "#11131g"; }, false},
    };
    for (const auto& c : cases) {
        model::CaptionStyle style = model::CaptionStyle::make_default();
        c.change(style);
        const auto result = style.validate();
        EXPECT_EQ(result.has_value(), c.valid) << c.label;
        // All refusals share one sentence, whichever field is wrong.
        if (!result) {
            EXPECT_EQ(result.error(), invalid_style) << c.label;
        }
    }
}
