/*
 * Finds the native recorder, starts it and turns its output into JSON replies or failure
 * sentences. LineReader::fill is the one place that blocks on output: it waits on the pipe and a
 * cancel signal together, and next_line and read_all build on it. One-shot commands read
 * everything up to the end of the output, reap the child and take the last JSON line, while
 * wait_for_event reads line by line for longer operations. A process-wide shutdown signal, once
 * fired, stays fired and ends the one-shot reads under way.
 */
#include "capture/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "json/number.h"
#include "json/read.h"
#include "json/write.h"
#include "common/utf8.h"
#include "model/project.h"

namespace quorvelle::capture {
namespace {

// An unreadable link gives an empty path, which helper_candidates takes as "unknown" and leaves
// out the locations relative to the program.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// The error_code form does not throw for a missing or unreadable path; such a path simply counts
// as no file.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

int poll_timeout(process::Deadline deadline) {
    if (!deadline) return -1;
    // Rounded up so that a remainder below one millisecond still sleeps: 0.4 ms becomes 1, where
    // rounding down would give 0 and make the loop in fill spin until the deadline.
    auto left = std::chrono::ceil<milliseconds>(*deadline - process::Clock::now());
    // A deadline already past gives 0, and a very distant one is cut to 1,000 seconds, which fits
    // an int. The cut does not shorten the wait, since fill checks the real deadline and polls
    // again.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
}

bool expired(process::Deadline deadline) { return deadline && process::Clock::now() >= *deadline; }

WaitStop failed(std::string text) { return WaitStop{WaitStop::Kind::failed, std::move(text)}; }

// A repeated key does not make the line invalid; its last value counts.
Result<nlohmann::json> read_line_json(std::string_view line) {
    return json::read(line, json::ReadLimits{.duplicate_keys = json::DuplicateKeys::keep_last});
}

bool has_content(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

// ---- lookup ----

std::vector<std::filesystem::path> helper_candidates(const char* named, const std::filesystem::path& program_dir) {
    std::vector<std::filesystem::path> candidates;
    // Added without a check. A named path that is not a file is passed over by first_existing, and
    // the search goes on with the packaged locations.
    if (named) candidates.emplace_back(named);
    if (!program_dir.empty()) {
        for (const char* relative : {"quorvelle-capture", "../Resources/quorvelle-capture",
                                     "../Resources/native/bin/quorvelle-capture",
                                     "../Resources/_up_/native/bin/quorvelle-capture"}) {
            candidates.push_back(program_dir / relative);
        }
    }
#ifdef QUORVELLE_DEV_CAPTURE_HELPER
    candidates.emplace_back(QUORVELLE_DEV_CAPTURE_HELPER);
#endif
    return candidates;
}

Result<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (is_file(candidate)) return candidate;
    }
    return fail(
        "The native recorder is missing. Build the native programs (make build) and reopen Quorvelle.");
}

Result<std::filesystem::path> helper_path() {
    return first_existing(helper_candidates(std::getenv("QUORVELLE_CAPTURE_HELPER"), executable_dir()));
}

bool available() { return helper_path().has_value(); }

// ---- cancel signal ----

namespace detail {
// Shared by both ends of the channel. The flags hold the truth and the eventfd only wakes a poll.
// The waits here never read the eventfd, so after one write it stays readable and can wake any
// number of waiters, as the shutdown signal needs.
struct CancelState {
    UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> fired{false};
    std::atomic<bool> sender_alive{true};
    std::atomic<bool> receiver_alive{true};

