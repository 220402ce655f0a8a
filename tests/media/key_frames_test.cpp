// Where a decoder seeks a file so that its decoding starts at a key frame: ffmpeg's own
// seek in an MPEG transport stream lands on any packet, so the key frame is found by
// reading the packets before the time.
#include "media/key_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include "media/fixtures.h"
#include "media/probe.h"
#include "media/test_folder.h"
#include "process/process.h"
#include "support/time_limit.h"

using namespace quorvelle;
using test_support::make_media;

namespace {

// 8 s of H.264 at 30 fps with B-frames, a key frame every `key_every` frames and none
// elsewhere; a transport stream starts its timestamps at 1.4 s.
std::filesystem::path keyed(const std::filesystem::path& out, int key_every) {
    return make_media(out, {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=8", "-c:v", "libx264",
                            "-preset", "medium", "-g", std::to_string(key_every), "-sc_threshold", "0"});
}

}  // namespace

TEST(KeyFrameStart, FromTheFileStartLandsJustBeforeTheKeyFrameAtOrBeforeTheTime) {
    test_support::TestFolder folder;
    const auto every_2s = keyed(folder.path() / "every-2s.ts", 60);
    const auto one_key = keyed(folder.path() / "one-key.ts", 1000);
    struct Case {
        std::filesystem::path file;
        double seconds, low, high;
    };
    // A key frame is decoded a frame or two before it is shown (the B-frames): the seek
    // lands at its decoding time, up to 0.1 s before the key frame's own.
    const Case cases[] = {
        {every_2s, 4.664, 3.9, 4.0}, {every_2s, 4.0, 3.9, 4.0},  {every_2s, 7.9, 5.9, 6.0},
        {every_2s, 1.9, 0, 0},       {one_key, 4.664, 0, 0},     {one_key, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const double seek = media::key_frame_start(c.file, c.seconds, media::SecondsFrom::file_start).seek;
        EXPECT_GE(seek, c.low) << c.file.filename() << " at " << c.seconds;
        EXPECT_LE(seek, c.high) << c.file.filename() << " at " << c.seconds;
    }
    // A file that cannot be read is decoded from its start.
    EXPECT_EQ(media::key_frame_start(folder.path() / "missing.ts", 4.664, media::SecondsFrom::file_start).seek, 0);

    // Only the containers whose own seek misses key frames are read this way.
    const auto size = media::display_size(every_2s);
    ASSERT_TRUE(size);
    EXPECT_TRUE(media::seek_misses_key_frames(size->format_name)) << size->format_name;
    const auto mp4 = media::display_size(keyed(folder.path() / "every-2s.mp4", 60));
    ASSERT_TRUE(mp4);
    EXPECT_FALSE(media::seek_misses_key_frames(mp4->format_name)) << mp4->format_name;
    const auto mkv = media::display_size(keyed(folder.path() / "every-2s.mkv", 60));
    ASSERT_TRUE(mkv);
    EXPECT_FALSE(media::seek_misses_key_frames(mkv->format_name)) << mkv->format_name;
}

// A transport stream with its sound, as ffmpeg writes a recording: the sound starts a
// little before the picture (the AAC encoder's priming), and the file's start with it.
// Source seconds count from the first picture, ffmpeg's seek from the file's start: the
// decoder's timestamps stand for source seconds that lie exactly that lead apart.
TEST(KeyFrameStart, FromTheFirstPictureSeeksFromTheFileAndTimesFromIt) {
    test_support::TestFolder folder;
    const auto file = make_media(folder.path() / "sound.ts",
                                 {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=8", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=8", "-c:v", "libx264", "-preset",
                                  "medium", "-g", "60", "-sc_threshold", "0", "-c:a", "aac"});
    const auto size = media::display_size(file);
    ASSERT_TRUE(size);
    // ffprobe's view: the picture starts some 21 ms after the file.
    auto probed = process::run(process::Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                            "format=start_time:stream=start_time", "-of", "json",
                                                            file.string()}},
                               {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    ASSERT_TRUE(probed && probed->exit.success());
    const auto json = nlohmann::json::parse(probed->out);
    const double picture = std::stod(json["streams"][0]["start_time"].get<std::string>());
    const double start = std::stod(json["format"]["start_time"].get<std::string>());
    const double lead = picture - start;
    ASSERT_GT(lead, 0.015);
    ASSERT_LT(lead, 0.03);

    struct Case {
        const char* what;
        std::filesystem::path file;
        double seconds;
        double low, high;  // where the seek may land, in seconds from the file's start
        double lead;       // seek − origin
    };
    const Case cases[] = {
        // The key frame shown at 4 s is decoded a frame or two before it.
        {"mid-file", file, 4.664, 3.9 + lead, 4.0 + lead, lead},
        // No key frame but the first before the time: from the file's start, but never a
        // seek of exactly 0 (ffmpeg would then count from the picture's start itself).
        {"first key-frame span", file, 1.9, 0.001, 0.001, lead},
        {"at the start", file, 0, 0.001, 0.001, lead},
        {"unreadable file", folder.path() / "missing.ts", 4.664, 0.001, 0.001, 0},
    };
    for (const Case& c : cases) {
        const media::DecoderStart at = media::key_frame_start(c.file, c.seconds, media::SecondsFrom::first_picture);
        EXPECT_GE(at.seek, c.low) << c.what;
        EXPECT_LE(at.seek, c.high) << c.what;
        EXPECT_NEAR(at.seek - at.origin, c.lead, 1e-6) << c.what;
        // A whole millisecond, which the stream's clock holds exactly.
        EXPECT_NEAR(at.seek * 1000, std::round(at.seek * 1000), 1e-6) << c.what;
    }
}

// What was looked up in a file is kept: asked again, for the same time or with the other
// origin, nothing runs; a changed file is looked at again.
TEST(KeyFrameStart, KeepsWhatItLookedUpForTheFileAsItIs) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto file = keyed(folder.path() / "kept.ts", 60);
    const auto runs = folder.path() / "runs.txt";
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "ffprobe", "echo run >> '" + runs.string() +
                                                                     "'; exec /usr/bin/ffprobe \"$@\"").c_str(), 1);
    auto count = [&] {
        const std::string text = test_support::read_text(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    const double first = media::key_frame_start(file, 4.664, media::SecondsFrom::file_start).seek;
    const auto looked = count();
    EXPECT_GE(looked, 2) << "the file's clock and its packets";
    EXPECT_EQ(media::key_frame_start(file, 4.664, media::SecondsFrom::file_start).seek, first);
    media::key_frame_start(file, 0, media::SecondsFrom::first_picture);
    EXPECT_EQ(count(), looked) << "asked again: nothing runs";
    media::key_frame_start(file, 6.5, media::SecondsFrom::file_start);
    EXPECT_EQ(count(), looked + 1) << "a new time: its packets only";

    // The same name, another file: looked at anew.
    const auto other = keyed(folder.path() / "other.ts", 45);
    std::filesystem::rename(other, file);
    const double moved = media::key_frame_start(file, 4.664, media::SecondsFrom::file_start).seek;
    EXPECT_GE(count(), looked + 3);
    EXPECT_GE(moved, 4.4) << "its key frame at 4.5 s";
    EXPECT_LE(moved, 4.5);
}

// A decoder that would start at the file's first key frame anyway is not sought at all:
// within the first second always, later only while no other key frame is shown at or
// before the time (read from the packets' key flags, also in an AVI whose key packets
// carry no presentation time). The distance from the key frame to a time is measured the
// same way.
TEST(KeyFrameStart, TellsTheFirstKeyFrameSpanAndTheDistanceToTheKeyFrame) {
    test_support::TestFolder folder;
    const auto every_2s = keyed(folder.path() / "every-2s.mp4", 60);
    const auto one_key = keyed(folder.path() / "one-key.mp4", 1000);
    // MPEG-4 part 2 with B-frames: its second key frame is shown at 1.533 s.
    const auto avi = make_media(folder.path() / "bframes.avi",
                                {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=8", "-c:v", "mpeg4",
                                 "-bf", "2", "-g", "46", "-q:v", "3"});
    const auto missing = folder.path() / "missing.mp4";
    struct Case {
        const char* what;
        std::filesystem::path file;
        double seconds;
        bool first_span;
        double distance_low, distance_high;
    };
    const Case cases[] = {
        {"the file's start", every_2s, 0, true, 0, 0},
        {"first second", every_2s, 0.37, true, 0.37, 0.45},
        {"first span past its first second", every_2s, 1.9, true, 1.9, 2.0},
        {"second span", every_2s, 2.5, false, 0.5, 0.6},
        {"one key frame, far on", one_key, 7.5, true, 7.5, 7.6},
        {"AVI, first span", avi, 1.5, true, 1.5, 1.6},
        {"AVI, second span", avi, 1.6, false, 0.06, 0.15},
        {"AVI, third span", avi, 3.5, false, 0.4, 0.5},
        // Unreadable: the seek stays, and the decoding is reckoned from the start.
        {"missing file", missing, 2.5, false, 2.5, 2.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media::within_first_key_frame_span(c.file, c.seconds), c.first_span) << c.what;
        const double distance = media::key_frame_distance(c.file, c.seconds);
        EXPECT_GE(distance, c.distance_low) << c.what;
        EXPECT_LE(distance, c.distance_high) << c.what;
    }
}

// A look-up whose ffprobe failed (stopped by an export's cancel, or out of its time on a
// busy machine) answers as for a file it cannot read, and is not kept: asked again once
// the file reads, the answer is the file's. Kept, a cancelled export would leave every
// later export of the same file decoding from its start, and a program stream's pictures
// timed by ffmpeg's guesses instead of counted.
TEST(KeyFrameStart, KeepsNothingOfALookUpWhoseProbeFailed) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    const auto transport = keyed(folder.path() / "keys.ts", 60);
    // A program stream stamps a picture only where a packet of the stream starts with it.
    const auto program = keyed(folder.path() / "keys.mpg", 60);
    const auto failing = folder.path() / "failing";
    // The file's clock reads; its packets fail while `failing` is there.
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(folder.path() / "ffprobe",
                                     "case \"$*\" in *packet=*) [ -e '" + failing.string() +
                                         "' ] && exit 1;; esac; exec /usr/bin/ffprobe \"$@\"")
                 .c_str(),
             1);
    struct Case {
        const char* look;
        std::function<std::string()> ask;
        const char* stand_in;  // the answer for a file that cannot be read
        const char* answer;    // the file's
    };
    const Case cases[] = {
        {"key frame before 4.664 s",
         [&] {
             const double seek = media::key_frame_start(transport, 4.664, media::SecondsFrom::file_start).seek;
             return seek == 0 ? std::string("the file's start")
                    : seek >= 3.9 && seek <= 4.0 ? std::string("the key frame at 4 s")
                                                 : std::to_string(seek);
         },
         "the file's start", "the key frame at 4 s"},
        {"first key frame's span at 5.5 s",
         [&] { return std::string(media::within_first_key_frame_span(transport, 5.5) ? "within" : "past"); }, "within",
         "past"},
        {"program stream read from 4.2 s",
         [&] {
             const media::UnindexedRead read = media::unindexed_read(program, 4.2, 5);
             return std::string(read.counted_from ? "counted" : read.seek > 0 ? "own times, sought" : "own times");
         },
         "own times", "counted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.look);
        std::ofstream(failing).close();
        EXPECT_EQ(c.ask(), c.stand_in) << "while the packets cannot be read";
        std::filesystem::remove(failing);
        EXPECT_EQ(c.ask(), c.answer) << "once they can";
    }
}
