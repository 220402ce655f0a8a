/*
 * Checks the export step that turns a project's captions into full-frame PNG pictures and an
 * ffconcat list saying how long each one shows. Each test builds a narrated project, calls
 * exports::prepare on a folder of its own or a missing one, and then looks at the answer, the
 * folder listing, the list text or the decoded pixels. The answer has three outcomes that the
 * tests keep apart: an error sentence, success without a value when there is nothing to burn in,
 * and success with the path of the list.
 */
#include "captions/export/burn_in.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "captions/narration_fixture.h"
#include "common/failure.h"
#include "media/test_folder.h"
#include "captions/png_reader.h"

namespace exports = quorvelle::captions::exports;
namespace model = quorvelle::model;
using quorvelle::model::Cue;

namespace {

// A fresh folder whose entries the tests list.
class TempFolder : public quorvelle::test_support::TestFolder {
public:
    // Sorted because directory_iterator gives entries in no fixed order; lists compared with this
    // one must be sorted too.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

using quorvelle::test_support::read_text;

quorvelle::test::DecodedPng read_png(const std::filesystem::path& path) {
    const std::string bytes = read_text(path);
    // The span only views bytes, so the string has to stay alive until decoding is done.
    auto decoded = quorvelle::test::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // An ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
    // here and an empty picture is returned; the size checks of the caller may then fail as well.
    EXPECT_TRUE(decoded) << path;
    return decoded.value_or(quorvelle::test::DecodedPng{});
}

std::size_t opaque_pixels(const quorvelle::test::DecodedPng& png) {
    std::size_t n = 0;
    // Alpha is the fourth byte of each RGBA pixel, hence the start at 3 and the step of 4. Any
    // alpha above 0 counts, so a half-transparent caption box is included and not just the
    // letters.
    for (std::size_t i = 3; i < png.rgba.size(); i += 4) n += png.rgba[i] != 0;
    return n;
}

Cue cue(std::string id, double start, double end, std::string text) {
    Cue c;
    c.id = std::move(id);
    c.start = start;
    c.end = end;
    c.text = std::move(text);
    return c;
}

// A 4-second narration clip (source seconds 0..4 played from output second 0) with the
// given cues.
model::Project narrated(std::vector<Cue> cues) {
    return quorvelle::test_support::narrated_project({.name = "voice", .duration = 10, .cues = std::move(cues)});
}

// Shared by the tests that must run to the end; being const, it cannot be set by one test and so
// stop another.
const std::atomic<bool> not_canceled{false};

}  // namespace

TEST(CaptionBurnIn, WritesTheConcatListFrameExactly) {
    struct Case {
        std::uint32_t fps;
        std::vector<Cue> cues;
        std::string list;
    };
    // In the first case the 4 seconds split into 0..1 empty, 1..2.5 with text and 2.5..4 empty, so
    // caption-0 serves twice. In the second, "Blink" ends at 3.01 s, which is frame 180.6, and its
    // span runs from frame 180 to 181. The gap up to frame 210 is then 29 frames, or 0.483333333
    // s. Both lists name their last picture once more without a duration.
    const Case cases[] = {
        {30, {cue("c1", 1.0, 2.5, "Hello there")},
         "ffconcat version 1.0\n"
         "file 'caption-0.png'\noption framerate 30\nduration 1.000000000\n"
         "file 'caption-1.png'\noption framerate 30\nduration 1.500000000\n"
         "file 'caption-0.png'\noption framerate 30\nduration 1.500000000\n"
         "file 'caption-0.png'\noption framerate 30\n"},
        // At 60 fps a caption of one frame lasts 0.016666667 s; captions meeting end to end
        // get no transparent span between them; a text met again reuses its picture.
        {60, {cue("c1", 1.0, 2.5, "Hello there"), cue("c2", 2.5, 3.0, "Next"),
              cue("c3", 3.0, 3.01, "Blink"), cue("c4", 3.5, 4.0, "Hello there")},
         "ffconcat version 1.0\n"
         "file 'caption-0.png'\noption framerate 60\nduration 1.000000000\n"
         "file 'caption-1.png'\noption framerate 60\nduration 1.500000000\n"
         "file 'caption-2.png'\noption framerate 60\nduration 0.500000000\n"
         "file 'caption-3.png'\noption framerate 60\nduration 0.016666667\n"
         "file 'caption-0.png'\noption framerate 60\nduration 0.483333333\n"
         "file 'caption-1.png'\noption framerate 60\nduration 0.500000000\n"
         "file 'caption-1.png'\noption framerate 60\n"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto result = exports::prepare(narrated(c.cues), 320, 180, c.fps, folder.path(), not_canceled);
        // Stops the test before the result is dereferenced; the next check does the same for the
        // optional inside it.
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->has_value());
        // The first star unwraps the result, the second the optional path.
        EXPECT_EQ(**result, folder.path() / "captions.ffconcat");
        EXPECT_EQ(read_text(**result), c.list) << c.fps;
        // One picture per distinct text (the empty text included), and nothing else.
        std::vector<std::string> expected{"captions.ffconcat"};
        // At 30 fps the texts are the empty one and "Hello there"; at 60 fps "Next" and "Blink"
        // join them, while the second "Hello there" adds no picture.
        const std::size_t distinct = c.fps == 30 ? 2 : 4;
        for (std::size_t n = 0; n < distinct; ++n) expected.push_back(fmt::format("caption-{}.png", n));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder.names(), expected);
    }
}

