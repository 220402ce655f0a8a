#pragma once
// What ffprobe says about a media file, and the project source made from it with its
// thumbnail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "model/project.h"
#include "process/process.h"

namespace quorvelle::media {

struct Metadata {
    // The source's length, finite, (0, 86400]: for a video where its pictures end, counted
    // from the file's start (the sound may run on past it, the timestamps may start late);
    // else, and when the video stream states no length, the container's.
    double duration = 0;
    // The container's own length, else the video stream's: what sources imported before
    // a video's length was its picture's hold.
    double container_duration = 0;
    double fps = 30;       // average frame rate of the video stream; 30 when unknown
    std::uint32_t width = 1;   // 1..16384, the video stream's own (as coded); 1 without video
    std::uint32_t height = 1;
    bool has_audio = false;
    bool audio_only = false;   // no usable video stream (cover pictures do not count)
    std::optional<double> stream_duration;  // the video stream's own, when it states one
    std::optional<double> start_time;       // the video stream's, when it states one
    // The picture is shown turned a quarter (a phone held upright): on screen its width
    // and height trade places. Those who draw it read the turn from the file themselves.
    bool quarter_turned = false;
    // Clockwise quarter turns (0 to 3) that show the picture upright: the container's
    // matrix, else the stream's first orientation message. The thumbnail turns by it.
    int clockwise_turns = 0;
};

// Canonicalizes the path, checks it names a regular file and runs ffprobe on it once (30 s
// limit; a second run only for a movie whose pictures start past the first packets); a
// file this process probed before, unchanged since (same path, inode, size and times) and
// with the same ffprobe, is answered from that probe, and so is one probed by an earlier
// core when `data_dir` is given: what ffprobe wrote is kept in its "probes" folder (some
// 16 MB at most, the least recently used going first). A file being probed for another
// caller at the same time is not probed twice: the second waits for the first's answer.
// Failures, in order, naming the path as given, quoted on one line (utf8::quoted):
// "Cannot open media <path>: " + system text (missing, unreadable); "Choose a media file:
// <path> is a folder" (or "is not a regular file"); "FFprobe is unavailable: " + system
// text; "Media probe timed out"; "Cannot read this media <path>; choose a video or audio
// file (a project file opens with project.open): " + ffprobe's first line of complaint
// without its "[... @ 0x...]" tags and the file's path, at most 500 characters; "Cannot use
// <path> as media; choose a video or audio file (a project file opens with project.open): "
// + a failure of metadata_from_probe_output. A file whose header states no length (a WebM
// or Matroska file written as a stream, without cues) is as long as its data reaches
// (readable_end), measured once while the file stays the same.
Result<Metadata> probe_metadata(const std::filesystem::path& path, const std::filesystem::path& data_dir = {});

// Where a file's data ends, in seconds from its start, for a file whose header states no
// length (readable_end); given whether the file is sound only. Nothing when it cannot tell.
using LengthMeasure = std::function<std::optional<double>(bool audio_only)>;

// Reads ffprobe's JSON output (-show_streams -show_format -of json). A Matroska or WebM
// file that states no length, neither the container nor the video stream (one written as
// a stream), is as long as `measure` says when it is given. Failures: the JSON parser's
// text, "Media has no streams", "Choose a video or audio file", "Video duration is
// unavailable", "Video dimensions or duration are unsupported".
Result<Metadata> metadata_from_probe_output(std::string_view output, const LengthMeasure& measure = {});

// The size a video's first frame is shown at: the decoded frame's width and height,
// swapped when the container's display matrix (or the older "rotate" tag) or the
// stream's own rotation message turns it by a quarter. Read from ffprobe's JSON of
// "-show_streams -show_format" with the first decoded frames ("-show_entries frame=...",
// each naming its stream), or of a run that selected the video stream alone; the video
// stream is the first that is no cover picture. Nothing when it names no usable size.
struct DisplaySize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    // Clockwise quarter turns (0 to 3) that show the decoded picture upright.
    int clockwise_turns = 0;
    // The rotation is carried by the stream's own messages (an SEI), not by the container.
    bool turned_by_stream = false;
    // The size and turn are a decoded picture's, not only the stream header's.
    bool decoded = false;
    // The file's length in seconds, when it states one.
    std::optional<double> duration;
    // Where the video stream's pictures end, in seconds from the file's start, when the
    // stream states its length (its sound may run on past it).
    std::optional<double> picture_end;
    // The video stream's YUV matrix as ffprobe names it ("bt709", "smpte170m", …), empty
    // when the file names none.
    std::string color_space{};
    // The container as ffprobe names it ("mov,mp4,m4a,3gp,3g2,mj2", "mpegts", …), empty
    // when it names none.
    std::string format_name{};
};
std::optional<DisplaySize> display_size_from_probe_output(std::string_view output);

// The display size of a media file, from the same ffprobe run (30 s limit) and memo as
// probe_metadata: a file probed before and unchanged since runs nothing. Nothing when it
// fails.
std::optional<DisplaySize> display_size(const std::filesystem::path& path, const std::filesystem::path& data_dir = {});

// Why ffprobe gave no answer, for callers that word it their own way: it could not be
// started, it passed its time limit, or it refused the file (or the path names none).
enum class ProbeTrouble { not_started, timed_out, refused };

