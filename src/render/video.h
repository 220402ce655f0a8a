#pragma once
// The ffmpeg children of an export whose streams the caller drives itself (the audio
// mix's decoders and encoder): the common command, the standard-error capture, the wait
// for the end raced against the job's cancel flag, and the watch that every child of an
// export (these and the ffmpeg steps of export::ExportManager::run) is kept under.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/failure.h"
#include "common/result.h"
#include "process/process.h"

namespace quorvelle::render::video {

// Standard error kept of a child: its last 16,384 bytes.
inline constexpr std::size_t kept_error_bytes = 16384;

// Every child of an export is watched: one that for its bound delivers nothing the caller
// sees (a frame, a byte, a progress line that moves on), takes nothing in, and reads and
// writes nothing itself (Watcher) is stopped, and the export fails naming what stopped. So
// a child that is busy with its files where the caller cannot see it (an encoder flushing
// its last frames, ffmpeg moving a file's index to its front) is never stopped, however
// slow the disk. The bound is 60 s of silence for work at 1080p, scaled up with the frame
// size (240 s at 4K), and before a decoder's first frame also one second per second of
// media it may have to read first, scaled the same way: generous for a slow machine, short
// of "for ever". QUORVELLE_TEST_EXPORT_WATCH_SECONDS set to a positive number replaces the
// 60 s (scaled) of silence by that many seconds, for tests only; the allowance before a
// first frame stays.
inline constexpr std::chrono::seconds quiet_base{60};

// The bound for a child working on frames of `pixels` (0: sound, or not known) that may
// read `lead` seconds of media before its first output.
std::chrono::milliseconds quiet_limit(std::uint64_t pixels, double lead = 0);

struct Watch {
    std::chrono::milliseconds quiet = quiet_limit(0);
    // What stopped, completing "The export stopped because … for N s"; asked only then.
    std::function<std::string()> what = [] { return std::string("a step of the export gave nothing"); };
    // The child whose own reading and writing count as work while the caller waits on one
    // of its pipes (wait_ready, read_exact, write_all); none when -1. finish() watches the
    // child it is given.
    pid_t child = -1;
};

// One watch over one running child: whether it has shown it is working within the bound.
// What the caller sees of it is told with delivered(); besides that, every byte the child
// reads or writes counts (process::io_counters, looked at every quarter second at most),
// less the bytes it exchanged with the caller through pipes that the caller reads itself
// and judges by their content (piped()): ffmpeg writes a progress line twice a second
// whether or not it gets anywhere.
class Watcher {
public:
    Watcher(pid_t child, std::chrono::milliseconds quiet);

    // The caller saw the child get somewhere.
    void delivered();
    // Bytes the caller took from the child's pipes.
    void piped(std::uint64_t bytes) { piped_ += bytes; }
    // True once the bound has passed with nothing delivered, read or written.
    bool stalled();

private:
    pid_t child_;
    std::chrono::milliseconds quiet_;
    process::Clock::time_point last_;     // when the child last showed it works
    process::Clock::time_point sampled_;  // when its counters were last looked at
    std::optional<std::uint64_t> moved_;  // the most its counters (less piped) have shown
    std::uint64_t piped_ = 0;
};

// "The export stopped because <what> for N s".
std::string stalled_sentence(const Watch& watch);

// ffmpeg (found with media::binary) with "-hide_banner", "-loglevel", "error",
// "-nostdin", "-y"; the caller appends its arguments. A Child started from it is killed
// when its handle is dropped.
process::Command base();

// What a child of the export that could not be started or waited for says: the system's
// words, or export_cancelled_sentence where the thread's process::CancelScope was raised
// (the process layer has no words of its own for that, and an empty sentence would reach
// the job as its error).
std::string child_failure(const process::Error& error);

// Appends bytes to a buffer that keeps only its last `limit` bytes.
void keep_tail(std::string& buffer, std::string_view bytes, std::size_t limit = kept_error_bytes);

// Reads a child's standard error to its end on a thread of its own, keeping the last
// 16,384 bytes. Dropping it without text() stops the reading at once.
class ErrorCapture {
public:
    // Takes over the child's standard-error pipe (which must be present).
    explicit ErrorCapture(process::Child& child);
    ErrorCapture(ErrorCapture&&) noexcept;
    ErrorCapture& operator=(ErrorCapture&&) noexcept;
    ~ErrorCapture();

    // Waits for the end of the stream; the kept bytes as UTF-8, invalid bytes replaced.
    std::string text();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread reader_;
};

// Waits for the child's exit, checking the cancel flag every 50 ms. Exit status 0:
// success; another: "Media pipeline failed: " + the captured standard error; the flag
// set first: the child is killed and reaped, and the failure is export_cancelled(); no
// exit while it neither reads nor writes for the watch's bound (Watcher): the child is
// killed and the failure is the kind `stalled` with stalled_sentence.
Fallible<void> finish(process::Child& child, ErrorCapture& errors, const std::atomic<bool>& cancel,
                      const Watch& watch = {});

// Returns once the flag is set, looking every 50 ms.
void cancellation(const std::atomic<bool>& cancel);

// Waits until the non-blocking `fd` is ready for `events` (poll flags), looking at the
// cancel flag every 50 ms: export_cancelled() once it is set, the system's text when
// polling fails, the kind `stalled` with stalled_sentence once the watch's bound passes
// without the fd becoming ready or the watch's child reading or writing.
Fallible<void> wait_ready(int fd, short events, const std::atomic<bool>& cancel, const Watch& watch = {});

// Reads exactly `size` bytes from a child's non-blocking output, against the cancel
// flag. Failures: export_cancelled(), the kind `ended` with the sentence `ended` when
// the stream ends first, the system's text for a failed read, the kind `stalled` when no
// byte comes within the watch's bound.
Fallible<void> read_exact(int fd, char* into, std::size_t size, const std::atomic<bool>& cancel,
                        std::string_view ended, const Watch& watch = {});

// Writes all of `size` bytes to a child's non-blocking input, against the cancel flag.
// Failures: export_cancelled(), the system's text for a failed write, the kind `stalled`
// when the child takes no byte within the watch's bound.
Fallible<void> write_all(int fd, const char* from, std::size_t size, const std::atomic<bool>& cancel,
                         const Watch& watch = {});

}  // namespace quorvelle::render::video
