// The first project.open after the core starts: a project of 30 sources against one of
// one source, each opened in a core that was just started, in the same run. Every source
// is its own copy of one 10-second 1080p H.264 movie with AAC sound.
//
//   thumbnails kept     the core stopped and started again on the project (its autosave)
//   no thumbnails       the same, with the thumbnails folder emptied before the start
//   after another       the core started on another project, opened after this one
//   probes forgotten    as after another, with the data folder's kept probes emptied
//                       before the start: every file is read by ffprobe again, which is
//                       what every open after a restart cost before probes were kept
//
// Each line prints the median of the rounds for one source and for 30 and their ratio
// (goal: within 5x, and 30 sources well under 2 s on 8 cores), then the child runs the
// open of 30 started (ffprobe, ffmpeg making thumbnails), counted in one more round
// through stand-ins that log each run before starting the real tool. The load average is
// printed before and after: on a shared machine wall times are only worth that much,
// the counts are exact.
//
//   build/bin/open_bench [sources=30] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
                         {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset",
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
    model::Project project = test_support::project_of(copies, 10, 1920, 1080);
    project.name = file.stem().string();
    std::ofstream(file, std::ios::binary) << model::encode_file(project);
    return file;
}

// Whisper stands aside: the analysis the start schedules would otherwise transcribe
// beside the measured open. With `counting`, ffprobe and ffmpeg are stand-ins that log
// each run to `runs` first.
std::map<std::string, std::string> environment(const fs::path& tools = {}) {
    std::map<std::string, std::string> env{{"QUORVELLE_WHISPER_CLI", "/bin/false"}};
    if (!tools.empty()) {
        env["QUORVELLE_FFPROBE"] = (tools / "ffprobe").string();
        env["QUORVELLE_FFMPEG"] = (tools / "ffmpeg").string();
    }
    return env;
}

// Stand-ins for ffprobe and ffmpeg in `tools` that log "ffprobe", or "thumbnail" for an
// ffmpeg run making a thumbnail, to `runs`, then start the real tool.
void write_counting_tools(const fs::path& tools, const fs::path& runs) {
    fs::create_directories(tools);
    for (const char* tool : {"ffprobe", "ffmpeg"}) {
        const fs::path file = tools / tool;
        std::ofstream(file) << "#!/bin/sh\n"
                            << (std::string(tool) == "ffprobe"
                                    ? "echo ffprobe >> '" + runs.string() + "'\n"
                                    : "case \" $* \" in *' scale=640:-2 '*) echo thumbnail >> '" + runs.string() +
                                          "';; esac\n")
                            << "exec /usr/bin/" << tool << " \"$@\"\n";
        fs::permissions(file, fs::perms::owner_all);
    }
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Starts a core on `data`, opens `project` and stops it; the seconds the open took, or a
// negative number when something failed.
double open_in_new_core(const test::TestFolder& temp, const fs::path& data, const fs::path& project,
                        const fs::path& tools = {}) {
    test::Core core(temp, data, environment(tools));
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

enum class Start { kept, emptied, after_other, probes_forgotten };

// One measured open of `project` after a start of the kind asked for (its child runs
// counted through the stand-ins in `tools`, when given).
double measure(const test::TestFolder& temp, const fs::path& data, const fs::path& project, const fs::path& other,
               Start start, const fs::path& tools = {}) {
    // A first session makes the thumbnails and leaves the autosave on the project.
    if (open_in_new_core(temp, data, project, tools) < 0) return -1;
    if ((start == Start::after_other || start == Start::probes_forgotten) &&
        open_in_new_core(temp, data, other, tools) < 0) {
        return -1;
    }
    if (start == Start::emptied) fs::remove_all(data / "thumbnails");
    if (start == Start::probes_forgotten) fs::remove_all(data / "probes");
    return open_in_new_core(temp, data, project, tools);
}

// How many lines of `runs` say `what`.
int count_of(const fs::path& runs, const std::string& what) {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == what;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // Each line as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    std::printf("load before: %s\n", load().c_str());
    struct Case {
        const char* name;
        Start start;
    };
    int failures = 0;
    for (const Case& c : {Case{"thumbnails kept", Start::kept}, Case{"no thumbnails", Start::emptied},
                          Case{"after another", Start::after_other}, Case{"probes forgotten", Start::probes_forgotten}}) {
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
        // The child runs of the measured open of `count` sources: the log is cleared just
        // before the last start.
        const fs::path tools = temp.path() / "tools", runs = temp.path() / "runs.txt";
        write_counting_tools(tools, runs);
        const fs::path data_counted = temp.path() / (std::string("data-counted-") + c.name);
        int probes = -1, thumbnails = -1;
        if (open_in_new_core(temp, data_counted, many, tools) >= 0 &&
            (c.start == Start::kept || c.start == Start::emptied || open_in_new_core(temp, data_counted, other, tools) >= 0)) {
            if (c.start == Start::emptied) fs::remove_all(data_counted / "thumbnails");
            if (c.start == Start::probes_forgotten) fs::remove_all(data_counted / "probes");
            fs::remove(runs);
            if (open_in_new_core(temp, data_counted, many, tools) >= 0) {
                probes = count_of(runs, "ffprobe");
                thumbnails = count_of(runs, "thumbnail");
            }
        }
        std::printf("%-16s 1 source %.3f s  %d sources %.3f s  ratio %.2f  (open of %d: %d ffprobe, %d thumbnail runs)\n",
                    c.name, a, count, b, b / a, count, probes, thumbnails);
    }
    std::printf("load after: %s\n", load().c_str());
    return failures == 0 ? 0 : 1;
}
