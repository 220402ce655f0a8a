#pragma once
// The core's side of the native recorder `quorvelle-capture`: finding the program, the
// one-shot commands (devices, sources, open-settings), reading its JSON event lines, the
// cancel signal between a waiting request and the manager, and the parameter readers
// shared by the recording commands.
//
// One recorder process runs per operation. Its events are one JSON object per line on
// standard output; a failure is {"event":"error","error":<sentence>}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/unique_fd.h"
#include "process/process.h"

namespace quorvelle::capture {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long each wait on the recorder (or on an alignment run) may take. The defaults are
// the product's; tests shorten them.
struct TimeLimits {
    milliseconds devices = seconds(15);
    milliseconds sources = seconds(8);
    milliseconds open_settings = seconds(15);
    milliseconds selection = seconds(200);      // "selected" after prepare
    milliseconds picker_ready = seconds(200);   // "ready" after record with the picker
    milliseconds direct_ready = seconds(60);    // "ready" after record with a display or window
    milliseconds prepared_ready = seconds(90);  // "ready" after the start line
    milliseconds finish = seconds(30);          // "finished" after "stop"
    // "finished" from a recorder that is still running (writing to a slow disk): the
    // wait goes on in steps of `finish` while it runs, up to this in all.
    milliseconds finish_while_writing = seconds(600);
    milliseconds exit = seconds(5);             // the recorder's exit after "finished"
    milliseconds preview = seconds(4);
    milliseconds align = seconds(600);          // one ffmpeg alignment run
    // After a take's side file failed to align, the next attempt waits this long (the
    // third failure gives up on that side file).
    milliseconds align_retry = seconds(60);
    // How long capture.stop waits for its own take's side files to align (only while
    // they are the ones aligning) before it answers that the take follows.
    milliseconds align_in_stop = seconds(2);
};

// The recorder program: QUORVELLE_CAPTURE_HELPER when it names an existing file, else
// "quorvelle-capture" and the packaged locations next to the running program. Looked up
// afresh on every call. None gives a sentence that begins "The native recorder is
// missing.".
Result<std::filesystem::path> helper_path();

// The places helper_path tries, in order: `named` (the variable's value) when given, the
// four locations relative to `program_dir` when it is known, then the build's own
// output folder (for programs run from elsewhere during development).
std::vector<std::filesystem::path> helper_candidates(const char* named, const std::filesystem::path& program_dir);

// The first candidate that is an existing regular file, or the missing-recorder sentence.
Result<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates);

// True when helper_path finds the recorder.
bool available();

// ---- the cancel signal ----

// A one-shot signal from the manager to the request that waits for a recorder without
// holding the manager lock. Firing it, or dropping the sender, cancels; the sender can
// see whether the receiver is still held (an abandoned waiter).
class CancelSender;
class CancelReceiver;
std::pair<CancelSender, CancelReceiver> cancel_channel();

namespace detail {
struct CancelState;
}

class CancelSender {
public:
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    ~CancelSender();
    void fire();
    // The receiver was dropped: nobody waits any more.
    bool receiver_gone() const;

private:
    friend std::pair<CancelSender, CancelReceiver> cancel_channel();
    explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
public:
    CancelReceiver(CancelReceiver&&) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&& other) noexcept;
    ~CancelReceiver();
    // Fired, or the sender is gone.
    bool cancelled() const;
    // Becomes readable when the signal fires or the sender is dropped (for poll).
    int fd() const;

private:
    friend std::pair<CancelSender, CancelReceiver> cancel_channel();
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// ---- reading the recorder's output ----

// Why a wait on the recorder ended without its answer.
struct WaitStop {
    enum class Kind { failed, timed_out, cancelled };
    Kind kind;
    std::string text;  // the failure sentence for `failed`
};

template <class T>
using Waited = std::expected<T, WaitStop>;

// Reads lines from a recorder's standard output. It owns its own descriptor (a duplicate
// of the child's pipe end), so the child's handle can be dropped by another thread while
// a wait runs here without the descriptor being reused under it.
class LineReader {
public:
    // Takes a duplicate of `fd`; the caller keeps its own descriptor.
    static Result<LineReader> duplicate(int fd);
    LineReader(LineReader&& other) noexcept = default;
    LineReader& operator=(LineReader&& other) noexcept = default;
    ~LineReader() = default;

    // The next line without its "\n" (the last line may lack one); nullopt at the end of
    // the output. Cancelled is checked before the output on every wake-up.
    Waited<std::optional<std::string>> next_line(process::Deadline deadline, const CancelReceiver* cancel);