    // Called after a flag has been set, so a waiter that wakes up finds the reason for it in
    // cancelled().
    void wake() {
        if (fd) {
            std::uint64_t one = 1;
            (void)!::write(fd.get(), &one, sizeof one);
        }
    }
};
}  // namespace detail

std::pair<CancelSender, CancelReceiver> cancel_channel() {
    auto state = std::make_shared<detail::CancelState>();
    return {CancelSender(state), CancelReceiver(state)};
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        // The overwritten channel loses its sender here, so its waiter must be told just as the
        // destructor would tell it.
        if (state_) {
            state_->sender_alive = false;
            state_->wake();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

// A moved-from sender has no state, so moving one into a longer-lived object does not cancel the
// receiver.
CancelSender::~CancelSender() {
    if (state_) {
        state_->sender_alive = false;
        state_->wake();
    }
}

void CancelSender::fire() {
    if (!state_) return;
    state_->fired = true;
    state_->wake();
}

bool CancelSender::receiver_gone() const { return !state_ || !state_->receiver_alive; }

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->receiver_alive = false;
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelReceiver::~CancelReceiver() {
    if (state_) state_->receiver_alive = false;
}

// A receiver without state counts as cancelled, so a wait given a moved-from one ends at once.
bool CancelReceiver::cancelled() const { return !state_ || state_->fired || !state_->sender_alive; }

// Without state this is -1, an entry that poll ignores.
int CancelReceiver::fd() const { return state_ ? state_->fd.get() : -1; }

// ---- line reader ----

Result<LineReader> LineReader::duplicate(int fd) {
    if (fd < 0) return fail("Recorder has no event stream");
    // Close-on-exec keeps this copy out of recorders started later, which would otherwise hold the
    // pipe's read end open.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(os_error(errno));
    int flags = ::fcntl(copy, F_GETFL);
    // Non-blocking reads let fill fall through to poll, where it can also hear the cancel signal
    // and the deadline. The flag belongs to the open pipe end, so the caller's own descriptor
    // becomes non-blocking too.
    if (flags >= 0) ::fcntl(copy, F_SETFL, flags | O_NONBLOCK);
    return LineReader(copy);
}

// Waits until more output arrived (true) or the output ended (false).
Waited<bool> LineReader::fill(process::Deadline deadline, const CancelReceiver* cancel) {
    for (;;) {
        // Comes before the read on each pass: a cancel is usually followed by killing the
        // recorder, and the end of output this causes must not be reported in place of the cancel.
        if (cancel && cancel->cancelled()) return std::unexpected(WaitStop{WaitStop::Kind::cancelled, {}});
        char chunk[65536];
        ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            ended_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(failed(os_error(errno)));
        // Tested only when the pipe is empty, so output that has already arrived wins over a
        // deadline that has just passed.
        if (expired(deadline)) return std::unexpected(WaitStop{WaitStop::Kind::timed_out, {}});
        // With no cancel signal the second entry is -1 and poll skips it. Whatever ends the poll,
        // the loop starts again and decides from the flags, the read and the clock, so the
        // returned events are not examined.
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        int rc = ::poll(fds, 2, poll_timeout(deadline));
        if (rc < 0 && errno != EINTR) return std::unexpected(failed(os_error(errno)));
    }
}

Waited<std::optional<std::string>> LineReader::next_line(process::Deadline deadline, const CancelReceiver* cancel) {
    for (;;) {
        if (cancel && cancel->cancelled()) return std::unexpected(WaitStop{WaitStop::Kind::cancelled, {}});
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        // Text left after the last newline is handed out once as a final line; the emptied buffer
        // then makes the next call return nullopt.
        if (ended_ || !fd_) {
            if (buffer_.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::exchange(buffer_, {}));
        }
        auto more = fill(deadline, cancel);
        if (!more) return std::unexpected(more.error());
    }
}

Waited<LineReader::All> LineReader::read_all(std::size_t limit, process::Deadline deadline,
                                             const CancelReceiver* cancel) {
    // Goes on reading at exactly `limit` bytes, because only a further byte or the end of the
    // output tells whether the limit is kept. A chunk may carry the buffer well past it.
    while (!ended_ && fd_ && buffer_.size() <= limit) {
        auto more = fill(deadline, cancel);
        if (!more) return std::unexpected(more.error());
    }
    All all;
    all.over_limit = buffer_.size() > limit;
    // When over_limit is set, `bytes` still holds all that was read, so callers should look at the
    // flag first.
    all.bytes = std::exchange(buffer_, {});
    return all;
}

Waited<nlohmann::json> wait_for_event(LineReader& lines, std::string_view name, process::Deadline deadline,
                                      const CancelReceiver* cancel) {
    for (;;) {
        auto line = lines.next_line(deadline, cancel);
        if (!line) return std::unexpected(line.error());
        if (!*line) return std::unexpected(failed(exited_early));
        auto value = read_line_json(**line);
        // Stray text and JSON that is not an object are skipped, so other output between events
        // does not end the wait.
        if (!value || !value->is_object()) continue;
        auto event = value->find("event");
        if (event == value->end() || !event->is_string()) continue;
        // Tested before the awaited name, so an error always fails the wait, even for a caller
        // that asked for "error".
        if (*event == "error") return std::unexpected(failed(event_error(*value)));
        if (*event == name) return std::move(*value);
    }
}

std::string event_error(const nlohmann::json& value) {
    if (value.is_object()) {
        auto error = value.find("error");
        if (error != value.end() && error->is_string()) return error->get<std::string>();
    }
    return "Screen capture failed.";
}

Result<nlohmann::json> parse_last_event(std::string_view bytes) {
    // `rest` and `line` are views into this string, so it has to outlive the loop.
    const std::string text = utf8::lossy(bytes);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto cut = rest.rfind('\n');
        // The text after the last "\n" is a line of its own (possibly empty).
        std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        // Drops the line just taken together with its newline. For "a\nb\n" the loop sees an empty
        // line, then "b", then "a".
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!has_content(line)) continue;
        // Any JSON value is accepted here, also a number or an array, so callers must check for an
        // object before they look for members.
        if (auto value = read_line_json(line)) return std::move(*value);
    }
    return fail("The native recorder returned no result.");
}

// ---- one-shot commands ----

namespace {

// Fired once by the shutdown; every one-shot command waits on it beside its recorder.
struct ShutdownSignal {
    CancelSender fire;
    CancelReceiver fired;
};

ShutdownSignal& shutdown_signal() {
    // Never destroyed: a request thread may still wait on it while the process exits.
    static ShutdownSignal* signal = [] {
        // The sender is kept as long as the receiver, since dropping it would read as a cancel and
        // stop every one-shot command.
        auto [sender, receiver] = cancel_channel();
        return new ShutdownSignal{std::move(sender), std::move(receiver)};
    }();
    return *signal;
}

std::atomic<bool> shutdown_began{false};

}  // namespace

void begin_shutdown() {
    // Set before the signal fires, so a command woken by it already sees shutdown_begun() as true.
    // A command that passed its first check just before this still meets the fired signal in
    // read_all.
    shutdown_began = true;
    shutdown_signal().fire.fire();
}

bool shutdown_begun() { return shutdown_began; }

namespace {

struct OneShot {
    const char* timed_out;
    std::string start_failure_prefix;  // before the system's text
};

// Runs the recorder once with `args` and returns its last JSON line. One deadline covers both
// reading the output and waiting for the exit, so the second wait gets only what the first has
// left.
Result<nlohmann::json> run_one_shot(std::vector<std::string> args, milliseconds limit, const OneShot& texts) {
    if (shutdown_begun()) return fail(shutting_down);
    auto helper = TRY(helper_path());
    process::Command command{helper.string(), std::move(args)};
    auto child = process::Child::spawn(
        command, {process::Child::Stdio::inherit, process::Child::Stdio::pipe, process::Child::Stdio::null});
    if (!child) return fail(shutdown_begun() ? shutting_down : texts.start_failure_prefix + child.error().detail);
    auto deadline = process::Clock::now() + limit;
    auto reader = LineReader::duplicate(child->output_fd());
    if (!reader) return fail(texts.start_failure_prefix + reader.error());
    // The reader has its own duplicate by now, so the child's descriptor is no longer needed.
    child->close_output();
    const auto& shutdown = shutdown_signal().fired;
    auto output = reader->read_all(process::no_limit, deadline, &shutdown);
    if (!output) {
        if (output.error().kind == WaitStop::Kind::cancelled) {
            // The kill is followed by release rather than a wait, so the request answers at once
            // and a background thread reaps the child.
            child->kill();
            release(std::move(*child));
            return fail(shutting_down);
        }
        if (output.error().kind == WaitStop::Kind::timed_out) {
            // A recorder that is too slow is not killed: it loses its pipes, runs on by itself and
            // is reaped when it ends.
            release(std::move(*child));
            return fail(texts.timed_out);
        }
        return fail(texts.start_failure_prefix + output.error().text);
    }
    // The end of the output does not prove that the process has ended, and its exit status is
    // needed below. An error means the wait failed; an empty value means the deadline passed.
    auto exit = child->wait(deadline);
    if (!exit) return fail(texts.start_failure_prefix + exit.error().detail);
    if (!*exit) {
        release(std::move(*child));
        return fail(texts.timed_out);
    }
    auto reply = parse_last_event(output->bytes);
    const bool has_error = !reply || (reply->is_object() && reply->contains("error"));
    // Both a clean exit and a reply without `error` are required. A failing exit status with an
    // otherwise good reply ends at the last line, where event_error supplies its general sentence.
    if ((*exit)->success() && !has_error) return std::move(*reply);
    // A recorder that ended without its answer once the shutdown began was most likely
    // ended by it: that is the answer, not the missing result.
    if (shutdown_begun()) return fail(shutting_down);
    if (!reply) return fail(reply.error());
    return fail(event_error(*reply));
}

}  // namespace

Result<nlohmann::json> devices(const TimeLimits& limits) {
    return run_one_shot({"devices"}, limits.devices, {"Device discovery timed out", ""});
}

Result<nlohmann::json> sources(const TimeLimits& limits) {
    return run_one_shot({"sources"}, limits.sources,
                        {"Capture source discovery timed out. Try refreshing the source list.",
                         "Could not list capture sources: "});
}

Result<nlohmann::json> open_settings(const std::string& name, const TimeLimits& limits) {
    // The name becomes a command-line argument, so only these three words get through to the
    // recorder.
    if (name != "camera" && name != "screen" && name != "microphone") return fail("Unknown recording permission");
    return run_one_shot({"open-settings", name}, limits.open_settings, {"The desktop settings did not open in time", ""});
}

// ---- parameter readers ----

Result<std::optional<std::uint32_t>> parse_source_id(const nlohmann::json& params) {
    constexpr const char* invalid = "Invalid capture source ID.";
    // Parameters that are not an object count as "no source given" rather than as an error; begin
    // in the preview code turns that into its own message.
    if (!params.is_object()) return std::optional<std::uint32_t>();
    auto member = params.find("sourceId");
    if (member == params.end() || member->is_null()) return std::optional<std::uint32_t>();
    if (member->is_number()) {
        auto value = json::whole_number(*member);
        if (!value || *value > UINT32_MAX) return fail(invalid);
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
    }
    if (!member->is_string()) return fail(invalid);
    std::string_view text = member->get_ref<const std::string&>();
    // from_chars does not accept a leading "+", so one is removed here. A second one, as in "++5",
    // fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(invalid);
    }
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches digits that exceed 32 bits: "4294967295" is accepted and "4294967296" is out of
    // range. Leading zeros do no harm, so "007" gives 7.
    if (error != std::errc() || end != text.data() + text.size()) return fail(invalid);
    return std::optional<std::uint32_t>(value);
}

