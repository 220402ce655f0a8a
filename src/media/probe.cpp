#include "media/probe.h"
#include "media/probe_limit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/os_error.h"
#include "common/utf8.h"
#include "media/key_frames.h"
#include "media/lengths.h"
#include "media/probe_cache.h"
#include "media/tools.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr auto probe_limit = 30s;

}  // namespace

std::chrono::milliseconds probe_time_limit() {
    // Tests make the limit short, so that a run held past it is quick to show.
    if (const char* set = std::getenv("QUORVELLE_TEST_PROBE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(set, &end);
        if (end != set && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 86400) {
            return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
        }
    }
    return probe_limit;
}

std::string limit_text(std::chrono::milliseconds limit) {
    const auto tenths = (limit.count() + 99) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

std::string probe_timed_out_sentence(const std::string& what) {
    return what + " took longer than " + limit_text(probe_time_limit()) +
           " to measure; the machine is busy — try again";
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

namespace {

// All one ffprobe run tells of a file: its metadata (or why it has none) and the size its
// pictures are shown at, beside what ffprobe wrote, which is what is kept on disk and
// what a caller reading more of it (the time origin) reads.
struct Look {
    Result<Metadata> metadata;
    std::optional<DisplaySize> shown;
    std::string output;
    std::optional<std::string> picture_output;  // the second run's, for pictures that start late
};

class ProbeMemo {
public:
    std::optional<Look> find(const ProbedFile& file) {
        std::lock_guard lock(mutex_);
        auto found = known_.find(file);
        if (found == known_.end()) return std::nullopt;
        return found->second.look;
    }
    void keep(ProbedFile file, const Look& look) {
        std::lock_guard lock(mutex_);
        // A look of the same path as it was before a change is never asked for again (a
        // changed file has another stamp): it goes. Past the bound, the look kept longest
        // ago goes; it is still on disk when there is a data folder, so asking for it
        // again reads a file instead of running ffprobe. A long session meets a new take
        // or a changed file every few minutes, each look a few kilobytes of ffprobe's
        // output, so a bound in thousands let the process grow for hours.
        std::erase_if(known_, [&](const auto& entry) { return entry.first.path == file.path; });
        if (known_.size() >= probe_memo_files) {
            auto oldest = std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
                return a.second.kept < b.second.kept;
            });
            known_.erase(oldest);
        }
        known_.insert_or_assign(std::move(file), Kept{look, ++kept_});
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return known_.size();
    }

private:
    struct Kept {
        Look look;
        std::uint64_t kept = 0;  // the order of keeping: the smallest went in longest ago
    };
    std::mutex mutex_;
    std::map<ProbedFile, Kept> known_;
    std::uint64_t kept_ = 0;
};

ProbeMemo& probe_memo() {
    static ProbeMemo memo;
    return memo;
}

// What to do about a file that is no usable media: the advice of the sentences that
// refuse one. A project file is a likely mistake, so its own command is named.
const std::string choose_media = "choose a video or audio file (a project file opens with project.open)";

// The text of an ffprobe line without the "[mov,mp4,m4a @ 0x55d5…] " tags that name the
// library's objects by their memory addresses, which mean nothing to the reader.
std::string without_addresses(std::string_view line) {
    std::string out;
    while (!line.empty()) {
        const auto open = line.find('[');
        const auto close = open == std::string_view::npos ? open : line.find(']', open);
        if (close == std::string_view::npos) break;
        const std::string_view inside = line.substr(open + 1, close - open - 1);
        const auto at = inside.rfind(" @ 0x");
        const bool address = at != std::string_view::npos && at + 5 < inside.size() &&
                             std::all_of(inside.begin() + at + 5, inside.end(),
                                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        out += line.substr(0, address ? open : close + 1);
        line.remove_prefix(close + 1);
        if (address) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        }
    }
    out += line;
    return out;
}

// The first line ffprobe wrote that says something, without addresses and without the
// file's path in front (the sentence names the file itself); at most 500 characters.
std::string probe_complaint(std::string_view log, const std::string& resolved) {
    const std::string text = utf8::lossy(log);
    std::string_view rest = text;
    // A path holding a line feed would otherwise leave its first part as the complaint.
    if (rest.starts_with(resolved + ": ")) rest.remove_prefix(resolved.size() + 2);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string line = without_addresses(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with(resolved + ": ")) line.erase(0, resolved.size() + 2);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
        if (!line.empty()) return utf8::first_characters(line, 500);
    }
    return {};
}

// One ffprobe run answers everything asked of a file: the streams and the container, and
// the first decoded picture of each stream among the first packets, whose own messages
// carry a turn the container does not state (an H.264 display orientation). Only key
// pictures are decoded, and only the few fields read are written out.
const std::vector<std::string> look_arguments = {
    "-v", "error", "-show_streams", "-show_format", "-show_entries",
    "frame=stream_index,width,height:frame_side_data=rotation", "-read_intervals", "%+#64", "-skip_frame", "nokey",
    "-of", "json"};

// The video stream's first picture alone, for a file whose first packets held none of it
// (a movie whose pictures start late).
const std::vector<std::string> picture_arguments = {
    "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
    "stream=width,height,duration,start_time,color_space:stream_side_data=rotation:stream_tags=rotate:frame=width,height:"
    "frame_side_data=rotation:format=duration,start_time,format_name",
    "-of", "json"};

// Why a look failed: the trouble, for callers that word it their own way, beside the
// probe's own sentence.
struct LookFailure {
    ProbeTrouble trouble;
    std::string sentence;
};
using LookResult = std::expected<Look, LookFailure>;

// A run's time limit: the probe's own, shortened to what is left before `deadline`; none
// left is a time-out before any start.
std::optional<std::chrono::milliseconds> run_limit(process::Deadline deadline) {
    std::chrono::milliseconds limit = probe_time_limit();
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - process::Clock::now());
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
        limit = std::min(limit, left);
    }
    return limit;
}

