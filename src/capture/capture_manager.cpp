#include "capture/capture_manager.h"

#include <cmath>
#include <system_error>

#include "capture_tracks/capture_tracks.h"
#include "common/file.h"
#include "json/number.h"
#include "json/read.h"
#include "json/write.h"
#include "media/utf8.h"

namespace quorvelle::capture {
namespace {

constexpr const char* in_progress = "A recording is already in progress.";
constexpr const char* selection_cancelled = "Capture selection cancelled.";

std::string system_text(const std::error_code& ec) { return os_error(ec.value()); }

Result<void> make_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(system_text(ec));
    return {};
}

// The text a failed wait on the recorder ends with.
std::string stop_text(const WaitStop& stop, const char* timed_out, const char* cancelled = selection_cancelled) {
    switch (stop.kind) {
        case WaitStop::Kind::timed_out: return timed_out;
        case WaitStop::Kind::cancelled: return cancelled;
        case WaitStop::Kind::failed: return stop.text;
    }
    return stop.text;
}

process::Deadline after(milliseconds limit) { return process::Clock::now() + limit; }

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A take's length must be a real, positive duration of at most a day.
std::optional<double> take_duration(const nlohmann::json& finished) {
    auto member = finished.find("duration");
    if (member == finished.end() || !member->is_number()) return std::nullopt;
    double duration = member->get<double>();
    if (!std::isfinite(duration) || duration <= 0 || duration > 86400) return std::nullopt;
    return duration;
}

}  // namespace

// ---- selection attempt ----

Result<nlohmann::json> CaptureSelectionAttempt::wait(milliseconds limit) {
    auto selected = wait_for_event(lines_, "selected", after(limit), &cancel_);
    if (!selected) return fail(stop_text(selected.error(), "Capture selection timed out."));
    return std::move(*selected);
}

// ---- manager ----

CaptureManager::CaptureManager(const std::filesystem::path& data_dir, TimeLimits limits)
    : recordings_dir_(data_dir / "recordings"), limits_(limits) {}

nlohmann::json CaptureManager::status() {
    previews_.reap_abandoned();
    if (pending_ && pending_->cancel.receiver_gone()) {
        pending_->recorder.child.kill();
        pending_.reset();  // the handle reaps the killed recorder in the background
    }
    if (pending_) return {{"recording", false}, {"selecting", true}};
    if (!running_) {
        if (!prepared_) return {{"recording", false}};
        if (prepared_->recorder.has_exited()) {
            prepared_.reset();
            return {{"recording", false}};
        }
        return {{"recording", false}, {"selection", prepared_->selection}};
    }
    if (running_->recorder.has_exited()) {
        return {{"recording", false}, {"error", "The screen recording stopped unexpectedly. Please start a new take."}};
    }
    return {{"recording", true}, {"startedAt", running_->started_at}};
}

Result<CaptureSelectionAttempt> CaptureManager::begin_prepare(const nlohmann::json& params) {
    auto helper = TRY(helper_path());
    if (running_) return fail(in_progress);
    std::string source_type = "display";
    if (auto type = params.find("sourceType"); type != params.end()) {
        if (!type->is_string() || (*type != "display" && *type != "window" && *type != "area")) {
            return fail("sourceType must be display, window, or area.");
        }
        source_type = type->get<std::string>();
    }
    auto source_id = TRY(parse_source_id(params));
    if (source_type == "area" && source_id) return fail("Area selection does not accept a sourceId.");
    cancel();
    TRY(make_folder(recordings_dir_));
    auto path = new_take_path(recordings_dir_);
    auto child = TRY(start_recorder(
        helper, {"prepare", path.string(), source_type, source_id ? std::to_string(*source_id) : "default"}));
    auto lines = LineReader::duplicate(child.output_fd());
    if (!lines) {
        kill_and_reap(child);
        return fail(lines.error());
    }
    child.close_output();
    auto [sender, receiver] = cancel_channel();
    PendingCapture pending{RecorderProcess{std::move(child), std::nullopt}, path, model::id(), std::move(sender)};
    CaptureSelectionAttempt attempt(std::move(*lines), pending.selection_id, std::move(receiver));
    pending_.emplace(std::move(pending));
    return attempt;
}

