#include "media/thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <expected>
#include <map>
#include <mutex>

#include "common/atomic_write.h"
#include "common/hex.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "media/kept_files.h"
#include "media/key_frames.h"
#include "media/probe.h"
#include "media/probe_limit.h"
#include "media/tools.h"
#include "media/upright.h"
#include "process/arguments.h"
#include "process/process.h"

namespace quorvelle::media {
namespace {

// A 640-pixel JPEG is some 20 to 100 KB; anything far past it is no thumbnail.
constexpr std::size_t max_thumbnail_bytes = 8u << 20;

// 640 pixels wide, the height following the picture and made even (ffmpeg's own
// "scale=640:-2"), except for a picture so tall that the height would pass 4096 pixels:
// that one is 4096 high and as wide as its shape gives, at least 2. A 1-pixel-wide source
// (the import takes any side from 1 to 16384) would otherwise ask for 640 × 230400, more
// than a JPEG holds, and have no thumbnail; a 1-pixel-high one is at least 2 high.
constexpr const char* thumbnail_scale =
    "scale=w='if(gt(640*ih/iw\\,4096)\\,max(2\\,2*trunc(2048*iw/ih))\\,640)'"
    ":h='max(2\\,2*round(ow*ih/iw/2))'";

}  // namespace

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

// The picture ffmpeg makes of the media file: 640 pixels wide, the first picture at or
// after a third into it (at most a second in), else its first picture: a seek that lands
// past the last picture it can decode from gives no picture, and ffmpeg still ends well.
// In a container whose own seek lands between key frames (an MPEG transport or program
// stream; `unindexed`), the pictures up to the next key frame would not decode and the
// picture would come from there: the decoder is sought to the key frame before the time,
// found by reading the packets as the stills are (key_frame_start), and the picture at or
// after the time (counted from the first picture, as the source's seconds are) is picked
// from what it decodes. Nothing when it cannot (a file without
// pictures), or `timed_out` when ffmpeg ran past the probe's limit: a stalled decode must
// not hold an import (and the activity gate) for ever, but on a busy machine that says
// nothing about the file.
enum class NoPicture { none, timed_out };

std::expected<std::string, NoPicture> thumbnail_picture(const std::filesystem::path& media, double duration,
                                                        int clockwise_turns, bool unindexed) {
    // A take recorded on its side is turned upright by the probe's turn, not by ffmpeg's
    // own (see media/upright.h).
    const bool turned = clockwise_turns != 0;
    const double time = std::round(std::min(duration / 3.0, 1.0) * 1000) / 1000;
    const std::string at = process::fixed(time, 3);
    for (const bool seeking : {true, false}) {
        process::Command command{binary("ffmpeg").string(), {"-v", "error", "-y"}};
        if (turned) command.args.push_back("-noautorotate");
        std::string pick;
        if (seeking && !unindexed) {
            command.args.insert(command.args.end(), {"-ss", at});
        } else if (seeking) {
            // As the stills pick theirs: on the file's own clock, from the first picture
            // the seek gives on; the source's seconds count from its first picture.
            const double on_file = time + seconds_origin(media);
            const double seek = key_frame_start(media, on_file, SecondsFrom::file_start).seek;
            command.args.push_back("-copyts");
            if (seek > 0) command.args.insert(command.args.end(), {"-noaccurate_seek", "-ss", process::fixed(seek, 9)});
            pick = "select=gte(t\\," + process::fixed(file_start_time(media).value_or(0) + on_file - 5e-7, 15) + "),";
        }
        command.args.insert(command.args.end(), {"-i", media.string()});
        // The picked picture leaves as it is, not retimed to a steady rate.
        if (!pick.empty()) command.args.insert(command.args.end(), {"-fps_mode", "passthrough"});
        command.args.insert(command.args.end(),
                            {"-frames:v", "1", "-vf",
                             pick + (turned ? turn_filter(clockwise_turns) + "," : std::string()) + thumbnail_scale,
                             "-q:v", "3", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
        auto run = process::run(command,
                                process::RunOptions{.timeout = probe_time_limit(), .max_stdout = max_thumbnail_bytes});
        if (!run && run.error().kind == process::Failure::timeout) return std::unexpected(NoPicture::timed_out);
        if (!run || !run->exit.success()) return std::unexpected(NoPicture::none);
        if (run->out.size() >= 2 && static_cast<unsigned char>(run->out[0]) == 0xFF &&
            static_cast<unsigned char>(run->out[1]) == 0xD8) {
            return std::move(run->out);
        }
    }
    return std::unexpected(NoPicture::none);
}

// The thumbnails that could not be made, each with what it was tried on: its media
// file's stamp and the ffmpeg that failed. Asking again for one of them runs nothing
// until the file or ffmpeg changes, or a project is opened (which tries every source's
// thumbnail once more). A line per thumbnail, for the last few hundred.
class ThumbnailFailures {
public:
    bool known(const std::filesystem::path& thumbnail, const std::string& tried) {
        std::lock_guard lock(mutex_);
        auto found = failed_.find(thumbnail);
        return found != failed_.end() && found->second == tried;
    }
    void remember(const std::filesystem::path& thumbnail, std::string tried) {
        std::lock_guard lock(mutex_);
        // More than a user keeps open; past it, it starts over (a thumbnail forgotten is
        // tried once more). A long session meets a new source every few minutes.
        if (failed_.size() >= 256) failed_.clear();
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

}  // namespace

Result<std::optional<std::filesystem::path>> thumbnail_for(const std::string& source_id,
                                                           const std::filesystem::path& media, double duration,
                                                           int clockwise_turns, const std::filesystem::path& data_dir,
                                                           ThumbnailRetry retry) {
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
        if (retry == ThumbnailRetry::always || !thumbnail_failures().known(thumbnail, tried)) {
            // The container, from the probe the file already has (kept for it).
            const auto shown = display_size(media, data_dir);
            const bool unindexed = shown && seek_misses_key_frames(shown->format_name);
            auto picture = thumbnail_picture(media, duration, clockwise_turns, unindexed);
            if (picture && atomic_write(thumbnail, stamped(*picture, *stamp))) {
                thumbnail_failures().forget(thumbnail);
                bound_thumbnails(data_dir);
                return std::optional(thumbnail);
            }
            // A decode cut short by the busy machine is tried again at the next request.
            if (picture || picture.error() != NoPicture::timed_out) thumbnail_failures().remember(thumbnail, tried);
        }
    }
    ::unlink(thumbnail.c_str());
    return std::optional<std::filesystem::path>();
}

Result<std::optional<std::filesystem::path>> thumbnail(const model::Source& source,
                                                       const std::filesystem::path& data_dir) {
    // An audio file has no picture to show, unless it brought one (a cover).
    if (source.kind != model::MediaKind::video && !source.thumbnail) return std::optional<std::filesystem::path>();
    auto media = TRY(stored_media_path(source.path));
    // The turn comes from the memo of the file's look, so a known file costs no run.
    const auto shown = display_size(media, data_dir);
    return thumbnail_for(source.id, media, source.duration, shown ? shown->clockwise_turns : 0, data_dir,
                         ThumbnailRetry::unless_known_to_fail);
}

void bound_thumbnails(const std::filesystem::path& data_dir, std::uint64_t max_bytes) {
    bound_folder(data_dir / "thumbnails", ".jpg", max_bytes);
}

}  // namespace quorvelle::media
