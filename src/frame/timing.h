#pragma once
// How an export's output frames are timed, on both render paths: which source frame each
// output frame shows, and where a clip's decoder seeks its input. Pure functions.

#include <cstdint>
#include <string>

#include "model/project.h"

namespace quorvelle::frame {

// A clip starting at output second `start` and ending at `end` makes the output frames
// round(start × fps) up to, not including, round(end × fps) (a timeline of clips all
// shorter than a frame still gets its one frame, from its last clip). Output frame k
// shows the source frame on screen at the clip's source time for k / fps, in + (k / fps −
// start) × speed: the last frame whose timestamp is at most that time, give or take
// timestamp_tolerance of a file's rounded timestamps (compared as frame/shown_stamp.h
// says, as the preview compares them). So a frame shows what the sound
// plays at that moment, wherever the clip's ends fall between frames, and splitting a clip
// changes no frame. A clip's first frame may come up to half a frame before the clip
// starts: it then shows what the previous clip shows there when the clip carries on from
// it (a split), and the clip's own first picture (the one on screen at `in`) after a cut
// or a gap. No frame at or past `out` is shown.

// Source seconds by which a frame's timestamp may miss the instant it stands for, for a
// clip at `speed` made at `fps`: a millisecond, but never more than a third of the source
// time between two output frames. A slow clip's output frames lie close together in its
// source; a larger allowance there would show a frame one output frame early, and the
// frame at `out` (which the clip's last output frame, at least half an output frame before
// the end, must not reach) as its last.
double timestamp_tolerance(double speed, std::uint32_t fps);

// Whether clip `index` carries on the previous clip's picture without a seam: the same
// source from where the previous one ended, at its speed, with no gap between.
bool continues_previous(const model::Project& project, std::size_t index);

// Where a clip's output frames from one frame on lie in its source.
struct FrameSource {
    // The source time of that frame, in + (frame / fps − start) × speed, kept just before
    // `out` (frames past the clip's end hold its last picture); each later frame's is
    // speed / fps further on.
    double first = 0;
    // No frame shows a source time before this: `in`, or no bound for a clip that
    // continues the previous one.
    double earliest = 0;
    // The allowance for the source's rounded timestamps (timestamp_tolerance).
    double tolerance = 0.001;
};

// The source times of clip `index`, which starts at output second `clip_start`, from
// output frame `frame` on.
FrameSource frame_source(const model::Project& project, std::size_t index, double clip_start, std::uint64_t frame,
                         std::uint32_t fps);

// The source time whose frame on screen a decoder of those frames must deliver first: the
// decoding has to start at a key frame at or before it.
double seek_point(const FrameSource& frames);

// Where a decoder of those frames is sought in a container that finds key frames by
// itself: the whole second at or before the seek point. ffmpeg moves the stream's
// timestamps by the seek in the stream's own time base and rounds a fraction it cannot
// hold there (a WebM's milliseconds, say); a whole second it holds exactly in every time
// base, so the decoder's timestamp 0 is exactly that source second, and every frame's
// timestamp meets its instant the same way on both render paths.
double decoder_seek(double seek_point);

// The filters that make a clip's output frames `frames` says, at `fps`, out of a stream
// whose timestamp 0 is source second `origin` (where its input was sought); a stream that
// has no frame that early repeats its first.
std::string timing_filter(const FrameSource& frames, double origin, double speed, std::uint32_t fps);

// How a failure names the clip at `index` of the project's clips: "clip 2 (Late)", or
// "clip 2" when it has no name.
std::string clip_name(std::size_t index, const model::Clip& clip);

}  // namespace quorvelle::frame