Result<nlohmann::json> CaptureManager::finish_prepare(CaptureSelectionAttempt attempt,
                                                      Result<nlohmann::json> waited) {
    if (!pending_ || pending_->selection_id != attempt.selection_id()) return fail(selection_cancelled);
    PendingCapture pending = std::move(*pending_);
    pending_.reset();
    if (!waited || !waited->is_object()) {
        kill_and_reap(pending.recorder.child);
        return fail(waited ? std::string("Invalid selection response") : waited.error());
    }
    nlohmann::json selection = std::move(*waited);
    selection.erase("event");
    selection["selectionId"] = pending.selection_id;
    prepared_.reset();  // an older prepared target's recorder is killed with its handle
    prepared_.emplace(PreparedCapture{std::move(pending.recorder), std::move(attempt.lines_), pending.path,
                                      pending.selection_id, selection});
    return selection;
}

Result<nlohmann::json> CaptureManager::start(const nlohmann::json& params) {
    previews_.cancel();
    if (params.contains("selectionId")) {
        if (running_) return fail(in_progress);
        return start_prepared(params);
    }
    return start_direct(params);
}

nlohmann::json CaptureManager::begin_running(RecorderProcess recorder, LineReader lines, std::filesystem::path path) {
    auto started_at = rfc3339_now();
    running_.reset();
    running_.emplace(RunningCapture{std::move(recorder), std::move(lines), std::move(path), started_at});
    return {{"recording", true}, {"startedAt", started_at}};
}

Result<nlohmann::json> CaptureManager::start_prepared(const nlohmann::json& params) {
    const auto& id = params["selectionId"];
    if (!id.is_string()) return fail("Invalid selection ID.");
    if (!prepared_) return fail("Choose a capture target first.");
    if (prepared_->selection_id != id.get_ref<const std::string&>()) {
        return fail("The capture selection changed. Choose the target again.");
    }
    auto options = TRY(recording_options(params));
    PreparedCapture prepared = std::move(*prepared_);
    prepared_.reset();
    auto& child = prepared.recorder.child;
    auto started = [&]() -> Result<nlohmann::json> {
        if (child.input_fd() < 0) return fail("Recorder input closed");
        TRY(write_all(child.input_fd(), json::write(options) + "\n"));
        auto ready = wait_for_event(prepared.lines, "ready", after(limits_.prepared_ready));
        if (!ready) return fail(stop_text(ready.error(), "Recording did not start in time."));
        return std::move(*ready);
    }();
    if (!started) {
        kill_and_reap(child);
        return fail(started.error());
    }
    return begin_running(std::move(prepared.recorder), std::move(prepared.lines), prepared.path);
}

Result<nlohmann::json> CaptureManager::start_direct(const nlohmann::json& params) {
    cancel();
    if (running_) {
        if (!running_->recorder.has_exited()) return fail(in_progress);
        running_.reset();
    }
    auto helper = TRY(helper_path());
    std::string source_type = "picker";
    if (auto type = params.find("sourceType"); type != params.end()) {
        if (!type->is_string() || (*type != "picker" && *type != "display" && *type != "window")) {
            return fail("sourceType must be picker, display, or window.");
        }
        source_type = type->get<std::string>();
    }
    auto source_id = TRY(parse_source_id(params));
    if (source_type == "window" && !source_id) return fail("Choose a window before recording.");
    // A frame rate that is not a whole number counts as absent.
    auto member = params.find("fps");
    std::uint64_t fps = member == params.end() ? 60 : json::whole_number(*member).value_or(60);
    if (fps != 30 && fps != 60) return fail("Capture frame rate must be 30 or 60 fps.");
    auto microphone = TRY(device_id(params, "microphoneId"));
    auto webcam = TRY(device_id(params, "webcamId"));
    auto audio = params.find("systemAudio");
    if (audio == params.end()) audio = params.find("audio");
    bool system_audio = audio != params.end() && *audio == true;

    if (auto made = make_folder(recordings_dir_); !made) {
        return fail("Cannot create the recording folder: " + made.error());
    }
    auto path = new_take_path(recordings_dir_);
    auto child = start_recorder(helper, {"record", path.string(), source_type,
                                         source_id ? std::to_string(*source_id) : "default", std::to_string(fps),
                                         system_audio ? "audio" : "silent", microphone.value_or("off"),
                                         webcam.value_or("off")});
    if (!child) return fail("Could not start the screen recorder: " + child.error());
    auto lines = LineReader::duplicate(child->output_fd());
    if (!lines) {
        kill_and_reap(*child);
        return fail(lines.error());
    }
    child->close_output();
    bool picker = source_type == "picker";
    auto ready = wait_for_event(*lines, "ready", after(picker ? limits_.picker_ready : limits_.direct_ready));
    if (!ready) {
        kill_and_reap(*child);
        return fail(stop_text(ready.error(), picker ? "Window selection timed out. Choose a window to try again."
                                                    : "Recording did not start. Check that Quorvelle can open the X "
                                                      "display (DISPLAY), then try again."));
    }
    return begin_running(RecorderProcess{std::move(*child), std::nullopt}, std::move(*lines), path);
}

