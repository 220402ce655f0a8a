// Every kind of source users import, exported on both render paths and read back frame
// by frame. Output frame k of a clip shows the source frame on screen at source time
// in + (k / fps − T) × speed (T, the clip's output start, is 0 here): the last frame
// whose timestamp is at most that time plus the allowance for rounded timestamps
// (frame::timestamp_tolerance), or the export fails with the row's sentence. Every
// source numbers its own frames, so each output frame names the one it shows, and rows
// that hold the same picture in another container must show exactly what the MP4 shows.
// The time each export took is printed with its row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/geometry.h"
#include "media_fixture.h"
#include "numbered_frames.h"
#include "process/process.h"
#include "render_paths.h"
#include "support/time_limit.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr int canvas_height = 180;
constexpr int source_rate = 30;
constexpr int source_seconds = 8;

// A made source: its file, its picture size and when each of its frames is stamped
// (source seconds from the file's start; frame n shows the number n).
struct Made {
    fs::path file;
    int width = 192, height = 108;
    std::vector<double> stamps;
};

std::vector<double> steady_stamps(int count, double start = 0) {
    std::vector<double> stamps;
    for (int n = 0; n < count; ++n) stamps.push_back(start + double(n) / source_rate);
    return stamps;
}

// The lavfi input of a numbered source at 30 fps: frame n shows the number n.
std::vector<std::string> numbered_input(int width, int height, int seconds) {
    return {"-f", "lavfi", "-i",
            // In RGB from the start: a 4:2:0 colour source would round an odd size down.
            "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
                ":r=" + std::to_string(source_rate) + ":d=" + std::to_string(seconds) + ",format=gbrp",
            "-vf", fixture::numbered_filter(0)};
}

// H.264 as recorders write it (B-frames, several reference frames), with a key frame
// every `key_every` frames and none elsewhere.
std::vector<std::string> h264(int key_every) {
    return {"-c:v", "libx264", "-preset", "medium", "-crf", "12", "-pix_fmt", "yuv420p", "-g",
            std::to_string(key_every), "-sc_threshold", "0"};
}

// A tone beside the picture, as recordings carry.
std::string steady_tone() {
    return "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(source_seconds);
}

// Bursts of a tone instead, 20 ms every 0.3 s from 0.1 s on, each at its time on the
// picture's clock: where a burst sounds in an export against where the numbered frames
// put its time shows whether the sound keeps to its picture.
constexpr double burst_first = 0.1, burst_apart = 0.3, burst_length = 0.02;
std::string tone_bursts() {
    const std::string first = std::to_string(burst_first), apart = std::to_string(burst_apart);
    return "aevalsrc='if(between(t-" + first + "-" + apart + "*floor((t-" + first + ")/" + apart + ")\\,0\\," +
           std::to_string(burst_length) + ")*gte(t\\," + first + ")\\,sin(2*PI*1000*t)\\,0)':s=48000:d=" +
           std::to_string(source_seconds);
}

// `sound`: the audio codec of `tone` beside the picture (none when empty).
Made encoded(const fs::path& folder, const std::string& name, std::vector<std::string> codec,
             const std::string& sound = "", const std::string& tone = steady_tone()) {
    std::vector<std::string> args = numbered_input(192, 108, source_seconds);
    if (!sound.empty()) {
        args.insert(args.begin(), {"-f", "lavfi", "-i", tone});
        args.insert(args.end(), {"-map", "1:v", "-map", "0:a", "-c:a", sound});
    }
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((folder / name).string());
    fixture::ffmpeg(args);
    return {folder / name, 192, 108, steady_stamps(source_seconds * source_rate)};
}

// Written through a pipe, as a recorder that streams its file does: a Matroska file then
// has no cues (no index of its key frames).
Made streamed(const fs::path& folder, const std::string& name, const std::string& format,
              std::vector<std::string> codec) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    const auto input = numbered_input(192, 108, source_seconds);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-f", format, "pipe:1"});
    auto made = process::run(process::Command{"ffmpeg", args}, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(120))});
    EXPECT_TRUE(made && made->exit.success()) << (made ? made->err : made.error().detail);
    std::ofstream(folder / name, std::ios::binary) << (made ? made->out : std::string());
    return {folder / name, 192, 108, steady_stamps(source_seconds * source_rate)};
}