// What a caller that decodes the file itself reads of the probe: ffprobe's own answer
// (the JSON text of the run, "-show_format" among it) and the clockwise quarter turns
// that show its pictures upright (display_size's; 0 when it gives none).
struct ProbeAnswer {
    std::string output;
    int clockwise_turns = 0;
};

// The probe of probe_metadata and display_size, with their memo (a file probed before
// and unchanged since runs nothing), its runs ending by `deadline` when one is given
// (and within their own 30 s in any case).
std::expected<ProbeAnswer, ProbeTrouble> probe_answer(const std::filesystem::path& path,
                                                      const std::filesystem::path& data_dir,
                                                      process::Deadline deadline);

// A new source for the file: new id, canonical path, file name, the metadata's values,
// no cursor samples, and its thumbnail (see thumbnail_name), made with ffmpeg (30 s
// limit) and written whole (atomic_write); `thumbnail` is set only when there is one, and
// a thumbnail failure is never reported. Failures: the system text of canonicalizing or of creating the thumbnails
// folder; "Media file names must be valid UTF-8" for a path that is not valid UTF-8 (it
// could not be stored and found again).
Result<model::Source> source_from_metadata(const Metadata& metadata, const std::filesystem::path& path,
                                           const std::filesystem::path& data_dir);

// Where the readable data of the file's pictures (of its sound, for `audio_only`) ends, in
// seconds from the file's start: the end of the last packet ffprobe can read. A movie whose
// header claims more than its data holds (a copy that stopped part-way, a recording cut by
// a full disk) ends before its stated length. Reads the packets from the last key frame on;
// only when those cannot be read, one packet at each of 32 points across the `stated`
// length and then the packets from the last readable point on. Each ffprobe run has 30 s. Nothing when it cannot tell
// (no packet readable, ffprobe missing or out of time).
std::optional<double> readable_end(const std::filesystem::path& path, bool audio_only, double stated);

// Whether `stored`, a source's length as a project holds it, still fits the file the probe
// read: within 0.5 s of its length, of its container's length (as earlier builds stored
// it), or of its readable end (a file cut short, imported as far as it reads).
bool same_length(const Metadata& metadata, const std::filesystem::path& path, double stored);

// probe_metadata, with the length cut to the readable end when the file holds less than
// its header claims, then source_from_metadata.
Result<model::Source> probe(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// source_from_metadata for a source a project already holds (opening it): keeps the
// source's id and so its one thumbnail. A thumbnail carries a stamp of the media file it
// shows (path, device, inode, size, modification and change times): it is reused while
// the file has the same stamp, and made again in its place when the file was replaced,
// when it is missing, or when it could not be made before (also when that failure is
// remembered: an open tries every thumbnail once more).
Result<model::Source> probe_again(const Metadata& metadata, const std::filesystem::path& path,
                                  const std::string& source_id, const std::filesystem::path& data_dir);

// The thumbnail of a source of the open project, for the thumbnail route: the one in place
// while its media file is unchanged, else made again (a source whose thumbnail is missing
// gets it at the next request). Nothing for an audio source without a picture or when
// ffmpeg cannot make it; such a failure is remembered, and ffmpeg is not run for that
// thumbnail again until its media file or ffmpeg changes, or the project is opened again
// (probe_again tries once more). Failures: those of stored_media_path;
// the system text of creating the thumbnails folder.
Result<std::optional<std::filesystem::path>> thumbnail(const model::Source& source,
                                                       const std::filesystem::path& data_dir);

// The file name of a source's thumbnail in <data_dir>/thumbnails: the id plus ".jpg" for
// an id of letters, digits, "-" and "_" (every id the core makes), else "id-" and a
// digest of the id, since an id read from a project file may be any text.
std::string thumbnail_name(const std::string& source_id);

// How much the thumbnails folder of a data folder may hold: some 1,000 to 3,000
// thumbnails (a 640-pixel JPEG is 20 to 60 KB), far more sources than a user keeps open.
inline constexpr std::uint64_t thumbnails_max_bytes = std::uint64_t{64} << 20;

// Keeps the thumbnails folder of `data_dir` within `max_bytes`: past it, the thumbnails
// used least recently (a thumbnail's modification time is its last use) are removed until
// nine tenths remain. Runs at start-up and after each thumbnail made, so the thumbnails of
// every project outlive a restart. Only regular "*.jpg" files count and go. Best effort:
// what cannot be removed stays.
void bound_thumbnails(const std::filesystem::path& data_dir, std::uint64_t max_bytes = thumbnails_max_bytes);

// A number the way ffprobe's output is read: decimal floating point with optional sign
// and exponent; "inf", "infinity" and "nan" in any case parse to non-finite values.
std::optional<double> parse_decimal(std::string_view text);

// A stored source path as it may be handed to ffmpeg, ffprobe or the hasher: only an
// absolute path naming a regular file, since a project file can hold any text and the
// tools read "http:", "concat:" and the like as protocols. Failures: "Media path must
// be absolute" + nothing else; the system text when it cannot be read; "Choose a media
// file" when it is not a regular file.
Result<std::filesystem::path> stored_media_path(const std::string& path);

}  // namespace quorvelle::media
