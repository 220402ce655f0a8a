/*
 * Checks how a recording's microphone and webcam side files are aligned with the movie: file
 * names, validation of the finished event, the ffmpeg arguments, the resulting media and the error
 * texts. Most runs replace ffmpeg with a small shell script chosen through QUORVELLE_FFMPEG,
 * either to capture its arguments or to fail in a set way. One test uses the real ffmpeg to make
 * short clips, align them and measure the results. The fixture gives each test a folder for
 * scripts, clips and captured arguments, and clears the variable afterwards, because the
 * environment is shared by the whole process.
 */
#include "capture_tracks/capture_tracks.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/probe.h"
#include "media/test_folder.h"
#include "process/process.h"
#include "support/time_limit.h"

namespace quorvelle::capture_tracks {
namespace {

using nlohmann::json;
using test_support::read_text;
using test_support::TestFolder;
using namespace std::chrono_literals;


// The largest sample magnitude of a file's audio in [start, start + length) seconds.
float peak(const std::filesystem::path& file, double start, double length) {
    auto run = process::run(process::Command{"/usr/bin/ffmpeg",
                                             {"-v", "error", "-nostdin", "-i", file.string(), "-ss", std::to_string(start), "-t",
                                              std::to_string(length), "-ac", "1", "-f", "f32le", "-"}},
                            {.timeout = quorvelle::test_support::hang_bound(30s)});
    EXPECT_TRUE(run && run->exit.success()) << (run ? run->err : run.error().detail);
    // The failure is already recorded by the EXPECT above, so the value returned here cannot turn
    // the test green. ASSERT is not usable in a function that returns a float.
    if (!run) return -1;
    float largest = 0;
    // The bound leaves out an incomplete sample at the end, and empty output gives a peak of 0.
    for (std::size_t at = 0; at + sizeof(float) <= run->out.size(); at += sizeof(float)) {
        float sample;
        // Copied byte by byte because the output is a character buffer, which must not be read
        // through a float pointer.
        std::memcpy(&sample, run->out.data() + at, sizeof sample);
        largest = std::max(largest, std::fabs(sample));
    }
    return largest;
}

// An executable shell script in place of ffmpeg, selected through QUORVELLE_FFMPEG.
void stand_in_ffmpeg(const std::filesystem::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing. A second call with the same
    // path replaces the earlier script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("QUORVELLE_FFMPEG", path.c_str(), 1);
}

class CaptureTracks : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("QUORVELLE_FFMPEG"); }

    // A stand-in that saves its arguments, one a line, and succeeds.
    void recording_ffmpeg() { stand_in_ffmpeg(folder.path() / "ffmpeg", "printf '%s\\n' \"$@\" > '" + calls.string() + "'"); }
    bool ffmpeg_ran() const { return std::filesystem::exists(calls); }

    // Must stay ahead of the two paths below: members are initialised in declaration order and
    // both paths are built from the folder.
    TestFolder folder;
    // No test here creates the movie itself; its path serves as the base for the other file names.
    std::filesystem::path movie = folder.path() / "Take-20260101-120000-abcdef12.mp4";
    std::filesystem::path calls = folder.path() / "calls.txt";
};

TEST_F(CaptureTracks, NamesTheSideAndAlignedFilesAfterTheMovie) {
    // The suffix is added to the full movie name, .mp4 included. The track picks the extension,
    // and "-original" separates the recorder's file from the aligned one.
    EXPECT_EQ(side_file("/r/t.mp4", "microphone"), "/r/t.mp4.microphone-original.m4a");
    EXPECT_EQ(side_file("/r/t.mp4", "webcam"), "/r/t.mp4.webcam-original.mp4");
    EXPECT_EQ(aligned_file("/r/t.mp4", "microphone"), "/r/t.mp4.microphone.m4a");
    EXPECT_EQ(aligned_file("/r/t.mp4", "webcam"), "/r/t.mp4.webcam.mp4");
}