Result<CapturedMedia> CaptureManager::stop() {
    if (!running_) return fail("There is no recording in progress.");
    RunningCapture take = std::move(*running_);
    running_.reset();
    auto media = finish_take(take);
    // A recorder that did not finish as it should is let go rather than killed: it may
    // still be writing the movie the user wants to keep.
    if (!media && !take.recorder.ended) release(std::move(take.recorder.child));
    return media;
}

Result<CapturedMedia> CaptureManager::finish_take(RunningCapture& take) {
    auto& child = take.recorder.child;
    if (child.input_fd() >= 0) {
        auto written = write_all(child.input_fd(), "stop\n");
        child.close_input();
        if (!written) return fail("The recorder stopped unexpectedly: " + written.error());
    }
    auto finished = wait_for_event(take.lines, "finished", after(limits_.finish));
    if (!finished) return fail(stop_text(finished.error(), "The recording could not finish within 30 seconds."));
    auto exit = take.recorder.wait(after(limits_.exit));
    if (!exit) return fail(exit.error().detail);
    if (!*exit) return fail("The recording process did not exit cleanly.");
    if (!(*exit)->success()) return fail("The recording could not be finalized.");

    auto duration = take_duration(*finished);
    if (!duration || !is_file(take.path)) return fail("The screen recording contains no video frames.");
    CapturedMedia media;
    media.path = take.path;
    media.duration = *duration;
    media.cursor = TRY(read_cursor_file(take.path));
    media.microphone = TRY(capture_tracks::align(take.path, "microphone", *duration, *finished, limits_.align));
    media.webcam = TRY(capture_tracks::align(take.path, "webcam", *duration, *finished, limits_.align));
    return media;
}

nlohmann::json CaptureManager::cancel() {
    previews_.cancel();
    if (pending_) {
        PendingCapture pending = std::move(*pending_);
        pending_.reset();
        // The waiter is told first, so it answers "cancelled" rather than seeing the
        // killed recorder's output end.
        pending.cancel.fire();
        kill_and_reap(pending.recorder.child);
    }
    if (prepared_) {
        PreparedCapture prepared = std::move(*prepared_);
        prepared_.reset();
        kill_and_reap(prepared.recorder.child);
    }
    return {{"cancelled", true}};
}

Result<std::vector<model::CursorPoint>> read_cursor_file(const std::filesystem::path& movie) {
    const std::filesystem::path path = media::lossy_utf8(movie.string()) + ".cursor.json";
    auto bytes = read_file(path);
    if (!bytes) return fail("The recording was saved, but cursor metadata could not be read: " + bytes.error());
    auto value = json::read(*bytes);
    if (!value) return fail("Invalid cursor metadata: " + value.error());
    auto samples = model::read_cursor_points(std::move(*value));
    if (!samples) return fail("Invalid cursor metadata: " + samples.error());
    return samples;
}

}  // namespace quorvelle::capture
