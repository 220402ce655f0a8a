#pragma once
// Child processes for the outside tools (ffmpeg, ffprobe, whisper-cli and the helper
// programs): started with posix_spawn and no shell, their standard streams pumped
// through pipes with poll, raced against a monotonic deadline, killed with SIGKILL when
// their handle is dropped and always reaped, so nothing runs on or lingers as a zombie.
//
// A child holds only its own three standard streams: every other descriptor of the core
// (the listening socket, client connections, other children's pipes) is closed in it, so
// a leftover child can never keep the port or another stream open. Each child leads a
// process group of its own, is killed with its group, and dies with the core: children
// are started from one thread that lives as long as the process, and the kernel kills
// them when that thread (so the core) goes, however it goes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quorvelle::process {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A program and its arguments, passed to the child exactly as they stand: no quoting,
// no word splitting, no globbing. A program without "/" is searched on PATH.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

// How the child ended.
struct Exit {
    bool exited = false;  // ended normally (then `code` holds its status)
    int code = 0;
    int signal = 0;       // the signal that ended it, when it did not exit normally

    // Only a normal exit with status 0 counts as success.
    bool success() const { return exited && code == 0; }
};

// What can go wrong in running a child, for the caller to turn into its own sentence.
enum class Failure {
    start,         // the program could not be started (missing, not executable, ...)
    timeout,       // the deadline passed; the child was killed
    output_limit,  // a stream passed its byte limit; the child was killed
    io,            // a pipe, poll or wait call failed
    cancelled,     // the flag of the thread's CancelScope was raised; the child was killed
};

// While one lives, the children this thread starts and waits for also answer to `flag`:
// once it is raised, no child starts (Failure::cancelled), a run or stream under way
// kills its child within 50 ms and fails with Failure::cancelled, and Child::wait kills
// the child it waits for and goes on to reap it. For a job whose steps start children
// deep inside other modules (the probes and copies an export makes before it renders),
// which a cancel must stop without each of them taking a flag. Scopes nest: the
// innermost flag is the one watched; the thread's earlier one is back when it ends.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>& flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* outer_;
};

struct Error {
    Failure kind;
    std::string detail;  // the system's error text for start and io, else empty
};

template <class T>
using Outcome = std::expected<T, Error>;

inline constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

struct Collected {
    Exit exit;
    std::string out;
    std::string err;
};

struct RunOptions {
    // The whole run (start, stream handling, exit) is raced against this; zero means none.
    std::chrono::milliseconds timeout{0};
    // Byte limits of the collected streams; passing one kills the child.
    std::size_t max_stdout = no_limit;
    std::size_t max_stderr = no_limit;
    // When set, standard input is a pipe that receives these bytes and is then closed,
    // while both outputs are collected at the same time. Otherwise the child shares the
    // core's own standard input.
    std::optional<std::string_view> input{};
    // When set, a run that passes its deadline leaves here both streams as far as they
    // had arrived, for a caller that can use a part of the work (the run still fails).
    Collected* timed_out = nullptr;
};

// Runs a child to its end, collecting standard output and standard error whole. Returns
// when the child has exited and both streams are drained, or fails at once (without
// waiting for the killed child) on a start failure, the deadline, a byte limit or the
// thread's CancelScope. A non-zero exit is not a failure here: the caller reads `exit`.
Outcome<Collected> run(const Command& command, const RunOptions& options = {});

// Receives standard output as it arrives; returning false stops the run (the child is
// killed and the run fails with Failure::io and the sink's own detail left empty).
using Sink = std::function<bool(std::string_view chunk)>;

struct StreamOptions {
    std::chrono::milliseconds timeout{0};
    std::size_t chunk_size = 16384;  // largest piece handed to the sink at once
};

// Runs a child whose standard output is consumed piece by piece while it runs; standard
// error is discarded and standard input is the core's own. Returns the exit once the
// output has ended and the child has exited.
Outcome<Exit> stream(const Command& command, const StreamOptions& options, const Sink& sink);

// One started child. Dropping the handle kills the child (SIGKILL) if it still runs and
// reaps it; the reaping of a child that does not die at once continues in the
// background, so dropping never blocks.
class Child {
public:
    enum class Stdio { inherit, null, pipe };

    // What happens to the child when the core dies without stopping it.
    enum class Orphan {
        killed,       // SIGKILL from the kernel
        ends_itself,  // left alone: it ends when its standard input closes (the recorder)
    };

    // What kill() and dropping the handle end.
    enum class Stop {
        with_its_group,  // the child and whatever it started
        alone,           // the child only: an opener whose application must outlive it
    };

    struct Streams {
        Stdio input = Stdio::inherit;
        Stdio output = Stdio::pipe;
        Stdio error = Stdio::pipe;
        // Starts the child in a session of its own, away from the core's terminal and
        // process group (for programs that outlive the request that started them). Such a
        // child is stopped alone, never with what it started.
        bool new_session = false;
        Orphan orphan = Orphan::killed;
        Stop stop = Stop::with_its_group;
        // A program opened for the user (the file manager, the browser) starts with the
        // file-creation mask the core started with (umask_at_start), not the core's
        // private one, so that what it creates comes out as from the user's other programs.
        bool for_user = false;
    };

    static Outcome<Child> spawn(const Command& command, const Streams& streams);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The core's ends of the pipes (non-blocking), or -1.
    int input_fd() const { return in_.get(); }
    int output_fd() const { return out_.get(); }
    int error_fd() const { return err_.get(); }
    void close_input();
    void close_output();
    void close_error();

    // Waits for the child to exit, until the deadline at most. nullopt when the deadline
    // passed first; an error when waiting itself failed. Under a CancelScope whose flag is
    // raised, the child is killed and still waited for.
    Outcome<std::optional<Exit>> wait(Deadline deadline);

    // Kills the child, with its process group unless it was started with Stop::alone,
    // now (it is reaped when the handle is dropped or waited for).
    void kill();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd err_;
    bool reaped_ = false;
    bool group_ = true;  // kill() ends the child's whole process group
};

// What a process has moved through its read and write calls so far, with what its
// reaped children moved: /proc/PID/io's rchar and wchar. These count every byte, whatever
// file system or cache it goes to or comes from, where read_bytes and write_bytes count
// only what reaches a disk's block layer (nothing on tmpfs, nothing read back from the
// page cache, nothing for a page rewritten before it was written back), so they would miss
// a child that rewrites the file it has just written. Nothing when the counters cannot be
// read (the process has gone, or the kernel keeps none).
struct IoCounters {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};
std::optional<IoCounters> io_counters(pid_t pid);

// For the shutdown: from now on no child starts ("The core is shutting down"), and every
// child still running is killed with its group, but one started Orphan::ends_itself (a
// recorder finishing its take) ends by itself. Gives how many were signalled; repeatable.
std::size_t stop_all_children();

// How many started children that stop_all_children kills are not reaped yet.
std::size_t live_children();

// Whether stop_all_children was called: a child that ends now was most likely killed by it.
bool shutting_down();

}  // namespace quorvelle::process
