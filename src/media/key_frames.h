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

// Where to seek `path` (source seconds from the file's start, as ffmpeg's -ss counts) so
// that decoding starts at the last key frame of its first video stream at or before
// source second `seconds`: found by reading the packets before that point, reaching
// further back until one is found. 0, the file's start, when there is none before it or
// the file cannot be read.
double key_frame_seek(const std::filesystem::path& path, double seconds);

}  // namespace quorvelle::media
