#pragma once
// A compact outline of a source's sound for display: 100 peak values a second, each the
// largest absolute sample in its slice, between 0 and 1, cached on disk per file
// version.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::waveform {

struct Waveform {
    double duration = 0;       // the source duration the peaks were computed for
    std::vector<float> peaks;  // one per bin, 0..1, in time order; empty without sound
};

struct Limits {
    std::chrono::milliseconds decode = std::chrono::seconds(120);
};

// The number of bins for a duration: duration × 100 rounded up, at least 1, at most 16384.
std::size_t bin_count(double duration);

// The waveform of `source`. Without sound (`has_audio` false) it is the source's
// duration with no peaks, and nothing is read or written. Otherwise the cache file
// <data_dir>/waveforms/<BLAKE3 hex of "wave-v1:" path ":" size ":" mtime ":" duration>.json
// answers when it holds this duration and at most 16384 peaks; else the sound is decoded
// (decode) and the file replaced by atomic_write. One process-wide lock
// serialises every lookup, decode and write, so a second request for a source waits and
// then reads the fresh file. Failures: the system's error text for file operations,
// "Media path must be absolute", "Choose a media file", "Waveform generation timed out",
// and those of decode.
Result<Waveform> get(const std::filesystem::path& data_dir, const model::Source& source, const Limits& limits = {});

// Decodes the first audio stream with ffmpeg to 2 channels of 32-bit floats at 4000 Hz
// and folds it into bin_count(duration) peaks as it streams in. Failures: the system's
// error text (start, read), "Could not decode waveform" (a failed exit),
// "Waveform generation timed out" when `limit` passes.
Result<Waveform> decode(const model::Source& source, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Folds a stream of interleaved stereo f32le samples at 4000 frames a second into peaks.
// Pieces may end inside a sample; the rest is completed by the next piece.
class PeakFolder {
public:
    explicit PeakFolder(double duration);
    void feed(std::string_view bytes);
    std::vector<float> take() { return std::move(peaks_); }

private:
    void sample(float value);

    double duration_;
    std::vector<float> peaks_;
    std::uint64_t index_ = 0;  // samples seen, both channels, skipped ones included
    unsigned char partial_[4] = {};
    std::size_t partial_size_ = 0;
};

// The answer form: {"duration": d, "peaks": [...]}, each peak widened to a double.
nlohmann::json to_json(const Waveform& waveform);

// The cache file form: compact, keys in the order duration, peaks, each peak the
// shortest text that reads back as the same 32-bit float.
std::string cache_text(const Waveform& waveform);

// Reads a cache file's text; unknown keys are ignored, both keys required.
Result<Waveform> read_cache_text(std::string_view text);

}  // namespace quorvelle::waveform
