/*
 * Reduces a source's sound to a short list of peak levels and keeps it as a JSON file named by a
 * hash of what identifies the media. get() tries that file first; on a miss, decode() streams raw
 * floats from ffmpeg into a PeakFolder, and cache_text() turns the peaks into the file's text.
 * read_cache_text() is the way back, and get() takes its failure as a miss, not an error. Samples
 * must reach the folder in stream order, because a sample's count is the only source of its time.
 */
#include "waveform/waveform.h"

#include <sys/stat.h>

#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "analysis/fingerprint.h"
#include "common/atomic_write.h"
#include "common/file.h"
#include "media/probe.h"
#include "media/tools.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::waveform {
namespace {

// Must equal the "-ar" value decode() gives ffmpeg, or every peak lands at the wrong time.
constexpr double frames_per_second = 4000.0;
// Reached at 163.84 s; longer sources keep this many bins and each bin covers more time.
constexpr std::size_t max_bins = 16384;

// Serialises every cache lookup, decode and cache write of get() in the process.
std::mutex worker;

// A non-finite value becomes null, which read_cache_text() refuses as a peak.
std::string float_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    float magnitude = std::fabs(value);
    // Zero is named apart because it fails the lower bound and would otherwise be written with an
    // exponent.
    if (value == 0 || (magnitude >= 1e-5f && magnitude < 1e16f)) {
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        std::string text(buffer, end);
        // The shortest fixed form of 1 is "1"; the suffix makes it "1.0", so it still reads as a
        // floating-point number.
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    // "1e-07" → "1e-7", "1e+16" stays signed.
    auto e = text.find('e');
    std::string exponent = text.substr(e + 2);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return text.substr(0, e + 2) + exponent;
}

}  // namespace

std::size_t bin_count(double duration) {
    double bins = std::ceil(duration * 100.0);
    // Written as a negation so that NaN also gives one bin, along with zero and negative
    // durations; the peak list is therefore never empty.
    if (!(bins >= 1)) return 1;
    // Tested before the cast, since converting a double too large for the integer type is
    // undefined; infinity ends here too.
    if (bins >= static_cast<double>(max_bins)) return max_bins;
    return static_cast<std::size_t>(bins);
}

PeakFolder::PeakFolder(double duration) : duration_(duration), peaks_(bin_count(duration), 0.0f) {}

void PeakFolder::sample(float value) {
    // Counted before the finite check, so a skipped sample still takes up its time and later ones
    // do not shift.
    std::uint64_t k = index_++;
    if (!std::isfinite(value)) return;
    // Samples 2n and 2n+1 are the two channels of frame n, so a bin holds the louder channel.
    double frame = static_cast<double>(k / 2);
    double time = frame / frames_per_second;
    // With 2 s and 200 bins, sample 8001 is frame 4000, at 1 s, and goes to bin 100.
    double position = time / duration_ * static_cast<double>(peaks_.size());
    // Truncation towards zero that saturates, as an unsigned conversion of any double.
    if (!(position >= 0)) position = 0;
    // Drops sound past the stated duration and keeps the cast below in range. For duration 0,
    // frame 0 gives NaN and goes to bin 0, while later frames give infinity and stop here.
    if (position >= static_cast<double>(peaks_.size())) return;
    auto bin = static_cast<std::size_t>(position);
    float magnitude = std::min(std::fabs(value), 1.0f);
    if (magnitude > peaks_[bin]) peaks_[bin] = magnitude;
}

void PeakFolder::feed(std::string_view bytes) {
    auto value_of = [](const unsigned char* b) {
        std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                             static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        return std::bit_cast<float>(bits);
    };
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    // Completes the sample the previous piece cut off. A very short piece may run out first,
    // leaving the sample partial for the next call.
    while (partial_size_ > 0 && size > 0) {
        partial_[partial_size_++] = *data++;
        --size;
        if (partial_size_ == 4) {
            sample(value_of(partial_));
            partial_size_ = 0;
        }
    }
    std::size_t whole = size / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) sample(value_of(data + i));
    // At most three bytes remain, and when there are any, partial_size_ is 0 here, so the
    // four-byte buffer cannot overflow.
    for (std::size_t i = whole; i < size; ++i) partial_[partial_size_++] = data[i];
}