Made transport_one_key_frame(const fs::path& folder) { return encoded(folder, "one-key.ts", h264(1000)); }
Made matroska_without_cues(const fs::path& folder) { return streamed(folder, "streamed.mkv", "matroska", h264(1000)); }
Made webm_without_cues(const fs::path& folder) {
    return streamed(folder, "streamed.webm", "webm",
                    {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "10", "-b:v", "0",
                     "-g", "1000"});
}

Made mp4_key_every_2s(const fs::path& folder) { return encoded(folder, "key-2s.mp4", h264(60)); }
Made transport_key_every_2s(const fs::path& folder) { return encoded(folder, "key-2s.ts", h264(60)); }

// The same picture with its sound, key frames every 2 s, in the three containers users
// bring it in. As ffmpeg writes them, the transport stream's streams start 1.4 s into its
// clock and the program stream's 0.5 s, each sound a little before its picture (the
// encoder's priming, which MP4 cuts with an edit list), and most of the program stream's
// pictures carry no timestamp.
Made mp4_with_sound(const fs::path& folder) { return encoded(folder, "sound.mp4", h264(60), "aac"); }
Made transport_with_sound(const fs::path& folder) { return encoded(folder, "sound.ts", h264(60), "aac"); }
Made program_with_sound(const fs::path& folder) { return encoded(folder, "sound.mpg", h264(60), "mp2"); }
Made mp4_with_bursts(const fs::path& folder) { return encoded(folder, "bursts.mp4", h264(60), "aac", tone_bursts()); }
Made transport_with_bursts(const fs::path& folder) {
    return encoded(folder, "bursts.ts", h264(60), "aac", tone_bursts());
}
Made program_with_bursts(const fs::path& folder) {
    return encoded(folder, "bursts.mpg", h264(60), "mp2", tone_bursts());
}

// A program stream of a moving test picture with the number in its middle, its sound
// beside it: its packets are large enough that many carry a timestamp, and ffmpeg's
// guesses for the pictures between put some a frame off (frame 92, at 3.0667 s, on frame
// 93's time; after some seeks, others up to four frames off).
Made program_of_moving_picture(const fs::path& folder) {
    const fs::path file = folder / "moving.mpg";
    const std::string length = std::to_string(source_seconds);
    fixture::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length, "-f", "lavfi",
                     "-i", "testsrc2=s=192x108:r=" + std::to_string(source_rate) + ":d=" + length, "-f", "lavfi", "-i",
                     "color=c=black:s=32x32:r=" + std::to_string(source_rate) + ":d=" + length + ",format=gbrp",
                     "-filter_complex",
                     "[2:v]" + fixture::numbered_filter(0) + "[n];[1:v]format=gbrp[bg];[bg][n]overlay=80:38:format=gbrp[v]",
                     "-map", "[v]", "-map", "0:a", "-c:a", "mp2", "-c:v", "libx264", "-preset", "medium", "-crf", "12",
                     "-pix_fmt", "yuv420p", "-g", "60", "-sc_threshold", "0", file.string()});
    return {file, 192, 108, steady_stamps(source_seconds * source_rate)};
}