std::expected<process::Collected, LookFailure> run_ffprobe(std::vector<std::string> arguments,
                                                           const std::filesystem::path& file, const std::string& name,
                                                           process::Deadline deadline) {
    const auto limit = run_limit(deadline);
    if (!limit) return std::unexpected(LookFailure{ProbeTrouble::timed_out, probe_timed_out_sentence(name)});
    arguments.push_back(file.string());
    auto run = process::run(process::Command{binary("ffprobe").string(), std::move(arguments)},
                            process::RunOptions{.timeout = *limit});
    if (!run) {
        if (run.error().kind == process::Failure::timeout)
            return std::unexpected(LookFailure{ProbeTrouble::timed_out, probe_timed_out_sentence(name)});
        return std::unexpected(LookFailure{ProbeTrouble::not_started, "FFprobe is unavailable: " + run.error().detail});
    }
    return std::move(*run);
}

// Whether the first run's answer leaves the turn of the pictures unknown: without a
// decoded picture a turn carried by the stream's own messages is not seen, and the
// picture is then read on its own, as the one case that takes a second run.
bool needs_picture_run(const Look& look) {
    return look.metadata && !look.metadata->audio_only && look.shown && !look.shown->decoded &&
           look.shown->clockwise_turns == 0;
}

// A turn the stream carries itself, seen on its first decoded picture, turns the metadata
// too when the container states none.
void take_turns(Look& look) {
    if (look.metadata && !look.metadata->audio_only && look.metadata->clockwise_turns == 0 && look.shown) {
        // The stored size stays the stream's own either way.
        look.metadata->clockwise_turns = look.shown->clockwise_turns;
        look.metadata->quarter_turned = look.shown->clockwise_turns % 2 != 0;
    }
}

// The look read from what ffprobe wrote: the same whether the runs were made now or
// their output was kept from an earlier core.
Look look_from(std::string output, std::optional<std::string> picture_output) {
    Look look{metadata_from_probe_output(output), display_size_from_probe_output(output), std::move(output),
              std::move(picture_output)};
    if (look.picture_output && needs_picture_run(look)) {
        if (auto shown = display_size_from_probe_output(*look.picture_output)) look.shown = shown;
    }
    take_turns(look);
    return look;
}

