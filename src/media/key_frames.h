#pragma once
// Where a decoder must start reading a file to decode the picture at a given time: at a
// key frame at or before it. ffmpeg's seek finds one by itself in most containers, from
// their index (MP4, MOV) or by reading on from a known point (Matroska and WebM, even
// without cues); in an MPEG transport or program stream it lands on whatever packet lies
// near the time, and the pictures up to the next key frame cannot be decoded.

#include <filesystem>
#include <string_view>

namespace quorvelle::media {

// Whether ffmpeg's seek in a container of this name (ffprobe's format name) may land
// between key frames.
bool seek_misses_key_frames(std::string_view format_name);

// Where a decoder of a file in such a container starts and what its timestamps mean.
struct DecoderStart {
    // Where to seek the input (ffmpeg's -ss, seconds from the file's start).
    double seek = 0;
    // The source second that the decoder's timestamp 0 stands for.
    double origin = 0;
};

// Where to seek `path`, a file whose container's own seek may miss key frames, so that
// decoding starts at the last key frame of its first video stream shown at or before
// source second `seconds`, and the source second its timestamps then count from. Source
// seconds count from the stream's first picture, so that the same recording in an MPEG
// transport or program stream (whose sound starts a little before its picture, with the
// encoder's priming) and in an MP4 (which cuts the priming away) shows the same frame at
// the same second. Without a key frame before the time, or a file that cannot be read,
// decoding starts at the file's start.
DecoderStart unindexed_decoder_start(const std::filesystem::path& path, double seconds);

// Where to seek `path` (source seconds from the file's start, as ffmpeg's -ss counts) so
// that decoding starts at the last key frame of its first video stream at or before
// source second `seconds`: found by reading the packets before that point, reaching
// further back until one is found. 0, the file's start, when there is none before it or
// the file cannot be read.
double key_frame_seek(const std::filesystem::path& path, double seconds);

}  // namespace quorvelle::media
