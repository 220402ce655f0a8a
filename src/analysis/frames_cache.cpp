#include "analysis/frames_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "analysis/fingerprint.h"
#include "common/file.h"
#include "common/hex.h"
#include "media/frames.h"
#include "process/process.h"

namespace quorvelle::analysis {
namespace {

namespace fs = std::filesystem;

// The requested times known to give one decoded frame: every time from `from` to `to`.
struct Span {
    double from = 0;
    double to = 0;
    std::int64_t pts = 0;
};

// The frames of one source's folder, by the last time of their span: the frame a time
// lands on is the first span ending at or after it, when that span also starts at or
// before it.
using FolderIndex = std::map<double, Span>;

// What the process knows of one data folder's frames cache. The file names are the
// truth; an index is read from them at a folder's first use and dropped after an eviction
// or past kept_indexes.
struct CacheState {
    bool counted = false;
    std::uint64_t bytes = 0;
    std::map<fs::path, FolderIndex> folders;
};

std::mutex cache_mutex;
std::map<fs::path, CacheState> caches;  // by the cache's root folder

std::optional<std::uint64_t> read_hex(std::string_view text) {
    std::uint64_t value = 0;
    if (text.size() != 16) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The span a file name states; nothing for any other name (a temporary file, a file of
// an older layout), which lookups ignore and the eviction counts like any other.
std::optional<Span> span_of(std::string_view name) {
    if (name.size() != 55 || name[16] != '-' || name[33] != '-' || !name.ends_with(".json")) return std::nullopt;
    auto pts = read_hex(name.substr(0, 16));
    auto from = read_hex(name.substr(17, 16));
    auto to = read_hex(name.substr(34, 16));
    if (!pts || !from || !to) return std::nullopt;
    Span span{std::bit_cast<double>(*from), std::bit_cast<double>(*to), std::bit_cast<std::int64_t>(*pts)};
    if (!std::isfinite(span.from) || !std::isfinite(span.to) || span.from > span.to) return std::nullopt;
    return span;
}

std::string name_of(const Span& span) { return frame_file_name(span.pts, span.from, span.to); }

// The indexes of the sources asked for last are enough: past the bound they start over, and
// a folder asked for again is read again from its file names. A long session meets a new
// take or a changed file every few minutes, each a folder of its own.
constexpr std::size_t kept_indexes = 64;

FolderIndex& index_of(CacheState& cache, const fs::path& folder) {
    if (cache.folders.size() >= kept_indexes && !cache.folders.contains(folder)) cache.folders.clear();
    auto [it, added] = cache.folders.try_emplace(folder);
    if (added) {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            if (auto span = span_of(entry->path().filename().string())) it->second[span->to] = *span;
        }
    }
    return it->second;
}

// Every regular file under the cache root with its size and last use, oldest first.
struct Stored {
    fs::file_time_type used;
    std::uint64_t size;
    fs::path path;
};

std::vector<Stored> stored_files(const fs::path& root) {
    std::vector<Stored> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        auto size = it->file_size(ignored);
        if (ignored) continue;
        auto used = it->last_write_time(ignored);
        if (ignored) continue;
        files.push_back({used, size, it->path()});
    }
    std::sort(files.begin(), files.end(), [](const Stored& a, const Stored& b) { return a.used < b.used; });
    return files;
}

CacheState& cache_at(const fs::path& root) {
    auto& cache = caches[root];
    if (!cache.counted) {
        for (const auto& file : stored_files(root)) cache.bytes += file.size;
        cache.counted = true;
    }
    return cache;
}

// Past the limit, the files used least recently go until nine tenths of it remain, and
// the source folders left empty with them.
void evict(CacheState& cache, const fs::path& root, const FramesCacheLimit& limit) {
    if (cache.bytes <= limit.max_bytes) return;
    const std::uint64_t goal = limit.max_bytes / 10 * 9;
    auto files = stored_files(root);
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    for (const auto& file : files) {
        if (total <= goal) break;
        std::error_code ignored;
        if (fs::remove(file.path, ignored)) total -= file.size;
        if (file.path.parent_path() != root) fs::remove(file.path.parent_path(), ignored);  // only when empty
    }
    cache.bytes = total;
    cache.folders.clear();
}

void mark_used(const fs::path& file) { ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); }

// The stored frame for a time inside a known span. Nothing when no span holds it or its file has gone.
Result<std::optional<nlohmann::json>> stored_frame(FolderIndex& index, const fs::path& folder, double time) {
    auto it = index.lower_bound(time);
    if (it == index.end() || it->second.from > time) return std::optional<nlohmann::json>();
    const auto file = folder / name_of(it->second);
    auto bytes = read_file(file);
    if (!bytes) {
        index.erase(it);
        return std::optional<nlohmann::json>();
    }
    nlohmann::json frame;
    try {
        frame = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    mark_used(file);
    return std::optional<nlohmann::json>(std::move(frame));
}

// Records a frame just decoded for `time`: widens the span of the file that already
// holds that frame, or writes a new file.
Result<void> store_frame(CacheState& cache, FolderIndex& index, const fs::path& folder, const media::Frame& frame,
                         double time) {
    Span span{time, std::max(time, frame.time), frame.pts};
    auto known = std::find_if(index.begin(), index.end(), [&](const auto& entry) { return entry.second.pts == frame.pts; });
    if (known != index.end()) {
        const Span old = known->second;
        span.from = std::min(span.from, old.from);
        span.to = std::max(span.to, old.to);
        std::error_code error;
        if (name_of(span) != name_of(old)) fs::rename(folder / name_of(old), folder / name_of(span), error);
        index.erase(known);
        if (!error) {
            mark_used(folder / name_of(span));
            index[span.to] = span;
            return {};
        }
    }
    const auto file = folder / name_of(span);
    TRY(write_json(file, media::to_json(frame)));
    std::error_code ignored;
    auto size = fs::file_size(file, ignored);
    if (!ignored) cache.bytes += size;
    index[span.to] = span;
    return {};
}

}  // namespace

std::string frame_file_name(std::int64_t pts, double from, double to) {
    return hex_text(std::bit_cast<std::uint64_t>(pts)) + '-' + hex_text(std::bit_cast<std::uint64_t>(from)) + '-' +
           hex_text(std::bit_cast<std::uint64_t>(to)) + ".json";
}

Fallible<nlohmann::json> cached_frames(const fs::path& data_dir, const model::Source& source,
                                       const std::vector<double>& times, const FramesCacheLimit& limit) {
    bool valid = !times.empty() && times.size() <= 6;
    for (double t : times) valid = valid && std::isfinite(t) && t >= 0 && t <= source.duration;
    if (!valid) return fail("Choose 1–6 timestamps inside the source duration");

    auto key = TRY(identity(source));
    // v3: the seconds of an MPEG transport or program stream count from its first picture;
    // spans stored before counted them from the container's start.
    const auto root = data_dir / "analysis" / "frames-v3-pts";
    const auto folder = root / hash_hex(key);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error(error.value()));

