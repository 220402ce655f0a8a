#pragma once
// CaptureSession: one screen recording. prepare() chooses the target, record() starts the
// camera and microphone side recordings, the movie writer, the screen stream, system audio
// and the cursor sampler and reports "ready", wait_for_stop() turns the "stop" line (or the end of input) into a stop time on
// the host clock, and stop() finishes the movie exactly there, writes the cursor file and
// reports "finished" with the side files.
//
// Threads: the grabber thread takes frames at the frame rate and PulseAudio's thread
// delivers system audio; both hand their buffers to one serial sample queue, so the writer
// is only touched there. The cursor sampler runs on a thread of its own with its own X
// connection, so a slow pointer query never delays a frame; its state is its own.
// `mutex_` guards the fields shared with the command thread and is never held across a
// writer call, a wait or an output line.

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera.h"
#include "command_line.h"
#include "common/result.h"
#include "common/serial_worker.h"
#include "common/unique_fd.h"
#include "content.h"
#include "content_picker.h"
#include "device_recorder.h"
#include "movie_writer.h"
#include "outline.h"
#include "protocol.h"
#include "pulse.h"
#include "x11.h"

namespace quorvelle::capture {

struct CursorPoint {
    double t = 0, x = 0, y = 0;
    bool click = false;
};

// Whether a left or right button went down since the previous sample: `held_before`
// of them were down at that sample, `changes` are the presses (true) and releases seen
// between the two, oldest first, and `held_now` are down now. A press counts only when it
// finds neither button down, so pressing one while the other is held is no new click;
// a press released again before this sample still counts.
bool clicked_since(int held_before, const std::vector<bool>& changes, int held_now);

// The cursor file's text: a compact JSON array of {"t","x","y","click"} in that order.
std::string encode_cursor_points(const std::vector<CursorPoint>& points);

// Replaces `path` with `text` by atomic_write. Failure: "Could not write the cursor
// file: <the system's reason>."
Result<void> write_file_atomically(const std::string& path, const std::string& text);

// The process's last word is said once: whoever claims it first (the dispatcher, or a
// cancellation that cannot wait for a slow start) writes it and ends the process.
bool claim_ending();

class CaptureSession {
public:
    // `screen` is none when the X display cannot be opened; `cameras` are the cameras a
    // take may record.
    CaptureSession(X11Screen* screen, Cameras& cameras);
    ~CaptureSession();

    // Chooses the target and returns the "selected" object. "area" runs the area chooser;
    // "picker", and an interactive choice without a display, the picker; an interactive
    // "display" or "window" the on-screen chooser; otherwise the id (none = "default")
    // decides. After an interactive choice the target's outline stays on screen until
    // record() starts.
    Result<nlohmann::json> prepare(const std::string& source_type, std::optional<std::uint32_t> source_id,
                                   bool interactive);

    // Starts recording; returns once "ready" has been written. From its start it reads
    // `input` for the stop request: a stop (or a stop signal) before the first frame
    // cancels the take with "Screen recording contains no video frames.".
    Result<void> record(const RecordingRequest& request, bool countdown, LineReader& input);

    // Returns once "stop" was read, the input ended or a stop signal came; fails with a
    // stored failure.
    Result<void> wait_for_stop();

    // Asks the take to stop now, as the "stop" line does; later requests change nothing.
    void request_stop();

    // Finishes the movie at the stop time, writes the cursor file, finishes the side
    // files and reports "finished". With `failure` (the take failed while recording) the
    // take ends where it failed: the movie is finished there, or keeps the fragments that
    // reached the disk when its writer failed; the cursor file and the side files that
    // still finish are written; "finished" carries the sentence as "error", and the
    // result is that failure. Nothing playable at all fails with the sentence alone.
    Result<void> stop(const std::string& path, std::optional<std::string> failure = std::nullopt);

    // After a take that never started: stops everything still running and removes the
    // files that hold nothing.
    void abandon();

private:
    Result<CaptureTarget> prepare_listed(const std::string& source_type, std::optional<std::uint32_t> source_id,
                                         bool interactive);
    Result<CaptureTarget> prepare_picked(const std::string& mode);
    Result<CaptureTarget> prepare_area();
    void on_frame(int status, std::optional<Frame> frame);
    void on_audio(AudioBuffer buffer);
    void cursor_tick();
    void record_failure(const std::string& sentence, bool cancel_writer);
    bool note_failure(const std::string& sentence);  // true for the take's first failure
    void grab_loop(FrameGrabber* grabber, int fps);
    // Counts the grid times up to `stop_time` the grabber never reached; once it has ended.
    void count_tail_drops(double stop_time);
    void halt_sources();

