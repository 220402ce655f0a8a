/*
 * Puts one side track on the movie's clock by building and running an ffmpeg command. align checks
 * the recorder's entry for the track, offset first and path second, then passes the offset to
 * arguments, which derives the input and output names from the movie path through side_file and
 * aligned_file. No state is kept between calls. The result is the aligned file on disk, and since
 * ffmpeg refuses to overwrite it, aligning the same track again fails until that file is removed.
 */
#include "capture_tracks/capture_tracks.h"

#include <cmath>

#include "media/tools.h"
#include "common/utf8.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::capture_tracks {
namespace {

constexpr std::size_t error_characters = 800;
// Must stay equal to the rate in the aresample filter below, because the audio delay is counted in
// samples of that rate.
constexpr int audio_rate = 48000;

std::string_view extension(std::string_view track) { return track == "webcam" ? "mp4" : "m4a"; }

std::string nine(double value) { return process::fixed(value, 9); }

}  // namespace

// The suffix goes after the movie's own extension: take.mov with "webcam" gives
// take.mov.webcam-original.mp4 here and take.mov.webcam.mp4 in aligned_file, so ffmpeg's input and
// output never share a name.
std::string side_file(const std::filesystem::path& movie, std::string_view track) {
    return movie.string() + "." + std::string(track) + "-original." + std::string(extension(track));
}

std::string aligned_file(const std::filesystem::path& movie, std::string_view track) {
    return movie.string() + "." + std::string(track) + "." + std::string(extension(track));
}

std::vector<std::string> arguments(const std::filesystem::path& movie, std::string_view track, double offset,
                                   double duration) {
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-n"};
    // A side file that started before the movie loses its first seconds; one that
    // started later is delayed below instead.
    if (offset < 0) {
        // Placed ahead of -i, -ss seeks in the input rather than trimming the output; an offset of
        // -1.5 gives 1.500000000.
        args.push_back("-ss");
        args.push_back(nine(-offset));
    }
    args.push_back("-i");
    args.push_back(side_file(movie, track));
    // Not std::max: a negative zero offset would come back as "-0.000000000".
    double delay = offset > 0 ? offset : 0.0;
    // Both chains reset timestamps to zero, pad the start by the delay and pad the end by at least
    // as much as can be missing, leaving -t to make the final cut. For a 10 s movie and an offset
    // of 0.5, the webcam gets 0.5 s of its first frame and 10 s of its last, then is cut at 10 s.
    if (track == "webcam") {
        // Linux has no hardware H.264 encoder to rely on, so the webcam is re-encoded
        // with x264 at a near-lossless quality instead.
        args.insert(args.end(), {"-an", "-vf",
                                 "setpts=PTS-STARTPTS,fps=30,tpad=start_mode=clone:start_duration=" + nine(delay) +
                                     ":stop_mode=clone:stop_duration=" + nine(duration),
                                 "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-pix_fmt", "yuv420p"});
    } else {
        // Truncated to whole samples, so 0.5 s becomes 24000. The S suffix makes adelay read
        // samples instead of milliseconds, and all=1 delays every channel.
        auto samples = static_cast<long long>(delay * audio_rate);
        args.insert(args.end(), {"-vn", "-af",
                                 "asetpts=PTS-STARTPTS,aresample=48000,adelay=" + std::to_string(samples) + "S:all=1,apad",
                                 "-c:a", "aac", "-b:a", "192k"});
    }
    args.insert(args.end(), {"-t", nine(duration), "-movflags", "+faststart", aligned_file(movie, track)});
    return args;
}

Result<std::optional<std::filesystem::path>> align(const std::filesystem::path& movie, std::string_view track,
                                                   double duration, const nlohmann::json& finished,
                                                   std::chrono::milliseconds limit) {
    // An empty optional is a success that means there is nothing to align, distinct from the
    // failures below.
    if (!finished.is_object()) return std::optional<std::filesystem::path>();
    auto member = finished.find(std::string(track));
    if (member == finished.end()) return std::optional<std::filesystem::path>();

    // A null or malformed member fails on its offset before anything else is read.
    const nlohmann::json* offset_value = nullptr;
    if (member->is_object()) {
        auto found = member->find("offset");
        if (found != member->end()) offset_value = &*found;
    }
    if (offset_value == nullptr || !offset_value->is_number()) return fail("Invalid recording clock offset");
    double offset = offset_value->get<double>();
    // The isfinite test is needed because NaN compares false with 60 and would pass the range
    // test.
    if (!std::isfinite(offset) || std::fabs(offset) >= 60) return fail("Invalid recording clock offset");

    auto path = member->find("path");
    // The reported path is only compared, never passed on: arguments rebuilds the same name from
    // movie and track.
    if (path == member->end() || !path->is_string() || path->get_ref<const std::string&>() != side_file(movie, track))
        return fail("Unexpected recording companion path");

    process::Command command{media::binary("ffmpeg").string(), arguments(movie, track, offset, duration)};
    auto run = process::run(command, process::RunOptions{.timeout = limit});
    if (!run) {
        if (run.error().kind == process::Failure::timeout) return fail("Aligning the recording timed out");
        return fail(run.error().detail);
    }
    if (!run->exit.success()) {
        std::string said = utf8::first_characters(utf8::lossy(run->err), error_characters);
        // A child killed from outside says nothing: its end is the reason then.
        if (said.find_first_not_of(" \n") == std::string::npos)
            said = run->exit.exited ? "ffmpeg exited with status " + std::to_string(run->exit.code)
                                    : "ffmpeg was ended by signal " + std::to_string(run->exit.signal);
        return fail("Could not align " + std::string(track) + ": " + said);
    }
    return std::optional<std::filesystem::path>(aligned_file(movie, track));
}

}  // namespace quorvelle::capture_tracks
