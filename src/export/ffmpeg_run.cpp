// One ffmpeg step of an export: progress from its progress stream, cancel, failure text.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>

#include "common/failure.h"
#include "export/export_manager.h"
#include "common/utf8.h"
#include "render/video.h"

namespace quorvelle::exports {
namespace {

// Drives one ffmpeg process from start to exit and turns its progress output into fractions for
// the caller. run maps those fractions onto a slice of a job's progress and leaves the rest to
// run_with, which spawns the child and polls both its pipes in one loop. Whole progress lines go
// to the report lambda, which feeds on_fraction and the stall watcher, while the error pipe fills
// the tail used in the failure text. A normal end takes the exit status only once both pipes are
// closed.
constexpr std::string_view out_time_key = "out_time_us=";
constexpr std::string_view frame_key = "frame=";

// The whole text must be a number: for "12x" the parse ends before the text does, so the result is
// nullopt, as it is for empty text or "N/A".
std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<void> ExportManager::run(const std::string& job_id, const std::atomic<bool>& cancel,
                                const std::vector<std::string>& args, double base, double span, double duration,
                                const render::video::Watch& watch, std::int64_t* frames_written) {
    // With base 0.2 and span 0.5, a step that is half done reports 0.45 for the job.
    return run_with(
        cancel, args, duration, [&](double fraction) { progress(job_id, base + span * fraction); }, watch,
        frames_written);
}

Result<void> ExportManager::run_with(const std::atomic<bool>& cancel, const std::vector<std::string>& args,
                                     double duration, const std::function<void(double)>& on_fraction,
                                     const render::video::Watch& watch, std::int64_t* frames_written,
                                     std::int64_t expected_frames) {
    if (cancel.load()) return fail(export_cancelled_sentence);
    process::Command command = render::video::base();
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The progress lines go to ffmpeg's standard output, the pipe read below; -nostats keeps the
    // running status line out of the error text kept for a failure.
    for (const char* arg : {"-progress", "pipe:1", "-nostats"}) command.args.emplace_back(arg);

    auto child = process::Child::spawn(command, {process::Child::Stdio::inherit, process::Child::Stdio::pipe,
                                                 process::Child::Stdio::pipe});
    if (!child && child.error().kind == process::Failure::cancelled) return fail(export_cancelled_sentence);
    if (!child) return fail("Cannot start FFmpeg: " + child.error().detail);
    if (child->output_fd() < 0) return fail("FFmpeg progress pipe unavailable");
    if (child->error_fd() < 0) return fail("FFmpeg error pipe unavailable");

    std::string kept_errors;
    std::string pending_line;
    char chunk[4096];
    // A run that ends before its first frame line then leaves 0 here, not the count of an earlier
    // run.
    if (frames_written) *frames_written = 0;
    // ffmpeg writes its progress twice a second whether or not it gets anywhere: only a
    // frame or output time further on counts as delivering. After its last frame it may
    // still work a long while and say nothing (moving the file's index to its front
    // rewrites the whole file): what it reads and writes counts too.
    std::int64_t frames_seen = 0;
    // In microseconds, like the values it is compared with.
    double time_seen = 0;
    render::video::Watcher watcher(child->pid(), watch.quiet);
    auto report = [&](std::string_view line) {
        if (line.starts_with(frame_key)) {
            std::int64_t count = 0;
            const std::string_view value = line.substr(frame_key.size());
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
            if (ec != std::errc() || end != value.data() + value.size()) return;
            if (count > frames_seen) {
                frames_seen = count;
                watcher.delivered();
            }
            if (frames_written) *frames_written = count;
            // With 60 expected frames, frame=45 gives 0.75; more frames than expected stay at 1.
            if (expected_frames > 0) on_fraction(std::clamp(double(count) / double(expected_frames), 0.0, 1.0));
            return;
        }
        if (!line.starts_with(out_time_key)) return;
        auto micros = parse_double(line.substr(out_time_key.size()));
        if (!micros) return;
        if (*micros > time_seen) {
            time_seen = *micros;
            watcher.delivered();
        }
        // At a duration of 10 s, 2500000 gives 0.25, and 11000000 gives 1.1, which is then clamped
        // to 1.
        double t = *micros / 1'000'000.0 / duration;
        if (!std::isnan(t)) t = std::clamp(t, 0.0, 1.0);
        on_fraction(t);
    };

    // Both streams are read in one loop; the progress stream ends when ffmpeg does.
    while (child->output_fd() >= 0 || child->error_fd() >= 0) {
        if (cancel.load()) {
            // The kill comes first, as waiting on an ffmpeg that is still encoding would hold up
            // the cancel.
            child->kill();
            (void)child->wait(std::nullopt);
            return fail(export_cancelled_sentence);
        }
        if (watcher.stalled()) {
            child->kill();
            (void)child->wait(std::nullopt);
            return fail(render::video::stalled_sentence(watch));
        }
        pollfd fds[2];
        nfds_t count = 0;
        // A closed pipe is left out of the poll and keeps index -1, so its branch below is
        // skipped; with only the error pipe open, err_index is 0.
        int out_index = -1, err_index = -1;
        if (child->output_fd() >= 0) {
            out_index = static_cast<int>(count);
            fds[count++] = {child->output_fd(), POLLIN, 0};
        }
        if (child->error_fd() >= 0) {
            err_index = static_cast<int>(count);
            fds[count++] = {child->error_fd(), POLLIN, 0};
        }
        // The 100 ms limit brings the loop back to the cancel and stall checks even when ffmpeg is
        // silent.
        int rc = ::poll(fds, count, 100);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (rc == 0) continue;
        // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only the read
        // of 0 bytes closes the pipe and lets the loop end.
        if (err_index >= 0 && fds[err_index].revents) {
            ssize_t n = ::read(child->error_fd(), chunk, sizeof chunk);
            if (n > 0) {
                watcher.piped(static_cast<std::uint64_t>(n));
                render::video::keep_tail(kept_errors, std::string_view(chunk, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                child->close_error();  // end of stream, or a read error ends the reading
            }
        }
        if (out_index >= 0 && fds[out_index].revents) {
            ssize_t n = ::read(child->output_fd(), chunk, sizeof chunk);
            if (n > 0) {
                watcher.piped(static_cast<std::uint64_t>(n));
                pending_line.append(chunk, static_cast<std::size_t>(n));
                std::size_t newline;
                // A read may stop inside a line: "frame=4" stays pending until "5" and its line
                // feed arrive, and is then reported as 45.
                while ((newline = pending_line.find('\n')) != std::string::npos) {
                    report(std::string_view(pending_line).substr(0, newline));
                    pending_line.erase(0, newline + 1);
                }
                // A progress line is short; anything this long without a line feed is not one.
                if (pending_line.size() > 65536) pending_line.clear();
            } else if (n == 0) {
                child->close_output();
            } else if (errno != EINTR && errno != EAGAIN) {
                return fail(os_error(errno));
            }
        }
    }

    auto exit = child->wait(std::nullopt);
    if (!exit) return fail(render::video::child_failure(exit.error()));
    if (!(*exit)->success()) {
        // The kept tail may begin inside a multi-byte character, so it is made valid UTF-8 before
        // its last characters are counted.
        return fail("FFmpeg export failed: " + utf8::last_characters(utf8::lossy(kept_errors), 4000));
    }
    // The last progress line may fall short of the full length, so success itself reports
    // completion.
    on_fraction(1.0);
    return {};
}

}  // namespace quorvelle::exports