Result<std::optional<std::string>> device_id(const nlohmann::json& params, const char* key) {
    auto member = params.find(key);
    if (member == params.end() || member->is_null()) return std::optional<std::string>();
    if (member->is_string()) {
        const auto& text = member->get_ref<const std::string&>();
        // The length is counted in bytes, not characters. Empty text is refused rather than taken
        // as "no device", which is spelled null or left out.
        if (!text.empty() && text.size() <= 512) return std::optional<std::string>(text);
    }
    return fail(std::string(key) + " must be a device ID or null");
}

Result<nlohmann::json> recording_options(const nlohmann::json& params) {
    const nlohmann::json none = nlohmann::json::object();
    // Binds a reference to avoid copying the parameters; `none` stands in for anything that is not
    // an object, so the defaults apply.
    const nlohmann::json& given = params.is_object() ? params : none;
    std::uint64_t fps = 60;
    if (auto member = given.find("fps"); member != given.end()) {
        auto given_fps = json::whole_number(*member);
        // A value that is no whole number gives an empty optional, which differs from both rates
        // and so is refused as well.
        if (given_fps != 30u && given_fps != 60u) return fail("Capture frame rate must be 30 or 60 fps.");
        fps = *given_fps;
    }
    auto microphone = TRY(device_id(given, "microphoneId"));
    auto webcam = TRY(device_id(given, "webcamId"));
    bool system_audio = false;
    auto audio = given.find("systemAudio");
    // `audio` is consulted only when `systemAudio` is absent. A null `systemAudio` is therefore an
    // error, unlike a null device id.
    if (audio == given.end()) audio = given.find("audio");
    if (audio != given.end()) {
        if (!audio->is_boolean()) return fail("systemAudio must be a boolean");
        system_audio = audio->get<bool>();
    }
    nlohmann::json line = {{"action", "start"}, {"fps", fps}, {"systemAudio", system_audio}};
    // Devices that were not chosen are left out of the line instead of being sent as null.
    if (microphone) line["microphoneId"] = *microphone;
    if (webcam) line["webcamId"] = *webcam;
    return line;
}

