#include "media/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/base64.h"
#include "common/file.h"
#include "common/hex.h"
#include "common/json_member.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/unique_fd.h"
#include "media/tools.h"
#include "media/upright.h"
#include "common/utf8.h"
#include "process/arguments.h"
#include "process/process.h"
#include "json/read.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr auto probe_limit = 30s;
// A stalled decode must not hold an import (and the activity gate) for ever.
constexpr auto thumbnail_limit = 30s;
// A 640-pixel JPEG is some 20 to 100 KB; anything far past it is no thumbnail.
constexpr std::size_t max_thumbnail_bytes = 8u << 20;

// FNV-1a, 64 bits: a short stable digest for names and stamps, not a guard against forgery.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t digest = 14695981039346656037ull;
    for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
    return digest;
}

std::int64_t nanoseconds(const timespec& time) {
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Keeps the regular files of `folder` whose names end in `suffix` within `max_bytes`:
// past it, those used least recently (a file's modification time is its last use) are
// removed until nine tenths remain, so that the next few files do not each start a
// clean-up. Best effort: what cannot be removed stays.
void bound_folder(const std::filesystem::path& folder, std::string_view suffix, std::uint64_t max_bytes) {
    struct Stored {
        std::int64_t used_ns;
        std::uint64_t size;
        std::filesystem::path path;
    };
    std::vector<Stored> files;
    std::uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (!it->path().filename().string().ends_with(suffix) || ::lstat(it->path().c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        files.push_back({nanoseconds(info.st_mtim), static_cast<std::uint64_t>(info.st_size), it->path()});
        total += static_cast<std::uint64_t>(info.st_size);
    }
    if (total <= max_bytes) return;
    const std::uint64_t goal = max_bytes / 10 * 9;
    std::sort(files.begin(), files.end(), [](const Stored& a, const Stored& b) { return a.used_ns < b.used_ns; });
    for (const auto& file : files) {
        if (total <= goal) break;
        if (::unlink(file.path.c_str()) == 0) total -= file.size;
    }
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

std::optional<double> read_number(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::uint64_t> read_count(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

double frame_rate(const nlohmann::json* video) {
    const nlohmann::json* rate = video ? json_member(*video, "avg_frame_rate") : nullptr;
    std::string text = rate && rate->is_string() ? rate->get<std::string>() : "30/1";
    std::vector<double> numbers;
    std::string_view rest = text;
    for (;;) {
        auto slash = rest.find('/');
        if (auto n = parse_decimal(rest.substr(0, slash))) numbers.push_back(*n);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    double fps = 30;
    if (numbers.size() == 2 && numbers[1] > 0) fps = numbers[0] / numbers[1];
    if (!std::isfinite(fps) || fps <= 0) fps = 30;
    return fps;
}

// The counterclockwise rotation in degrees of a stream or frame: its display matrix
// (side data), else the older "rotate" tag, which counts clockwise.
std::optional<double> rotation_of(const nlohmann::json& entry) {
    if (const nlohmann::json* list = json_member(entry, "side_data_list"); list && list->is_array()) {
        for (const auto& data : *list) {
            if (auto degrees = read_number(json_member(data, "rotation"))) return degrees;
        }
    }
    if (const nlohmann::json* tags = json_member(entry, "tags")) {
        if (auto clockwise = read_number(json_member(*tags, "rotate"))) return -*clockwise;
    }
    return std::nullopt;
}

// Clockwise quarter turns (0 to 3) that show upright a picture turned counterclockwise by
// `degrees`; 0 for no rotation or one that is not a quarter turn.
int clockwise_turns_of(std::optional<double> degrees) {
    if (!degrees || !std::isfinite(*degrees)) return 0;
    const long turns = std::lround(*degrees / 90.0);
    if (std::abs(*degrees - 90.0 * double(turns)) >= 1) return 0;
    return static_cast<int>(((-turns) % 4 + 4) % 4);
}

// Whether a rotation turns the picture on its side, which swaps its width and height.
bool quarter_turn(std::optional<double> degrees) { return clockwise_turns_of(degrees) % 2 != 0; }

// An embedded cover picture (an album's art) is a video stream that is no movie.
bool cover_picture(const nlohmann::json& stream) {
    const nlohmann::json* disposition = json_member(stream, "disposition");
    const nlohmann::json* attached = disposition ? json_member(*disposition, "attached_pic") : nullptr;
    return attached && attached->is_number_integer() && attached->get<std::int64_t>() == 1;
}

// The stream whose pictures are shown: the first video stream that is not a cover
// picture, else the first video stream; the first stream when none names its type (the
// answer of a run that selected the video stream).
const nlohmann::json* shown_stream(const nlohmann::json& streams) {
    const nlohmann::json* first_video = nullptr;
    bool typed = false;
    for (const auto& stream : streams) {
        const nlohmann::json* type = json_member(stream, "codec_type");
        typed = typed || type != nullptr;
        if (!type || *type != "video") continue;
        if (!cover_picture(stream)) return &stream;
        if (!first_video) first_video = &stream;
    }
    if (first_video || typed) return first_video;
    return streams.empty() ? nullptr : &streams[0];
}

// How far a stream's first timestamp lies after the file's own start (negative when
// before it; 0 when either is unstated): source seconds count from the file's start.
double start_after_file(const nlohmann::json& stream, const nlohmann::json* format) {
    const auto stream_start = read_number(json_member(stream, "start_time"));
    const auto file_start = format ? read_number(json_member(*format, "start_time")) : std::nullopt;
    if (stream_start && file_start && std::isfinite(*stream_start - *file_start)) return *stream_start - *file_start;
    return 0;
}

}  // namespace

namespace {

// What the probe said of a file this process has already read, while the file is the same
// one: opening a project probes every source again, and each export measures its sources,
// and starting ffprobe for each costs far more than the work around it. Any change to the file (replaced, rewritten,
// touched) or another or rewritten ffprobe gives a new key, so an answer is never one about
// other bytes.
struct ProbedFile {
    std::string ffprobe;
    std::int64_t ffprobe_changed_ns;
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    auto key() const { return std::tie(ffprobe, ffprobe_changed_ns, path, device, inode, size, modified_ns, changed_ns); }
    bool operator<(const ProbedFile& other) const { return key() < other.key(); }
};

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
        return found->second;
    }
    void keep(ProbedFile file, const Look& look) {
        std::lock_guard lock(mutex_);
        // A long session imports a few hundred files at most; past the bound it starts over
        // rather than keep track of age.
        if (known_.size() >= 4096) known_.clear();
        known_.insert_or_assign(std::move(file), look);
    }

private:
    std::mutex mutex_;
    std::map<ProbedFile, Look> known_;
};

ProbeMemo& probe_memo() {
    static ProbeMemo memo;
    return memo;
}

// The key of a regular file as the ffprobe of now would read it; nothing when the file or
// ffprobe cannot be looked at (such an answer is not kept).
std::optional<ProbedFile> identify(const std::filesystem::path& resolved, const struct stat& info) {
    const std::string ffprobe = binary("ffprobe").string();
    struct stat tool {};
    if (::stat(ffprobe.c_str(), &tool) != 0) return std::nullopt;
    return ProbedFile{ffprobe,     nanoseconds(tool.st_ctim), resolved.string(),         info.st_dev,
                      info.st_ino, info.st_size,              nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace

std::optional<DisplaySize> display_size_from_probe_output(std::string_view output) {
    nlohmann::json root = nlohmann::json::parse(output, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const nlohmann::json* streams = json_member(root, "streams");
    const nlohmann::json* frames = json_member(root, "frames");
    const nlohmann::json* stream = streams && streams->is_array() ? shown_stream(*streams) : nullptr;
    const nlohmann::json* frame = nullptr;
    if (stream && frames && frames->is_array()) {
        // The first decoded picture of that stream; a run that read that stream alone
        // numbers no frames.
        const nlohmann::json* index = json_member(*stream, "index");
        for (const auto& entry : *frames) {
            const nlohmann::json* of = json_member(entry, "stream_index");
            if (!index || !of || *of == *index) {
                frame = &entry;
                break;
            }
        }
    }
    // The decoded frame's size is what the decoders deliver; the stream's is its header.
    const nlohmann::json* sized = frame && read_count(json_member(*frame, "width")) ? frame : stream;
    if (!sized) return std::nullopt;
    auto width = read_count(json_member(*sized, "width"));
    auto height = read_count(json_member(*sized, "height"));
    if (!width || !height || *width < 1 || *height < 1 || *width > 16384 || *height > 16384) return std::nullopt;
    // The container's matrix wins; a rotation carried in the stream's own messages (an
    // SEI) shows only on decoded frames.
    std::optional<double> degrees = stream ? rotation_of(*stream) : std::nullopt;
    bool by_stream = false;
    if (!degrees && frame) {
        degrees = rotation_of(*frame);
        by_stream = degrees.has_value();
    }
    if (quarter_turn(degrees)) std::swap(width, height);
    DisplaySize size{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), 0, by_stream, false, {}, {}};
    size.decoded = sized == frame;
    const nlohmann::json* format = json_member(root, "format");
    if (format) size.duration = read_number(json_member(*format, "duration"));
    if (const nlohmann::json* name = format ? json_member(*format, "format_name") : nullptr; name && name->is_string()) {
        size.format_name = name->get<std::string>();
    }
    if (const nlohmann::json* space = stream ? json_member(*stream, "color_space") : nullptr;
        space && space->is_string()) {
        size.color_space = space->get<std::string>();
    }
    if (auto length = stream ? read_number(json_member(*stream, "duration")) : std::nullopt;
        length && std::isfinite(*length) && *length > 0) {
        // Seeks count from the file's start, which may lie before the stream's.
        size.picture_end = start_after_file(*stream, format) + *length;
    }
    size.clockwise_turns = clockwise_turns_of(degrees);
    return size;
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
    std::string lower;
    for (char c : digits) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (lower == "nan") return std::nan("");
    // Only plain decimal syntax from here on ("nan(...)" and "infinite" forms are not it).
    for (char c : lower) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range reads as infinity or zero, as a decimal parser rounds it.
        bool tiny = lower.find("e-") != std::string::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

Result<Metadata> metadata_from_probe_output(std::string_view output, const LengthMeasure& measure) {
    // A child's output is read with the limits of every outside text.
    nlohmann::json root = TRY(quorvelle::json::read(output, {.max_depth = quorvelle::json::outside_max_depth,
                                                  .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last}));
    const nlohmann::json* streams = json_member(root, "streams");
    if (streams == nullptr || !streams->is_array()) return fail("Media has no streams");

    const nlohmann::json* video = nullptr;
    bool has_audio = false;
    for (const auto& stream : *streams) {
        const nlohmann::json* type = json_member(stream, "codec_type");
        if (type == nullptr || !type->is_string()) continue;
        if (*type == "audio") has_audio = true;
        if (*type == "video" && video == nullptr && !cover_picture(stream)) video = &stream;
    }
    if (video == nullptr && !has_audio) return fail("Choose a video or audio file");

    const nlohmann::json* format = json_member(root, "format");
    std::optional<double> duration, stream_duration;
    if (format) duration = read_number(json_member(*format, "duration"));
    if (video) stream_duration = read_number(json_member(*video, "duration"));
    if (!duration) duration = stream_duration;
    // Only Matroska and WebM are written as streams without a length; a still picture
    // states none either and stays refused.
    if (!duration && measure && format) {
        const nlohmann::json* name = json_member(*format, "format_name");
        if (name && name->is_string() && *name == "matroska,webm") duration = measure(video == nullptr);
    }
    if (!duration) return fail("Video duration is unavailable");

    std::uint64_t width = 1, height = 1;
    if (video) {
        width = read_count(json_member(*video, "width")).value_or(1);
        height = read_count(json_member(*video, "height")).value_or(1);
    }
    if (width < 1 || width > 16384 || height < 1 || height > 16384 || !std::isfinite(*duration) || *duration <= 0 ||
        *duration > 86400) {
        return fail("Video dimensions or duration are unsupported");
    }

    Metadata metadata;
    metadata.container_duration = *duration;
    metadata.duration = *duration;
    if (stream_duration && std::isfinite(*stream_duration) && *stream_duration > 0) {
        // The container's length takes in a sound that outlasts the picture and, in some
        // files, the timestamps' starting offset; a clip must end on its own pictures.
        // Source seconds count from the file's start, which may lie before the stream's.
        const double picture_end = std::max(start_after_file(*video, format), 0.0) + *stream_duration;
        if (picture_end < *duration) metadata.duration = picture_end;
    }
    metadata.fps = frame_rate(video);
    metadata.width = static_cast<std::uint32_t>(width);
    metadata.height = static_cast<std::uint32_t>(height);
    metadata.has_audio = has_audio;
    metadata.audio_only = video == nullptr;
    metadata.stream_duration = stream_duration;
    metadata.start_time = video ? read_number(json_member(*video, "start_time")) : std::nullopt;
    metadata.clockwise_turns = video ? clockwise_turns_of(rotation_of(*video)) : 0;
    metadata.quarter_turned = metadata.clockwise_turns % 2 != 0;
    return metadata;
}


namespace {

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
    std::chrono::milliseconds limit = probe_limit;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - process::Clock::now());
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
        limit = std::min(limit, left);
    }
    return limit;
}

std::expected<process::Collected, LookFailure> run_ffprobe(std::vector<std::string> arguments,
                                                           const std::filesystem::path& file,
                                                           process::Deadline deadline) {
    const auto limit = run_limit(deadline);
    if (!limit) return std::unexpected(LookFailure{ProbeTrouble::timed_out, "Media probe timed out"});
    arguments.push_back(file.string());
    auto run = process::run(process::Command{binary("ffprobe").string(), std::move(arguments)},
                            process::RunOptions{.timeout = *limit});
    if (!run) {
        if (run.error().kind == process::Failure::timeout)
            return std::unexpected(LookFailure{ProbeTrouble::timed_out, "Media probe timed out"});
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

// ---- what ffprobe said, kept across restarts ----
//
// Starting ffprobe costs far more than reading what it says: the program loads some two
// hundred libraries before it opens the file, which is most of the time a probe takes.
// Opening a project after a restart would start it again for every source, although most
// were probed by an earlier core and have not changed since. So the output of each run is
// also kept in the data folder's "probes" folder, under the same key as the memo in
// memory (the file's path, device, inode, size and times, and the ffprobe that read it),
// together with the arguments it was read with: any change to the file, to ffprobe or to
// what is asked of it misses, and the file is read again.

constexpr std::uint64_t probes_max_bytes = std::uint64_t{16} << 20;  // some 2,000 files
constexpr std::size_t max_kept_probe_bytes = 4u << 20;

std::string key_text(const ProbedFile& file) {
    std::string text = "quorvelle-probe v1";
    for (const auto* arguments : {&look_arguments, &picture_arguments}) {
        for (const auto& argument : *arguments) (text += '\0') += argument;
        text += '\n';
    }
    for (const std::string* part : {&file.ffprobe, &file.path}) (text += '\0') += *part;
    for (std::int64_t value : {file.ffprobe_changed_ns, std::int64_t(file.device), std::int64_t(file.inode),
                               std::int64_t(file.size), file.modified_ns, file.changed_ns}) {
        (text += '\0') += std::to_string(value);
    }
    return text;
}

std::filesystem::path kept_probe_path(const std::filesystem::path& data_dir, const std::string& key) {
    return data_dir / "probes" / (hex_text(fnv1a(key)) + ".json");
}

std::optional<Look> kept_look(const std::filesystem::path& data_dir, const ProbedFile& file) {
    const std::string key = key_text(file);
    const auto path = kept_probe_path(data_dir, key);
    auto bytes = read_file(path, ReadLimit{.max_bytes = max_kept_probe_bytes});
    if (!bytes) return std::nullopt;
    // Anything unexpected in it (another file's answer under the same name, a file from
    // elsewhere) is a miss, and the run that follows replaces it.
    const nlohmann::json kept = nlohmann::json::parse(*bytes, nullptr, false);
    const nlohmann::json* stored_key = json_member(kept, "key");
    const nlohmann::json* output = json_member(kept, "output");
    const nlohmann::json* picture = json_member(kept, "picture");
    if (!stored_key || !stored_key->is_string() || !output || !output->is_string() ||
        (picture && !picture->is_string()) ||
        *stored_key != hex_text(reinterpret_cast<const unsigned char*>(key.data()), key.size())) {
        return std::nullopt;
    }
    auto text = base64_decode(output->get_ref<const std::string&>());
    std::optional<std::string> picture_text;
    if (picture) picture_text = base64_decode(picture->get_ref<const std::string&>());
    if (!text || (picture && !picture_text)) return std::nullopt;
    // Its time says when it was last used.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return look_from(std::move(*text), std::move(picture_text));
}

// Best effort: a look that cannot be kept is read again by the next core.
void keep_look(const std::filesystem::path& data_dir, const ProbedFile& file, const Look& look) {
    const std::string key = key_text(file);
    nlohmann::json kept{{"key", hex_text(reinterpret_cast<const unsigned char*>(key.data()), key.size())},
                        {"output", base64_encode(look.output)}};
    if (look.picture_output) kept["picture"] = base64_encode(*look.picture_output);
    const auto path = kept_probe_path(data_dir, key);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error || !atomic_write(path, kept.dump())) return;
    bound_folder(path.parent_path(), ".json", probes_max_bytes);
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
                probe_memo().keep(*file, *kept);
                return std::move(*kept);
            }
        }
    }
    auto run = run_ffprobe(look_arguments, resolved, deadline);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->exit.success()) {
        const std::string complaint = probe_complaint(run->err, resolved.string());
        return std::unexpected(LookFailure{ProbeTrouble::refused,
                                           "Cannot read this media " + name + "; " + choose_media +
                                               (complaint.empty() ? "" : ": " + complaint)});
    }
    Look look = look_from(std::move(run->out), std::nullopt);
    if (needs_picture_run(look)) {
        if (auto picture = run_ffprobe(picture_arguments, resolved, deadline); picture && picture->exit.success()) {
            look = look_from(std::move(look.output), std::move(picture->out));
        }
    }
    if (file) {
        probe_memo().keep(*file, look);
        if (!data_dir.empty()) keep_look(data_dir, *file, look);
    }
    return look;
}

}  // namespace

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
    if (!look->metadata) {
        // A file written as a stream (a browser's recorder, a live tool) states no length
        // in its header: it is as long as its data reaches. Measured once per file while
        // it stays the same; any other failure reads the same again and runs nothing.
        look->metadata = metadata_from_probe_output(
            look->output, [&](bool audio_only) { return readable_end(*resolved, audio_only, 0); });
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

std::expected<ProbeAnswer, ProbeTrouble> probe_answer(const std::filesystem::path& path,
                                                      const std::filesystem::path& data_dir,
                                                      process::Deadline deadline) {
    auto look = look_at_path(path, data_dir, deadline);
    if (!look) return std::unexpected(look.error());
    return ProbeAnswer{std::move(look->output), look->shown ? look->shown->clockwise_turns : 0};
}

std::string thumbnail_name(const std::string& source_id) {
    // An id read from a project file can be any text; only a plain one names a file as it
    // stands, any other is named by a digest of its bytes.
    const bool plain = !source_id.empty() && source_id.size() <= 128 &&
                       std::all_of(source_id.begin(), source_id.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '-' || c == '_';
                       });
    if (plain) return source_id + ".jpg";
    return "id-" + hex_text(fnv1a(source_id)) + ".jpg";
}

namespace {

// What a thumbnail was made from: its media file's path, device, inode, size and change
// times, as a digest. A file replaced under the same name (a restore, `cp -p`) keeps its
// modification time but never all of these. The digest is stored in the thumbnail itself,
// in a JPEG comment segment, so picture and stamp are replaced together and a thumbnail
// found after a restart is still known for what it shows. "v1" names the way thumbnails
// are made: another way gives another stamp, and every thumbnail is made again.
constexpr std::string_view stamp_prefix = "quorvelle-thumbnail v1 ";

std::optional<std::string> stamp_for(const std::filesystem::path& media) {
    struct stat info {};
    if (::stat(media.c_str(), &info) != 0) return std::nullopt;
    std::string identity = media.native();
    for (std::int64_t value : {std::int64_t(info.st_dev), std::int64_t(info.st_ino), std::int64_t(info.st_size),
                               nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)}) {
        identity += '\0';
        identity += std::to_string(value);
    }
    return std::string(stamp_prefix) + hex_text(fnv1a(identity));
}

// The stamp among the segments before a JPEG's image data; nothing when it has none.
std::optional<std::string> stamp_in(std::string_view jpeg) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
    if (jpeg.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (byte(at) != 0xFF || byte(at + 1) == 0xDA || byte(at + 1) == 0xD9) return std::nullopt;
        const std::size_t length = std::size_t(byte(at + 2)) << 8 | byte(at + 3);
        if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
        const std::string_view body = jpeg.substr(at + 4, length - 2);
        if (byte(at + 1) == 0xFE && body.starts_with(stamp_prefix)) return std::string(body);
        at += 2 + length;
    }
    return std::nullopt;
}

