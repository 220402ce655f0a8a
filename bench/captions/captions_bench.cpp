// Caption rasterising and burn-in preparation. Each figure is printed with a baseline
// measured in the same run: clearing a full-frame RGBA buffer of the same canvas, the
// least any caption picture costs. "png_share" is the part of a picture's time spent in
// PNG encoding.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captions/export/burn_in.h"
#include "captions/raster/render.h"

namespace captions = quorvelle::captions;
namespace model = quorvelle::model;

namespace {

// Repeats the 64-character sentence until it is long enough, then cuts it to exactly `characters`.
// The count must be at least 1, because back() needs a non-empty string.
std::string text_of(std::size_t characters) {
    const std::string words = "Quorvelle turns long recordings into short demos with captions. ";
    std::string out;
    while (out.size() < characters) out += words;
    out.resize(characters);
    // Replaces a space left by the cut, so the text ends in a visible character and keeps its
    // length: 10 characters give "Quorvelle." rather than "Quorvelle ".
    if (out.back() == ' ') out.back() = '.';
    return out;
}

// Mean seconds of one clear over 20 passes. The vector is allocated and zeroed before the clock
// starts, so that cost stays out of the figure. At 1920x1080 each pass writes 8,294,400 bytes.
double seconds_of_clearing(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::memset(frame.data(), i, frame.size());
        // Makes the buffer count as used; otherwise the compiler could drop the memset and leave
        // an empty loop to time.
        benchmark::DoNotOptimize(frame.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
}

void Rasterise(benchmark::State& state) {
    const auto characters = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    // 16:9 canvas: 1080 gives 1920 and 2160 gives 3840.
    const std::uint32_t width = height * 16 / 9;
    const std::string text = text_of(characters);
    const model::CaptionStyle style;
    double render_seconds = 0, png_seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto box = captions::raster::render(text, style, width, height);
        const auto t1 = std::chrono::steady_clock::now();
        if (!box) {
            state.SkipWithError(box.error().c_str());
            // Leaving here also skips the counters below, which would divide by times that were
            // never collected.
            return;
        }
        // Encodes the box at its own size, while the baseline below clears the whole canvas.
        auto png = captions::raster::png(box->width, box->height, box->rgba);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(png);
        render_seconds += std::chrono::duration<double>(t1 - t0).count();
        png_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double per_caption = (render_seconds + png_seconds) / static_cast<double>(state.iterations());
    state.counters["ms_per_caption"] = per_caption * 1e3;
    state.counters["png_share"] = png_seconds / (render_seconds + png_seconds);
    state.counters["x_baseline"] = per_caption / seconds_of_clearing(width, height);
}

// Times prepare() on a project of `count` captions and reports the cost per caption. prepare() is
// timed as a whole, so the PNG share comes from a separate single measurement after the loop.
void PrepareBurnIn(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    model::Project project = model::Project::make_default();
    model::Source source;
    source.kind = model::MediaKind::audio;
    source.id = "s";
    source.duration = count * 2.0;
    source.width = source.height = 1;
    source.has_audio = true;
    project.sources.push_back(source);
    model::AudioClip clip;
    clip.id = "a";
    clip.source_id = "s";
    // The clip spans the whole source, so all cues fall inside it: with 300 cues it ends at 600 s
    // and the last cue runs from 598 to 599.5 s.
    clip.out = source.duration;
    for (int i = 0; i < count; ++i) {
        model::Cue cue;
        cue.id = "c" + std::to_string(i);
        cue.start = i * 2.0;
        cue.end = i * 2.0 + 1.5;
        // The number makes every cue's text different.
        cue.text = "Caption number " + std::to_string(i) + " of the demo";
        clip.captions.push_back(cue);
    }
    project.audio_clips.push_back(clip);
    const auto folder = std::filesystem::temp_directory_path() / "quorvelle-bench-burn-in";
    std::filesystem::create_directories(folder);
    const std::atomic<bool> cancel{false};
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto list = captions::exports::prepare(project, 1920, 1080, 30, folder, cancel);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!list) {
            state.SkipWithError(list.error().c_str());
            // Breaks rather than returns, so the folder is still removed.
            break;
        }
    }
    std::filesystem::remove_all(folder);

    // The PNG share of one full-frame caption picture, measured the same way.
    std::vector<std::uint8_t> frame(1920u * 1080u * 4u, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto box = captions::raster::render(project.audio_clips[0].captions[0].text,
                                              project.caption_style, 1920, 1080);
    const auto t1 = std::chrono::steady_clock::now();
    // Takes the full 1920x1080 zeroed buffer, not the box rendered above.
    const auto png = captions::raster::png(1920, 1080, frame);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(box);
    benchmark::DoNotOptimize(png);
    const double render_seconds = std::chrono::duration<double>(t1 - t0).count();
    const double png_seconds = std::chrono::duration<double>(t2 - t1).count();

    // Divides by passes and then by captions: 3 s for one pass of 300 would be 10 ms each.
    const double per_caption = seconds / static_cast<double>(state.iterations()) / count;
    state.counters["ms_per_caption"] = per_caption * 1e3;
    state.counters["png_share"] = png_seconds / (render_seconds + png_seconds);
    state.counters["x_baseline"] = per_caption / seconds_of_clearing(1920, 1080);
}

}  // namespace

// Six runs, each length at each height; the order of the lists must match range(0) and range(1) in
// Rasterise.
BENCHMARK(Rasterise)
    ->ArgsProduct({{1, 40, 240}, {1080, 2160}})
    ->ArgNames({"chars", "height"})
    ->Unit(benchmark::kMillisecond);
// One pass already covers 300 captions, so the iteration count is fixed at 1.
BENCHMARK(PrepareBurnIn)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