// A program stream of a small flat numbered picture at a low bit rate, its sound beside
// it: each of its packets holds several pictures and only the first carries a timestamp,
// so ffmpeg states its picture ends at 5.733 s (from the first picture), where its last
// ends at 5.967 s. Its last B-frame never decodes: 179 pictures.
Made program_at_low_rate(const fs::path& folder) {
    const fs::path file = folder / "low-rate.mpg";
    std::vector<std::string> args = numbered_input(64, 36, 6);
    args.insert(args.begin(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6"});
    args.insert(args.end(), {"-map", "1:v", "-map", "0:a", "-c:a", "mp2", "-c:v", "mpeg2video", "-b:v", "100k", "-bf",
                             "2", "-g", "15", "-f", "mpeg", file.string()});
    fixture::ffmpeg(args);
    return {file, 64, 36, steady_stamps(179)};
}

// `made` with its frames stamped where the file itself puts them: its first decoded
// picture's time on the clock of the file, whose start is source second 0 (an AVI's
// B-frames put its first picture a frame late).
Made stamped_as_probed(Made made) {
    auto run = process::run(
        process::Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#5", "-show_entries",
                                     "frame=best_effort_timestamp_time:format=start_time", "-of", "json",
                                     made.file.string()}},
        {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    EXPECT_TRUE(run && run->exit.success()) << made.file;
    if (!run || !run->exit.success()) return made;
    const auto probed = nlohmann::json::parse(run->out, nullptr, false);
    std::optional<double> first;
    if (probed.is_object() && probed.contains("frames")) {
        for (const auto& frame : probed["frames"]) {
            if (frame.contains("best_effort_timestamp_time") && frame["best_effort_timestamp_time"].is_string()) {
                first = std::stod(frame["best_effort_timestamp_time"].get<std::string>());
                break;
            }
        }
    }
    EXPECT_TRUE(first && probed["format"]["start_time"].is_string()) << run->out;
    if (!first || !probed["format"]["start_time"].is_string()) return made;
    const double lead = *first - std::stod(probed["format"]["start_time"].get<std::string>());
    made.stamps = steady_stamps(static_cast<int>(made.stamps.size()), lead);
    return made;
}

// MPEG-4 part 2 with B-frames in AVI, as older cameras and screen tools write it, a key
// frame every 46 frames (the second at 1.533 s). ffmpeg's seek to a time within its
// first few frames fails and leaves the reading past the first key frame: every picture
// up to the second came out damaged from a clip that starts there. Its B-frames put its
// first picture a frame late: a clip at 0.37 s shows frames 10 to 46 before that key frame.
// The number sits in the middle of a moving test picture: the file's packets are then
// large enough that the failed seek loses the first ones (flat pictures would all be
// read before it).
Made avi_with_b_frames(const fs::path& folder) {
    const fs::path file = folder / "bframes.avi";
    const std::string length = std::to_string(source_seconds);
    fixture::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=192x108:r=" + std::to_string(source_rate) + ":d=" + length,
                     "-f", "lavfi", "-i", "color=c=black:s=32x32:r=" + std::to_string(source_rate) + ":d=" + length +
                         ",format=gbrp",
                     "-filter_complex",
                     "[1:v]" + fixture::numbered_filter(0) + "[n];[0:v]format=gbrp[bg];[bg][n]overlay=80:38:format=gbrp[v]",
                     "-map", "[v]", "-c:v", "mpeg4", "-bf", "2", "-g", "46", "-q:v", "2", file.string()});
    return stamped_as_probed({file, 192, 108, steady_stamps(source_seconds * source_rate)});
}

// Files whose clock starts later than 0, as a cut of a longer recording keeps it: an MP4
// at 10 s, a Matroska file at 5 s. Source seconds count from the file's start.
Made mp4_starting_late(const fs::path& folder) {
    auto codec = h264(60);
    codec.insert(codec.end(), {"-output_ts_offset", "10"});
    return stamped_as_probed(encoded(folder, "late.mp4", codec));
}
Made matroska_starting_late(const fs::path& folder) {
    auto codec = h264(60);
    codec.insert(codec.end(), {"-output_ts_offset", "5"});
    return stamped_as_probed(encoded(folder, "late.mkv", codec));
}

// A WebM whose Opus sound starts before 0 (its encoder's delay): the file starts at
// −0.007 s, its picture 14 ms later.
Made webm_starting_before_zero(const fs::path& folder) {
    return stamped_as_probed(encoded(folder, "negative.webm",
                                     {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-crf", "10",
                                      "-b:v", "0", "-g", "60"},
                                     "libopus"));
}