// ---- shared pieces ----

std::filesystem::path new_take_path(const std::filesystem::path& folder) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    // The piece of a fresh id keeps two takes begun in the same second apart. Only the path is
    // made here, not the file.
    return folder / ("Take-" + std::string(stamp) + "-" + model::id().substr(0, 8) + ".mp4");
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    // Rounding down rather than toward zero keeps the fraction positive before 1970: -0.25 s
    // becomes second -1 plus 0.75.
    auto whole = std::chrono::floor<std::chrono::seconds>(when);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when - whole).count();
    std::time_t seconds_since = std::chrono::system_clock::to_time_t(whole);
    std::tm utc{};
    ::gmtime_r(&seconds_since, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string text = stamp;
    if (nanos != 0) {
        char digits[16];
        // Picks the shortest of the three widths that loses nothing: 120,000,000 ns gives ".120",
        // while 1,500,000 ns needs six digits and gives ".001500". The zero padding in the format
        // keeps those leading zeros.
        int width = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
        long long shown = width == 3 ? nanos / 1'000'000 : width == 6 ? nanos / 1'000 : nanos;
        std::snprintf(digits, sizeof digits, ".%0*lld", width, shown);
        text += digits;
    }
    return text + "+00:00";
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

Result<process::Child> start_recorder(const std::filesystem::path& helper, std::vector<std::string> args) {
    auto child = process::Child::spawn(
        process::Command{helper.string(), std::move(args)},
        // When the core dies the recorder's input closes and it finishes the take on its
        // own, so the file stays playable; killing it would lose the recording.
        {.input = process::Child::Stdio::pipe,
         .output = process::Child::Stdio::pipe,
         .error = process::Child::Stdio::null,
         .orphan = process::Child::Orphan::ends_itself});
    if (!child) return fail(child.error().detail);
    return std::move(*child);
}

bool RecorderProcess::has_exited() {
    if (ended) return true;
    // A deadline of "now" turns the wait into a mere check, and going through wait() records the
    // exit if this check is the one that reaps the child.
    auto checked = wait(process::Clock::now());
    return checked && checked->has_value();
}

process::Outcome<std::optional<process::Exit>> RecorderProcess::wait(process::Deadline deadline) {
    if (ended) return ended;
    auto waited = child.wait(deadline);
    // Only a real exit is stored. After an error or a passed deadline the next call asks the
    // system again.
    if (waited && *waited) ended = *waited;
    return waited;
}

void kill_and_reap(process::Child& child) {
    // The wait that follows has no deadline, so this blocks until the killed process is gone.
    child.kill();
    (void)child.wait(std::nullopt);
}

void release(process::Child child) {
    // The pipes are closed before the thread starts, so a recorder still running sees the end of
    // its input and this process holds no descriptors for it.
    child.close_input();
    child.close_output();
    child.close_error();
    // The thread owns the child, since the caller's handle is gone by the time the process ends;
    // it is detached so that nobody has to join it.
    std::thread([owned = std::move(child)]() mutable { (void)owned.wait(std::nullopt); }).detach();
}

Result<void> write_all(int fd, std::string_view bytes) {
    if (fd < 0) return fail(os_error(EBADF));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // A pipe may take only part of the bytes, so the rest is offered again until nothing
            // is left.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // No progress and no errno to go by: reported as an I/O error, since trying again could
        // loop forever.
        if (n == 0) return fail(os_error(EIO));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The pipe is full. Waits up to a second for room and then tries the write again
            // whatever poll returned, so a real error shows up there.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        return fail(os_error(errno));
    }
    return {};
}

}  // namespace quorvelle::capture