// What is asked of ffprobe, in order: part of the key of what is kept of its answers.
const std::vector<std::string>* const kept_runs[] = {&look_arguments, &picture_arguments};

std::optional<Look> kept_look(const std::filesystem::path& data_dir, const ProbedFile& file) {
    auto kept = kept_probe(data_dir, file, kept_runs);
    if (!kept) return std::nullopt;
    return look_from(std::move(kept->output), std::move(kept->picture_output));
}

void keep_look(const std::filesystem::path& data_dir, const ProbedFile& file, const Look& look) {
    keep_probe(data_dir, file, kept_runs, look.output, look.picture_output);
}

// A source's pictures reach where its last picture is shown to its end, not where
// ffmpeg's stated length puts them. A program stream's stated length comes from the last
// packet that carries a presentation time: its length counts from its first picture to
// the end of its last, read from all its packets, and its pictures end there. A stream of
// varying rate states its length from its last packet in decoding order: its packets
// from the last key frame on tell where its last picture ends, taken when that is later
// (by at most `longest_reach`, so that a stray stamp cannot make a file long). Measured
// before the look is kept in memory; what is kept on disk is ffprobe's answer alone, so a
// later core measures again once. Other files are taken at their word: one run tells all.
constexpr double longest_reach = 5;

void measure_last_picture(Look& look, const std::filesystem::path& resolved) {
    if (!look.metadata || look.metadata->audio_only || !look.shown) return;
    if (look.shown->format_name == "mpeg") {
        const auto span = program_pictures(resolved);
        if (!span) return;
        const double length = span->end - span->first;
        if (!(length > 0) || length > 86400) return;
        look.metadata->duration = length;
        look.shown->picture_end = span->end;
        return;
    }
    if (!look.shown->variable_rate || !look.shown->picture_end || !look.metadata->stream_duration) return;
    const double stated = *look.shown->picture_end;
    const auto end = last_picture_end(resolved);
    if (!end || !(*end > stated) || *end > stated + longest_reach) return;
    // A transport stream's seconds count from its first picture; others from the file's start.
    const double origin =
        seek_misses_key_frames(look.shown->format_name) ? stated - *look.metadata->stream_duration : 0.0;
    const double length = *end - origin;
    if (!(length > look.metadata->duration) || length > 86400) return;
    look.metadata->duration = length;
    look.shown->picture_end = *end;
}

// One run at a time per file: a look asked for while the same file is being read waits
// for that run's answer instead of starting ffprobe again (a project holding one file
// twice, an open beside a frames request).
std::shared_ptr<std::mutex> reading_lock(const ProbedFile& file) {
    static std::mutex guard;
    static std::map<ProbedFile, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    if (locks.size() >= 256) std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[file];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    return held;
}

// What ffprobe tells of `resolved` (named `name` in sentences), from the memo while the
// file is the one it was: the memo in memory, else the one kept in `data_dir` (when
// given). Runs end by `deadline` when one is given. Failures: those of probe_metadata
// from starting ffprobe on.
LookResult look_at(const std::filesystem::path& resolved, const std::optional<ProbedFile>& file,
                   const std::string& name, const std::filesystem::path& data_dir, process::Deadline deadline) {
    std::shared_ptr<std::mutex> reading;
    std::unique_lock<std::mutex> one_run;
    if (file) {
        if (auto known = probe_memo().find(*file)) return std::move(*known);
        reading = reading_lock(*file);
        one_run = std::unique_lock(*reading);
        if (auto known = probe_memo().find(*file)) return std::move(*known);
        if (!data_dir.empty()) {
            if (auto kept = kept_look(data_dir, *file)) {
                measure_last_picture(*kept, resolved);
                probe_memo().keep(*file, *kept);
                return std::move(*kept);
            }
        }
    }
    auto run = run_ffprobe(look_arguments, resolved, name, deadline);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->exit.success()) {
        const std::string complaint = probe_complaint(run->err, resolved.string());
        return std::unexpected(LookFailure{ProbeTrouble::refused,
                                           "Cannot read this media " + name + "; " + choose_media +
                                               (complaint.empty() ? "" : ": " + complaint)});
    }
    Look look = look_from(std::move(run->out), std::nullopt);
    bool whole = true;
    if (needs_picture_run(look)) {
        auto picture = run_ffprobe(picture_arguments, resolved, name, deadline);
        if (picture && picture->exit.success()) look = look_from(std::move(look.output), std::move(picture->out));
        // A picture run cut short (its time, a cancel) says nothing of the file: what it
        // would have told is asked again next time rather than kept as missing.
        whole = picture.has_value();
    }
    measure_last_picture(look, resolved);
    if (file && whole) {
        probe_memo().keep(*file, look);
        if (!data_dir.empty()) keep_look(data_dir, *file, look);
    }
    return look;
}

}  // namespace