// A numbered VP8 WebM of an odd size (4:2:0 at odd sides, which H.264 refuses).
Made odd_vp8(const fs::path& folder, int width, int height) {
    const std::string name = "odd-" + std::to_string(width) + "x" + std::to_string(height) + ".webm";
    std::vector<std::string> args = numbered_input(width, height, 3);
    args.insert(args.end(), {"-c:v", "libvpx", "-crf", "4", "-b:v", "2M", "-pix_fmt", "yuv420p",
                             (folder / name).string()});
    fixture::ffmpeg(args);
    return {folder / name, width, height, steady_stamps(3 * source_rate)};
}
Made odd_enlarged(const fs::path& folder) { return odd_vp8(folder, 161, 91); }
Made odd_shrunk(const fs::path& folder) { return odd_vp8(folder, 641, 361); }

// A screen recording's variable frame rate: every odd frame comes 15 ms after its
// 30 fps instant, so frames lie 48 ms and 18 ms apart in turn.
Made variable_rate(const fs::path& folder) {
    const fs::path file = folder / "variable.mp4";
    std::vector<std::string> args = numbered_input(192, 108, 4);
    args.back() += ",settb=1/90000,setpts='(N/30+0.015*mod(N\\,2))/TB'";
    args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1/90000", "-video_track_timescale",
                             "90000"});
    const auto codec = h264(60);
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(file.string());
    fixture::ffmpeg(args);
    std::vector<double> stamps;
    for (int n = 0; n < 4 * source_rate; ++n) stamps.push_back(double(n) / source_rate + 0.015 * (n % 2));
    return {file, 192, 108, stamps};
}

// A screen recording that stalls: frames 33 ms apart, give or take up to 12 ms, and every
// fifth frame 50 ms late on the one before it, in WebM's milliseconds.
Made stalling_webm(const fs::path& folder) {
    const fs::path file = folder / "stalling.webm";
    std::vector<std::string> args = numbered_input(192, 108, 4);
    args.back() += ",settb=1/1000,setpts='round(1000*(N/30+0.05*floor(N/5)+0.012*mod(N\\,3)))'";
    args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1/1000", "-c:v", "libvpx", "-crf",
                             "4", "-b:v", "2M", file.string()});
    fixture::ffmpeg(args);
    std::vector<double> stamps;
    for (int n = 0; n < 4 * source_rate; ++n) {
        stamps.push_back(std::round(1000 * (double(n) / 30 + 0.05 * (n / 5) + 0.012 * (n % 3))) / 1000);
    }
    return {file, 192, 108, stamps};
}

// VP8 in WebM keeps milliseconds: frame 33 is stamped at 1.101 s, a millisecond past the
// instant 1.1 s at which it is due, every other frame at its 30 fps instant rounded to
// the millisecond.
Made edge_stamped_vp8(const fs::path& folder) {
    const fs::path file = folder / "edge.webm";
    std::vector<std::string> args = numbered_input(192, 108, 3);
    args.back() += ",settb=1/1000,setpts='if(eq(N\\,33)\\,1101\\,round(N*1000/30))'";
    args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1/1000", "-c:v", "libvpx", "-crf",
                             "4", "-b:v", "2M", file.string()});
    fixture::ffmpeg(args);
    std::vector<double> stamps;
    for (int n = 0; n < 3 * source_rate; ++n) stamps.push_back(n == 33 ? 1.101 : std::round(n * 1000.0 / 30) / 1000);
    return {file, 192, 108, stamps};
}

// One row: a source, one clip of it, and what the export must give.
struct SourceCase {
    const char* name;
    Made (*make)(const fs::path& folder);
    double in, out, speed;
    std::uint32_t fps;
    // The row of the same clip of the same picture in MP4, whose frames this one must
    // show one for one.
    const char* same_as = nullptr;
    // A canvas of the source's own shape with no padding around the content.
    bool source_aspect = false;
    // Empty: every output frame by the rule; else the export's failure sentence.
    std::optional<std::string> fails_with = std::nullopt;
    // The clip's own sound is on, and each burst of it must sound where the pictures put
    // its time (a source of tone bursts).
    bool sound = false;
};

