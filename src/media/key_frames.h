#pragma once
// Where a decoder must start reading a file to decode the picture at a given time: at a
// key frame at or before it. ffmpeg's seek finds one by itself in most containers, from
// their index (MP4, MOV) or by reading on from a known point (Matroska and WebM, even
// without cues); in an MPEG transport or program stream it lands on whatever packet lies
// near the time, and the pictures up to the next key frame cannot be decoded; in some
// (FLV without an index) it may land past the time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::media {

// Whether ffmpeg's seek in a container of this name (ffprobe's format name) may land
// between key frames.
bool seek_misses_key_frames(std::string_view format_name);

// What the seconds asked for count from.
enum class SecondsFrom {
    // The container's start time, as ffmpeg's -ss with -copyts and ffprobe's format start
    // time count.
    file_start,
    // The first picture of the first video stream, so that the same recording in an MPEG
    // transport or program stream (whose sound starts a little before its picture, with
    // the encoder's priming) and in an MP4 (which cuts the priming away) shows the same
    // frame at the same second.
    first_picture,
};

// Where a decoder starts and what its timestamps mean.
struct DecoderStart {
    // Where to seek the input (ffmpeg's -ss, seconds from the file's start).
    double seek = 0;
    // The source second that the decoder's timestamp 0 stands for when ffmpeg counts its
    // timestamps from the seek (without -copyts).
    double origin = 0;
};

// Where to seek `path` so that decoding starts at the last key frame of its first video
// stream shown at or before `seconds` (counted as `from` says), found by reading the
// packets before that point, reaching further back until one is found; and the source
// second the decoder's timestamps then count from.
//  - file_start: the seek lies just before that key frame's decoding time, or is 0 (the
//    file's start) when there is none before the time or the file cannot be read.
//  - first_picture: the seek is a whole millisecond (which the 90 kHz clock of the
//    streams holds exactly, so ffmpeg moves the timestamps by it without rounding) and
//    never below 0.001: a seek of exactly 0 makes ffmpeg count the timestamps from the
//    start of the streams it reads instead of the file's, in a container whose clock may
//    jump.
// What is looked up is kept for the life of the process, for each file as it is (its
// path, size and modification time): a second look at the same time runs nothing.
DecoderStart key_frame_start(const std::filesystem::path& path, double seconds, SecondsFrom from);

// Where a source's second 0 lies, in seconds after the file's start (ffmpeg's -ss
// counts from there), as the export counts a source's seconds for its pictures and its
// sound alike: the first picture of the first video stream in a container whose seek may
// land between key frames (an MPEG transport or program stream, whose sound starts a
// little before its picture, with the encoder's priming), the file's start in every other
// (0). 0 when the file cannot be read. Kept as key_frame_start keeps what it looks up.
double seconds_origin(const std::filesystem::path& path);

// Whether ffmpeg, counting a sought read's timestamps from the seek point, stamps the first
// sound frame at the seek point instead of where that frame starts, so that the read's
// sound is off by up to a frame unless the file's own timestamps are kept (-copyts): an
// AVI (its MP3 sound, measured -12 to +8 ms by where the seek lands). Elsewhere the
// stamps counted from the seek are right, and kept as they are. False when the file
// cannot be read.
bool sound_stamped_by_seek(const std::filesystem::path& path);

// Whether no seek into the file's sound can be placed right by ffmpeg's timestamps, so that
// its sound is read from the file's start: an Ogg file. ffmpeg stamps exactly only a page's
// first packet and times the rest from a guess of the first packet's length, which for
// Vorbis hangs on the block before it; after a seek, a page about a sudden sound is
// stamped up to 448 samples off (9.3 ms, measured), and the read cut at the seek point by
// those stamps is off by as much throughout. A read from the start counts every packet.
// False when the file cannot be read.
bool sound_sought_by_count(const std::filesystem::path& path);

