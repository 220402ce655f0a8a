// The cost of one single-operation commit (apply, linked-audio sync, validation, client
// view, durable autosave write) on projects of 10, 1,000 and 10,000 clips, printed beside
// the floor: writing the same autosave bytes alone, measured in the same run. The counter
// `ratio` is commit time / floor time.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "audio/linked.h"
#include "engine/app_state.h"
#include "engine/persist.h"

namespace {

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

model::Project project_of(int clip_count) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.id = model::id();
    source.name = "Screen";
    source.path = "/media/screen.mp4";
    source.duration = 600;
    source.width = 1920;
    source.height = 1080;
    source.fps = 60;
    source.has_audio = true;
    project.sources.push_back(source);
    for (int i = 0; i < clip_count; ++i) {
        model::Clip clip;
        clip.id = model::id();
        clip.source_id = source.id;
        clip.name = "Screen";
        clip.in = (i % 100) * 5.0;
        clip.out = clip.in + 4.0;
        project.clips.push_back(clip);
    }
    audio::sync_linked(project);  // every clip has its linked sound, as after an import
    return project;
}

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

void commit(benchmark::State& bench) {
    const int clip_count = static_cast<int>(bench.range(0));
    const std::filesystem::path dir = make_temp_dir();
    auto app = std::make_unique<engine::AppState>(dir, project_of(clip_count), "token");
    const std::string middle = app->history.lock()->project.clips[clip_count / 2].id;

    // The floor: the autosave bytes of this project written the same durable way.
    const std::string bytes = model::encode_file(app->history.lock()->project);
    const int floor_rounds = 20;
    auto floor_start = Clock::now();
    for (int i = 0; i < floor_rounds; ++i) {
        if (!engine::atomic_write(dir / "floor.quorvelle", bytes)) bench.SkipWithError("write");
    }
    const double floor_seconds =
        std::chrono::duration<double>(Clock::now() - floor_start).count() / floor_rounds;

    // Each commit changes the project: the middle clip's speed alternates.
    nlohmann::json batches[2];
    for (int k = 0; k < 2; ++k) {
        nlohmann::json params = {{"clipId", middle}, {"speed", k == 0 ? 2.0 : 1.0}};
        nlohmann::json operation = {{"method", "timeline.speed"}, {"params", params}};
        batches[k] = {{"operations", nlohmann::json::array({operation})}};
    }
    std::int64_t rounds = 0;
    auto commit_start = Clock::now();
    for (auto _ : bench) {
        auto answer = app->apply_batch(batches[rounds++ % 2]);
        if (!answer) bench.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    const double commit_seconds =
        std::chrono::duration<double>(Clock::now() - commit_start).count() /
        static_cast<double>(rounds);

    bench.counters["floor_ms"] = floor_seconds * 1e3;
    bench.counters["commit_ms"] = commit_seconds * 1e3;
    bench.counters["ratio"] = commit_seconds / floor_seconds;
    bench.counters["autosave_kib"] = static_cast<double>(bytes.size()) / 1024;
    app.reset();
    std::filesystem::remove_all(dir);
}

BENCHMARK(commit)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