    X11Screen* screen_;
    Cameras& cameras_;
    std::unique_ptr<X11Screen> pointer_screen_;
    std::mutex mutex_;
    std::unique_ptr<SerialWorker> sample_queue_;

    // Written before the stream starts.
    std::unique_ptr<ContentPicker> picker_;
    std::unique_ptr<TargetOutline> outline_;
    std::unique_ptr<DeviceRecorder> devices_;
    std::optional<CaptureTarget> target_;
    std::optional<std::uint32_t> window_id_;
    const bool diagnostics_;
    // For tests: milliseconds every eighth grab (or every `late_grab_every_`th) waits after
    // its wake-up (0: none).
    const int late_grab_ms_;
    const int late_grab_every_;
    UniqueFd movie_lock_;  // an exclusive flock on the movie, held to the process's end

    // Sample queue only.
    std::unique_ptr<MovieWriter> movie_;
    std::map<int, long long> frame_statuses_;
    long long encoder_drops_ = 0;  // frames the busy encoder could not take

    // The cursor thread only (set by prepare before it starts).
    Rect bounds_;
    int buttons_held_ = 0;  // left and right buttons down at the previous sample
    long long sample_count_ = 0;

    // Frames lost before the sample queue, counted by the grabber thread between the
    // movie's first frame and the stop time.
    std::atomic<bool> began_{false};
    std::atomic<double> counting_until_{std::numeric_limits<double>::infinity()};
    std::atomic<long long> late_drops_{0};    // frame times that passed while a grab was late
    std::atomic<long long> queue_drops_{0};   // the sample queue already held five frames
    std::atomic<long long> buffer_drops_{0};  // every grab buffer was still in use
    // The grabber's grid: frame times grid_origin_ + n * grid_period_; every one before
    // grid_next_ has its frame or is counted. The grabber thread only, read once it ended.
    double grid_origin_ = 0;
    double grid_period_ = 0;
    long long grid_next_ = 0;
    // With diagnostics: how long each grid time's first grab took from when it was due to
    // start, and how long before its stamp each frame's picture came back; and the frames
    // whose grab was taken again closer to their time. The grabber thread only, read once
    // it ended.
    std::vector<double> grab_seconds_, picture_ages_;
    long long retaken_frames_ = 0;
    // Grid times the grabber lost before the first frame reached the movie: until then it
    // cannot tell whether they lie in the take (the sample queue may run behind it), so
    // they wait and are counted once the first frame's time is known.
    struct PendingDrops {
        std::atomic<long long>* counter;
        double first;  // grid time of the first of them
        long long count;
        double period;
    };
    // Counts `count` grid times from `first` (a `period` apart) in `counter` where they lie
    // in the take, or keeps them until its first frame is known.
    void count_drops(std::atomic<long long>& counter, double first, long long count, double period);
    void count_drops_locked(std::atomic<long long>& counter, double first, long long count, double period);

    // Guarded by mutex_.
    bool started_ = false;
    std::optional<std::string> failure_;
    std::optional<double> failure_time_;  // host time of the first failure
    std::string movie_path_;              // the take's movie, once record() began
    bool stop_requested_ = false;
    std::optional<double> origin_time_;
    std::vector<PendingDrops> pending_drops_;
    std::optional<double> last_frame_time_;
    std::optional<double> last_frame_duration_;
    std::optional<double> recording_stop_;
    std::vector<CursorPoint> points_;

    // The sources.
    std::atomic<bool> halting_{false};
    std::atomic<int> frames_in_flight_{0};
    std::unique_ptr<FrameGrabber> frame_grabber_;
    std::thread grabber_;
    std::thread ticker_;
    std::thread stdin_reader_;
    // The input reader blocks on standard input, so it is left running when the session
    // ends (after a failed start, say); it stops the session only while this says the
    // session is still there.
    struct ReaderGuard {
        std::mutex mutex;
        bool session_alive = true;
    };
    std::shared_ptr<ReaderGuard> reader_guard_ = std::make_shared<ReaderGuard>();
    std::unique_ptr<SystemAudio> audio_;
};

}  // namespace quorvelle::capture
