#pragma once
// The writers of the side files beside a movie: the camera as H.264 (libx264) in an MP4,
// the microphone as AAC in an M4A. Each file starts at its first sample (time 0) and
// runs on that sample's clock; encoding happens in the caller's thread.

#include <memory>
#include <string>

#include "camera.h"
#include "common/result.h"
#include "pulse.h"

namespace quorvelle::capture {

class SideFileWriter {
public:
    // Creates the file (never replacing one that exists) and starts writing. The first
    // frame or buffer appended is the file's time 0. Fails with "Cannot encode selected
    // device." when the encoder cannot be set up, "Cannot write recording." when the file
    // cannot be written.
    static Result<std::unique_ptr<SideFileWriter>> camera(const std::string& path, const CameraFrame& first, int fps);
    static Result<std::unique_ptr<SideFileWriter>> microphone(const std::string& path, int channels);
    ~SideFileWriter();
    SideFileWriter(const SideFileWriter&) = delete;
    SideFileWriter& operator=(const SideFileWriter&) = delete;

    // A frame is placed on the frame grid (the fps given) from its pts against the first
    // one's; a frame whose slot is not later than the previous one's is skipped. A buffer is placed by
    // its pts against the first one's: a gap before it is written as silence, a part
    // that overlaps what was written is cut. Fails with "A recording device stopped
    // writing." when the encoder or the file refuses it.
    Result<void> append(const CameraFrame& frame);
    Result<void> append(const AudioBuffer& buffer);

    // Seconds of the file that come before the first sample appended (the audio
    // encoder's priming, which a fragmented file plays); 0 for the camera.
    double lead_in() const;

    // Ends the file; "Device recording could not finish." when that fails.
    Result<void> finish();
    // Abandons an unfinished file and removes it; a finished file stays.
    void cancel();
    // Closes an unfinished file and leaves it on disk: its complete fragments play.
    void close_keeping();

    // For tests: every side file begun after this call fails as a full disk would once
    // about `bytes` have reached it (at a packet's write); 0 lifts it.
    static void fail_new_files_after(long long bytes);

    struct Impl;

private:
    SideFileWriter();
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvelle::capture