    // Everything up to the end of the output, at most `limit` bytes (one more byte read
    // than that is reported as `over_limit`).
    struct All {
        std::string bytes;
        bool over_limit = false;
    };
    Waited<All> read_all(std::size_t limit, process::Deadline deadline, const CancelReceiver* cancel);

private:
    explicit LineReader(int fd) : fd_(fd) {}
    Waited<bool> fill(process::Deadline deadline, const CancelReceiver* cancel);
    UniqueFd fd_;
    std::string buffer_;
    bool ended_ = false;
};

// What a start, a selection or a preview answers once the core is shutting down: no
// recorder starts from then on.
inline constexpr const char* shutting_down = "The core is shutting down; no recording can start now.";
// What a wait answers when the recorder's output ends before the awaited event.
inline constexpr const char* exited_early =
    "The native recorder exited before the recording was ready. Check that Quorvelle can open the X display "
    "(DISPLAY).";

// Reads lines until the event `name`: lines that are not JSON and other events are
// skipped (and consumed); an "error" event fails with event_error; the end of the output
// fails with the "exited before the recording was ready" sentence.
Waited<nlohmann::json> wait_for_event(LineReader& lines, std::string_view name, process::Deadline deadline,
                                      const CancelReceiver* cancel = nullptr);

// The recorder's failure sentence in `value`: its `error` member when that is text
// (empty text included), else "Screen capture failed.".
std::string event_error(const nlohmann::json& value);

// The last line of the output (from the end backwards) that reads as JSON.
// "The native recorder returned no result." when none does.
Result<nlohmann::json> parse_last_event(std::string_view bytes);

// ---- one-shot commands (no manager lock) ----

// For the shutdown, at its first moment: from now on devices, sources and open_settings
// start no recorder and answer `shutting_down`, and those under way end their recorder and
// answer it at once, rather than wait for a child the shutdown is about to kill (whose
// emptied output would read as no result). Starts, selections and previews look at
// `shutdown_begun` before anything else, so that a request in the shutdown hears the
// shutdown's sentence, not what the take it ends would have said. Never undone.
void begin_shutdown();
bool shutdown_begun();

// The recorder's device list ({"microphones", "webcams"}).
Result<nlohmann::json> devices(const TimeLimits& limits = {});
// The recorder's source list ({"displays", "windows"}).
Result<nlohmann::json> sources(const TimeLimits& limits = {});
// Opens the system's settings for "camera", "screen" or "microphone".
Result<nlohmann::json> open_settings(const std::string& permission, const TimeLimits& limits = {});

// ---- parameter readers ----

// `sourceId`: absent or null → none; a whole number 0..4294967295, or decimal digits with
// an optional leading "+" whose value fits 32 bits → the id; else "Invalid capture source
// ID.".
Result<std::optional<std::uint32_t>> parse_source_id(const nlohmann::json& params);

// The start line sent to a prepared recorder: {"action":"start","fps",
// "microphoneId"?,"systemAudio","webcamId"?}. Stricter than a direct start: `fps` must
// be the integer 30 or 60 and `systemAudio` (or `audio`) a boolean.
Result<nlohmann::json> recording_options(const nlohmann::json& params);

// A device id member: absent or null → none; text of 1 to 512 bytes → the id; else
// `key` + " must be a device ID or null".
Result<std::optional<std::string>> device_id(const nlohmann::json& params, const char* key);

// ---- small shared pieces ----

// A new movie path in `folder`: "Take-YYYYMMDD-HHMMSS-<8 hex>.mp4" (UTC).
std::filesystem::path new_take_path(const std::filesystem::path& folder);

// Now as RFC 3339 UTC text: seconds, a fraction of 3, 6 or 9 digits only when not zero,
// and "+00:00".
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point when);

// A recorder process whose end, once seen, is remembered: the child is reaped by the
// check that sees it exit, so later checks must not ask the system again.
struct RecorderProcess {
    process::Child child;
    std::optional<process::Exit> ended;

    // Checks without waiting; a failed check counts as still running.
    bool has_exited();
    // Waits for the end until the deadline (nullopt when it passed first).
    process::Outcome<std::optional<process::Exit>> wait(process::Deadline deadline);
};

// Starts the recorder with `args`, standard input and output piped, standard error
// discarded. Start failure: the system's text.
Result<process::Child> start_recorder(const std::filesystem::path& helper, std::vector<std::string> args);

// Kills a recorder and waits for it to end.
void kill_and_reap(process::Child& child);

// Lets a recorder run on without waiting for it; it is reaped in the background when it
// ends, so it never lingers as a zombie.
void release(process::Child child);

// Writes all of `bytes` to a (non-blocking) pipe. A write error gives the system's text.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace quorvelle::capture