TEST_F(CaptureTracks, AFinishedEventWithoutTheTrackAlignsNothing) {
    recording_ffmpeg();
    // The second event does carry a track, but the webcam rather than the microphone that is asked
    // for.
    for (const json& finished : {json{{"event", "finished"}, {"duration", 2.0}},
                                 json{{"event", "finished"}, {"webcam", {{"path", side_file(movie, "webcam")}, {"offset", 0}}}}}) {
        auto aligned = align(movie, "microphone", 2.0, finished);
        ASSERT_TRUE(aligned) << aligned.error();
        // An absent track is a success with an empty result, not an error.
        EXPECT_FALSE(aligned->has_value());
    }
    EXPECT_FALSE(ffmpeg_ran());
}

TEST_F(CaptureTracks, ChecksTheOffsetAndPathBeforeRunningAnything) {
    const std::string mic = side_file(movie, "microphone");
    struct Case {
        const char* name;
        json member;
        // Also decides whether ffmpeg is expected to run: it must for an accepted row and must not
        // for a refused one.
        const char* error;  // nullptr: accepted
    };
    // The offset must be a number strictly between -60 and 60 seconds, so 59.9 passes and 60 does
    // not. It is checked before the path, as the row with both wrong shows, and a member that is
    // null or text fails as a bad offset, unlike a missing member, which aligns nothing. The path
    // must equal the expected side file as written: another folder, another extension or a
    // trailing slash is enough to refuse it.
    const Case cases[] = {
        {"just under a minute", {{"path", mic}, {"offset", 59.9}}, nullptr},
        {"integer offset", {{"path", mic}, {"offset", -3}}, nullptr},
        {"a minute", {{"path", mic}, {"offset", 60}}, "Invalid recording clock offset"},
        {"minus a minute", {{"path", mic}, {"offset", -60.0}}, "Invalid recording clock offset"},
        {"offset as text", {{"path", mic}, {"offset", "1.5"}}, "Invalid recording clock offset"},
        {"null offset", {{"path", mic}, {"offset", nullptr}}, "Invalid recording clock offset"},
        {"boolean offset", {{"path", mic}, {"offset", true}}, "Invalid recording clock offset"},
        {"no offset", {{"path", mic}}, "Invalid recording clock offset"},
        {"null member", nullptr, "Invalid recording clock offset"},
        {"member as text", mic, "Invalid recording clock offset"},
        {"bad offset and bad path", {{"path", "/elsewhere"}, {"offset", 99}}, "Invalid recording clock offset"},
        {"another folder", {{"path", "/tmp/" + movie.filename().string() + ".microphone-original.m4a"}, {"offset", 0}},
         "Unexpected recording companion path"},
        {"another extension", {{"path", movie.string() + ".microphone-original.wav"}, {"offset", 0}},
         "Unexpected recording companion path"},
        {"the aligned name", {{"path", aligned_file(movie, "microphone")}, {"offset", 0}}, "Unexpected recording companion path"},
        {"a trailing slash", {{"path", mic + "/"}, {"offset", 0}}, "Unexpected recording companion path"},
        {"path as number", {{"path", 1}, {"offset", 0}}, "Unexpected recording companion path"},
        {"no path", {{"offset", 0}}, "Unexpected recording companion path"},
    };
    for (const auto& c : cases) {
        recording_ffmpeg();
        // Without this the arguments saved by an accepted row would make ffmpeg_ran true for the
        // refused rows after it.
        std::filesystem::remove(calls);
        auto aligned = align(movie, "microphone", 2.0, json{{"event", "finished"}, {"microphone", c.member}});
        if (c.error == nullptr) {
            ASSERT_TRUE(aligned) << c.name << ": " << aligned.error();
            EXPECT_EQ(*aligned, std::filesystem::path(aligned_file(movie, "microphone"))) << c.name;
            EXPECT_TRUE(ffmpeg_ran()) << c.name;
        } else {
            ASSERT_FALSE(aligned) << c.name;
            EXPECT_EQ(aligned.error(), c.error) << c.name;
            EXPECT_FALSE(ffmpeg_ran()) << c.name;
        }
    }
}

