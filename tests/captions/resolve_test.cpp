/*
 * Checks how captions::resolve turns the cues on a project's audio clips into captions on the
 * output timeline, and which text captions::resolved_text gives for a part of a cue. Cues are
 * timed in source seconds and hung on clips in a default project; the resolved list is then
 * compared by position, so a missing, extra or reordered caption fails. The cases share no state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "captions/resolve.h"
#include "model/valid_project.h"

using namespace quorvelle;
using quorvelle::testing::make_audio;
using quorvelle::testing::make_cue;

namespace {

// Replaces only the words; the cue's own text stays and may disagree with them, which shows which
// of the two was used.
model::Cue with_words(model::Cue cue, std::vector<model::Word> words) {
    cue.words = std::move(words);
    return cue;
}

model::Project one_clip(model::AudioClip clip) {
    model::Project project = model::Project::make_default();
    project.audio_clips.push_back(std::move(clip));
    return project;
}

}  // namespace

TEST(CaptionResolve, PlacesThePlayedPartOnTheOutputTimeline) {
    // Clip at output 10, source 4..8 at speed 2.
    auto clip = make_audio("a", "s", 10, 4, 8, 2);
    // A source time t lands at 10 + (t - 4) / 2 after the cue is cut to 4..8: 7.5..9 becomes
    // 7.5..8, so 11.75..12. What is left of "four-ms" is 4 ms of source and is dropped, while the
    // 6 ms of "six-ms" stay and last 3 ms on the output.
    clip.captions = {
        make_cue("inside", 5, 7, "Inside"),
        make_cue("before", 1, 3, "Before"),
        make_cue("after", 8, 9, "After"),
        make_cue("crosses-out", 7.5, 9, "Keeps its whole text"),
        make_cue("crosses-in", 3, 4.5, "Starts at the clip"),
        make_cue("four-ms", 7.996, 9, "Too short"),
        make_cue("six-ms", 7.994, 9, "Long enough"),
    };
    const auto placed = captions::resolve(one_clip(clip));
    struct Expected {
        const char* id;
        double start, end;
        const char* text;
    };
    const Expected expected[] = {
        {"crosses-in", 10, 10.25, "Starts at the clip"},
        {"inside", 10.5, 11.5, "Inside"},
        {"crosses-out", 11.75, 12, "Keeps its whole text"},
        {"six-ms", 11.997, 12, "Long enough"},
    };
    // Must stop the test on a mismatch, since the loop indexes expected by placed's size.
    ASSERT_EQ(placed.size(), std::size(expected));
    for (std::size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].audio_id, "a");
        EXPECT_EQ(placed[i].id, expected[i].id);
        EXPECT_NEAR(placed[i].start, expected[i].start, 1e-9) << expected[i].id;
        EXPECT_NEAR(placed[i].end, expected[i].end, 1e-9) << expected[i].id;
        EXPECT_EQ(placed[i].text, expected[i].text);
    }
}

TEST(CaptionResolve, TextFromTheWordsOfThePart) {
    auto clip = make_audio("a", "s", 0, 2, 6);
    // The clip plays 2..6. "one" ends at 1.8 and drops out, "blank" has only whitespace words and
    // yields no caption, so four cues give three.
    clip.captions = {
        with_words(make_cue("crossing", 1, 4, "one two three"),
                   {{1, 1.8, "one"}, {2.1, 2.9, " two"}, {3, 4, " three"}}),
        with_words(make_cue("blank", 3, 4, "x"), {{3, 3.5, " "}, {3.5, 4, ""}}),
        with_words(make_cue("end-word", 4.5, 5, "a"), {{4.5, 4.9, " a"}, {5, 5, "!"}}),
        with_words(make_cue("cut-end-word", 5.5, 6.5, "b"), {{5.5, 5.9, " b "}, {6.5, 6.5, "?"}}),
    };
    const auto placed = captions::resolve(one_clip(clip));
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].id, "crossing");
    EXPECT_EQ(placed[0].text, "two three");
    EXPECT_EQ(placed[1].text, "a!");  // a zero-length word at the cue's end, inside the clip
    EXPECT_EQ(placed[2].text, "b");   // the clip's out cuts the cue, so its end word goes
}

TEST(CaptionResolve, ResolvedTextRules) {
    const auto plain = make_cue("c", 0, 2, "  untrimmed ");
    // Without words the text comes back whole and untrimmed, even for half of the cue.
    EXPECT_EQ(captions::resolved_text(plain, 0, 1), "  untrimmed ");
    const auto words = with_words(make_cue("c", 0, 2, ""), {{0, 1, " a"}, {1, 1, "|"}, {1, 2, " b"}});
    // A zero-length word belongs to the part it starts, not to the one it closes.
    EXPECT_EQ(captions::resolved_text(words, 0, 1), "a");
    EXPECT_EQ(captions::resolved_text(words, 1, 2), "| b");
}

TEST(CaptionResolve, MutedClipsAndOrder) {
    model::Project project = model::Project::make_default();
    auto muted = make_audio("m", "s", 0, 0, 5);
    muted.volume = 0;
    muted.captions = {make_cue("x", 0, 1, "Muted")};
    auto second = make_audio("b", "s", 1, 0, 5);
    second.captions = {make_cue("2", 0, 1, "B two"), make_cue("1", 0, 1, "B one")};
    auto first = make_audio("a", "s", 1, 0, 5);
    first.captions = {make_cue("9", 0, 1, "A"), make_cue("0", 0, 0.5, "A early"), make_cue("0", 0, 0.7, "A dup")};
    auto negative_zero = make_audio("z", "s", -0.0, 0, 5);
    // Placed at -0 (which sorts before +0): a cue starting at -0 on a clip starting at -0.
    negative_zero.captions = {make_cue("n", -0.0, 1, "Minus zero")};
    auto positive_zero = make_audio("y", "s", 0.0, 0, 5);
    positive_zero.captions = {make_cue("p", 0, 1, "Plus zero")};
    project.audio_clips = {muted, second, first, positive_zero, negative_zero};

    const auto placed = captions::resolve(project);
    std::vector<std::string> texts;
    for (const auto& r : placed) texts.push_back(r.text);
    // Equal starts fall back to the audio id, then the cue id, whatever the order in the project.
    // "Minus zero" leads although its clip "z" sorts after "y", so the sign of zero counts. The
    // clip with volume 0 gives nothing.
    const std::vector<std::string> expected = {"Minus zero", "Plus zero", "A early", "A dup", "A", "B one", "B two"};
    EXPECT_EQ(texts, expected);
}