const SourceCase cases[] = {
    // One key frame at the start; the trim lies 4.6 s past it.
    {"MPEG-TS with one key frame, trimmed mid-GOP", transport_one_key_frame, 4.664, 7.5, 1, 30},
    // The seek of a transport stream lands after the trim's key frame; decoding from the
    // next one would start 1.3 s late.
    {"MPEG-TS with a key frame every 2 s, trimmed mid-GOP", transport_key_every_2s, 4.664, 6.5, 1, 30},
    {"MKV without cues, trimmed", matroska_without_cues, 4.664, 6.5, 1, 30},
    {"WebM without cues, trimmed", webm_without_cues, 4.664, 6.5, 1, 30},
    // 2.0 s is exactly source frame 60, which the clip cuts away: the last of its 601
    // frames shows 59.
    {"slowest clip, speed 0.1 at 60 fps", mp4_key_every_2s, 0.999083, 2.0, 0.1, 60},
    {"slowest clip of an MPEG-TS, speed 0.1 at 60 fps", transport_key_every_2s, 4.99, 5.5, 0.1, 60},
    // The same picture as MP4, MPEG-TS and MPEG-PS at every speed: slow, half and fast
    // from inside a key-frame span, and inside the file's first span (where no key frame
    // lies before the clip but the file's first).
    {"MP4, speed 0.1", mp4_with_sound, 4.99, 5.5, 0.1, 30},
    {"MPEG-TS, speed 0.1", transport_with_sound, 4.99, 5.5, 0.1, 30, "MP4, speed 0.1"},
    {"MPEG-PS, speed 0.1", program_with_sound, 4.99, 5.5, 0.1, 30, "MP4, speed 0.1"},
    {"MP4, speed 0.5", mp4_with_sound, 1.029, 2.1, 0.5, 30},
    {"MPEG-TS, speed 0.5", transport_with_sound, 1.029, 2.1, 0.5, 30, "MP4, speed 0.5"},
    {"MPEG-PS, speed 0.5", program_with_sound, 1.029, 2.1, 0.5, 30, "MP4, speed 0.5"},
    {"MP4, speed 4", mp4_with_sound, 1.029, 7.0, 4, 30},
    {"MPEG-TS, speed 4", transport_with_sound, 1.029, 7.0, 4, 30, "MP4, speed 4"},
    {"MPEG-PS, speed 4", program_with_sound, 1.029, 7.0, 4, 30, "MP4, speed 4"},
    {"MP4, first key-frame span, speed 0.5", mp4_with_sound, 0.31, 1.2, 0.5, 30},
    {"MPEG-TS, first key-frame span, speed 0.5", transport_with_sound, 0.31, 1.2, 0.5, 30,
     "MP4, first key-frame span, speed 0.5"},
    {"MPEG-PS, first key-frame span, speed 0.5", program_with_sound, 0.31, 1.2, 0.5, 30,
     "MP4, first key-frame span, speed 0.5"},
    {"MP4, first key-frame span, speed 1", mp4_with_sound, 0.05, 0.9, 1, 30},
    {"MPEG-TS, first key-frame span, speed 1", transport_with_sound, 0.05, 0.9, 1, 30,
     "MP4, first key-frame span, speed 1"},
    // Mid-span in the second key-frame span: most of a program stream's pictures carry
    // no timestamp of their own, and ffmpeg's guesses put some a frame off.
    {"MP4, second key-frame span, speed 1", mp4_with_sound, 1.87, 2.57, 1, 30},
    {"MPEG-TS, second key-frame span, speed 1", transport_with_sound, 1.87, 2.57, 1, 30,
     "MP4, second key-frame span, speed 1"},
    {"MPEG-PS, second key-frame span, speed 1", program_with_sound, 1.87, 2.57, 1, 30,
     "MP4, second key-frame span, speed 1"},
    {"MPEG-PS of a moving picture, across guessed times", program_of_moving_picture, 2.9, 3.3, 1, 30},
    {"MPEG-PS of a moving picture, sought, across guessed times", program_of_moving_picture, 4.9, 5.3, 1, 30},
    // Past where ffmpeg states its picture ends, up to its last picture.
    {"MPEG-PS at a low bit rate, in its last second", program_at_low_rate, 5.8, 5.95, 1, 30},
    {"MP4, second key-frame span, speed 0.5", mp4_with_sound, 2.2, 3.1, 0.5, 30},
    {"MPEG-PS, second key-frame span, speed 0.5", program_with_sound, 2.2, 3.1, 0.5, 30,
     "MP4, second key-frame span, speed 0.5"},
    // Odd sizes, at the source's own aspect and without padding: enlarged and shrunk.
    {"VP8 at 161 × 91, enlarged", odd_enlarged, 0.5, 2.5, 1, 30, nullptr, true},
    {"VP8 at 641 × 361, shrunk", odd_shrunk, 0.5, 2.5, 1, 30, nullptr, true},
    {"variable frame rate, speed 0.5", variable_rate, 1.0, 2.2, 0.5, 30},
    {"variable frame rate with stalls, speed 0.5", stalling_webm, 1.0, 2.2, 0.5, 30},
    {"VP8 frame stamped a millisecond past its instant", edge_stamped_vp8, 1.0, 2.0, 1, 30},
    // The same frame due at the clip's sixth frame, the clip starting between two
    // milliseconds of the file.
    {"VP8 frame a millisecond past its instant, clip off the millisecond", edge_stamped_vp8, 1.1 - 5.0 / 30, 2.0, 1,
     30},
    {"AVI of MPEG-4 part 2 with B-frames, trimmed in its first second", avi_with_b_frames, 0.37, 3.0, 1, 30},
    // To the end of the file as the core measures it (its stated length): its B-frames put
    // every picture a frame late, so the clip's last frame is the file's last but one, and
    // the last picture, which the decoder gives out without a time, is never shown.
    {"AVI of MPEG-4 part 2 with B-frames, to its end", avi_with_b_frames, 7.0, source_seconds, 1, 30},
    {"MPEG-TS with one key frame, trimmed in its first second", transport_one_key_frame, 0.37, 2.0, 1, 30},
    {"MP4 starting at 10 s, trimmed in its first second", mp4_starting_late, 0.37, 2.0, 1, 30},
    {"MP4 starting at 10 s, trimmed mid-GOP", mp4_starting_late, 2.37, 4.5, 1, 30},
    {"MKV starting at 5 s, trimmed mid-GOP", matroska_starting_late, 2.37, 4.5, 1, 30},
    {"WebM starting before 0, trimmed mid-GOP", webm_starting_before_zero, 2.52, 4.5, 1, 30},
    // The sound against the picture: an MPEG transport or program stream's sound starts
    // before its first picture, and a retimed clip's sound passes the tempo filter.
    {"MP4 sound against picture, speed 1", mp4_with_bursts, 1.029, 3.5, 1, 30, nullptr, false, std::nullopt, true},
    {"MPEG-TS sound against picture, speed 1", transport_with_bursts, 1.029, 3.5, 1, 30,
     "MP4 sound against picture, speed 1", false, std::nullopt, true},
    {"MPEG-PS sound against picture, speed 1", program_with_bursts, 1.029, 3.5, 1, 30,
     "MP4 sound against picture, speed 1", false, std::nullopt, true},
    {"MP4 sound against picture, speed 0.5", mp4_with_bursts, 1.029, 2.5, 0.5, 30, nullptr, false, std::nullopt, true},
    {"MPEG-TS sound against picture, speed 0.5", transport_with_bursts, 1.029, 2.5, 0.5, 30,
     "MP4 sound against picture, speed 0.5", false, std::nullopt, true},
    {"MP4 sound against picture, speed 0.25", mp4_with_bursts, 1.029, 1.9, 0.25, 30, nullptr, false, std::nullopt,
     true},
    // The stretch settles in the first tenth of a second of a clip this slow: the bursts
    // lie past it.
    {"MP4 sound against picture, speed 0.1", mp4_with_bursts, 1.0, 1.65, 0.1, 30, nullptr, false, std::nullopt,
     true},
    {"MP4 sound against picture, speed 2", mp4_with_bursts, 1.029, 6.0, 2, 30, nullptr, false, std::nullopt, true},
};

