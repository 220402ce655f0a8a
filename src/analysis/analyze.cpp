/*
 * Turns one media source into a JSON record and keeps it on disk under the hash of the file's
 * bytes. A stored record ends the run early; otherwise video frames are streamed from ffmpeg into
 * a sampler that scores each against the one before, sample times are spread over the duration,
 * and the audio step adds its object. The source's identity is read again after that work, and
 * only an unchanged source gets a record. The sampler must be fed in stream order and finished
 * last.
 */
#include "analysis/analyze.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "analysis/fingerprint.h"
#include "analysis/transcribe.h"
#include "media/probe.h"
#include "media/tools.h"
#include "process/process.h"

namespace quorvelle::analysis {
namespace {

using nlohmann::json;

constexpr double scene_threshold = 0.055;
constexpr std::size_t candidate_ceiling = 512;
constexpr std::size_t candidate_keep = 128;
constexpr std::size_t scene_count = 64;

// Stable sorting leaves equal scores in their existing order, so the earlier scene wins a tie at
// the cut.
void keep_best(std::vector<std::pair<double, double>>& list, std::size_t count) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (list.size() > count) list.resize(count);
}

Result<json> scene_changes(const model::Source& source, std::chrono::milliseconds limit) {
    auto input = TRY(media::stored_media_path(source.path));
    process::Command command{media::binary("ffmpeg").string(),
                             {"-v", "error", "-i", input.string(), "-an", "-vf", "fps=2,scale=32:18:flags=area,format=gray",
                              "-f", "rawvideo", "pipe:1"}};
    SceneSampler sampler;
    auto exit = process::stream(command, process::StreamOptions{.timeout = limit}, [&](std::string_view piece) {
        sampler.feed(piece);
        return true;
    });
    if (!exit) {
        if (exit.error().kind == process::Failure::timeout) return fail("Source analysis timed out");
        if (!exit.error().detail.empty()) return fail(exit.error().detail);
        return fail("Cannot read analysis frames");
    }
    if (!exit->success()) return fail("Source analysis decoder failed");
    return sampler.finish();
}

// The stored record, when it reads as a JSON object.
std::optional<json> stored_record(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    // With exceptions off, damaged text comes back as a discarded value, so a broken record counts
    // as absent and is computed again.
    json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

void SceneSampler::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        // Never copies past the frame's end: a first piece of 1000 bytes completes one frame and
        // leaves 424 bytes, so the next frame needs 152 more.
        std::size_t take = std::min(bytes.size(), frame_bytes - filled_);
        std::copy_n(bytes.data(), take, current_.data() + filled_);
        filled_ += take;
        bytes.remove_prefix(take);
        if (filled_ == frame_bytes) frame_complete();
    }
}

void SceneSampler::frame_complete() {
    filled_ = 0;
    if (index_ != 0) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < frame_bytes; ++i) sum += static_cast<std::uint32_t>(std::abs(current_[i] - previous_[i]));
        // 146880 is 576 pixels x 255, the largest possible sum, so scores lie in 0..1; a sum of
        // 8079 passes the threshold, 8078 does not.
        double score = static_cast<double>(sum) / 146880.0;
        if (score > scene_threshold) {
            candidates_.emplace_back(static_cast<double>(index_) * 0.5, score);
            // The 513th candidate triggers the cut. Anything dropped has 128 better-placed rivals,
            // so it could not have reached the final 64.
            if (candidates_.size() > candidate_ceiling) keep_best(candidates_, candidate_keep);
        }
    }
    // The finished frame becomes the reference for the next one; the old reference's buffer is
    // reused and fully overwritten before it is compared.
    std::swap(previous_, current_);
    ++index_;
}

json SceneSampler::finish() const {
    // Works on a copy, so the sampler's candidates stay as they are; a cut leaves them in score
    // order, hence the second sort by time.
    auto chosen = candidates_;
    keep_best(chosen, scene_count);
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json list = json::array();
    for (const auto& [time, score] : chosen) list.push_back(json{{"score", score}, {"time", time}});
    return list;
}

std::vector<double> overview_times(double duration) {
    double raw = std::ceil(0.5 * std::sqrt(duration));
    // The finite check and the 1e6 cap keep the conversion to an integer defined. A duration of
    // 100 gives n = 5 and times 10, 30, 50, 70, 90; 600 gives 13, clamped to 8.
    std::size_t n = (std::isfinite(raw) && raw > 0) ? static_cast<std::size_t>(std::min(raw, 1e6)) : 0;
    n = std::clamp<std::size_t>(n, 4, 8);
    std::vector<double> times;
    times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) times.push_back(duration * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    return times;
}

Result<json> analyze(const std::filesystem::path& data_dir, const model::Source& source, const std::string& identity,
                     const AnalyzeLimits& limits) {
    const std::string content = TRY(fingerprint(source.path));
    const auto folder = data_dir / "analysis" / ("v1-" + content);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error(error.value()));

    const auto model = model_path(data_dir);
    std::string model_part = "none";
    // A source without sound skips hashing the model and keeps one record whatever model is
    // installed; with sound, a new model leads to a new record name.
    if (source.has_audio && media::names_regular_file(model)) model_part = TRY(fingerprint(model));
    const auto record_path = folder / ("analysis-" + model_part + ".json");

    if (auto stored = stored_record(record_path)) {
        (*stored)["cacheHit"] = true;
        return std::move(*stored);
    }

    const bool video = source.kind == model::MediaKind::video;
    json scenes = json::array();
    if (video) scenes = TRY(scene_changes(source, limits.scenes));
    json overview = json::array();
    if (video) {
        for (double t : overview_times(source.duration)) overview.push_back(t);
    }
    // A failed transcription is reported inside this object, so it does not end the run and the
    // scenes are still returned.
    json audio = audio_step(source, folder, model, limits.transcription);

    const std::string after = TRY(analysis::identity(source));
    if (after != identity) return fail("Source changed during analysis; retry.");

    json record{{"audio", std::move(audio)},
                {"cacheHit", false},
                {"duration", std::isfinite(source.duration) ? json(source.duration) : json(nullptr)},
                {"fingerprint", content},
                {"overviewTimes", std::move(overview)},
                {"sceneChanges", std::move(scenes)},
                {"status", "ready"},
                {"version", 1}};
    // A failed or timed-out transcription may be passing trouble (a busy machine, a
    // recogniser installed later): it is served from memory but never pinned on disk.
    if (record["audio"].value("status", "") != "error") {
        if (auto written = write_json(record_path, record); !written) return fail(written.error());
    }
    return record;
}

}  // namespace quorvelle::analysis
