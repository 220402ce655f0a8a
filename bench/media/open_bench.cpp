// The first project.open after the core starts: a project of 30 sources against one of
// one source, each opened in a core that was just started, in the same run. Every source
// is its own copy of one 20-second 1080p H.264 movie with AAC sound.
//
//   thumbnails kept     the core stopped and started again on the project (its autosave)
//   no thumbnails       the same, with the thumbnails folder emptied before the start
//   after another       the core started on another project, opened after this one
//
// Each line prints the median of the rounds for one source and for 30 and their ratio
// (goal: within 5x, and 30 sources well under 2 s on 8 cores).
//
//   build/bin/open_bench [sources=30] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/fixtures.h"
#include "model/project.h"
#include "process/process.h"
#include "server/core_process.h"

namespace {

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool make_movie(const fs::path& out) {
    auto run = process::run(
        process::Command{"ffmpeg",
                         {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset",
                          "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out.string()}},
        process::RunOptions{.timeout = std::chrono::minutes(5)});
    return run && run->exit.success();
}

// A project whose sources are `count` copies of `movie` in `folder`, one clip each.
fs::path write_project(const fs::path& file, const fs::path& movie, const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<fs::path> copies;
    for (int i = 0; i < count; ++i) {
        copies.push_back(folder / ("take-" + std::to_string(i) + ".mp4"));
        fs::copy_file(movie, copies.back(), fs::copy_options::overwrite_existing);
    }
    model::Project project = test_support::project_of(copies, 20, 1920, 1080);
    project.name = file.stem().string();
    std::ofstream(file, std::ios::binary) << model::encode_file(project);
    return file;
}

// Whisper stands aside: the analysis the start schedules would otherwise transcribe
// beside the measured open.
std::map<std::string, std::string> environment() { return {{"QUORVELLE_WHISPER_CLI", "/bin/false"}}; }

// Starts a core on `data`, opens `project` and stops it; the seconds the open took, or a
// negative number when something failed.
double open_in_new_core(const test::TestFolder& temp, const fs::path& data, const fs::path& project) {
    test::Core core(temp, data, environment());
    if (!core.process.started()) {
        std::fprintf(stderr, "the core did not start: %s\n", core.process.error_output().c_str());
        return -1;
    }
    const auto started = Clock::now();
    auto answer = core.process.call("project.open", {{"path", project.string()}});
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    core.process.interrupt();
    if (answer.status != 200) {
        std::fprintf(stderr, "project.open failed: %s\n", answer.body.dump().c_str());
        return -1;
    }
    return took;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

enum class Start { kept, emptied, after_other };

// One measured open of `project` after a start of the kind asked for.
double measure(const test::TestFolder& temp, const fs::path& data, const fs::path& project, const fs::path& other,
               Start start) {
    // A first session makes the thumbnails and leaves the autosave on the project.
    if (open_in_new_core(temp, data, project) < 0) return -1;
    if (start == Start::after_other && open_in_new_core(temp, data, other) < 0) return -1;
    if (start == Start::emptied) fs::remove_all(data / "thumbnails");
    return open_in_new_core(temp, data, project);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QUORVELLE_BUILD_DIR", QUORVELLE_BENCH_BUILD_DIR, 0);
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    test::TestFolder temp;
    const fs::path movie = temp.path() / "movie.mp4";
    if (!make_movie(movie)) {
        std::fprintf(stderr, "ffmpeg could not make the test movie\n");
        return 1;
    }
    const fs::path one = write_project(temp.path() / "one.quorvelle", movie, temp.path() / "one", 1);
    const fs::path many = write_project(temp.path() / "many.quorvelle", movie, temp.path() / "many", count);
    const fs::path other = write_project(temp.path() / "other.quorvelle", movie, temp.path() / "other", 1);
    fs::remove(movie);

    std::printf("first project.open after a start, %d rounds (median), %u cores\n", rounds,
                std::thread::hardware_concurrency());
    struct Case {
        const char* name;
        Start start;
    };
    int failures = 0;
    for (const Case& c : {Case{"thumbnails kept", Start::kept}, Case{"no thumbnails", Start::emptied},
                          Case{"after another", Start::after_other}}) {
        std::vector<double> single, several;
        for (int round = 0; round < rounds; ++round) {
            // Each round and size in a fresh data folder, so no run inherits another's files.
            const fs::path data_one = temp.path() / ("data-1-" + std::to_string(round) + "-" + c.name);
            const fs::path data_many = temp.path() / ("data-n-" + std::to_string(round) + "-" + c.name);
            const double a = measure(temp, data_one, one, other, c.start);
            const double b = measure(temp, data_many, many, other, c.start);
            if (a < 0 || b < 0) {
                ++failures;
                continue;
            }
            single.push_back(a);
            several.push_back(b);
        }
        if (single.empty()) continue;
        const double a = median(single), b = median(several);
        std::printf("%-16s 1 source %.3f s  %d sources %.3f s  ratio %.2f\n", c.name, a, count, b, b / a);
    }
    return failures == 0 ? 0 : 1;
}