// Where each burst of the clip's sound lies in `samples` (48 kHz, from the export's
// start) against where the pictures put it, in milliseconds (positive: late): the centre
// of the sound's energy within half the bursts' distance of the burst's due time, for
// every burst wholly within the clip.
std::vector<double> burst_offsets(const SourceCase& c, const std::vector<float>& samples) {
    std::vector<double> offsets;
    for (double burst = burst_first; burst + burst_length < c.out - 0.05; burst += burst_apart) {
        if (burst < c.in + 0.05) continue;
        const double due = (burst + burst_length / 2 - c.in) / c.speed;
        const double reach = burst_apart / 2 / c.speed;
        const auto from = static_cast<std::size_t>(std::max(0.0, (due - reach) * 48000));
        const auto to = std::min(samples.size(), static_cast<std::size_t>((due + reach) * 48000));
        double weighted = 0, energy = 0;
        for (std::size_t i = from; i < to; ++i) {
            weighted += double(samples[i]) * samples[i] * double(i);
            energy += double(samples[i]) * samples[i];
        }
        offsets.push_back(energy > 0 ? (weighted / energy / 48000 - due) * 1000 : 1e9);
    }
    return offsets;
}

// The number output frame k shows: the last frame stamped at most the allowance past
// in + k / fps × speed, counted in whole microseconds, or the first frame when none is.
std::vector<int> expected_numbers(const SourceCase& c, const std::vector<double>& stamps) {
    const long frames = std::lround((c.out - c.in) / c.speed * c.fps);
    const long long allowance = std::llround(std::min(0.001, c.speed / c.fps / 3) * 1e6);
    std::vector<int> numbers;
    for (long k = 0; k < frames; ++k) {
        const long long due = std::llround((c.in + double(k) / c.fps * c.speed) * 1e6) + allowance;
        int shown = 0;
        for (std::size_t n = 0; n < stamps.size(); ++n) {
            if (std::llround(stamps[n] * 1e6) <= due) shown = static_cast<int>(n);
        }
        numbers.push_back(shown);
    }
    return numbers;
}

