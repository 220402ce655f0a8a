// media.frames requests of six times on a new 1080p source (a file no core has read: the
// request looks at it with ffprobe, then decodes), each case against plain ffmpeg runs in
// the same run, taken in turn in each round:
//  - "plain seeks": one run that extracts the same six frames from an input seeked to each
//    time, one picture per output, without the exact selection;
//  - "one plain pass": one run that decodes the file once up to the last time and keeps
//    the six frames (the least any reading of them costs);
//  - "whole-file decode": one run that decodes every picture of the file and keeps none.
// The cases: key frames at x264's default distance, and a single key frame (a screen
// recorder's take, where every time is decoded from the file's start), the latter also
// with the source imported first (its file probed then, as media.frames meets a
// project's source). Prints the median
// of each, the ratios, and the load before and after.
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
#include "media/probe.h"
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

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

struct Case {
    const char* name;
    // x264's options for the key frames.
    std::vector<std::string> key_frames;
    std::vector<double> times;
    // Whether the source was imported before the request (its file probed, as an import
    // does, outside the time taken); otherwise no core has read the file.
    bool imported = false;
};

// Runs `rounds` rounds of one case in `folder`; false when a round failed.
bool measure(const Case& c, const fs::path& folder, int rounds) {
    const fs::path movie = folder / "movie.mp4";
    // Ten seconds of 1080p at 30 fps, as a screen recorder writes it.
    std::vector<std::string> make{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
                                  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    make.insert(make.end(), c.key_frames.begin(), c.key_frames.end());
    make.push_back(movie.string());
    if (!run("ffmpeg", make)) {
        std::fprintf(stderr, "ffmpeg could not make the test movie\n");
        return false;
    }
    const auto& times = c.times;
    std::printf("\n%s: media.frames of %zu times (", c.name, times.size());
    for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%g", i ? " " : "", times[i]);
    std::printf(") on a new 1080p source%s, %d rounds (median)\nload before: %s\n",
                c.imported ? " imported before" : " no core has read", rounds, load().c_str());

    // The six frames' numbers at 30 a second: the first at or after each time.
    std::string pick;
    for (double t : times) {
        pick += (pick.empty() ? "" : "+") + std::string("eq(n\\,") +
                std::to_string(static_cast<int>(std::ceil(t * 30 - 1e-9))) + ")";
    }
    std::vector<double> ours, plain, once, whole;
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
        if (c.imported && !media::probe_metadata(file, folder / "data")) {
            std::fprintf(stderr, "round %d: the import's probe failed\n", round);
            ++failures;
            continue;
        }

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
        const auto c1 = Clock::now();
        const bool once_ok = run("ffmpeg", {"-v", "error", "-y", "-nostdin", "-t", process::fixed(times.back() + 0.05, 3),
                                            "-i", file.string(), "-vf", "select=" + pick, "-fps_mode", "passthrough",
                                            "-q:v", "2", (folder / "once-%d.jpg").string()});
        const auto d = Clock::now();
        const bool whole_ok = run("ffmpeg", {"-v", "error", "-nostdin", "-i", file.string(), "-f", "null", "-"});
        const auto e = Clock::now();
        if (!plain_ok || !answer || !once_ok || !whole_ok) {
            std::fprintf(stderr, "round %d failed: %s\n", round,
                         answer ? "a plain ffmpeg run" : answer.error().sentence.c_str());
            ++failures;
            continue;
        }
        plain.push_back(seconds(a, b));
        ours.push_back(seconds(b, c1));
        once.push_back(seconds(c1, d));
        whole.push_back(seconds(d, e));
        fs::remove(file);
    }
    if (!ours.empty()) {
        const double mine = median(ours);
        for (const auto& [what, baseline] : {std::pair{"plain seeks", median(plain)}, std::pair{"one plain pass", median(once)},
                                             std::pair{"whole-file decode", median(whole)}}) {
            std::printf("media.frames %.3f s  %-17s %.3f s  ratio %.2f\n", mine, what, baseline, mine / baseline);
        }
    }
    std::printf("load after: %s\n", load().c_str());
    fs::remove_all(folder / "data");
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each line as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "quorvelle-frames-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());
    const Case cases[] = {
        {"key frames every 250 pictures", {}, {0.5, 2.25, 4.0, 5.75, 7.5, 9.25}},
        {"a single key frame", {"-g", "100000", "-keyint_min", "100000", "-sc_threshold", "0"},
         {1.1, 2.6, 4.3, 5.5, 7.2, 8.9}},
        {"a single key frame", {"-g", "100000", "-keyint_min", "100000", "-sc_threshold", "0"},
         {1.1, 2.6, 4.3, 5.5, 7.2, 8.9}, true},
    };
    bool ok = true;
    for (const auto& c : cases) ok = measure(c, folder, rounds) && ok;
    fs::remove_all(folder);
    return ok ? 0 : 1;
}