    // The times the cache holds are answered from it; the others are decoded unlocked:
    // other sources and other requests go on meanwhile.
    std::vector<std::optional<nlohmann::json>> answers(times.size());
    std::vector<double> missing;
    {
        std::lock_guard lock(cache_mutex);
        auto& cache = cache_at(root);
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Minus zero is the time zero; its bits would give the span a name of its own.
            const double time = times[i] == 0 ? 0.0 : times[i];
            if (auto stored = TRY(stored_frame(index_of(cache, folder), folder, time))) {
                // The file keeps the time of the request that decoded it; the answer
                // gives this request's own.
                if (stored->is_object()) (*stored)["requestedTime"] = times[i];
                answers[i] = std::move(*stored);
            } else {
                missing.push_back(times[i]);
            }
        }
    }
    if (!missing.empty()) {
        // Each frame is stored as soon as it is decoded: a request that runs out of time
        // keeps what it did, and asking again decodes only the rest.
        auto store = [&](const media::Frame& frame) -> Result<void> {
            std::lock_guard lock(cache_mutex);
            auto& cache = cache_at(root);
            // An eviction may have removed the folder since the lookup.
            std::error_code made;
            fs::create_directories(folder, made);
            if (made) return fail(os_error(made.value()));
            const double time = frame.requested_time == 0 ? 0.0 : frame.requested_time;
            TRY(store_frame(cache, index_of(cache, folder), folder, frame, time));
            evict(cache, root, limit);
            return {};
        };
        auto extracted = TRY(media::frames(source, missing, data_dir, store));
        std::size_t next = 0;
        for (auto& answer : answers) {
            if (!answer) answer = media::to_json(extracted[next++]);
        }
    }
    auto frames = nlohmann::json::array();
    for (auto& answer : answers) frames.push_back(std::move(*answer));
    return nlohmann::json{{"frames", std::move(frames)}, {"sourceId", source.id}};
}

}  // namespace quorvelle::analysis