TEST(CaptionBurnIn, DrawsEachTextOnATransparentFullFrame) {
    TempFolder folder;
    const auto result = exports::prepare(narrated({cue("c1", 1.0, 2.5, "Hello there")}), 320, 180,
                                         30, folder.path(), not_canceled);
    ASSERT_TRUE(result && result->has_value());
    const auto empty = read_png(folder.path() / "caption-0.png");
    const auto caption = read_png(folder.path() / "caption-1.png");
    for (const auto* png : {&empty, &caption}) {
        EXPECT_EQ(png->width, 320u);
        EXPECT_EQ(png->height, 180u);
        // In PNG, colour type 6 is truecolour with an alpha channel. The empty picture must have
        // it too, so that both kinds share one pixel format.
        EXPECT_EQ(png->color_type, 6);
    }
    EXPECT_EQ(opaque_pixels(empty), 0u);
    // A loose lower bound out of 320 x 180 = 57600 pixels, so small changes in the drawing do not
    // break the test.
    EXPECT_GT(opaque_pixels(caption), 500u);
    // The box sits at the bottom: the top half of the frame stays transparent.
    for (std::size_t i = 3; i < caption.rgba.size() / 2; i += 4) ASSERT_EQ(caption.rgba[i], 0) << i;
}

TEST(CaptionBurnIn, StacksOverlappingCaptionsEarliestFirst) {
    model::Project project = narrated({cue("c1", 1.0, 3.0, "First")});
    // The copy keeps the placement and source range of the first clip, so source second 2 falls on
    // the same output second in both and the cues overlap from 2 to 3.
    model::AudioClip second = project.audio_clips[0];
    second.id = "a2";
    second.captions = {cue("c2", 2.0, 3.0, "Second")};
    project.audio_clips.push_back(second);
    TempFolder folder;
    const auto result = exports::prepare(project, 320, 180, 30, folder.path(), not_canceled);
    ASSERT_TRUE(result && result->has_value());
    // Spans: none, "First", "First\nSecond", none.
    EXPECT_EQ(read_text(**result),
              "ffconcat version 1.0\n"
              "file 'caption-0.png'\noption framerate 30\nduration 1.000000000\n"
              "file 'caption-1.png'\noption framerate 30\nduration 1.000000000\n"
              "file 'caption-2.png'\noption framerate 30\nduration 1.000000000\n"
              "file 'caption-0.png'\noption framerate 30\nduration 1.000000000\n"
              "file 'caption-0.png'\noption framerate 30\n");
    // Two lines make a taller box than one.
    const auto one = read_png(folder.path() / "caption-1.png");
    const auto two = read_png(folder.path() / "caption-2.png");
    // Asks for more than one and a half times the pixels of the single line, which a slightly
    // wider box alone would hardly reach.
    EXPECT_GT(opaque_pixels(two), opaque_pixels(one) + opaque_pixels(one) / 2);
}

TEST(CaptionBurnIn, WritesNothingWithoutCaptionsToShow) {
    // Set from the start, so a prepare that looked at the flag first would answer with an error
    // and fail the check below.
    std::atomic<bool> canceled{true};
    // Three separate reasons for having nothing to show: the style is hidden, the clip is silent,
    // or the cue starts at second 5 of a clip that plays only 0 to 4.
    model::Project hidden = narrated({cue("c1", 1.0, 2.5, "Hello")});
    hidden.caption_style.visible = false;
    model::Project muted = narrated({cue("c1", 1.0, 2.5, "Hello")});
    muted.audio_clips[0].volume = 0;
    model::Project outside = narrated({cue("c1", 5.0, 6.0, "After the clip")});
    for (const auto* project : {&hidden, &muted, &outside}) {
        TempFolder folder;
        // The cancel flag is not even looked at when there is nothing to burn in.
        const auto result = exports::prepare(*project, 320, 180, 30, folder.path(), canceled);
        ASSERT_TRUE(result);
        // Success without a path is how a caller learns that no caption overlay is needed; it is
        // not a failure.
        EXPECT_FALSE(result->has_value());
        EXPECT_TRUE(folder.names().empty());
    }
}

TEST(CaptionBurnIn, StopsWithTheFirstFailure) {
    const model::Project project = narrated({cue("c1", 1.0, 2.5, "Hello")});
    {
        // With a caption to show, a flag that is already set stops the work before the first
        // picture is written.
        std::atomic<bool> canceled{true};
        TempFolder folder;
        const auto result = exports::prepare(project, 320, 180, 30, folder.path(), canceled);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), quorvelle::export_cancelled_sentence);
        EXPECT_TRUE(folder.names().empty());
    }
    {
        TempFolder folder;
        // A 32 x 32 frame is refused only when a text has to be drawn, which happens at the second
        // span.
        const auto result = exports::prepare(project, 32, 32, 30, folder.path(), not_canceled);
        ASSERT_FALSE(result);
        // The empty first span's picture needs no rasteriser; the caption's does.
        EXPECT_EQ(result.error(), "Invalid caption canvas size");
        // The picture made before the failure stays in the folder, and no list is written beside
        // it.
        EXPECT_EQ(folder.names(), std::vector<std::string>{"caption-0.png"});
    }
    {
        // The work folder has to exist beforehand; prepare does not create it and passes on the
        // system's own error text.
        const auto result = exports::prepare(project, 320, 180, 30,
                                             "/nonexistent/quorvelle/work", not_canceled);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "No such file or directory");
    }
}
