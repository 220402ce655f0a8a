#include "capture/capture_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

#include "capture_tracks/capture_tracks.h"
#include "common/atomic_write.h"
#include "common/file.h"
#include "common/log.h"
#include "common/movie_fragments.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "json/number.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::capture {
namespace {

constexpr const char* in_progress = "A recording is already in progress.";
constexpr const char* selection_cancelled = "Capture selection cancelled.";
constexpr const char* stopped_unexpectedly = "The screen recording stopped unexpectedly. Please start a new take.";
constexpr const char* no_recording = "There is no recording in progress.";
constexpr const char* start_cancelled = "The recording was cancelled before it started.";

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

std::optional<std::uintmax_t> size_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// True when the movie's size changed since `seen` (which is updated): the recorder is
// still writing it.
bool movie_grew(const std::filesystem::path& movie, std::optional<std::uintmax_t>& seen) {
    auto now = size_of(movie);
    bool grew = now != seen;
    seen = now;
    return grew;
}

std::filesystem::path owner_file(const std::filesystem::path& movie) { return movie.string() + ".owner.json"; }

// The device of the folder that holds `file`, when the folder can be seen.
std::optional<std::uint64_t> folder_device(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(seen.st_dev);
}

void remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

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

// A start that never became ready made no take: what its killed recorder began under the
// take's own name (chosen fresh for this start, so nobody else's) goes with it, instead of
// lying in the recordings folder as a movie no record names.
void discard_unready_take(const std::filesystem::path& movie) {
    std::error_code ignored;
    std::filesystem::remove(side_offsets_file(movie), ignored);
    for (const char* suffix : {"", ".cursor.json", ".microphone-original.m4a", ".webcam-original.mp4"})
        std::filesystem::remove(movie.string() + suffix, ignored);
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
    if (starting_) return {{"recording", false}, {"starting", true}};
    if (stopping_) return {{"recording", false}, {"stopping", true}};
    if (!running_) {
        if (!prepared_) {
            if (ended_failure_) return {{"recording", false}, {"error", *ended_failure_}};
            return {{"recording", false}};
        }
        if (prepared_->recorder.has_exited()) {
            prepared_.reset();
            return {{"recording", false}};
        }
        return {{"recording", false}, {"selection", prepared_->selection}};
    }
    if (running_->seen_ended) return {{"recording", false}, {"error", stopped_unexpectedly}};
    return {{"recording", true}, {"startedAt", running_->started_at}};
}

Result<CaptureSelectionAttempt> CaptureManager::begin_prepare(const nlohmann::json& params) {
    if (closed_) return fail(shutting_down);
    auto helper = TRY(helper_path());
    if (running_ || busy()) return fail(in_progress);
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
    ended_failure_.reset();
    ended_waiting_.reset();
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
    if (!pending_ || pending_->selection_id != attempt.selection_id())
        return fail(closed_ ? shutting_down : selection_cancelled);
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

Result<nlohmann::json> StartAttempt::wait() {
    auto ready = wait_for_event(lines_, "ready", after(limit_), &cancel_);
    if (!ready) return fail(stop_text(ready.error(), timed_out_.c_str(), cancelled_.c_str()));
    return std::move(*ready);
}

Result<nlohmann::json> CaptureManager::start(const nlohmann::json& params, const TakeOwner& owner) {
    auto attempt = TRY(begin_start(params, owner));
    auto ready = attempt.wait();
    return finish_start(std::move(attempt), std::move(ready));
}

Result<StartAttempt> CaptureManager::begin_start(const nlohmann::json& params, const TakeOwner& owner) {
    // A recorder started now would outlive the core, its take kept by nobody.
    if (closed_) return fail(shutting_down);
    // Refused before anything is ended: the start or stop under way is someone's take.
    if (busy()) return fail(in_progress);
    previews_.cancel();
    ended_failure_.reset();
    ended_waiting_.reset();
    starting_owner_ = owner;
    if (params.contains("selectionId")) {
        if (running_) return fail(in_progress);
        return start_prepared(params);
    }
    return start_direct(params);
}

StartAttempt CaptureManager::keep_starting(RecorderProcess recorder, LineReader lines, std::filesystem::path path,
                                           milliseconds limit, std::string timed_out, std::string cancelled) {
    auto [sender, receiver] = cancel_channel();
    std::string start_id = model::id();
    starting_.emplace(StartingCapture{std::move(recorder), std::move(path), start_id, std::move(sender)});
    return StartAttempt(std::move(lines), std::move(start_id), std::move(receiver), limit, std::move(timed_out),
                        std::move(cancelled));
}

void CaptureManager::end_start() {
    if (!starting_) return;
    StartingCapture starting = std::move(*starting_);
    starting_.reset();
    // The waiter is told first, so it answers "cancelled" rather than seeing the killed
    // recorder's output end.
    starting.cancel.fire();
    kill_and_reap(starting.recorder.child);
    discard_unready_take(starting.path);
}

Result<nlohmann::json> CaptureManager::finish_start(StartAttempt attempt, Result<nlohmann::json> ready) {
    // Ended meanwhile (cancel, a stop, a shutdown): whoever ended it killed its recorder.
    if (!starting_ || starting_->start_id != attempt.start_id_) {
        if (closed_) return fail(shutting_down);
        return fail(ready ? attempt.cancelled_ : ready.error());
    }
    StartingCapture starting = std::move(*starting_);
    starting_.reset();
    if (!ready) {
        kill_and_reap(starting.recorder.child);
        discard_unready_take(starting.path);
        return fail(ready.error());
    }
    return begin_running(std::move(starting.recorder), std::move(attempt.lines_), std::move(starting.path));
}

nlohmann::json CaptureManager::begin_running(RecorderProcess recorder, LineReader lines, std::filesystem::path path) {
    auto started_at = rfc3339_now();
    // Which project the take is for, beside the movie: should this process die during
    // the take, the recorder still finishes it, and the next start imports it there.
    // It is also the take's record until it is imported, whatever becomes of the recorder.
    // The recording goes on without it when it cannot be written.
    (void)write_take_owner(path, starting_owner_);
    running_.reset();
    running_.emplace(RunningCapture{std::move(recorder), std::move(lines), std::move(path), started_at, std::nullopt,
                                    starting_owner_});
    return {{"recording", true}, {"startedAt", started_at}};
}

bool CaptureManager::running_take_ended() {
    if (!running_) return false;
    if (!running_->seen_ended) running_->seen_ended = running_->recorder.has_exited();
    return running_->seen_ended;
}

void CaptureManager::report_ended(std::string sentence, std::optional<std::filesystem::path> waiting,
                                  std::string once_imported, std::string once_elsewhere) {
    ended_failure_ = std::move(sentence);
    ended_waiting_ = std::move(waiting);
    ended_once_imported_ = std::move(once_imported);
    ended_once_elsewhere_ = std::move(once_elsewhere);
}

void CaptureManager::waiting_take_changed(const std::filesystem::path& movie, std::string sentence) {
    if (ended_failure_ && ended_waiting_ == movie) ended_failure_ = std::move(sentence);
}

bool CaptureManager::left_take_imported(const std::filesystem::path& movie, bool elsewhere) {
    if (!ended_failure_ || ended_waiting_ != movie) return false;
    ended_failure_ = elsewhere && !ended_once_elsewhere_.empty() ? ended_once_elsewhere_ : ended_once_imported_;
    ended_waiting_.reset();
    return true;
}

void CaptureManager::name_saved_file(const std::string& project_id, const std::string& project_name,
                                     const std::optional<std::string>& previous, const std::string& saved_file,
                                     bool (*same_file)(const std::string&, const std::string&)) {
    if (!starting_ || starting_owner_.project_id != project_id) return;
    const auto& had = starting_owner_.saved_file;
    if (had ? !previous || !same_file(*had, *previous) : previous.has_value()) return;
    starting_owner_.project_name = project_name;
    starting_owner_.saved_file = saved_file;
    starting_owner_.file_unknown = false;
    starting_owner_.saved_file_device.reset();
    starting_owner_.never_written = false;
}

std::optional<std::filesystem::path> CaptureManager::running_movie() const {
    if (running_) return running_->path;
    return stopping_;
}

std::optional<Result<CapturedMedia>> CaptureManager::collect_ended_take() {
    if (!running_take_ended()) return std::nullopt;
    // Until the engine reports, what is said is why the take ended, never that it was
    // lost: the take is whole or kept.
    auto media = stop();
    ended_failure_ = media ? media->failure.value_or(stopped_from_outside) : media.error();
    return media;
}

Result<StartAttempt> CaptureManager::start_prepared(const nlohmann::json& params) {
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
    auto sent = [&]() -> Result<void> {
        if (child.input_fd() < 0) return fail("Recorder input closed");
        return write_all(child.input_fd(), json::write(options) + "\n");
    }();
    if (!sent) {
        kill_and_reap(child);
        return fail(sent.error());
    }
    return keep_starting(std::move(prepared.recorder), std::move(prepared.lines), std::move(prepared.path),
                         limits_.prepared_ready, "Recording did not start in time.", start_cancelled);
}

Result<StartAttempt> CaptureManager::start_direct(const nlohmann::json& params) {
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
    const bool picker = source_type == "picker";
    return keep_starting(RecorderProcess{std::move(*child), std::nullopt}, std::move(*lines), std::move(path),
                         picker ? limits_.picker_ready : limits_.direct_ready,
                         picker ? "Window selection timed out. Choose a window to try again."
                                : "Recording did not start. Check that Quorvelle can open the X display (DISPLAY), "
                                  "then try again.",
                         picker ? selection_cancelled : start_cancelled);
}

Result<CapturedMedia> CaptureManager::stop() {
    auto attempt = TRY(begin_stop());
    auto media = attempt.wait();
    end_stop(attempt.movie());
    return media;
}

Result<StopAttempt> CaptureManager::begin_stop() {
    // A stop during a start: the user no longer wants the take that has not begun.
    end_start();
    // A take that ended by itself was already collected: its report is the answer.
    if (!running_) return fail(ended_failure_ ? *ended_failure_ : std::string(no_recording));
    RunningCapture take = std::move(*running_);
    running_.reset();
    std::optional<std::string> write_failure;
    auto& child = take.recorder.child;
    if (child.input_fd() >= 0) {
        // A recorder that already ended (a signal, a failure) cannot take the line; what
        // it said before it ended is read all the same.
        if (auto written = write_all(child.input_fd(), "stop\n"); !written) write_failure = written.error();
        child.close_input();
    }
    stopping_ = take.path;
    return StopAttempt(std::move(take), limits_, std::move(write_failure));
}

void CaptureManager::end_stop(const std::filesystem::path& movie) {
    if (stopping_ == movie) stopping_.reset();
}

Result<CapturedMedia> StopAttempt::wait() {
    auto media = [&]() -> Result<CapturedMedia> {
        // Every event up to "finished" or the end of the output: an "error" line is kept,
        // since a take that failed while recording still follows it with "finished" when
        // its movie plays. A recorder that is still writing (a slow disk) is waited for as
        // long as it runs, up to the longer limit.
        auto& take = take_;
        const auto started = process::Clock::now();
        auto deadline = after(limits_.finish);
        std::optional<std::uintmax_t> movie_size = size_of(take.path);
        std::optional<nlohmann::json> finished;
        for (;;) {
            auto line = take.lines.next_line(deadline, nullptr);
            if (!line) {
                if (line.error().kind != WaitStop::Kind::timed_out) return fail(line.error().text);
                const bool long_wait = process::Clock::now() - started >= limits_.finish_while_writing;
                if (take.recorder.has_exited() || !movie_grew(take.path, movie_size) || long_wait)
                    return fail(long_wait ? "The recording is still being written to disk; it stays in " +
                                                take.path.string() + "."
                                          : std::string("The recording could not finish within 30 seconds."));
                deadline = std::min(process::Clock::now() + limits_.finish, started + limits_.finish_while_writing);
                continue;
            }
            if (!*line) break;
            auto value = json::read(**line, json::ReadLimits{.duplicate_keys = json::DuplicateKeys::keep_last});
            if (!value || !value->is_object()) continue;
            auto event = value->find("event");
            if (event == value->end() || !event->is_string()) continue;
            if (*event == "error" && !take.failure) take.failure = event_error(*value);
            if (*event == "finished") {
                finished = std::move(*value);
                if (auto dropped = finished->find("droppedFrames");
                    dropped != finished->end() && dropped->is_number_integer())
                    log_line("A take was recorded at " + take.path.string() + "; the recorder dropped " +
                             std::to_string(dropped->get<long long>()) + " of its frames.");
                break;
            }
        }
        if (!finished) {
            // Killed (or crashed) before "finished": the movie on disk is the take as far as
            // it plays. Its end is waited for first, so nothing writes the movie any more.
            auto exit = take.recorder.wait(after(limits_.exit));
            if (exit && *exit && is_file(take.path)) return unfinished_take(take.path, take.failure);
            if (take.failure) return fail(*take.failure);
            if (write_failure_) return fail("The recorder stopped unexpectedly: " + *write_failure_);
            return fail(exited_early);
        }
        // The records beside the movie stay until the engine imported the take: should the
        // import fail (a full disk), the take is brought in later from them.
        const bool kept_after_failure = finished->contains("error");
        auto exit = take.recorder.wait(after(limits_.exit));
        if (!exit) return fail(exit.error().detail);
        if (!*exit) return fail("The recording process did not exit cleanly.");
        // A take that failed ends its recorder with status 1 after "finished": the take is
        // still good, and its sentence travels with it.
        if (!(*exit)->success() && !kept_after_failure) return fail("The recording could not be finalized.");
        return take_from_finished(take.path, *finished);
    }();
    if (media) media->owner = take_.owner;
    // A recorder that did not finish as it should is let go rather than killed: it may
    // still be writing the movie the user wants to keep.
    if (!media && !take_.recorder.ended) release(std::move(take_.recorder.child));
    return media;
}

void CaptureManager::close() {
    closed_ = true;
    previews_.close();
    cancel();
}

nlohmann::json CaptureManager::left_out_takes() const {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [movie, sentence] : left_out_) {
        if (!is_file(movie)) continue;
        nlohmann::json files = nlohmann::json::array({movie.string()});
        for (const char* track : {"microphone", "webcam"})
            for (const auto& side : {capture_tracks::side_file(movie, track), capture_tracks::aligned_file(movie, track)})
                if (is_file(side)) files.push_back(side);
        listed.push_back({{"recording", movie.string()}, {"files", std::move(files)}, {"reason", sentence}});
    }
    return listed;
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
    end_start();
    return {{"cancelled", true}};
}

Result<CapturedMedia> take_from_finished(const std::filesystem::path& movie, const nlohmann::json& finished) {
    auto duration = take_duration(finished);
    if (!duration || !is_file(movie)) return fail("The screen recording contains no video frames.");
    CapturedMedia media;
    media.path = movie;
    media.duration = *duration;
    if (auto error = finished.find("error"); error != finished.end()) media.failure = event_error(finished);
    auto cursor = read_cursor_file(movie);
    if (cursor) {
        media.cursor = std::move(*cursor);
    } else if (!media.failure) {
        return fail(cursor.error());
    }
    media.finished = finished;
    return media;
}

Result<CapturedMedia> unfinished_take(const std::filesystem::path& movie, std::optional<std::string> failure) {
    if (!is_file(movie)) return fail("The screen recording contains no video frames.");
    (void)cut_torn_fragment(movie);
    CapturedMedia media;
    media.path = movie;
    media.unfinished = true;
    media.failure = failure ? std::move(failure) : std::string(recorder_killed);
    // The cursor file is written at the finish: a killed take usually has none.
    if (auto cursor = read_cursor_file(movie)) media.cursor = std::move(*cursor);
    return media;
}

std::filesystem::path side_offsets_file(const std::filesystem::path& movie) { return movie.string() + ".sides.json"; }

namespace {
// A side file the recorder could not finish plays up to its last whole fragment: it is cut
// back to them. False, with the file removed and a log line naming it, when none is left.
bool keep_whole_fragments(const std::filesystem::path& side, const std::string& track, std::string_view why) {
    (void)cut_torn_fragment(side);
    // Removed only when it holds no sample at all: a complete file the recorder did not
    // write in fragments (an earlier or another recorder) holds the sound all the same.
    if (may_hold_samples(side)) return true;
    remove_file(side);
    log_line("The " + track + " recording of a take " + std::string(why) + " could not be kept (it holds no whole " +
             "fragment) and was removed: " + side.string());
    return false;
}
}  // namespace

std::vector<SideTrack> side_tracks_to_align(CapturedMedia& media) {
    std::vector<SideTrack> sides;
    if (!media.unfinished) {
        if (!media.finished.is_object()) return sides;
        for (const char* track : {"microphone", "webcam"}) {
            auto member = media.finished.find(track);
            if (member == media.finished.end()) continue;
            // Cut short while the take went on (a full disk): aligned as far as it plays.
            if (member->is_object() && member->value("unfinished", false) && member->contains("path") &&
                (*member)["path"].is_string() &&
                !keep_whole_fragments((*member)["path"].get<std::string>(), track, "whose file was cut short"))
                continue;
            sides.push_back({track, media.finished});
        }
        return sides;
    }
    nlohmann::json offsets;
    if (auto bytes = read_file(side_offsets_file(media.path))) {
        auto value = json::read(*bytes);
        if (value && value->is_object()) offsets = std::move(*value);
    }
    for (const char* track : {"microphone", "webcam"}) {
        const std::filesystem::path side = capture_tracks::side_file(media.path, track);
        if (!is_file(side)) continue;
        if (!keep_whole_fragments(side, track, "that ended early")) continue;
        // The offset the recorder wrote when the recording began; a take of an earlier
        // recorder has none, and its side file is taken to start with the movie.
        nlohmann::json record = {{track, {{"path", side.string()}, {"offset", 0.0}}}};
        if (auto member = offsets.find(track); member != offsets.end()) record[track] = *member;
        sides.push_back({track, std::move(record)});
    }
    return sides;
}

Result<void> keep_finished_record(const CapturedMedia& media) {
    if (media.unfinished || !media.finished.is_object()) return {};
    const std::filesystem::path record = media.path.string() + ".finished.json";
    std::error_code ec;
    if (std::filesystem::exists(record, ec) || ec) return {};
    return atomic_write(record, json::write(media.finished));
}

Result<void> align_side_track(CapturedMedia& media, const SideTrack& side, milliseconds align_limit) {
    const auto aligned_file = capture_tracks::aligned_file(media.path, side.track);
    remove_file(aligned_file);
    auto aligned = capture_tracks::align(media.path, side.track, media.duration, side.record, align_limit);
    if (!aligned || !*aligned) {
        remove_file(aligned_file);
        return fail(aligned ? "the " + side.track + " recording was not aligned" : aligned.error());
    }
    (side.track == "microphone" ? media.microphone : media.webcam) = std::move(**aligned);
    return {};
}

bool recorder_holds(const std::filesystem::path& movie) {
    UniqueFd fd(::open(movie.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Result<CapturedMedia> take_from_left(const LeftTake& take) {
    auto media = take.finished.is_object() ? take_from_finished(take.movie, take.finished)
                                           : unfinished_take(take.movie, std::nullopt);
    if (media) media->owner = take.owner;
    return media;
}

namespace {
constexpr std::string_view finished_suffix = ".finished.json";
constexpr std::string_view owner_suffix = ".owner.json";
}  // namespace

std::optional<LeftTake> left_take(const std::filesystem::path& movie) {
    const std::filesystem::path finished_file = movie.string() + std::string(finished_suffix);
    std::error_code ec;
    const bool has_records = std::filesystem::exists(owner_file(movie), ec) || std::filesystem::exists(finished_file, ec);
    if (!has_records || !is_file(movie) || recorder_holds(movie)) return std::nullopt;
    // Without an owner record the take's project is unknown, and so exists nowhere.
    LeftTake take{movie, read_take_owner(movie).value_or(TakeOwner{}), nullptr};
    if (auto bytes = read_file(finished_file)) {
        auto finished = json::read(*bytes);
        if (finished && finished->is_object()) take.finished = std::move(*finished);
    }
    return take;
}

std::vector<std::filesystem::path> take_movies(const std::filesystem::path& recordings_dir,
                                               const std::optional<std::filesystem::path>& except) {
    std::error_code ec;
    std::set<std::filesystem::path> movies;
    for (std::filesystem::directory_iterator it(recordings_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view suffix : {finished_suffix, owner_suffix})
            if (name.size() > suffix.size() && name.ends_with(suffix))
                movies.insert(it->path().parent_path() / name.substr(0, name.size() - suffix.size()));
    }
    if (except) movies.erase(*except);
    return {movies.begin(), movies.end()};  // in the order of their names, so the oldest comes first
}

std::vector<LeftTake> left_takes(const std::filesystem::path& recordings_dir,
                                 const std::optional<std::filesystem::path>& except) {
    std::vector<LeftTake> found;
    for (const auto& movie : take_movies(recordings_dir, except))
        if (auto take = left_take(movie)) found.push_back(std::move(*take));
    return found;
}

std::optional<TakeOwner> read_take_owner(const std::filesystem::path& movie) {
    auto bytes = read_file(owner_file(movie));
    if (!bytes) return std::nullopt;
    auto value = json::read(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    TakeOwner owner;
    if (auto id = value->find("projectId"); id != value->end() && id->is_string())
        owner.project_id = id->get<std::string>();
    if (auto name = value->find("projectName"); name != value->end() && name->is_string())
        owner.project_name = name->get<std::string>();
    if (auto file = value->find("savedFile"); file != value->end()) {
        if (file->is_string()) owner.saved_file = file->get<std::string>();
    } else {
        // Records of earlier builds say only whether the project was written: one that was
        // may well have a saved file somewhere.
        auto written = value->find("projectWritten");
        owner.file_unknown = written == value->end() || !written->is_boolean() || written->get<bool>();
    }
    if (auto device = value->find("savedFileDevice"); device != value->end() && device->is_number_unsigned())
        owner.saved_file_device = device->get<std::uint64_t>();
    if (auto written = value->find("projectWritten"); written != value->end() && written->is_boolean())
        owner.never_written = !written->get<bool>();
    return owner;
}

Result<void> write_take_owner(const std::filesystem::path& movie, const TakeOwner& owner) {
    nlohmann::json record = {{"projectId", owner.project_id},
                             {"projectName", owner.project_name},
                             {"savedFile", owner.saved_file ? nlohmann::json(*owner.saved_file) : nlohmann::json()}};
    // The drive the saved file is on now, so that a later look tells a drive that is away
    // from a file that is gone.
    if (owner.saved_file)
        if (auto device = folder_device(*owner.saved_file)) record["savedFileDevice"] = *device;
    if (owner.never_written) record["projectWritten"] = false;
    return atomic_write(owner_file(movie), json::write(record));
}

void forget_left_take(const std::filesystem::path& movie) {
    std::error_code ec;
    std::filesystem::remove(movie.string() + ".finished.json", ec);
    std::filesystem::remove(owner_file(movie), ec);
    std::filesystem::remove(side_offsets_file(movie), ec);
}

Result<std::vector<model::CursorPoint>> read_cursor_file(const std::filesystem::path& movie) {
    const std::filesystem::path path = utf8::lossy(movie.string()) + ".cursor.json";
    auto bytes = read_file(path);
    if (!bytes) return fail("The recording was saved, but cursor metadata could not be read: " + bytes.error());
    auto value = json::read(*bytes);
    if (!value) return fail("Invalid cursor metadata: " + value.error());
    auto samples = model::read_cursor_points(std::move(*value));
    if (!samples) return fail("Invalid cursor metadata: " + samples.error());
    return samples;
}

}  // namespace quorvelle::capture