std::size_t probe_memo_size() { return probe_memo().size(); }

Result<Metadata> probe_metadata(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
    // Every sentence names the file as it was given: an import may be one of many.
    const std::string name = utf8::quoted(path.native());
    auto resolved = real_path(path);
    if (!resolved) return fail("Cannot open media " + name + ": " + resolved.error());
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0) return fail("Cannot open media " + name + ": " + os_error(errno));
    if (S_ISDIR(info.st_mode)) return fail("Choose a media file: " + name + " is a folder");
    if (!S_ISREG(info.st_mode)) return fail("Choose a media file: " + name + " is not a regular file");
    const auto file = identify(*resolved, info);
    auto look = look_at(*resolved, file, name, data_dir, std::nullopt);
    if (!look) return fail(std::move(look.error().sentence));
    if (!look->metadata || look->metadata->length_guessed) {
        // A file written as a stream (a browser's recorder, a live tool) states no length
        // in its header: it is as long as its data reaches. Measured once per file while
        // it stays the same; any other failure reads the same again and runs nothing.
        const double stated = look->metadata ? look->metadata->container_duration : 0;
        look->metadata = metadata_from_probe_output(
            look->output, [&](bool audio_only) { return readable_end(*resolved, audio_only, stated); });
        take_turns(*look);
        if (look->metadata && file) probe_memo().keep(*file, *look);
    }
    if (!look->metadata) return fail("Cannot use " + name + " as media; " + choose_media + ": " + look->metadata.error());
    return std::move(look->metadata);
}

namespace {

std::expected<Look, ProbeTrouble> look_at_path(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                               process::Deadline deadline) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(ProbeTrouble::refused);
    const auto absolute = std::filesystem::absolute(path);
    auto look = look_at(absolute, identify(absolute, info), utf8::quoted(path.native()), data_dir, deadline);
    if (!look) return std::unexpected(look.error().trouble);
    return std::move(*look);
}

}  // namespace

std::optional<DisplaySize> display_size(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
    auto look = look_at_path(path, data_dir, std::nullopt);
    if (!look) return std::nullopt;
    return look->shown;
}

std::expected<DisplaySize, ProbeTrouble> measured_display_size(const std::filesystem::path& path,
                                                               const std::filesystem::path& data_dir) {
    auto look = look_at_path(path, data_dir, std::nullopt);
    if (!look) return std::unexpected(look.error());
    if (!look->shown) return std::unexpected(ProbeTrouble::refused);
    return *look->shown;
}

std::expected<ProbeAnswer, ProbeTrouble> probe_answer(const std::filesystem::path& path,
                                                      const std::filesystem::path& data_dir,
                                                      process::Deadline deadline) {
    auto look = look_at_path(path, data_dir, deadline);
    if (!look) return std::unexpected(look.error());
    return ProbeAnswer{std::move(look->output), look->shown ? look->shown->clockwise_turns : 0};
}

Result<std::filesystem::path> stored_media_path(const std::string& path) {
    std::filesystem::path file(path);
    if (!file.is_absolute()) return fail("Media path must be absolute");
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) return fail("Choose a media file");
    return file;
}

}  // namespace quorvelle::media
