/*
 * Tests the source analysis from its parts up to the whole record. overview_times and SceneSampler
 * are fed plain numbers and synthetic frames, so their results can be worked out by hand. The
 * Analyze tests then run analyze on generated media: it takes a data folder, a source and the
 * identity read from the file beforehand, and keeps its record in a folder named after the content
 * fingerprint. They compare the returned record with the stored bytes and check which outcomes
 * must leave no record behind.
 */
#include "analysis/analyze.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "analysis/analysis_support.h"
#include "analysis/fingerprint.h"
#include "media/test_folder.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A flat frame with the same value in each byte, so the score between two such frames is simply
// the difference of their values divided by 255.
std::string frame_of(std::uint8_t value) { return std::string(analysis::SceneSampler::frame_bytes, static_cast<char>(value)); }

}  // namespace

TEST(OverviewTimes, MidpointsOfFourToEightSlices) {
    // A duration of 100 is cut into five slices of 20, whose midpoints are 10, 30, 50, 70 and 90;
    // 64 gives four slices of 16 and 400 gives eight of 50. Even a duration of 1 gets four slices.
    struct Case {
        double duration;
        std::vector<double> times;
    } cases[] = {
        {100, {10, 30, 50, 70, 90}},
        {64, {8, 24, 40, 56}},
        {400, {25, 75, 125, 175, 225, 275, 325, 375}},
        {1, {0.125, 0.375, 0.625, 0.875}},
    };
    for (const auto& c : cases) EXPECT_EQ(analysis::overview_times(c.duration), c.times) << c.duration;
    // NaN never compares equal to itself, so only the number of times is checked: the lower bound
    // of four still holds.
    EXPECT_EQ(analysis::overview_times(std::nan("")).size(), 4u);
}

TEST(SceneSampler, KeepsTheBestSixtyFourInTimeOrder) {
    // 66 frames alternating between levels whose difference grows: 65 candidates, the
    // weakest (the first change) is dropped.
    analysis::SceneSampler sampler;
    std::string stream;
    // Odd frames have the values 21, 23 and so on up to 85, even ones 0. Frame 1 rises by 21,
    // frame 2 falls by 21, frame 3 rises by 23. Frames lie half a second apart, so frame 1 is at
    // 0.5 s and frame 3 at 1.5 s.
    for (int i = 0; i < 66; ++i) stream += frame_of(static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 20 + i));
    stream += std::string(100, '\x7f');  // an incomplete last frame is dropped
    // fed in awkward pieces so frames span them
    for (std::size_t at = 0; at < stream.size(); at += 1000) sampler.feed(std::string_view(stream).substr(at, 1000));
    json changes = sampler.finish();
    ASSERT_EQ(changes.size(), 64u);
    // frames 1 and 2 tie for the lowest score: the later one (1.0 s) is dropped
    EXPECT_EQ(changes[0]["time"], 0.5);
    EXPECT_EQ(changes[1]["time"], 1.5);
    // Candidates are chosen by score but must come out by time; strictly rising times also rule
    // out duplicates.
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_LT(changes[i - 1]["time"].get<double>(), changes[i]["time"].get<double>());
    EXPECT_TRUE(changes[0].dump().starts_with(R"({"score":)"));

    analysis::SceneSampler single;
    // One frame has nothing before it to be compared with, so even full white is no change.
    single.feed(frame_of(255));
    EXPECT_EQ(single.finish(), json::array());

    // Equal lowest scores: the later one goes. 65 equal changes → times 0.5 .. 32.
    analysis::SceneSampler ties;
    for (int i = 0; i < 66; ++i) ties.feed(frame_of(static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 100)));
    json tied = ties.finish();
    // The 65th change, at 32.5 s, is the one that goes, which leaves 32.0 as the last time.
    ASSERT_EQ(tied.size(), 64u);
    EXPECT_EQ(tied.front()["time"], 0.5);
    EXPECT_EQ(tied.back()["time"], 32.0);

    // Below or at the threshold is no change: 14/255 ≈ 0.0549.
    analysis::SceneSampler quiet;
    for (int i = 0; i < 10; ++i) quiet.feed(frame_of(static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 14)));
    EXPECT_EQ(quiet.finish(), json::array());
}

TEST(SceneSampler, ManyCandidatesStayBounded) {
    analysis::SceneSampler sampler;
    // These frames make 2000 changes with levels from 17 to 215. Each level comes up ten times and
    // gives two changes, a rise and a fall, so the best 64 are twenty each at 215, 213 and 211 and
    // four at 209. The bound of 166 below sits well under that.
    for (int i = 0; i < 2001; ++i) sampler.feed(frame_of(static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 16 + (i % 200))));
    json changes = sampler.finish();
    ASSERT_EQ(changes.size(), 64u);
    for (const auto& change : changes) EXPECT_GE(change["score"].get<double>(), (16 + 150) / 255.0 - 1e-9);
}

// Points the model and the recogniser at files that do not exist, so a copy installed on the
// machine cannot change the results. A test that needs a model sets its own guard on top.
class Analyze : public ::testing::Test {
protected:
    test_support::TestFolder folder;
    fs::path data = folder.path() / "data";
    test_support::EnvGuard model{"QUORVELLE_WHISPER_MODEL", (folder.path() / "no-model.bin").string()};
    test_support::EnvGuard whisper{"QUORVELLE_WHISPER_CLI", (folder.path() / "no-whisper").string()};
};