model::Project project_of(const SourceCase& c, const Made& made) {
    model::Project project = model::Project::make_default();
    project.sources.push_back(fixture::video_source("source", made.file, made.width, made.height,
                                                    made.stamps.back() + 1.0 / source_rate, c.sound));
    if (c.source_aspect) {
        project.style.aspect_ratio = "source";
        project.style.padding = 0;
    }
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "source";
    clip.name = "Take";
    clip.in = c.in;
    clip.out = c.out;
    clip.speed = c.speed;
    clip.audio = c.sound;
    clip.webcam.visible = false;
    project.clips.push_back(clip);
    return project;
}

// The rows in groups, each a test of its own so that the table spreads over the test
// runner's jobs: a row, with the rows that must show exactly what it shows.
std::vector<std::vector<std::size_t>> row_groups() {
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        bool joined = false;
        if (cases[row].same_as) {
            for (auto& group : groups) {
                if (std::string(cases[group.front()].name) == cases[row].same_as) {
                    group.push_back(row);
                    joined = true;
                }
            }
        }
        if (!joined) groups.push_back({row});
    }
    return groups;
}

const std::vector<std::vector<std::size_t>> groups = row_groups();

// (whether on the GPU path, the group of rows)
class SourcesExport : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {
protected:
    void SetUp() override { fixture::use_render_path(std::get<0>(GetParam())); }
    void TearDown() override { fixture::reset_render_path(); }
    fixture::TestFolder folder;
};

}  // namespace

