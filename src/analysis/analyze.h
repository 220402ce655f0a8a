#pragma once
// One analysis run of a source: content fingerprint, scene changes, overview times and
// the audio object, stored as the analysis record in
//   <data_dir>/analysis/v1-<fingerprint>/analysis-<model part>.json
// where the model part is the speech model's fingerprint for a source with sound when
// the model file exists, else "none". Records are content-addressed: the same bytes under
// another path, or after a restart, reuse the stored record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

// Finds scene changes in ffmpeg's 2 fps, 32x18 gray sample frames (576 bytes each).
// A frame scores the mean absolute difference to the previous one over 255; frames after
// the first scoring above 0.055 are candidates at index x 0.5 s. Memory stays bounded:
// past 512 candidates only the 128 best (stable by score) are kept.
class SceneSampler {
public:
    static constexpr std::size_t frame_bytes = 576;

    // Takes any piece of the frame stream; a frame may span pieces.
    void feed(std::string_view bytes);
    // The at most 64 best candidates (stable by score), earliest first, as
    // {"score", "time"} objects. An incomplete last frame is dropped.
    nlohmann::json finish() const;

private:
    void frame_complete();

    std::vector<std::uint8_t> previous_ = std::vector<std::uint8_t>(frame_bytes);
    std::vector<std::uint8_t> current_ = std::vector<std::uint8_t>(frame_bytes);
    std::size_t filled_ = 0;
    std::uint64_t index_ = 0;
    std::vector<std::pair<double, double>> candidates_;  // (time, score)
};

// n = ceil(0.5 x sqrt(duration)) clamped to 4..8 (undefined or negative gives 4), and
// the midpoints duration x (i + 0.5) / n of n equal slices.
std::vector<double> overview_times(double duration);

struct AnalyzeLimits {
    std::chrono::milliseconds scenes = std::chrono::seconds(1200);
    std::chrono::milliseconds transcription = std::chrono::seconds(1200);
};

// Analyses `source` (reads path, kind, duration, has_audio); `identity` is the source's
// identity text as the caller computed it. A stored record that parses as a JSON object
// is returned at once with "cacheHit" true. Otherwise the record is computed with
// "cacheHit" false and written atomically; a record whose transcription failed or timed
// out is returned but not stored, so the next run (e.g. after a restart) tries again.
// Failures: fingerprint and folder errors, the system's text (ffmpeg cannot start or a
// read fails), "Source analysis timed out", "Source analysis decoder failed", "Source
// changed during analysis; retry." (nothing is written), write_json's failure.
Result<nlohmann::json> analyze(const std::filesystem::path& data_dir, const model::Source& source,
                               const std::string& identity, const AnalyzeLimits& limits = {});

}  // namespace quorvelle::analysis