// The stamp of the thumbnail file; it sits within the first segments.
std::optional<std::string> stamp_of(const std::filesystem::path& thumbnail) {
    UniqueFd fd(::open(thumbnail.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char head[1024];
    const ssize_t read = ::pread(fd.get(), head, sizeof head, 0);
    if (read <= 0) return std::nullopt;
    return stamp_in(std::string_view(head, static_cast<std::size_t>(read)));
}

// The JPEG with the stamp as a comment segment, after the JFIF header when there is one
// (that header must come first).
std::string stamped(std::string_view jpeg, std::string_view stamp) {
    std::size_t at = 2;
    if (jpeg.size() >= 6 && static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0) {
        const std::size_t header = 4 + (std::size_t(static_cast<unsigned char>(jpeg[4])) << 8 |
                                        static_cast<unsigned char>(jpeg[5]));
        if (header <= jpeg.size()) at = header;
    }
    const std::size_t length = stamp.size() + 2;
    std::string out(jpeg.substr(0, at));
    out += "\xFF\xFE";
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += stamp;
    out += jpeg.substr(at);
    return out;
}

// One maker at a time per thumbnail: requests for a picture being made wait for it rather
// than start ffmpeg again. A thumbnail's lock lives while some request holds it or waits
// for it, so the table holds only the thumbnails being looked at now.
class MakingLock {
public:
    explicit MakingLock(const std::filesystem::path& thumbnail) {
        {
            std::lock_guard lock(table_guard());
            entry_ = table().try_emplace(thumbnail).first;
            ++entry_->second.users;
        }
        entry_->second.mutex.lock();
    }
    ~MakingLock() {
        entry_->second.mutex.unlock();
        std::lock_guard lock(table_guard());
        if (--entry_->second.users == 0) table().erase(entry_);
    }
    MakingLock(const MakingLock&) = delete;
    MakingLock& operator=(const MakingLock&) = delete;

private:
    struct Entry {
        std::mutex mutex;
        int users = 0;  // the holder and the waiters, counted under the table's guard
    };
    using Table = std::map<std::filesystem::path, Entry>;
    static std::mutex& table_guard() {
        static std::mutex guard;
        return guard;
    }
    static Table& table() {
        static Table locks;
        return locks;
    }
    Table::iterator entry_;
};

// The picture ffmpeg makes of the media file: 640 pixels wide, a third into it (at most a
// second in), else its first picture: a seek that lands past the last picture it can
// decode from (an MPEG transport stream with a single key frame) gives no picture, and
// ffmpeg still ends well. Nothing when it cannot (a file without pictures, a stalled
// decode).
std::optional<std::string> thumbnail_picture(const std::filesystem::path& media, double duration, int clockwise_turns) {
    // A take recorded on its side is turned upright by the probe's turn, not by ffmpeg's
    // own (see media/upright.h).
    const bool turned = clockwise_turns != 0;
    for (const std::optional<double> seek : {std::optional<double>(std::min(duration / 3.0, 1.0)), std::optional<double>()}) {
        process::Command command{binary("ffmpeg").string(), {"-v", "error", "-y"}};
        if (turned) command.args.push_back("-noautorotate");
        if (seek) command.args.insert(command.args.end(), {"-ss", process::fixed(*seek, 3)});
        command.args.insert(command.args.end(),
                            {"-i", media.string(), "-frames:v", "1", "-vf",
                             (turned ? turn_filter(clockwise_turns) + "," : std::string()) + "scale=640:-2", "-q:v",
                             "3", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
        auto run =
            process::run(command, process::RunOptions{.timeout = thumbnail_limit, .max_stdout = max_thumbnail_bytes});
        if (!run || !run->exit.success()) return std::nullopt;
        if (run->out.size() >= 2 && static_cast<unsigned char>(run->out[0]) == 0xFF &&
            static_cast<unsigned char>(run->out[1]) == 0xD8) {
            return std::move(run->out);
        }
    }
    return std::nullopt;
}

// The thumbnails that could not be made, each with what it was tried on: its media
// file's stamp and the ffmpeg that failed. Asking again for one of them runs nothing
// until the file or ffmpeg changes, or a project is opened (which tries every source's
// thumbnail once more). Kept for the life of the process, a line per thumbnail.
class ThumbnailFailures {
public:
    bool known(const std::filesystem::path& thumbnail, const std::string& tried) {
        std::lock_guard lock(mutex_);
        auto found = failed_.find(thumbnail);
        return found != failed_.end() && found->second == tried;
    }
    void remember(const std::filesystem::path& thumbnail, std::string tried) {
        std::lock_guard lock(mutex_);
        // Far more than a user keeps open; past it, it starts over.
        if (failed_.size() >= 4096) failed_.clear();
        failed_.insert_or_assign(thumbnail, std::move(tried));
    }
    void forget(const std::filesystem::path& thumbnail) {
        std::lock_guard lock(mutex_);
        failed_.erase(thumbnail);
    }

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::string> failed_;
};

ThumbnailFailures& thumbnail_failures() {
    static ThumbnailFailures failures;
    return failures;
}

// What a thumbnail is tried on: the media file's stamp and the ffmpeg of now.
std::string tried_with(const std::string& stamp) {
    const std::string ffmpeg = binary("ffmpeg").string();
    struct stat tool {};
    const std::int64_t changed = ::stat(ffmpeg.c_str(), &tool) == 0 ? nanoseconds(tool.st_ctim) : -1;
    return stamp + '\0' + ffmpeg + '\0' + std::to_string(changed);
}

enum class Retry { unless_known_to_fail, always };

// The thumbnail of the source `source_id` of the media file `media`: the one in place
// while it carries the file's stamp, else made again in its place. Nothing when ffmpeg
// cannot make it; a stale one is then removed, and the failure is remembered: the next
// look tries again only when the file or ffmpeg changed, or with Retry::always.
Result<std::optional<std::filesystem::path>> thumbnail_for(const std::string& source_id,
                                                           const std::filesystem::path& media, double duration,
                                                           int clockwise_turns, const std::filesystem::path& data_dir,
                                                           Retry retry) {
    auto folder = data_dir / "thumbnails";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error(error.value()));
    auto thumbnail = folder / thumbnail_name(source_id);

    MakingLock making(thumbnail);
    const auto stamp = stamp_for(media);
    if (stamp && stamp_of(thumbnail) == stamp) {
        // Its time says when it was last used.
        ::utimensat(AT_FDCWD, thumbnail.c_str(), nullptr, 0);
        return std::optional(thumbnail);
    }
    if (stamp) {
        const std::string tried = tried_with(*stamp);
        if (retry == Retry::always || !thumbnail_failures().known(thumbnail, tried)) {
            if (auto picture = thumbnail_picture(media, duration, clockwise_turns);
                picture && atomic_write(thumbnail, stamped(*picture, *stamp))) {
                thumbnail_failures().forget(thumbnail);
                bound_thumbnails(data_dir);
                return std::optional(thumbnail);
            }
            thumbnail_failures().remember(thumbnail, tried);
        }
    }
    ::unlink(thumbnail.c_str());
    return std::optional<std::filesystem::path>();
}

Result<model::Source> build_source(const Metadata& metadata, const std::filesystem::path& path,
                                   const std::filesystem::path& data_dir, std::string id, Retry retry) {
    auto resolved = TRY(real_path(path));
    if (!utf8::is_valid(resolved.native())) return fail("Media file names must be valid UTF-8");

    model::Source source;
    source.id = std::move(id);
    if (auto thumbnail =
            TRY(thumbnail_for(source.id, resolved, metadata.duration, metadata.clockwise_turns, data_dir, retry)))
        source.thumbnail = utf8::lossy(thumbnail->native());

    source.name = resolved.has_filename() ? utf8::lossy(resolved.filename().native()) : std::string();
    source.path = utf8::lossy(resolved.native());
    source.kind = metadata.audio_only ? model::MediaKind::audio : model::MediaKind::video;
    source.duration = metadata.duration;
    source.width = metadata.width;
    source.height = metadata.height;
    source.fps = metadata.fps;
    source.has_audio = metadata.has_audio;
    return source;
}

}  // namespace

Result<model::Source> source_from_metadata(const Metadata& metadata, const std::filesystem::path& path,
                                           const std::filesystem::path& data_dir) {
    return build_source(metadata, path, data_dir, model::id(), Retry::always);
}

namespace {

constexpr auto readable_end_limit = 30s;

// The packets of the shown stream (the sound's for `audio_only`) that one ffprobe run
// reads in `intervals`, and the file's start time.
struct ReadPackets {
    double file_start = 0;
    std::optional<double> last_start;  // the latest packet's start, as a timestamp
    std::optional<double> end;         // the latest end of a packet, in seconds from the file's start
};

std::optional<ReadPackets> read_packets(const std::filesystem::path& path, bool audio_only,
                                        const std::string& intervals) {
    auto run = process::run(
        process::Command{binary("ffprobe").string(),
                         {"-v", "error", "-select_streams", audio_only ? "a:0" : "V:0", "-show_entries",
                          "packet=pts_time,dts_time,duration_time:format=start_time", "-read_intervals", intervals,
                          "-of", "json", path.string()}},
        process::RunOptions{.timeout = readable_end_limit, .max_stdout = 64u << 20});
    // A file cut short makes ffprobe complain and still answer what it read.
    if (!run || run->out.empty()) return std::nullopt;
    auto root = quorvelle::json::read(run->out, {.max_depth = quorvelle::json::outside_max_depth,
                                                 .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last});
    if (!root) return std::nullopt;
    ReadPackets read;
    if (const nlohmann::json* format = json_member(*root, "format")) {
        if (auto start = read_number(json_member(*format, "start_time")); start && std::isfinite(*start)) {
            read.file_start = *start;
        }
    }
    const nlohmann::json* packets = json_member(*root, "packets");
    if (!packets || !packets->is_array()) return read;
    for (const auto& packet : *packets) {
        auto start = read_number(json_member(packet, "pts_time"));
        if (!start || !std::isfinite(*start)) start = read_number(json_member(packet, "dts_time"));
        if (!start || !std::isfinite(*start)) continue;
        const auto length = read_number(json_member(packet, "duration_time"));
        const double end = *start + (length && std::isfinite(*length) && *length > 0 ? *length : 0.0);
        if (!read.last_start || *start > *read.last_start) read.last_start = *start;
        if (!read.end || end - read.file_start > *read.end) read.end = end - read.file_start;
    }
    return read;
}

}  // namespace

std::optional<double> readable_end(const std::filesystem::path& path, bool audio_only, double stated) {
    // A seek past the end lands on the last key frame; reading on from there costs one
    // group of pictures, however long the file.
    auto tail = read_packets(path, audio_only, "86400%");
    if (!tail) return std::nullopt;
    if (tail->end) return tail->end;
    // The last key frame lies past the data: find the last of 32 points across the stated
    // length that still reads, then read on from there to where the data stops.
    if (!std::isfinite(stated) || stated <= 0) return std::nullopt;
    constexpr int points = 32;
    std::string intervals;
    for (int i = 0; i < points; ++i) {
        if (i > 0) intervals += ",";
        intervals += process::fixed(tail->file_start + stated * i / points, 6) + "%+#1";
    }
    auto sampled = read_packets(path, audio_only, intervals);
    if (!sampled || !sampled->last_start) return std::nullopt;
    auto rest = read_packets(path, audio_only, process::fixed(*sampled->last_start, 6) + "%");
    if (!rest || !rest->end) return sampled->end;
    return rest->end;
}

bool same_length(const Metadata& metadata, const std::filesystem::path& path, double stored) {
    constexpr double leeway = 0.5;
    if (std::fabs(metadata.duration - stored) <= leeway || std::fabs(metadata.container_duration - stored) <= leeway) {
        return true;
    }
    // Only a length short of the stated one can be a file imported as far as it reads.
    if (!(stored < metadata.duration)) return false;
    const auto end = readable_end(path, metadata.audio_only, metadata.container_duration);
    return end && std::fabs(*end - stored) <= leeway;
}

Result<model::Source> probe(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
    auto metadata = TRY(probe_metadata(path, data_dir));
    // A file whose data stops short of what its header claims is as long as it reads, so
    // that the clip the import makes exports.
    if (auto end = readable_end(path, metadata.audio_only, metadata.container_duration); end && *end > 0 && *end < metadata.duration - 0.001) {
        metadata.duration = *end;
    }
    return source_from_metadata(metadata, path, data_dir);
}

Result<model::Source> probe_again(const Metadata& metadata, const std::filesystem::path& path,
                                  const std::string& source_id, const std::filesystem::path& data_dir) {
    // Opening a project tries again every thumbnail that could not be made before.
    return build_source(metadata, path, data_dir, source_id, Retry::always);
}

Result<std::optional<std::filesystem::path>> thumbnail(const model::Source& source,
                                                       const std::filesystem::path& data_dir) {
    // An audio file has no picture to show, unless it brought one (a cover).
    if (source.kind != model::MediaKind::video && !source.thumbnail) return std::optional<std::filesystem::path>();
    auto media = TRY(stored_media_path(source.path));
    // The turn comes from the memo of the file's look, so a known file costs no run.
    const auto shown = display_size(media, data_dir);
    return thumbnail_for(source.id, media, source.duration, shown ? shown->clockwise_turns : 0, data_dir,
                         Retry::unless_known_to_fail);
}

void bound_thumbnails(const std::filesystem::path& data_dir, std::uint64_t max_bytes) {
    bound_folder(data_dir / "thumbnails", ".jpg", max_bytes);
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
