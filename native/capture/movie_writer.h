#pragma once
// The movie writer: H.264 (libx264) and AAC in an MP4, written in-process with libav.
// Its work beyond encoding is timing: the movie starts at the first written frame, audio
// before it is cut off, audio is written one buffer late so the last one can be cut at the
// stop time, and the last frame is held on screen until the stop time.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "pulse.h"
#include "x11.h"

namespace quorvelle::capture {

// The samples of `buffer` from `start` on and before `end` (to its end when none), within
// a ten-thousandth of a sample. None when nothing remains; the buffer itself when nothing
// is cut.
std::optional<AudioBuffer> trimmed_audio(const AudioBuffer& buffer, double start, std::optional<double> end);

class MovieWriter {
public:
    // Creates the file (never replacing one that exists) and starts writing. Fails with
    // "Video encoder is unavailable.", "Audio encoder is unavailable." or "Could not start
    // the movie writer.".
    static Result<std::unique_ptr<MovieWriter>> create(const std::string& path, int width, int height, int fps,
                                                       bool system_audio);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Offers one complete frame; true when it went to the encoder. A frame that is not
    // later than the last written one, or that arrives while the encoder is busy or more
    // than half a second of sound waits for the disk, is dropped (false), never queued.
    Result<bool> append_video(const Frame& frame);

    // Offers system audio. Before the first frame it waits in a short preroll (at most 32
    // buffers, one second); after it, it is cut at the first frame and held back one
    // buffer. Ignored when the movie has no audio track. Every buffer is queued; only 30 s
    // of sound waiting at once fails ("System audio encoding could not keep up."), and
    // the writer then still finishes with what it holds.
    Result<void> append_audio(AudioBuffer buffer);

    // Ends the movie exactly at `stop` (host seconds). Waits at most 2 s for room in the
    // encoder's queue for the last pieces (one that finds none is left out); writing the
    // index and syncing the file run to their end however long the disk takes. Cancels
    // itself on failure.
    Result<void> finish(double stop);

    // Abandons the movie. A movie that holds frames stays on disk, cut back to its last
    // complete fragment; one that never got a frame is removed.
    void cancel();

    // True once a frame went to the movie.
    bool holds_frames() const;
    // True until the writer failed, was cancelled or finished.
    bool writing() const;

    // Test seam: holds the file's writes to `bytes_per_second`, as a slow disk would.
    void throttle_writes(double bytes_per_second);
    // Test seam: every writer created from now on starts throttled so (0: none), for
    // test builds of the recorder that stand in a slow disk.
    static void throttle_new_writers(double bytes_per_second);

    std::optional<double> origin() const { return origin_; }

    // How many frames append_video refused that the finish still wrote at their own time
    // (the newest one, when the encoder was busy as it came): they are in the movie, so
    // whoever counted them as dropped takes them back. 0 or 1; 0 before the finish.
    long long refused_frames_written() const { return refused_written_; }

    struct Impl;

private:
    MovieWriter() = default;
    Result<void> check_writing() const;

    std::unique_ptr<Impl> impl_;
    std::optional<double> origin_;
    std::optional<Frame> last_frame_;
    std::optional<double> last_written_pts_;
    std::deque<AudioBuffer> audio_preroll_;
    std::optional<AudioBuffer> pending_audio_;
    bool has_audio_ = false;
    long long refused_written_ = 0;
};

// What a finished movie holds, read back from the file.
struct MovieFacts {
    double duration = 0;
    double video_duration = 0;  // the video track's own length (the container's when unknown)
    bool has_video = false;
    int video_streams = 0;
    int audio_streams = 0;
};
Result<MovieFacts> read_movie_facts(const std::string& path);

}  // namespace quorvelle::capture
