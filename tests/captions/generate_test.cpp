/*
 * Checks how captions::from_transcript turns a transcript into cues for one clip. Words that touch
 * the clip are joined into short cues, which end at closing punctuation, at a pause, or when the
 * next word would make them too long. If no word touches the clip, whole segments become cues
 * without word timings. Results are clamped to the source duration, and a transcript that gives
 * nothing usable is refused with a sentence.
 */
#include "captions/generate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace captions = quorvelle::captions;
namespace model = quorvelle::model;
using nlohmann::json;

namespace {

model::AudioClip clip_over(double in, double out) {
    model::AudioClip clip;
    clip.id = "a1";
    clip.source_id = "s1";
    clip.in = in;
    clip.out = out;
    return clip;
}

// The extra "p" key is not part of a cue word, so the reader has to tolerate fields it does not
// use.
json word(double start, double end, std::string text) {
    return {{"start", start}, {"end", end}, {"text", std::move(text)}, {"p", 0.9}};
}

json words(std::vector<json> list) { return {{"status", "ready"}, {"words", std::move(list)}}; }

// The cue texts with their times, for compact comparison.
struct Made {
    std::string text;
    double start, end;
    std::size_t words;
    // Times are compared with a tolerance because sums such as 1.0 + 0.08 need not be exact in
    // floating point.
    bool operator==(const Made& o) const {
        return text == o.text && std::abs(start - o.start) < 1e-9 && std::abs(end - o.end) < 1e-9 &&
               words == o.words;
    }
};
// GoogleTest uses this operator to print the values when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Made& m) {
    return out << "{" << m.text << " " << m.start << ".." << m.end << " w" << m.words << "}";
}

std::vector<Made> made(const std::vector<model::Cue>& cues) {
    std::vector<Made> out;
    for (const auto& c : cues) {
        // Ids are newly made for each cue and cannot be compared with fixed text, so only their
        // length is checked here.
        EXPECT_EQ(c.id.size(), 36u);
        out.push_back({c.text, c.start, c.end, c.words.size()});
    }
    return out;
}

}  // namespace

TEST(CaptionGeneration, GroupsWordsIntoShortCues) {
    struct Case {
        const char* name;
        json audio;
        model::AudioClip clip;
        std::vector<Made> cues;
    };
    std::vector<json> steady;  // " a" every half second, 0..3.5, then one word to 3.6
    // Seven words of half a second fill exactly 3.5 s, which is still allowed; the eighth would
    // stretch the cue to 3.6 s and so starts a new one.
    for (int i = 0; i < 7; ++i) steady.push_back(word(i * 0.5, i * 0.5 + 0.5, " a"));
    steady.push_back(word(3.5, 3.6, " b"));
    // The pause case has gaps of 0.7 s and 0.5 s, and only the first splits. In the 42-character
    // case four words with their leading spaces make 40, and " xy" would make 43, so it moves on,
    // although the trimmed text would have 42. A word or segment that crosses a clip edge keeps
    // its full times: 1.8..2.3 stays whole for a clip starting at 2.
    const Case cases[] = {
        {"a period closes the cue",
         words({word(1.0, 1.3, " Hello"), word(1.4, 1.9, " world."), word(2.0, 2.3, " Next")}),
         clip_over(0, 10), {{"Hello world.", 1.0, 1.9, 2}, {"Next", 2.0, 2.3, 1}}},
        {"question and exclamation marks too, trailing space ignored",
         words({word(0, 0.2, " Why? "), word(0.3, 0.5, " Yes! "), word(0.6, 0.8, " ok")}),
         clip_over(0, 10), {{"Why?", 0, 0.2, 1}, {"Yes!", 0.3, 0.5, 1}, {"ok", 0.6, 0.8, 1}}},
        {"a pause over 0.6 s starts a new cue",
         words({word(0, 0.5, " one"), word(1.2, 1.5, " two"), word(2.0, 2.2, " three")}),
         clip_over(0, 10), {{"one", 0, 0.5, 1}, {"two three", 1.2, 2.2, 2}}},
        {"a cue lasts at most 3.5 s", words(steady), clip_over(0, 10),
         {{"a a a a a a a", 0, 3.5, 7}, {"b", 3.5, 3.6, 1}}},
        {"at most 42 characters",
         words({word(0, 0.1, " abcdefghi"), word(0.1, 0.2, " abcdefghi"), word(0.2, 0.3, " abcdefghi"),
                word(0.3, 0.4, " abcdefghi"), word(0.4, 0.5, " xy"), word(0.5, 0.6, " z")}),
         clip_over(0, 10),
         {{"abcdefghi abcdefghi abcdefghi abcdefghi", 0, 0.4, 4}, {"xy z", 0.4, 0.6, 2}}},
        {"a short word lasts 0.08 s", words({word(1.0, 1.02, " Hi")}), clip_over(0, 10),
         {{"Hi", 1.0, 1.08, 1}}},
        {"unless the clip ends first", words({word(1.0, 1.02, " Hi")}), clip_over(0, 1.05),
         {{"Hi", 1.0, 1.05, 1}}},
        {"a word crossing the clip's in keeps its times",
         words({word(1.8, 2.3, " across"), word(0.5, 1.0, " before")}), clip_over(2, 10),
         {{"across", 1.8, 2.3, 1}}},
        {"blank, unreadable and reversed words are skipped",
         words({word(0, 0.2, "  "), json{{"start", "0.3"}, {"end", 0.5}, {"text", " x"}},
                json{{"start", 0.3}, {"end", 0.5}}, word(0.6, 0.5, " back"), word(0.7, 0.9, " kept")}),
         clip_over(0, 10), {{"kept", 0.7, 0.9, 1}}},
        {"a zero-length word at the clip's in counts", words({word(2, 2, " dot")}), clip_over(2, 10),
         {{"dot", 2, 2.08, 1}}},
        {"segments when no word touches the clip",
         json{{"words", {word(20, 21, " far")}},
              {"segments", {word(1, 3, " Segment one "), word(4, 5, "   "), word(12, 13, " outside")}}},
         clip_over(0, 10), {{"Segment one", 1, 3, 0}}},
        {"segments without a words list",
         json{{"segments", {word(9, 12, " Runs past out")}}}, clip_over(0, 10),
         {{"Runs past out", 9, 12, 0}}},
    };
    for (const auto& c : cases) {
        // A source duration of 100 lies beyond every time in the table, so clamping to the source
        // plays no part here.
        const auto result = captions::from_transcript(c.audio, c.clip, 100);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(made(*result), c.cues) << c.name;
    }
}

