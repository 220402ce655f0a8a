// Encode and decode of a large project file (10,000 clips, 20,000 caption cues), in
// MB/s, beside nlohmann's own dump and parse of the same text measured in the same run.
// A ratio above 1 means ours is faster. Run: build/bin/json_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "captions/raster/font.h"
#include "json/read.h"
#include "json/write.h"
#include "model/project.h"

using namespace quorvelle;

namespace {

// Builds one synthetic project in memory, encodes it once, and uses that text as the shared input
// for the timings. Before any timing, the text must decode back to an equal project, otherwise the
// run ends with exit code 1. Each operation is then timed by the same best-of-rounds helper, and
// the times are printed in pairs as throughput and a ratio.
model::Project large_project() {
    model::Project project = model::Project::make_default();
    project.name = "Benchmark";
    model::Source screen;
    screen.id = model::id();
    screen.name = "Screen recording";
    screen.path = "/home/user/Recordings/screen-2026-12-13.mp4";
    screen.duration = 20000;
    screen.width = 2560;
    screen.height = 1440;
    screen.fps = 60;
    screen.has_audio = true;
    std::vector<model::CursorPoint> cursor;
    // Points are 0.05 s apart, so the track runs from 0 to 99.95 s; the remainders keep both
    // coordinates in [0, 1) and vary the digits to be written.
    for (int i = 0; i < 2000; ++i) cursor.push_back({i * 0.05, (i % 97) / 97.0, (i % 89) / 89.0, i % 50 == 0});
    screen.cursor = model::make_cursor(std::move(cursor));
    project.sources.push_back(screen);

    for (int i = 0; i < 10000; ++i) {
        model::Clip clip;
        clip.gap_before = i % 7 == 0 ? 0.25 : 0;
        clip.id = model::id();
        clip.source_id = screen.id;
        clip.name = fmt::format("Clip {}", i + 1);
        // Each clip takes 1.25 s and skips 0.25 s; the last (i = 9999) ends at 14999.75, inside
        // the source's 20000 s.
        clip.in = i * 1.5;
        clip.out = i * 1.5 + 1.25;
        clip.speed = i % 3 == 0 ? 1.5 : 1;
        clip.audio = false;
        project.clips.push_back(std::move(clip));
    }
    // Twenty narration clips one after another, a thousand cues each.
    for (int a = 0; a < 20; ++a) {
        model::AudioClip narration;
        narration.id = model::id();
        narration.source_id = screen.id;
        narration.name = fmt::format("Narration {}", a + 1);
        narration.start = a * 900.0;
        narration.in = a * 900.0;
        narration.out = a * 900.0 + 900;
        for (int c = 0; c < 1000; ++c) {
            // A cue starts every 0.9 s and lasts 0.8 s, so the last (c = 999) spans 899.1 to 899.9
            // s, inside its 900 s clip.
            double start = a * 900.0 + c * 0.9;
            model::Cue cue{model::id(), start, start + 0.8, "Now we open the settings panel", {}};
            // The leading spaces matter: the words joined together give exactly the cue's text,
            // and their times cover the cue without gaps.
            cue.words = {{start, start + 0.2, "Now"}, {start + 0.2, start + 0.35, " we"},
                         {start + 0.35, start + 0.5, " open"}, {start + 0.5, start + 0.8, " the settings panel"}};
            narration.captions.push_back(std::move(cue));
        }
        project.audio_clips.push_back(std::move(narration));
    }
    return project;
}

// Best time of several rounds of at least 0.3 s each, in seconds per call.
template <class F>
double seconds_per_call(F&& call) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        int calls = 0;
        auto start = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The body runs before the check, so calls is at least 1 when it divides. A call of 0.08 s
        // runs four times (0.32 s), while one slower than 0.3 s runs once per round.
        do {
            call();
            ++calls;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.3);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

}  // namespace

int main() {
    const model::Project project = large_project();
    const std::string file = model::encode_file(project);
    auto check = model::Project::decode(file, captions::raster::validate_text);
    if (!check || *check != project) {
        std::fprintf(stderr, "the benchmark project does not round-trip: %s\n", check ? "differs" : check.error().c_str());
        return 1;
    }
    // Parsed once out here, so the write timings below don't include building the tree.
    const nlohmann::json value = nlohmann::json::parse(file);
    const double megabytes = static_cast<double>(file.size()) / 1e6;

    double encode = seconds_per_call([&] { benchmark::DoNotOptimize(model::encode_file(project)); });
    double decode = seconds_per_call([&] { benchmark::DoNotOptimize(model::Project::decode(file, captions::raster::validate_text)); });
    double write_value = seconds_per_call([&] { benchmark::DoNotOptimize(json::write_pretty(value)); });
    double read_value = seconds_per_call([&] { benchmark::DoNotOptimize(json::read(file)); });
    double nlohmann_dump = seconds_per_call([&] { benchmark::DoNotOptimize(value.dump(2)); });
    double nlohmann_parse = seconds_per_call([&] { benchmark::DoNotOptimize(nlohmann::json::parse(file)); });

    // The cue count is a literal, 20 x 1000 from large_project; change it together with those
    // loops.
    std::printf("project file: %.2f MB (%zu clips, 20000 cues)\n", megabytes, project.clips.size());
    auto row = [&](const char* name, double ours, double baseline) {
        // Both arguments are seconds per call, so the ratio is baseline over ours: for 10 MB, 0.02
        // s against 0.05 s prints 500 and 200 MB/s, ratio 2.50.
        std::printf("%-44s %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2f\n", name, megabytes / ours,
                    megabytes / baseline, baseline / ours);
    };
    row("model::encode_file vs dump(2)", encode, nlohmann_dump);
    row("Project::decode (with validation) vs parse", decode, nlohmann_parse);
    row("json::write_pretty vs dump(2)", write_value, nlohmann_dump);
    row("json::read vs parse", read_value, nlohmann_parse);
    return 0;
}