TEST_F(CaptureTracks, BuildsTheFfmpegArgumentsInOrder) {
    const std::string m = movie.string();
    struct Case {
        const char* track;
        // In seconds. A negative value means that the side file began before the movie and loses
        // its start; a positive one means that it began later and is delayed.
        double offset;
        double duration;
        std::vector<std::string> expected;
    };
    // A negative offset becomes a seek by its magnitude ahead of -i, with a delay of zero. A
    // positive one has no seek: audio is delayed in samples at 48000 a second, so 0.5 gives 24000
    // and 0.0000999 gives 4.7952, cut to 4, while video repeats its first frame for that many
    // seconds. The end is padded generously, audio without limit and video by the full duration,
    // and -t then cuts the result to length. Times carry nine decimals, and -n makes ffmpeg refuse
    // an existing output file.
    const Case cases[] = {
        {"microphone", -0.25, 2.5,
         {"-v", "error", "-nostdin", "-n", "-ss", "0.250000000", "-i", m + ".microphone-original.m4a", "-vn", "-af",
          "asetpts=PTS-STARTPTS,aresample=48000,adelay=0S:all=1,apad", "-c:a", "aac", "-b:a", "192k", "-t", "2.500000000",
          "-movflags", "+faststart", m + ".microphone.m4a"}},
        {"microphone", 0.5, 10,
         {"-v", "error", "-nostdin", "-n", "-i", m + ".microphone-original.m4a", "-vn", "-af",
          "asetpts=PTS-STARTPTS,aresample=48000,adelay=24000S:all=1,apad", "-c:a", "aac", "-b:a", "192k", "-t",
          "10.000000000", "-movflags", "+faststart", m + ".microphone.m4a"}},
        // The delay in samples is truncated, not rounded.
        {"microphone", 0.0000999, 1,
         {"-v", "error", "-nostdin", "-n", "-i", m + ".microphone-original.m4a", "-vn", "-af",
          "asetpts=PTS-STARTPTS,aresample=48000,adelay=4S:all=1,apad", "-c:a", "aac", "-b:a", "192k", "-t", "1.000000000",
          "-movflags", "+faststart", m + ".microphone.m4a"}},
        {"webcam", -0.25, 1.0 / 3,
         {"-v", "error", "-nostdin", "-n", "-ss", "0.250000000", "-i", m + ".webcam-original.mp4", "-an", "-vf",
          "setpts=PTS-STARTPTS,fps=30,tpad=start_mode=clone:start_duration=0.000000000:stop_mode=clone:stop_duration=0.333333333",
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p", "-t", "0.333333333", "-movflags",
          "+faststart", m + ".webcam.mp4"}},
        {"webcam", 1.5, 12.25,
         {"-v", "error", "-nostdin", "-n", "-i", m + ".webcam-original.mp4", "-an", "-vf",
          "setpts=PTS-STARTPTS,fps=30,tpad=start_mode=clone:start_duration=1.500000000:stop_mode=clone:stop_duration=12.250000000",
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p", "-t", "12.250000000", "-movflags",
          "+faststart", m + ".webcam.mp4"}},
        // Negative zero is not negative: no seek.
        {"webcam", -0.0, 1,
         {"-v", "error", "-nostdin", "-n", "-i", m + ".webcam-original.mp4", "-an", "-vf",
          "setpts=PTS-STARTPTS,fps=30,tpad=start_mode=clone:start_duration=0.000000000:stop_mode=clone:stop_duration=1.000000000",
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p", "-t", "1.000000000", "-movflags",
          "+faststart", m + ".webcam.mp4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(arguments(movie, c.track, c.offset, c.duration), c.expected) << c.track << " " << c.offset;
}

TEST_F(CaptureTracks, RunsFfmpegWithExactlyTheBuiltArguments) {
    recording_ffmpeg();
    json finished = {{"event", "finished"}, {"webcam", {{"path", side_file(movie, "webcam")}, {"offset", -0.25}}}};
    auto aligned = align(movie, "webcam", 3.0, finished);
    ASSERT_TRUE(aligned) << aligned.error();
    std::string expected;
    for (const auto& argument : arguments(movie, "webcam", -0.25, 3.0)) expected += argument + "\n";
    EXPECT_EQ(read_text(calls), expected);
}

// Side files made the way the recorder leaves them, aligned by the real ffmpeg.
TEST_F(CaptureTracks, AlignedFilesLastAsLongAsTheMovie) {
    // Set-up installs ffmpeg: its absence is a broken machine, not a reason to pass.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "ffmpeg is not installed; run scripts/setup.sh";
    ::setenv("QUORVELLE_FFMPEG", "/usr/bin/ffmpeg", 1);
    auto make = [](std::vector<std::string> args) {
        auto run = process::run(process::Command{"/usr/bin/ffmpeg", std::move(args)}, {.timeout = quorvelle::test_support::hang_bound(60s)});
        ASSERT_TRUE(run && run->exit.success()) << (run ? run->err : run.error().detail);
    };
    // Both clips last one second, less than the durations asked for below, so the aligned files
    // cannot reach their length without padding.
    make({"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac",
          side_file(movie, "microphone")});
    make({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=1", "-c:v", "libx264", "-preset",
          "ultrafast", "-pix_fmt", "yuv420p", side_file(movie, "webcam")});

    struct Case {
        const char* track;
        double offset;
        double duration;
    };
    // The tone ends at 0.5 + 1 = 1.5 s, which leaves 0.3 s of silence to add; the picture ends at
    // 0.4 + 1 = 1.4 s, which leaves 0.2 s of repeated last frame.
    const Case cases[] = {{"microphone", 0.5, 1.8}, {"webcam", 0.4, 1.6}};
    for (const auto& c : cases) {
        json finished = {{"event", "finished"}, {c.track, {{"path", side_file(movie, c.track)}, {"offset", c.offset}}}};
        auto aligned = align(movie, c.track, c.duration, finished);
        ASSERT_TRUE(aligned) << c.track << ": " << aligned.error();
        ASSERT_TRUE(aligned->has_value());
        // The first star opens the result and the second the optional path inside it, which the
        // ASSERT above has shown to be present.
        auto meta = media::probe_metadata(**aligned);
        ASSERT_TRUE(meta) << meta.error();
        // The tolerance is the length of one frame at 30 frames a second, about 0.033 s.
        EXPECT_NEAR(meta->duration, c.duration, 1.0 / 30) << c.track;
        // Compared as a string_view so that the text is compared and not the pointers. The aligned
        // webcam file has no sound to measure.
        if (std::string_view(c.track) == "microphone") {
            // The delay is silence; the tone follows it.
            EXPECT_LT(peak(**aligned, 0.0, 0.45), 0.001);
            // The two windows stop and start 0.05 s away from the tone's beginning at 0.5 s,
            // because lossy coding can blur that edge.
            EXPECT_GT(peak(**aligned, 0.55, 0.3), 0.1);  // lavfi's sine peaks at 1/8
        }
        // The webcam is aligned again below under the same output name, and ffmpeg would refuse to
        // write over this file.
        std::filesystem::remove(**aligned);
    }

    // A side file that started before the movie is trimmed at its start, then padded.
    json early = {{"event", "finished"}, {"webcam", {{"path", side_file(movie, "webcam")}, {"offset", -0.25}}}};
    // Cutting 0.25 s leaves 0.75 s of picture, so the remaining 0.45 s of the 1.2 s comes from
    // repeating the last frame.
    auto aligned = align(movie, "webcam", 1.2, early);
    ASSERT_TRUE(aligned) << aligned.error();
    auto meta = media::probe_metadata(**aligned);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_NEAR(meta->duration, 1.2, 1.0 / 30);
    EXPECT_EQ(meta->width, 160u);
    EXPECT_FALSE(meta->has_audio);

    // An aligned file left from an earlier attempt is never overwritten.
    std::ofstream(aligned_file(movie, "microphone")) << "earlier";
    // Path and offset are valid here, so the refusal can come just from the output file that is
    // already there.
    json finished = {{"event", "finished"}, {"microphone", {{"path", side_file(movie, "microphone")}, {"offset", 0}}}};
    auto refused = align(movie, "microphone", 1.0, finished);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not align microphone: ")) << refused.error();
    // The words come from ffmpeg's own message, which is passed on behind the prefix.
    EXPECT_NE(refused.error().find("already exists"), std::string::npos) << refused.error();
    // The refusal must also leave the earlier content as it was.
    EXPECT_EQ(read_text(aligned_file(movie, "microphone")), "earlier");
}

TEST_F(CaptureTracks, ReportsFfmpegFailuresInOneSentence) {
    json finished = {{"event", "finished"}, {"webcam", {{"path", side_file(movie, "webcam")}, {"offset", 0.1}}}};

    // Standard error is cut to 800 characters, counted as characters, after invalid
    // bytes were replaced.
    stand_in_ffmpeg(folder.path() / "ffmpeg",
                    "printf '\\377' >&2; i=0; while [ $i -lt 1000 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1");
    // The script writes the invalid byte ff and then 1000 two-byte letters to standard error, well
    // over the limit.
    auto cut = align(movie, "webcam", 1.0, finished);
    ASSERT_FALSE(cut);
    std::string expected = "Could not align webcam: \xEF\xBF\xBD";
    // The replacement character is the first of the 800, which leaves room for 799 letters. That
    // makes 3 + 1598 = 1601 bytes, so a limit counted in bytes would give a different text.
    for (int i = 0; i < 799; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(cut.error(), expected);

    // A short message passes whole; a death by signal is a failure too.
    stand_in_ffmpeg(folder.path() / "ffmpeg", "echo 'Invalid data found' >&2; kill -9 $$");
    auto killed = align(movie, "webcam", 1.0, finished);
    ASSERT_FALSE(killed);
    // The newline that echo adds is kept. The script kills its own shell through $$, so the
    // message was written before the signal ended it.
    EXPECT_EQ(killed.error(), "Could not align webcam: Invalid data found\n");

    // One that says nothing is told by how it ended.
    for (const auto& [script, said] : {std::pair{"kill -9 $$", "ffmpeg was ended by signal 9"},
                                       std::pair{"exit 3", "ffmpeg exited with status 3"}}) {
        stand_in_ffmpeg(folder.path() / "ffmpeg", script);
        auto silent = align(movie, "webcam", 1.0, finished);
        ASSERT_FALSE(silent);
        // With standard error empty, the text after the prefix is made from the signal number or
        // the exit status.
        EXPECT_EQ(silent.error(), std::string("Could not align webcam: ") + said);
    }

    // With exec the shell turns into sleep instead of starting it as a child, so stopping the
    // process that was started leaves no sleeper behind.
    stand_in_ffmpeg(folder.path() / "ffmpeg", "exec sleep 600");
    // The last argument shortens the time limit to 200 ms. A timeout has a message of its own,
    // without the track name.
    auto slow = align(movie, "webcam", 1.0, finished, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "Aligning the recording timed out");

    ::setenv("QUORVELLE_FFMPEG", (folder.path() / "missing-ffmpeg").c_str(), 1);
    auto missing = align(movie, "webcam", 1.0, finished);
    ASSERT_FALSE(missing);
    // A program that cannot be started gives the plain system error, without the "Could not align"
    // prefix used when ffmpeg ran and failed.
    EXPECT_EQ(missing.error(), os_error(ENOENT));
}

}  // namespace
}  // namespace quorvelle::capture_tracks