// Whether the first video stream of `path` leaves pictures without a timestamp of their
// own (an MPEG program stream stamps a picture only where a packet of the stream starts
// with it), so that ffmpeg guesses theirs from their neighbours', and now and then
// guesses one a frame off (two pictures on one time, the next picture's time on the one
// before it). A packet that states a decoding time alone counts as unstamped: an MPEG
// stream never states one without a presentation time, so ffmpeg guessed it (without
// B-frames it fills in every decoding time, and after a seek a two-pictures-a-second
// stream's guesses ran a quarter second late). A decoder of such a stream times its pictures by counting them from the
// first it decodes, a key frame whose time ffmpeg does know. Found in the first packets;
// false when they cannot be read. Kept as key_frame_start keeps what it looks up.
bool pictures_unstamped(const std::filesystem::path& path);

// How an export's decoder reads source seconds `from` to `to` (counted from the first
// picture) of a file whose own seek may land between key frames, with ffmpeg's -copyts:
// the decoder then sees the file's own timestamps, which ffmpeg otherwise "corrects" where
// a program stream's guessed times step back, moving every later picture by that step.
struct UnindexedRead {
    // Where to seek the input (ffmpeg's -ss, seconds from the file's start): just before
    // the key frame the decoding starts at; 0: read from the file's start, not sought.
    double seek = 0;
    // The source second of the decoder's timestamp 0 (minus where the first picture lies
    // on the file's clock).
    double origin = 0;
    // When the pictures are timed by counting them: the key frame's own stated time (on
    // the file's clock, seconds) that the count starts from. Nothing: the pictures keep
    // the times ffmpeg gives them, as the stills and the preview take them.
    std::optional<double> counted_from;
    // Where counting, the pictures skip ahead: the frames dropped at each gap in the
    // stated times, in order.
    std::vector<int> gaps;
};

// A stream whose pictures are unstamped (pictures_unstamped) has the times of most of
// its pictures guessed, now and then a frame or more off; its pictures are counted from a
// key frame that states its own time, when every stated time from there to `to` lies where
// counting puts it: each picture a frame after the one decoded before it, or whole frames
// later where pictures were dropped (a capture that lost some), and every key frame shown
// as far after its decoding as that one. Stated times that do not fit (a key frame whose
// time ffmpeg misplaces, a step back) leave the pictures their own times instead, read from a key frame half a second before `from` in a program stream
// (the first pictures a seek gives there carry guesses up to a few frames past the
// landing, which then fall before the time), from the last at or before `from` in a
// transport stream. A key frame that states only its decoding time counts as shown then.
// What is looked up is kept as key_frame_start keeps it.
UnindexedRead unindexed_read(const std::filesystem::path& path, double from, double to);

// The filters that time a decoder's pictures by counting them from the key frame stated at
// `counted_from` (file seconds, as -copyts gives them) at the stream's frame rate, skipping
// ahead at each of `gaps`: the pictures decoded before it (those a seek lands on, those an
// open group of pictures shows before its key frame) are dropped first.
std::string counted_pictures(double counted_from, const std::vector<int>& gaps);

// The file's start on its own clock (ffprobe's format start time, 0 when it states none),
// kept as key_frame_start keeps it; nothing when the file cannot be read.
std::optional<double> file_start_time(const std::filesystem::path& path);

// Whether a decoder that must show source second `seconds` of `path` (counted from the
// file's start) would start at the file's first key frame anyway: the time lies within
// the first second, or no key frame of the first video stream but its first is shown at
// or before it (found by reading the packets, kept as key_frame_start keeps them). Such a
// decoder reads the file from its start with no seek at all: a seek gains nothing there,
// and some files are harmed by one (an AVI of MPEG-4 part 2 with B-frames, whose seek
// near its start fails and leaves the reading past its first key frame, so the pictures
// up to the next one come out damaged). False when the packets cannot be read.
bool within_first_key_frame_span(const std::filesystem::path& path, double seconds);

// The distance in seconds from the key frame a decoder of `path` starts at (the last one
// shown at or before `seconds`, counted from the file's start, found by reading the
// packets and kept as key_frame_start keeps them) to `seconds`: the span of pictures it
// decodes before the one shown there. `seconds` itself (from the file's start) when no
// key frame is found before it or the packets cannot be read.
double key_frame_distance(const std::filesystem::path& path, double seconds);

}  // namespace quorvelle::media
