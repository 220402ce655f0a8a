// A long mixed session against the real core, to see whether its memory levels off: each
// round opens a new project, imports a screen movie (every third round a copy replaced
// in place from outside, so the core meets a changed file), a sound file and, every other
// round, a source wider than a GPU texture (so the round's export takes the ffmpeg-only
// path, the others the GPU path), edits with undo and redo, asks for stills and a
// waveform, records a take through a scripted recorder, saves, changes the saved file
// from outside and opens it, and exports. After each export it prints the core's
// anonymous memory (RssAnon), and every 30 s a sample; at the end the memory after the
// first and the tenth export, their ratio (target: within 1.3x) and the slope over the
// last half of the run (target: flat).
//
//   build/bin/soak_bench [minutes=30] [rounds-per-project=1] [software-gpu|as-shipped]
//
// software-gpu (the default) lets the core compose on a CPU Vulkan device, as the export
// tests do, so that the GPU path runs on a machine without a GPU. That driver compiles its
// shaders for every export into code memory it never gives back and churns tens of
// megabytes of the heap per export, which the product never meets: it refuses a CPU
// device. as-shipped leaves the core as a user runs it (on such a machine every export
// then takes the ffmpeg-only path, after the compositor's refusal).
//
// With more rounds per project, a round goes on in the project the last one opened, so
// the projects grow (more sources, takes and clips, larger undo states) before a new one.
//
// QV_SOAK_WRAP, when set, is put in front of the core's command line through the shell
// (e.g. "heaptrack -o /tmp/core" for a heap profile of the run); the core's own process id
// is read from its connection file, so the memory is the core's, not the wrapper's.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/client.h"
#include "support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ffmpeg(const std::string& args, const fs::path& out) {
    const std::string command = "ffmpeg -v error -y " + args + " '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
}

double anon_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024.0;
    }
    return 0;
}

double load_average() {
    double one = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &one) != 1) one = 0;
        std::fclose(file);
    }
    return one;
}

struct Core {
    pid_t child = -1;  // the process started (the wrapper, when there is one)
    pid_t pid = -1;    // the core itself
    std::uint16_t port = 0;
    std::string token;
    mutable int server_errors = 0;
    mutable int requests = 0;

    json call(const std::string& method, const json& params = json::object()) const {
        quorvelle::test::Request request{"POST", "/api",
                                         {{"Host", "127.0.0.1:" + std::to_string(port)},
                                          {"Authorization", "Bearer " + token},
                                          {"Content-Type", "application/json"}},
                                         json{{"method", method}, {"params", params}}.dump()};
        auto reply = quorvelle::test::send(port, request);
        ++requests;
        if (reply.status >= 500 && reply.status != 503) {
            ++server_errors;
            std::fprintf(stderr, "%s answered %d: %s\n", method.c_str(), reply.status, reply.body.c_str());
        }
        auto body = json::parse(reply.body, nullptr, false);
        if (reply.status != 200) return json{{"error", body.is_object() ? body.value("error", reply.body) : reply.body}};
        return body;
    }
};

