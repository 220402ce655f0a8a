#pragma once
// What ffprobe says about a media file: the probe runs (30 s each) with their memo, in
// memory for the files met last (probe_memo_files) and on disk across restarts
// (media/probe_cache.h), so a file probed before and unchanged since runs nothing. Locks: the memo's own while it
// is read or written, and one reading per file at a time (a second caller waits for the
// first's answer); none is held by a caller's command beyond its own probe. Failures are
// one sentence each (see each function), or a ProbeTrouble for callers that word them
// their own way. What ffprobe's output says is read in media/probe_output.h; the project
// source with its thumbnail is made in media/source.h.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "media/probe_output.h"
#include "process/process.h"

namespace quorvelle::media {

// The memo in memory keeps the looks of at most this many files, and of each path only
// its last state: the one kept longest ago goes first, and is read from the data folder's
// memo when it is asked for again.
inline constexpr std::size_t probe_memo_files = 64;

// How many looks the memo in memory holds now.
std::size_t probe_memo_size();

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
// text; probe_timed_out_sentence(<path>) (probe_limit.h); "Cannot read this media <path>; choose a video or audio
// file (a project file opens with project.open): " + ffprobe's first line of complaint
// without its "[... @ 0x...]" tags and the file's path, at most 500 characters; "Cannot use
// <path> as media; choose a video or audio file (a project file opens with project.open): "
// + a failure of metadata_from_probe_output. A file whose header states no length (a WebM
// or Matroska file written as a stream, without cues) is as long as its data reaches
// (readable_end), measured once while the file stays the same. A program stream is as long
// as its packets show its pictures to be, from its first to the end of its last
// (program_pictures), and its display_size's picture end is there; a stream of varying
// rate reaches at least to where its last picture ends (last_picture_end, at most 5 s past
// its stated end): measured once per file in each process, that length stands where it
// reads (else ffmpeg's stated one).
Result<Metadata> probe_metadata(const std::filesystem::path& path, const std::filesystem::path& data_dir = {});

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

// A stored source path as it may be handed to ffmpeg, ffprobe or the hasher: only an
// absolute path naming a regular file, since a project file can hold any text and the
// tools read "http:", "concat:" and the like as protocols. Failures: "Media path must
// be absolute" + nothing else; the system text when it cannot be read; "Choose a media
// file" when it is not a regular file.
Result<std::filesystem::path> stored_media_path(const std::string& path);

// The canonical path of `path`: absolute, every symbolic link and "." or ".." resolved.
// Failure: the system text.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace quorvelle::media