TEST(CaptionGeneration, KeepsTheWordsOfEachCueAsGiven) {
    const auto result = captions::from_transcript(
        words({word(1.0, 1.3, " Hello"), word(1.4, 1.9, " world.")}), clip_over(0, 10), 100);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    const auto& cue = (*result)[0];
    ASSERT_EQ(cue.words.size(), 2u);
    // The cue's text is trimmed, but its words keep their leading spaces.
    EXPECT_EQ(cue.words[0], (model::Word{1.0, 1.3, " Hello"}));
    EXPECT_EQ(cue.words[1].text, " world.");
}

TEST(CaptionGeneration, ClampsTheRecogniserToTheSourceDuration) {
    // The recogniser reports the last word past the end of a 5-second source, and one more
    // word after it: the first is clamped, the second dropped, and the cue ends at 5.
    const auto result = captions::from_transcript(
        words({word(4.8, 5.3, " last"), word(5.0, 5.2, " ghost")}), clip_over(0, 5.05), 5.0);
    ASSERT_TRUE(result) << result.error();
    // 5.3 is cut back to 5.0. The second word starts at 5.0, where the source ends, and is left
    // out, although the clip itself runs to 5.05.
    EXPECT_EQ(made(*result), (std::vector<Made>{{"last", 4.8, 5.0, 1}}));
    EXPECT_EQ((*result)[0].words[0].end, 5.0);
    // A short last word whose 0.08 s minimum would pass the source end stops at it.
    const auto tail = captions::from_transcript(words({word(4.97, 4.98, " end")}), clip_over(0, 5.05), 5.0);
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)[0].end, 5.0);
    // Segments likewise.
    const auto segments = captions::from_transcript(
        json{{"segments", {word(3, 6, " Long tail"), word(5, 7, " after")}}}, clip_over(0, 5), 5.0);
    ASSERT_TRUE(segments);
    // 3..6 is cut to 3..5, and the segment starting at 5 is dropped.
    EXPECT_EQ(made(*segments), (std::vector<Made>{{"Long tail", 3, 5, 0}}));
}

TEST(CaptionGeneration, RefusesWhatCannotBecomeCaptions) {
    // One character more than a caption may have.
    const std::string long_text(241, 'a');
    struct Case {
        const char* name;
        json audio;
        std::string message;
    };
    // An over-long segment is not skipped or split: it makes the whole call fail, even though the
    // segment before it is fine. Text the font cannot show is refused here as well, before any cue
    // reaches a project.
    const Case cases[] = {
        {"nothing at all", json::object(), "No transcribed speech overlaps the selected narration"},
        {"nothing inside the clip",
         json{{"words", {word(20, 21, " far")}}, {"segments", {word(20, 21, " far")}}},
         "No transcribed speech overlaps the selected narration"},
        {"an over-long segment, even beside good ones",
         json{{"segments", {word(0, 1, " fine"), word(1, 2, long_text)}}},
         "Transcript segment is too long; use token-aligned transcription or add shorter captions "
         "manually"},
        {"a script the font cannot show", words({word(0, 1, " \u05e9\u05dc\u05d5\u05dd")}),
         "This caption contains characters or shaping unsupported by the bundled font; edit the "
         "text before saving."},
    };
    for (const auto& c : cases) {
        const auto result = captions::from_transcript(c.audio, clip_over(0, 10), 100);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}