nlohmann::json to_json(const Waveform& waveform) {
    auto peaks = nlohmann::json::array();
    for (float peak : waveform.peaks) peaks.push_back(static_cast<double>(peak));
    return nlohmann::json{{"duration", waveform.duration}, {"peaks", std::move(peaks)}};
}

// Assembled by hand because a peak widened to double would print extra digits: 0.1f would become
// 0.10000000149011612.
std::string cache_text(const Waveform& waveform) {
    std::string text = "{\"duration\":" + nlohmann::json(waveform.duration).dump() + ",\"peaks\":[";
    for (std::size_t i = 0; i < waveform.peaks.size(); ++i) {
        if (i > 0) text += ',';
        text += float_text(waveform.peaks[i]);
    }
    text += "]}";
    return text;
}

Result<Waveform> read_cache_text(std::string_view text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!value.is_object()) return fail("invalid type: expected struct Waveform");
    auto duration = value.find("duration");
    auto peaks = value.find("peaks");
    if (duration == value.end()) return fail("missing field `duration`");
    if (peaks == value.end()) return fail("missing field `peaks`");
    if (!duration->is_number() || !peaks->is_array()) return fail("invalid type: expected struct Waveform");
    Waveform waveform;
    waveform.duration = duration->get<double>();
    waveform.peaks.reserve(peaks->size());
    for (const auto& peak : *peaks) {
        if (!peak.is_number()) return fail("invalid type: expected f32");
        waveform.peaks.push_back(static_cast<float>(peak.get<double>()));
    }
    return waveform;
}

Result<Waveform> decode(const model::Source& source, std::chrono::milliseconds limit) {
    PeakFolder folder(source.duration);
    auto path = TRY(media::stored_media_path(source.path));
    // The output format has to match what PeakFolder assumes: two interleaved channels of
    // little-endian floats. "-ac 2" makes that true for mono and surround sound as well.
    process::Command command{media::binary("ffmpeg").string(),
                             {"-v", "error", "-nostdin", "-i", path.string(), "-map", "0:a:0", "-vn", "-ac", "2", "-ar",
                              "4000", "-t", process::shortest(source.duration), "-f", "f32le", "pipe:1"}};
    auto exit = process::stream(command, process::StreamOptions{.timeout = limit, .chunk_size = 16384},
                                [&](std::string_view piece) {
                                    folder.feed(piece);
                                    return true;
                                });
    if (!exit) {
        if (exit.error().kind == process::Failure::timeout) return fail("Waveform generation timed out");
        return fail(exit.error().detail);
    }
    // Peaks folded before a failed exit are discarded, so get() never caches a partial outline.
    if (!exit->success()) return fail("Could not decode waveform");
    return Waveform{source.duration, folder.take()};
}

Result<Waveform> get(const std::filesystem::path& data_dir, const model::Source& source, const Limits& limits) {
    if (!source.has_audio) return Waveform{source.duration, {}};
    auto path = TRY(media::stored_media_path(source.path));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(os_error(errno));
    // A changed size, modification time or duration gives a new file name, so an outdated outline
    // is not found rather than having to be invalidated.
    std::string key = "wave-v1:" + source.path + ":" + std::to_string(static_cast<unsigned long long>(info.st_size)) +
                      ":" + analysis::modification_time_text(info.st_mtim) + ":" + process::shortest(source.duration);
    auto folder = data_dir / "waveforms";
    auto file = folder / (analysis::hash_hex(key) + ".json");

    std::lock_guard lock(worker);
    if (auto bytes = read_file(file)) {
        auto cached = read_cache_text(*bytes);
        // Any mismatch falls through to a new decode, whose result replaces the file.
        if (cached && cached->duration == source.duration && cached->peaks.size() <= max_bins) return *cached;
    }
    auto waveform = TRY(decode(source, limits.decode));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error(error.value()));
    TRY(atomic_write(file, cache_text(waveform)));
    return waveform;
}

}  // namespace quorvelle::waveform