TEST_P(SourcesExport, EveryRowExportsFrameByFrameOrFailsWithItsSentence) {
    const auto [gpu, group] = GetParam();
    const char* path_name = gpu ? "GPU path" : "ffmpeg-only path";
    std::map<std::string, std::vector<int>> shown_by_row;
    std::map<Made (*)(const fs::path&), Made> made_by;
    const auto table_started = std::chrono::steady_clock::now();
    for (const std::size_t row : groups[group]) {
        const SourceCase& c = cases[row];
        SCOPED_TRACE(std::string(c.name) + ", " + path_name);
        if (!made_by.contains(c.make)) made_by[c.make] = c.make(folder.path());
        const Made& made = made_by[c.make];
        const model::Project project = project_of(c, made);
        const frame::Size canvas =
            frame::output_size(project.style, canvas_height, project.sources[0], frame::Sizing::exact);
        const fs::path target = folder.path() / (std::string(gpu ? "gpu-" : "cpu-") + made.file.stem().string() +
                                                 "-" + std::to_string(&c - cases) + ".mp4");
        testing::internal::CaptureStderr();
        const auto started = std::chrono::steady_clock::now();
        auto rendered = fixture::render_now(folder, project, "mp4", canvas.width, canvas.height, target, c.fps);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string said = testing::internal::GetCapturedStderr();
        std::printf("[ source  ] %-52s %-17s %6.2f s  %s\n", c.name, path_name, took,
                    rendered ? "exported" : rendered.error().c_str());
        if (gpu) { EXPECT_EQ(said.find("using FFmpeg"), std::string::npos) << said; }
        if (c.fails_with) {
            ASSERT_FALSE(rendered);
            EXPECT_EQ(rendered.error(), *c.fails_with);
            continue;
        }
        ASSERT_TRUE(rendered) << rendered.error();
        const auto probed = fixture::probe(target);
        const auto* video = fixture::stream_of(probed, "video");
        ASSERT_TRUE(video);
        EXPECT_EQ((*video)["width"], canvas.width);
        EXPECT_EQ((*video)["height"], canvas.height);
        const std::vector<int> want = expected_numbers(c, made.stamps);
        fixture::expect_numbers(target, int(canvas.width), int(canvas.height), want);
        shown_by_row[c.name] = fixture::shown_numbers(target, int(canvas.width), int(canvas.height));
        if (c.same_as && shown_by_row.contains(c.same_as)) {
            EXPECT_EQ(shown_by_row[c.name], shown_by_row[c.same_as]) << "unlike " << c.same_as;
        }
        if (c.sound) {
            // Within 5 ms at the source's own speed, 10 ms retimed.
            const double within = std::abs(c.speed - 1) < 1e-9 ? 5 : 10;
            const std::vector<double> offsets = burst_offsets(c, fixture::sound_samples(target));
            ASSERT_FALSE(offsets.empty());
            std::string said_offsets;
            for (double offset : offsets) said_offsets += " " + std::to_string(offset).substr(0, 6);
            std::printf("[ source  ] %-52s %-17s sound against picture (ms):%s\n", c.name, path_name,
                        said_offsets.c_str());
            for (std::size_t k = 0; k < offsets.size(); ++k) EXPECT_NEAR(offsets[k], 0, within) << "burst " << k;
        }
    }
    std::printf("[ source  ] the rows on the %s took %.1f s\n", path_name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - table_started).count());
}

// The fixtures are what the rows say they are: the transport stream's picture starts
// 1.4 s into its clock, after the first key-frame span's clip would start were it
// counted from 0; the program stream leaves most pictures unstamped.
TEST(SourcesExportFixtures, TheContainersStartAndStampAsTheRowsSay) {
    fixture::TestFolder folder;
    for (const auto make : {transport_with_sound, program_with_sound}) {
        const Made made = make(folder.path());
        const auto probed = fixture::probe(made.file);
        const auto* picture = fixture::stream_of(probed, "video");
        const auto* sound = fixture::stream_of(probed, "audio");
        ASSERT_TRUE(picture && sound) << made.file;
        const double picture_start = std::stod((*picture)["start_time"].get<std::string>());
        EXPECT_GE(picture_start, make == transport_with_sound ? 1.4 : 0.5) << made.file;
        EXPECT_LT(std::stod((*sound)["start_time"].get<std::string>()), picture_start) << made.file;
    }
    const Made program = program_with_sound(folder.path());
    auto packets = process::run(process::Command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "packet=pts_time", "-of", "csv=p=0", program.file.string()}},
                                {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    ASSERT_TRUE(packets && packets->exit.success());
    EXPECT_NE(packets->out.find("N/A"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SourcesExport,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Range<std::size_t>(0, groups.size())),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param) ? "Gpu_" : "FfmpegOnly_";
                             for (const char* at = cases[groups[std::get<1>(info.param)].front()].name; *at; ++at)
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             return name;
                         });
