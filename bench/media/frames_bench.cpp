// A media.frames request of six times on a new 1080p source (a file no core has read:
// the request looks at it with ffprobe, then decodes) against one plain ffmpeg run that
// extracts the same six frames (an input seeked to each time, one picture per output,
// without the exact selection), and against one plain ffmpeg run that decodes the file
// once up to the last time and keeps the six frames (the least any reading of them
// costs), in the same run, the three taken in turn in each round. Prints the median of
// each, the ratios, and the load before and after.
//
//   build/bin/frames_bench [rounds=5]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/frames_cache.h"
#include "model/project.h"
#include "process/arguments.h"
#include "process/process.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::string& program, std::vector<std::string> args) {
    auto result = process::run(process::Command{program, std::move(args)},
                               process::RunOptions{.timeout = std::chrono::minutes(5)});
    return result && result->exit.success();
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Each line as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "quorvelle-frames-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const fs::path movie = folder / "movie.mp4";
    // Ten seconds of 1080p at 30 fps with x264's default key frame distance (250 frames),
    // as a screen recorder writes it.
    if (!run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v",
                        "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", movie.string()})) {
        std::fprintf(stderr, "ffmpeg could not make the test movie\n");
        return 1;
    }
    const std::vector<double> times = {0.5, 2.25, 4.0, 5.75, 7.5, 9.25};
    std::printf("media.frames of %zu times on a new 1080p source against one plain ffmpeg run, %d rounds (median)\n",
                times.size(), rounds);
    std::printf("load before: %s\n", load().c_str());

    std::vector<double> ours, plain, once;
    // The six frames' numbers at 30 a second: the first at or after each time.
    std::string pick;
    for (double t : times) {
        pick += (pick.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(static_cast<int>(std::ceil(t * 30 - 1e-9))) + ")";
    }
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // A copy per round: a new file, so neither the frames cache nor the probe knows it.
        const fs::path file = folder / ("take-" + std::to_string(round) + ".mp4");
        fs::copy_file(movie, file, fs::copy_options::overwrite_existing);
        model::Source source;
        source.id = "take-" + std::to_string(round);
        source.kind = model::MediaKind::video;
        source.path = file.string();
        source.duration = 10;

        std::vector<std::string> args{"-v", "error", "-y", "-nostdin"};
        for (double t : times) args.insert(args.end(), {"-ss", process::fixed(t, 3), "-i", file.string()});
        for (std::size_t k = 0; k < times.size(); ++k) {
            args.insert(args.end(), {"-map", std::to_string(k) + ":v:0", "-frames:v", "1", "-q:v", "2",
                                     (folder / ("plain-" + std::to_string(k) + ".jpg")).string()});
        }
        const auto a = Clock::now();
        const bool plain_ok = run("ffmpeg", args);
        const auto b = Clock::now();
        auto answer = analysis::cached_frames(folder / "data", source, times);
        const auto c = Clock::now();
        const bool once_ok = run("ffmpeg", {"-v", "error", "-y", "-nostdin", "-t", process::fixed(times.back() + 0.05, 3),
                                            "-i", file.string(), "-vf", "select=" + pick, "-fps_mode", "passthrough",
                                            "-q:v", "2", (folder / "once-%d.jpg").string()});
        const auto d = Clock::now();
        if (!plain_ok || !answer || !once_ok) {
            std::fprintf(stderr, "round %d failed: %s\n", round, answer ? "the plain ffmpeg run" : answer.error().sentence.c_str());
            ++failures;
            continue;
        }
        plain.push_back(std::chrono::duration<double>(b - a).count());
        once.push_back(std::chrono::duration<double>(d - c).count());
        ours.push_back(std::chrono::duration<double>(c - b).count());
        fs::remove(file);
    }
    if (!ours.empty()) {
        const double mine = median(ours), baseline = median(plain);
        std::printf("media.frames %.3f s  plain ffmpeg %.3f s  ratio %.2f\n", mine, baseline, mine / baseline);
        const double one_pass = median(once);
        std::printf("media.frames %.3f s  one plain pass %.3f s  ratio %.2f\n", mine, one_pass, mine / one_pass);
    }
    std::printf("load after: %s\n", load().c_str());
    fs::remove_all(folder);
    return failures == 0 ? 0 : 1;
}