TEST_F(Analyze, VideoRecordHasItsExactFormAndIsReusedByContent) {
    auto video = test_support::make_black_white(folder.path() / "cut.mp4");
    auto source = test_support::source_for(video, model::MediaKind::video, 4.0, false);
    auto identity = analysis::identity(source);
    ASSERT_TRUE(identity) << identity.error();
    auto record = analysis::analyze(data, source, *identity);
    ASSERT_TRUE(record) << record.error();

    auto print = analysis::fingerprint(video);
    ASSERT_TRUE(print);
    ASSERT_EQ((*record)["sceneChanges"].size(), 1u) << record->dump();
    // The picture turns white at 2.0 s; the tolerance equals one step between sampled frames.
    EXPECT_NEAR((*record)["sceneChanges"][0]["time"].get<double>(), 2.0, 0.5);
    EXPECT_GT((*record)["sceneChanges"][0]["score"].get<double>(), 0.5);
    // The scene changes are copied from the record, since their exact score depends on the
    // decoder; the remaining fields are fixed. Four seconds give four slices of one second, hence
    // 0.5 to 3.5.
    json expected{{"audio", {{"segments", json::array()}, {"silences", json::array()}, {"status", "noAudio"}, {"words", json::array()}}},
                  {"cacheHit", false},
                  {"duration", 4.0},
                  {"fingerprint", *print},
                  {"overviewTimes", {0.5, 1.5, 2.5, 3.5}},
                  {"sceneChanges", (*record)["sceneChanges"]},
                  {"status", "ready"},
                  {"version", 1}};
    EXPECT_EQ(*record, expected);

    // The last part of the name stands for the model: "none" without one, otherwise the
    // fingerprint of the model file.
    auto file = data / "analysis" / ("v1-" + *print) / "analysis-none.json";
    std::string stored = test_support::read_text(file);
    // The stored bytes say cacheHit false; a later reader gets true, so the flag is set on reading
    // and not taken from the file.
    EXPECT_EQ(stored, expected.dump());
    EXPECT_TRUE(stored.starts_with(R"({"audio":{"segments":[],"silences":[],"status":"noAudio","words":[]},"cacheHit":false,"duration":4)"));

    // A copy elsewhere finds the record by content.
    fs::copy_file(video, folder.path() / "copy.mp4");
    auto copy = test_support::source_for(folder.path() / "copy.mp4", model::MediaKind::video, 4.0, false);
    auto again = analysis::analyze(data, copy, *analysis::identity(copy));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["cacheHit"], true);
    EXPECT_EQ((*again)["sceneChanges"], expected["sceneChanges"]);

    // Garbage in the record file is recomputed and replaced.
    std::ofstream(file) << "\x01garbage";
    auto fresh = analysis::analyze(data, copy, *analysis::identity(copy));
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["cacheHit"], false);
    EXPECT_EQ(test_support::read_text(file), expected.dump());
}

TEST_F(Analyze, AudioSourceAndChangeDetection) {
    auto tone = test_support::make_tone_gap_tone(folder.path() / "tone.wav");
    auto source = test_support::source_for(tone, model::MediaKind::audio, 3.0, true);
    // no ffmpeg at all: an audio source starts no scene sampler, and with no model
    // the audio step starts nothing either
    test_support::EnvGuard no_ffmpeg{"QUORVELLE_FFMPEG", (folder.path() / "no-ffmpeg").string()};
    auto record = analysis::analyze(data, source, *analysis::identity(source));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["sceneChanges"], json::array());
    EXPECT_EQ((*record)["overviewTimes"], json::array());
    EXPECT_EQ((*record)["audio"]["status"], "unavailable");

    // The identity passed in no longer matches the file: nothing is written.
    fs::remove_all(data);
    // The path is right, but size 1 and second 1 are not those of the file.
    auto stale = analysis::analyze(data, source, source.path + ":1:SystemTime { tv_sec: 1, tv_nsec: 0 }");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Source changed during analysis; retry.");
    auto print = analysis::fingerprint(tone);
    EXPECT_FALSE(fs::exists(data / "analysis" / ("v1-" + *print) / "analysis-none.json"));
}

TEST_F(Analyze, DecoderFailureFailsTheRunAndTranscriptionErrorsStayOffDisk) {
    auto video = test_support::make_black_white(folder.path() / "cut.mp4");
    auto source = test_support::source_for(video, model::MediaKind::video, 4.0, false);
    {
        test_support::EnvGuard broken{"QUORVELLE_FFMPEG", "/bin/false"};
        auto failed = analysis::analyze(data, source, *analysis::identity(source));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Source analysis decoder failed");
    }
    // With a model but no recogniser the record carries the error form and is not stored.
    std::ofstream(folder.path() / "model.bin") << "weights";
    // Nested over the fixture's guard for the same variable; it is destroyed first and puts the
    // fixture's value back. The recogniser still points at a missing file.
    test_support::EnvGuard with_model{"QUORVELLE_WHISPER_MODEL", (folder.path() / "model.bin").string()};
    auto tone = test_support::make_tone_gap_tone(folder.path() / "tone.wav");
    auto speech = test_support::source_for(tone, model::MediaKind::audio, 3.0, true);
    auto record = analysis::analyze(data, speech, *analysis::identity(speech));
    // A failed transcription is part of a successful record, whereas the failed decoder above made
    // the whole call fail.
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["audio"]["reason"], "whisper-cli is unavailable");
    auto print = analysis::fingerprint(tone);
    auto model_print = analysis::fingerprint(folder.path() / "model.bin");
    auto analysis_folder = data / "analysis" / ("v1-" + *print);
    // With no error stored under this model's name, a later run cannot read the failure back as a
    // finished record.
    EXPECT_FALSE(fs::exists(analysis_folder / ("analysis-" + *model_print + ".json")));
    EXPECT_FALSE(fs::exists(analysis_folder / "audio.wav"));
}
