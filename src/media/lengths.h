#pragma once
// How long a media file really is: where its data ends when its header claims more than
// it holds or states no length at all (a file written as a stream), and whether a length
// a project stored still fits the file. Each answer runs ffprobe afresh (no memo, no
// locks); a run that fails or passes its time gives no answer rather than a failure.

#include <filesystem>
#include <optional>

#include "media/probe_output.h"

namespace quorvelle::media {

// Where the readable data of the file's pictures (of its sound, for `audio_only`) ends, in
// seconds from the file's start: the end of the last packet ffprobe can read. A movie whose
// header claims more than its data holds (a copy that stopped part-way, a recording cut by
// a full disk) ends before its stated length, and the packet its file's end cuts off is no
// picture (ffmpeg hands over what there is of it, and cannot decode it). Reads the packets
// from the last key frame on;
// only when those cannot be read, one packet at each of 32 points across the `stated`
// length and then the packets from the last readable point on. Each ffprobe run has 30 s. Nothing when it cannot tell
// (no packet readable, ffprobe missing or out of time).
std::optional<double> readable_end(const std::filesystem::path& path, bool audio_only, double stated);

// Where a program stream's pictures lie, in seconds from the file's start: its first
// picture's presentation time and where its last picture's shown time ends, read from
// every packet of its first video stream from the file's start (one ffprobe run of 30 s).
// ffmpeg states the stream's length from the last packet that carries a presentation
// time, and a program stream stamps only some packets: at a low bit rate (a still
// screen, a small picture) one packet holds many pictures and carries no time, and its
// last packets may carry only a decoding time, shown a reordering later. Read from the
// start, each picture without a time is counted on from its decoding neighbours and
// shown after the first picture's reordering, as ffmpeg's decoder of the whole file
// does; a seek near the end would guess from wherever it lands. The pictures reach at
// least as far as they do counted one after another from the first key frame, each for
// its length: ffmpeg's guesses for unstamped packets may step back and end short of the
// last picture. Nothing when it cannot tell (no stamped packet, ffprobe missing or out of
// time).
struct PictureSpan {
    double first = 0;
    double end = 0;
};
std::optional<PictureSpan> program_pictures(const std::filesystem::path& path);

// Where the last picture of the file's first video stream is shown to its end, in seconds
// from the file's start: the latest presentation time and length among the packets from
// its last key frame on (one ffprobe run of 30 s, no decoding). A stream of varying rate
// states its length from its last packet in decoding order, which may be shown before the
// last picture. Nothing when it cannot tell.
std::optional<double> last_picture_end(const std::filesystem::path& path);

// Whether `stored`, a source's length as a project holds it, still fits the file the probe
// read: within 0.5 s of its length, of its container's length (as earlier builds stored
// it), or of its readable end (a file cut short, imported as far as it reads).
bool same_length(const Metadata& metadata, const std::filesystem::path& path, double stored);

}  // namespace quorvelle::media
