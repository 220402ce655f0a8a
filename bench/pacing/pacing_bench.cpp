// Scale check of pause tightening end to end through the batch routine, and of one caption
// edit on a project at the caption limit. Prints times and project sizes; there is no
// baseline to compare with, so no ratio.
//
// A pause must be longer than the 0.4 s minimum threshold, so one hour holds fewer than
// 9,000 of them; and every cut inside a clip adds a clip, so a one-clip recording stays
// within the 10,000-clip limit up to 4,999 cuts. Runs 1,000 and 4,999 cuts on one hour and
// shows what 10,000 cuts on a three-hour recording come to.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "model/linked_audio.h"
#include "model/project.h"
#include "workflows/pacing.h"

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::filesystem::path temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvelle-pacing-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// One screen recording with sound of `length` seconds shown by one clip, its sound linked.
model::Project recording(double length) {
    model::Project project = model::Project::make_default();
    model::Source screen;
    screen.id = "screen";
    screen.name = "Screen recording";
    screen.path = "/recordings/screen.mp4";
    screen.duration = length;
    screen.width = 1920;
    screen.height = 1080;
    screen.fps = 60;
    screen.has_audio = true;
    project.sources.push_back(screen);
    model::Clip clip;
    clip.id = "clip";
    clip.source_id = "screen";
    clip.name = "Recording";
    clip.in = 0;
    clip.out = length;
    project.clips.push_back(clip);
    model::sync_linked(project);
    return project;
}

// `count` pauses of `pause` seconds spread evenly over the recording.
nlohmann::json analysis_record(double length, int count, double pause) {
    nlohmann::json silences = nlohmann::json::array();
    const double spacing = length / count;
    for (int i = 0; i < count; ++i) {
        const double middle = (i + 0.5) * spacing;
        silences.push_back({{"start", middle - pause / 2}, {"end", middle + pause / 2}});
    }
    return {{"audio", {{"status", "ready"}, {"silences", std::move(silences)}}}};
}

void tighten(const char* label, double length, int pauses, double pause) {
    const auto dir = temp_dir();
    engine::AppState state(dir, recording(length), "token");
    const nlohmann::json record = analysis_record(length, pauses, pause);
    const workflows::PacingServices services{
        .snapshot = [&] { return state.snapshot(); },
        .analysis = [&](const model::Source&) -> Result<nlohmann::json> { return record; },
        .apply_batch = [&](const nlohmann::json& batch) { return state.apply_batch(batch); },
    };

    const auto started = Clock::now();
    const auto plan = workflows::prepare_pacing(services, {{"expectedRevision", 0}, {"threshold", 0.4}, {"keep", 0.1}});
    const double prepared = seconds_since(started);
    if (!plan) {
        std::printf("%-34s prepare failed: %s\n", label, plan.error().c_str());
        return;
    }
    const auto applying = Clock::now();
    const auto answer = plan->apply(services);
    const double applied = seconds_since(applying);
    const model::State after = state.snapshot();
    const auto autosave = std::filesystem::exists(state.autosave_path())
                              ? std::filesystem::file_size(state.autosave_path())
                              : 0;
    std::printf("%-34s %5zu cuts  prepare %7.3f s  batch %7.3f s  %s  -> %zu clips, %zu audio clips, "
                "autosave %.1f MB\n",
                label, plan->cuts.size(), prepared, applied,
                !answer ? ("refused: " + answer.error()).c_str() : (*answer)["pacing"]["applied"] == true ? "applied" : "nothing applied",
                after.project.clips.size(),
                after.project.audio_clips.size(), autosave / 1e6);
    std::filesystem::remove_all(dir);
}

void caption_update() {
    const auto dir = temp_dir();
    model::Project project = recording(3600);
    project.clips[0].audio = false;
    project.audio_clips.clear();
    // Four narration clips of 5,000 cues each: the project-wide limit of 20,000.
    for (int c = 0; c < 4; ++c) {
        model::AudioClip narration;
        narration.id = "narration-" + std::to_string(c);
        narration.source_id = "screen";
        narration.name = "Narration";
        narration.start = c * 900.0;
        narration.in = c * 900.0;
        narration.out = (c + 1) * 900.0;
        for (int i = 0; i < 5000; ++i) {
            const double start = c * 900.0 + i * 0.18;
            narration.captions.push_back(model::Cue{.id = "cue-" + std::to_string(i),
                                                       .start = start,
                                                       .end = start + 0.15,
                                                       .text = "Caption number " + std::to_string(i),
                                                       .words = {}});
        }
        project.audio_clips.push_back(std::move(narration));
    }
    engine::AppState state(dir, project, "token");
    const nlohmann::json batch = {
        {"operations",
         {{{"method", "captions.update"},
           {"params", {{"audioId", "narration-2"}, {"id", "cue-2500"}, {"text", "Edited caption"}}}}}}};
    const auto started = Clock::now();
    const auto answer = state.apply_batch(batch);
    const double took = seconds_since(started);
    const auto autosave = std::filesystem::exists(state.autosave_path())
                              ? std::filesystem::file_size(state.autosave_path())
                              : 0;
    std::printf("%-34s 20000 cues  batch %7.3f s  %s  autosave %.1f MB\n", "captions.update at the limit", took,
                answer ? "applied" : ("refused: " + answer.error()).c_str(), autosave / 1e6);
    std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tighten("tighten 1 h, 1,000 pauses", 3600, 1000, 1.0);
    tighten("tighten 1 h, 4,999 pauses", 3600, 4999, 0.5);
    tighten("tighten 3 h, 10,000 pauses", 10800, 10000, 0.6);
    caption_update();
    return 0;
}