Core start_core(const fs::path& work, const fs::path& data, const std::vector<std::pair<std::string, std::string>>& env) {
    Core core;
    const fs::path binary = fs::path(QUORVELLE_BENCH_BUILD_DIR) / "bin" / "quorvelle_server";
    const char* wrap = std::getenv("QV_SOAK_WRAP");
    const std::string command = std::string(wrap ? wrap : "exec") + " '" + binary.string() + "'";
    core.child = ::fork();
    if (core.child == 0) {
        if (::chdir(work.c_str()) != 0) ::_exit(126);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QUORVELLE_DATA_DIR", data.c_str(), 1);
        const std::string log = (work / "core.log").string();
        const std::string full = command + " >'" + log + "' 2>&1";
        ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The connection file appears once the core listens.
    for (int i = 0; i < 6000; ++i) {
        auto info = json::parse(read_text(data / "agent-api.json"), nullptr, false);
        if (info.is_object() && info.contains("port")) {
            core.port = info["port"];
            core.token = info["token"];
            core.pid = info["pid"];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return core;
}

std::string first_video_clip(const json& view, const std::string& source_id) {
    for (const auto& clip : view["project"]["clips"]) {
        if (clip.value("sourceId", "") == source_id) return clip["id"];
    }
    return {};
}

double slope_mb_per_minute(const std::vector<std::pair<double, double>>& samples) {
    if (samples.size() < 2) return 0;
    double mx = 0, my = 0;
    for (auto [x, y] : samples) mx += x, my += y;
    mx /= double(samples.size());
    my /= double(samples.size());
    double sxy = 0, sxx = 0;
    for (auto [x, y] : samples) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30.0;
    const int rounds_per_project = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::string_view mode = argc > 3 ? argv[3] : "software-gpu";
    if (mode != "software-gpu" && mode != "as-shipped") {
        std::fprintf(stderr, "the third argument is software-gpu or as-shipped, not %s\n", argv[3]);
        return 2;
    }
    const bool software_gpu = mode == "software-gpu";
    quorvelle::test_support::TestFolder temp;
    const fs::path work = temp.path();
    const fs::path data = work / "data";
    const fs::path media = work / "media";
    fs::create_directories(media);
    fs::create_directories(data);

    // The fixtures: a screen movie with sound, a source wider than a GPU texture, a
    // sound file and the take the scripted recorder leaves.
    const fs::path screen = media / "screen.mp4", wide = media / "wide.mp4", tone = media / "tone.m4a",
                   take = media / "take.mp4";
    const bool made =
        ffmpeg("-f lavfi -i testsrc=size=1280x720:rate=30:duration=4 -f lavfi -i sine=frequency=440:duration=4 "
               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest",
               screen) &&
        ffmpeg("-f lavfi -i testsrc=size=8200x64:rate=30:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p",
               wide) &&
        ffmpeg("-f lavfi -i sine=frequency=330:duration=3 -c:a aac", tone) &&
        ffmpeg("-f lavfi -i testsrc=size=640x360:rate=30:duration=2 -f lavfi -i sine=frequency=220:duration=2 "
               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest",
               take);
    if (!made) {
        std::fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    const fs::path script = work / "script.json";
    const json finished = {{"event", "finished"}, {"duration", 2}};
    std::ofstream(script) << json{{"record", json::array({
                                                  {{"write", json{{"event", "ready"}}.dump()}},
                                                  {{"wait_stop", (work / "stop.txt").string()}},
                                                  {{"copy", {{"from", take.string()}, {"to", "{movie}"}}}},
                                                  {{"write_file",
                                                    {{"path", "{movie}.cursor.json"},
                                                     {"text", R"([{"t":0,"x":0.25,"y":0.5,"click":false}])"}}}},
                                                  {{"write", finished.dump()}},
                                              })}}
                                  .dump();

    std::vector<std::pair<std::string, std::string>> env{{"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                                                         {"QV_FAKE_SCRIPT", script.string()},
                                                         {"QV_FAKE_ARGS", (work / "args.log").string()}};
    if (software_gpu) {
        env.emplace_back("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1");
    } else {
        ::unsetenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU");
    }
    Core core = start_core(work, data, env);
    if (core.port == 0) {
        std::fprintf(stderr, "the core did not start: %s\n", read_text(work / "core.log").c_str());
        return 1;
    }

    const auto started = Clock::now();
    auto minutes_since = [&] { return std::chrono::duration<double>(Clock::now() - started).count() / 60; };
    std::mutex samples_mutex;
    std::vector<std::pair<double, double>> samples;  // (minute, MB)
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const double mb = anon_mb(core.pid);
            {
                std::lock_guard lock(samples_mutex);
                samples.emplace_back(minutes_since(), mb);
            }
            std::printf("  %6.1f min  RssAnon %6.1f MB  load %.1f\n", minutes_since(), mb, load_average());
            std::fflush(stdout);
            for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::vector<double> after_export;
    std::vector<std::pair<double, double>> after_export_at;  // (minute, MB)
    int failures = 0;
    auto expect = [&](const json& answer, const char* what) {
        if (answer.contains("error")) {
            ++failures;
            std::fprintf(stderr, "%s: %s\n", what, answer["error"].dump().c_str());
        }
        return answer;
    };
    bool wide_in_project = false;  // then the export takes the ffmpeg-only path
    for (int round = 0; minutes_since() < minutes; ++round) {
        // A core that died (or was killed for a heap profile) answers nothing more.
        if (::kill(core.pid, 0) != 0) {
            std::fprintf(stderr, "the core (process %d) is gone; the run ends here\n", static_cast<int>(core.pid));
            ++failures;
            break;
        }
        if (round % rounds_per_project == 0) {
            expect(core.call("project.new", {{"name", "Round " + std::to_string(round)}}), "project.new");
            wide_in_project = false;
        }
        // The movie: every third round a copy replaced in place, as another program would.
        fs::path movie = screen;
        if (round % 3 == 2) {
            movie = media / "replaced.mp4";
            fs::copy_file(screen, movie, fs::copy_options::overwrite_existing);
            std::ofstream(movie, std::ios::app | std::ios::binary) << std::string(std::size_t(round), '\0');
        }
        json view = expect(core.call("media.import", {{"path", movie.string()}}), "media.import");
        expect(core.call("media.import", {{"path", tone.string()}}), "media.import tone");
        if (round % 2 == 1) {
            view = expect(core.call("media.import", {{"path", wide.string()}}), "media.import wide");
            wide_in_project = true;
        }
        if (!view.contains("project") || view["project"]["sources"].empty()) continue;
        // The movie this round imported: the first source of its path from the end.
        std::string source;
        for (const auto& each : view["project"]["sources"]) {
            if (each.value("path", "") == fs::canonical(movie).string()) source = each["id"];
        }
        if (source.empty()) continue;
        const std::string clip = first_video_clip(view, source);

        // Edits, undo and redo.
        for (int i = 0; i < 12; ++i) {
            expect(core.call("timeline.speed", {{"clipId", clip}, {"speed", 1.0 + 0.1 * (i % 5)}}), "timeline.speed");
            expect(core.call("zoom.add", {{"start", 0.5}, {"end", 1.5}, {"scale", 1.5 + 0.1 * i}, {"follow", false}}),
                   "zoom.add");
            if (i % 3 == 0) expect(core.call("history.undo"), "history.undo");
        }
        // A second into the clip, while it is the first on the timeline (a project's first round).
        if (round % rounds_per_project == 0) {
            expect(core.call("timeline.split", {{"clipId", clip}, {"at", 1.0}}), "timeline.split");
        }
        expect(core.call("history.undo"), "history.undo");
        expect(core.call("history.redo"), "history.redo");

        // Stills and the waveform.
        for (int i = 0; i < 3; ++i) {
            const double t = 0.1 + 0.37 * double((round * 3 + i) % 10);
            expect(core.call("media.frames", {{"sourceId", source}, {"times", {t, t + 0.2}}}), "media.frames");
        }
        expect(core.call("media.waveform", {{"sourceId", source}}), "media.waveform");

        // A take in the background of a few edits.
        std::error_code ignored;
        fs::remove(work / "stop.txt", ignored);
        expect(core.call("capture.start", {{"sourceType", "display"}}), "capture.start");
        for (int i = 0; i < 3; ++i) core.call("project.poll", {{"revision", 0}});
        expect(core.call("capture.stop"), "capture.stop");

        // Saved, changed from outside, opened.
        const fs::path saved = work / ("project-" + std::to_string(round % 4) + ".quorvelle");
        const fs::path outside = work / "outside.quorvelle";
        expect(core.call("project.save", {{"path", saved.string()}}), "project.save");
        fs::copy_file(saved, outside, fs::copy_options::overwrite_existing);
        expect(core.call("project.open", {{"path", outside.string()}}), "project.open");

        // The export, to its end.
        const json job =
            expect(core.call("export.start", {{"path", (work / "out.mp4").string()}, {"preset", "720p"}, {"overwrite", true}}),
                   "export.start");
        if (job.contains("id")) {
            json status = job;
            while (status.value("status", "") == "running") {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                status = core.call("export.status", {{"id", job["id"]}});
            }
            if (status.value("status", "") != "completed") {
                ++failures;
                std::fprintf(stderr, "export %d: %s\n", round, status.dump().c_str());
            }
        }
        // A moment for the job's end to settle before the measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after_export.push_back(anon_mb(core.pid));
        after_export_at.emplace_back(minutes_since(), after_export.back());
        std::printf("export %3zu (%s path) at %5.1f min: RssAnon %6.1f MB  load %.1f  requests %d\n",
                    after_export.size(), wide_in_project ? "ffmpeg-only" : software_gpu ? "GPU" : "GPU or fallback", minutes_since(), after_export.back(),
                    load_average(), core.requests);
        std::fflush(stdout);
    }
    done = true;
    sampler.join();

    std::vector<std::pair<double, double>> last_half;
    for (auto [minute, mb] : samples) {
        if (minute >= minutes_since() / 2) last_half.emplace_back(minute, mb);
    }
    std::printf("\n%.1f minutes, %zu exports, %d requests, %d answered 5xx (other than 503), %d failed\n",
                minutes_since(), after_export.size(), core.requests, core.server_errors, failures);
    std::printf("RssAnon after each export (MB):");
    for (double mb : after_export) std::printf(" %.1f", mb);
    std::printf("\n");
    if (after_export.size() >= 10) {
        std::printf("after the 10th / after the 1st: %.2fx (target: within 1.3x)\n", after_export[9] / after_export[0]);
    }
    std::vector<std::pair<double, double>> exports_last_half;
    for (auto [minute, mb] : after_export_at) {
        if (minute >= minutes_since() / 2) exports_last_half.emplace_back(minute, mb);
    }
    // The samples catch exports at their height; the measures after each export do not.
    std::printf("slope over the last half: %.3f MB/min of the 30 s samples, %.3f MB/min of the measures after "
                "each export (target: flat)\n",
                slope_mb_per_minute(last_half), slope_mb_per_minute(exports_last_half));

    ::kill(core.pid, SIGINT);
    ::waitpid(core.child, nullptr, 0);
    return failures == 0 && core.server_errors == 0 ? 0 : 1;
}
