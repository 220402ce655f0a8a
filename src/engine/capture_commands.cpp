#include "engine/capture_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/params.h"
#include "engine/saved_path.h"
#include "media/probe.h"

namespace quorvelle::engine {
namespace {

// Handlers that take their own permit answer this whatever the gate's reason.
Result<activity::Permit> capture_permit(AppState& state) {
    auto permit = state.activity.operation();
    if (!permit) return fail("An update is installing");
    return permit;
}

CapturedRecording to_recording(capture::CapturedMedia media, TakeProject project) {
    CapturedRecording recording;
    recording.movie = std::move(media.path);
    recording.duration = media.duration;
    recording.cursor = model::make_cursor(std::move(media.cursor));
    recording.microphone = std::move(media.microphone);
    recording.webcam = std::move(media.webcam);
    recording.project = std::move(project);
    return recording;
}

// The projects a take may enter, by where its own project can still be opened: from its
// saved file while that file exists and holds it; from nowhere when it was never saved
// or its file is gone or now holds another project, and then the take goes into the
// project that is current rather than wait for what can never come.
TakeProject take_project(const capture::TakeOwner& owner) {
    if (owner.saved_file && holds_project(*owner.saved_file, owner.project_id))
        return {owner.project_id, TakeProject::Enters::own_saved, owner.saved_file};
    if (owner.file_unknown) return {owner.project_id, TakeProject::Enters::own};
    return {owner.project_id, TakeProject::Enters::current};
}

// One take enters a project at a time: the stop's import, the collection of a take that
// ended by itself and the look for left takes would otherwise bring one take in twice.
// Taken before the capture lock, never after it.
std::mutex& take_imports() {
    static std::mutex imports;
    return imports;
}

// Guards the owner records between a rewrite (a project saved or opened names its file in
// the records of its takes) and their removal once a take is in, so that a rewrite never
// brings back the records of a take already imported. Taken after take_imports, and with
// no other lock held.
std::mutex& take_records() {
    static std::mutex records;
    return records;
}

// What a look does when another holds take_imports (a side file may be aligned there for
// minutes): waits for it, or is left out so that its command answers at once.
enum class IfBusy { wait, skip };

std::unique_lock<std::mutex> lock_imports(IfBusy if_busy) {
    if (if_busy == IfBusy::skip) return std::unique_lock(take_imports(), std::try_to_lock);
    return std::unique_lock(take_imports());
}

void forget_records(const std::filesystem::path& movie) {
    std::lock_guard records(take_records());
    capture::forget_left_take(movie);
}

// Takes that could not enter their project (its autosave could not be written), with the
// room the data folder had then: a later look tries again only once there is more, so a
// status asked every second on a full disk does not probe and import each time.
// Guarded by take_imports.
std::map<std::filesystem::path, std::uintmax_t>& waiting_for_room() {
    static std::map<std::filesystem::path, std::uintmax_t> waiting;
    return waiting;
}

// Takes whose side files could not be aligned after trying for long (the time limit),
// with when a later look may try again: only after as long again, so that statuses asked
// every second do not keep ffmpeg busy and the other commands waiting on take_imports.
// A quick failure (ffmpeg not starting, a full disk) is tried again at the next look.
// Guarded by take_imports.
std::map<std::filesystem::path, std::chrono::steady_clock::time_point>& sides_retry() {
    static std::map<std::filesystem::path, std::chrono::steady_clock::time_point> retry;
    return retry;
}

std::uintmax_t room_in(const std::filesystem::path& folder) {
    std::error_code ec;
    auto space = std::filesystem::space(folder, ec);
    return ec ? 0 : space.available;
}

std::string without_period(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The answer for a take that was kept through a failure: the reason, then the outcome.
std::string kept_sentence(const std::string& reason) {
    return without_period(reason) + "; the take was kept and added to the project.";
}

// The start of a sentence about a kept take: the reason first, when there is one.
std::string the_take(const std::optional<std::string>& reason) {
    return reason ? without_period(*reason) + "; the take" : std::string("The take");
}

// The answer for a take whose own project can no longer be opened, so that it went into
// the project that is open now.
std::string elsewhere_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                               const std::string& project_name) {
    const std::string take = reason ? without_period(*reason) + "; the take at " : std::string("The take at ");
    const std::string own = project_name.empty() ? "its own project" : "its own project (" + project_name + ")";
    return take + movie.string() + " was added to the open project because " + own + " can no longer be opened.";
}

// The answer for a take whose side recordings could not be aligned yet: it stays out of
// the project, with its records and side files, until a later look aligns them.
std::string side_tracks_wait_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                      const std::string& why) {
    std::string said = why;  // ffmpeg's own text ends with a line feed
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ' || said.back() == '.')) said.pop_back();
    return the_take(reason) + " is kept at " + movie.string() +
           " and is added to the project once its microphone and webcam recordings can be aligned (" + said + ").";
}

// The answer for a take that waits while another project is current.
std::string take_waits_sentence(const std::optional<std::string>& reason = std::nullopt) {
    return the_take(reason) + " is kept and will be added to its project when that project is opened.";
}

// The answer for a take that could not enter the project yet (its autosave could not be
// written): where it waits, and why.
std::string waiting_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                             const std::string& why) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project once it can be saved (" +
           without_period(why) + ").";
}

bool in_project(const model::Project& project, const std::filesystem::path& movie) {
    for (const auto& source : project.sources) {
        std::error_code ec;
        if (std::filesystem::equivalent(source.path, movie, ec)) return true;
    }
    return false;
}

// Where a take stands against the current project.
enum class Standing { not_its_project, already_in, comes_in };

Standing standing(AppState& state, const TakeProject& project, const std::filesystem::path& movie) {
    const auto published = state.history.view();
    if (!admits(project, published->project, published->project_path)) return Standing::not_its_project;
    return in_project(published->project, movie) ? Standing::already_in : Standing::comes_in;
}

// Why a take did not come in, and whether a later look may still bring it in.
struct NotImported {
    enum class Why {
        unplayable,       // the movie does not play, or disagrees with its clock: left alone
        waits_for_room,   // the movie plays, only the project could not take it yet
        not_its_project,  // another project is current: the take waits for its own
        sides_wait,       // a side recording that plays could not be aligned: the next look tries again
    };
    Why why;
    std::string sentence;
};

// A take brought in: the client view after it (empty when it was in already), and
// whether it went into another project than its own (whose own can no longer be opened).
struct Brought {
    nlohmann::json view;
    bool elsewhere = false;
};

// Brings one take into a project it may enter (see take_project) and removes its
// records once it is there. Its side tracks are aligned here, without the capture lock.
// A take the recorder did not finish takes its movie's own length and keeps the side
// recordings that can be cut back to a playable file; when one that plays cannot be
// aligned, the take stays out with its records until a later look aligns it. While
// another project is current
// (also when one is put in place while the take is read) the take and its records are
// left as they are. When the movie plays but the import fails (the autosave cannot be
// written on a full disk), the records stay and a later look brings the take in; a movie
// that does not play is left alone by this process.
std::expected<Brought, NotImported> bring_in(AppState& state, capture::CapturedMedia media,
                                             const TakeProject& project) {
    const auto movie = media.path;
    switch (standing(state, project, movie)) {
        case Standing::not_its_project:
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        case Standing::already_in:
            forget_records(movie);
            return Brought{nlohmann::json::object(), false};
        case Standing::comes_in: break;
    }
    // What the movie itself holds: looked at first for a take that failed or was killed
    // (its length is the movie's), and for a finished one only when its import failed.
    auto looked = [&]() -> std::expected<double, NotImported> {
        auto metadata = media::probe_metadata(movie);
        const bool plays = metadata && !metadata->audio_only && metadata->stream_duration &&
                           *metadata->stream_duration > 0;
        if (plays) return *metadata->stream_duration;
        state.capture.lock()->leave_alone(movie);
        return std::unexpected(NotImported{NotImported::Why::unplayable,
                                           "The recording at " + movie.string() + " does not play: " +
                                               (metadata ? std::string("it holds no video.") : metadata.error())});
    };
    if (media.unfinished || media.failure) {
        // A take that failed or was killed is as long as its movie plays.
        auto length = looked();
        if (!length) return std::unexpected(std::move(length.error()));
        media.duration = *length;
    }
    // The limit is copied out first: the lock is never held while ffmpeg runs, so
    // status, cancel and prepare answer at once during a long alignment.
    const auto align_limit = state.capture.lock()->limits().align;
    const auto aligning = std::chrono::steady_clock::now();
    auto sides = media.unfinished ? capture::keep_side_recordings(media, align_limit)
                                  : capture::align_side_tracks(media, align_limit);
    if (!sides) {
        const auto now = std::chrono::steady_clock::now();
        const auto took = now - aligning;
        if (took >= std::chrono::seconds(5)) sides_retry()[movie] = now + took;
        else sides_retry().erase(movie);
        return std::unexpected(NotImported{NotImported::Why::sides_wait, sides.error()});
    }
    sides_retry().erase(movie);
    auto imported = import_recording(state, to_recording(media, project));
    if (!imported) {
        if (imported.error().why == RecordingNotAdded::Why::not_its_project)
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        if (!media.unfinished && !media.failure) {
            auto length = looked();
            if (!length) return std::unexpected(std::move(length.error()));
            // A finished take whose clock disagrees with its movie stays as it is, whatever
            // a later look does.
            if (std::fabs(*length - media.duration) > 0.01) {
                state.capture.lock()->leave_alone(movie);
                return std::unexpected(NotImported{NotImported::Why::unplayable, imported.error().sentence});
            }
        }
        waiting_for_room()[movie] = room_in(state.data_dir);
        return std::unexpected(NotImported{NotImported::Why::waits_for_room, imported.error().sentence});
    }
    waiting_for_room().erase(movie);
    // The commit wrote the project (and its saved file, when it has one; a project that
    // has a saved file is entered only while open from it): the take is in a project that
    // opens again, for good, and its records can go.
    forget_records(movie);
    const bool elsewhere = (*imported)["project"].value("id", std::string()) != project.project_id;
    return Brought{std::move(*imported), elsewhere};
}

// The answer for a take that ended (stopped, failed or killed) and was handed to bring_in.
Answer take_answer(std::expected<Brought, NotImported> imported, const capture::CapturedMedia& media) {
    if (!imported) {
        switch (imported.error().why) {
            case NotImported::Why::waits_for_room:
                return fail(waiting_sentence(media.failure, media.path, imported.error().sentence));
            case NotImported::Why::not_its_project: return fail(take_waits_sentence(media.failure));
            case NotImported::Why::sides_wait:
                return fail(side_tracks_wait_sentence(media.failure, media.path, imported.error().sentence));
            case NotImported::Why::unplayable: return fail(imported.error().sentence);
        }
    }
    if (imported->elsewhere) return fail(elsewhere_sentence(media.failure, media.path, media.owner.project_name));
    if (media.failure) return fail(kept_sentence(*media.failure));
    return std::move(imported->view);
}

// The take's owner as its record says now: a save or an opening since the take started
// may have named the project's file there.
void read_owner_again(capture::CapturedMedia& take) {
    if (auto owner = capture::read_take_owner(take.path)) take.owner = std::move(*owner);
}

// A take whose recorder ended by itself (a stop signal, a failure mid-take, a kill) is
// imported as soon as it is seen; status and stop then say what became of it.
void collect_ended_take(const std::shared_ptr<AppState>& state, IfBusy if_busy = IfBusy::wait) {
    if (!state->capture.lock()->running_take_ended()) return;
    auto permit = state->activity.operation();
    if (!permit) return;
    auto imports = lock_imports(if_busy);
    if (!imports) return;
    auto media = state->capture.lock()->collect_ended_take();
    if (!media || !*media) return;
    auto take = std::move(**media);
    read_owner_again(take);
    // Ended by a stop signal: the take is whole, but nobody here asked for its end.
    if (!take.failure) take.failure = capture::stopped_from_outside;
    auto imported = bring_in(*state, take, take_project(take.owner));
    const bool waits = !imported && imported.error().why != NotImported::Why::unplayable;
    auto answer = take_answer(std::move(imported), take);
    const std::string kept = kept_sentence(*take.failure);
    if (waits)
        state->capture.lock()->report_ended(answer.error(), take.path, kept,
                                            elsewhere_sentence(take.failure, take.path, take.owner.project_name));
    else state->capture.lock()->report_ended(answer ? kept : answer.error());
}

// Where a waiting take's project can be opened, for the log and the status.
std::string project_named(const capture::TakeOwner& owner) {
    std::string text = owner.project_name.empty() ? "its project" : "its project \"" + owner.project_name + "\"";
    if (owner.saved_file) text += " (" + *owner.saved_file + ")";
    return text;
}

enum class Look { at_command, at_start_up };

// Brings in the left takes whose project is the current one, and those whose own project
// can no longer be opened (into the current one, said on standard error and by the
// status). At start-up (and by the watcher of a recorder that was still finishing then)
// each take left waiting is named on standard error.
std::optional<nlohmann::json> look_for_left_takes(const std::shared_ptr<AppState>& state, Look look,
                                                  IfBusy if_busy = IfBusy::wait) {
    auto permit = state->activity.operation();
    if (!permit) return std::nullopt;
    auto imports = lock_imports(if_busy);
    if (!imports) return std::nullopt;
    const auto [recordings, running] = [&] {
        auto manager = state->capture.lock();
        return std::pair(manager->recordings_dir(), manager->running_movie());
    }();
    std::optional<nlohmann::json> answer;
    for (auto& take : capture::left_takes(recordings, running)) {
        if (state->capture.lock()->left_alone(take.movie)) continue;
        if (auto waited = waiting_for_room().find(take.movie);
            waited != waiting_for_room().end() && room_in(state->data_dir) <= waited->second)
            continue;
        if (auto retry = sides_retry().find(take.movie);
            retry != sides_retry().end() && std::chrono::steady_clock::now() < retry->second)
            continue;
        const auto project = take_project(take.owner);
        // Looked at before the take is read again: reading it makes its aligned side files
        // anew, and those of a take already in its project are that project's.
        const auto stands = standing(*state, project, take.movie);
        if (stands == Standing::not_its_project) {
            if (look == Look::at_start_up)
                log_line("A recording waits for " + project_named(take.owner) + " to be opened; it is at " +
                         take.movie.string());
            continue;
        }
        if (stands == Standing::already_in) {
            forget_records(take.movie);
            state->capture.lock()->left_take_imported(take.movie);
            continue;
        }
        auto media = capture::take_from_left(take);
        if (!media) {
            // Its records are kept: the movie is named and left for the user.
            state->capture.lock()->leave_alone(take.movie);
            log_line("A recording could not be imported (" + media.error() + "); it is at " + take.movie.string());
            continue;
        }
        auto imported = bring_in(*state, std::move(*media), project);
        if (!imported) {
            const auto why = imported.error().why;
            if (why == NotImported::Why::unplayable || (look == Look::at_start_up && why == NotImported::Why::waits_for_room))
                log_line(imported.error().sentence);
            if (look == Look::at_start_up && why == NotImported::Why::sides_wait)
                log_line(side_tracks_wait_sentence(std::nullopt, take.movie, imported.error().sentence));
            continue;
        }
        if (imported->elsewhere) {
            const std::string sentence = elsewhere_sentence(std::nullopt, take.movie, take.owner.project_name);
            log_line(sentence);
            auto manager = state->capture.lock();
            if (!manager->left_take_imported(take.movie, true) && !manager->running_movie())
                manager->report_ended(sentence);
        } else {
            state->capture.lock()->left_take_imported(take.movie);
        }
        if (!imported->view.empty()) answer = std::move(imported->view);
    }
    return answer;
}

// The takes that wait for their project, as capture.status lists them.
nlohmann::json waiting_takes(AppState& state) {
    const auto [recordings, running] = [&] {
        auto manager = state.capture.lock();
        return std::tuple(manager->recordings_dir(), manager->running_movie());
    }();
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& take : capture::left_takes(recordings, running)) {
        if (state.capture.lock()->left_alone(take.movie)) continue;
        const auto& owner = take.owner;
        waiting.push_back({{"recording", take.movie.string()},
                           {"project", {{"name", owner.project_name},
                                        {"savedFile", owner.saved_file ? nlohmann::json(*owner.saved_file)
                                                                       : nlohmann::json()}}}});
    }
    return waiting;
}

}  // namespace

std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state) {
    return look_for_left_takes(state, Look::at_command);
}

void name_saved_file(const std::shared_ptr<AppState>& state, const std::string& project_id,
                     const std::string& project_name, const std::string& saved_file) {
    const auto recordings = state->capture.lock()->recordings_dir();
    std::lock_guard records(take_records());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".owner.json";
        if (!name.ends_with(suffix)) continue;
        const std::filesystem::path movie = it->path().parent_path() / name.substr(0, name.size() - suffix.size());
        auto owner = capture::read_take_owner(movie);
        if (!owner || owner->project_id != project_id) continue;
        owner->project_name = project_name;
        owner->saved_file = saved_file;
        owner->file_unknown = false;
        if (auto written = capture::write_take_owner(movie, *owner); !written)
            log_line("The record of the recording " + movie.string() + " could not name " + saved_file + " (" +
                     written.error() + ")");
    }
}

void watch_left_takes(const std::shared_ptr<AppState>& state) {
    (void)look_for_left_takes(state, Look::at_start_up);
    const auto recordings = state->capture.lock()->recordings_dir();
    const auto limit = state->capture.lock()->limits().finish_while_writing;
    std::vector<std::filesystem::path> finishing;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".owner.json";
        if (!name.ends_with(suffix)) continue;
        std::filesystem::path movie = it->path().parent_path() / name.substr(0, name.size() - suffix.size());
        if (capture::recorder_holds(movie)) finishing.push_back(movie);
    }
    if (finishing.empty()) return;
    // A recorder of an earlier core still finishes its take: look again once it is done.
    std::thread([weak = std::weak_ptr<AppState>(state), finishing, limit] {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (std::any_of(finishing.begin(), finishing.end(), capture::recorder_holds)) continue;
            if (auto state = weak.lock()) (void)look_for_left_takes(state, Look::at_start_up);
            return;
        }
    }).detach();
}

Answer capture_devices(const std::shared_ptr<AppState>&, Params&) { return capture::devices(); }

Answer capture_sources(const std::shared_ptr<AppState>&, Params&) { return capture::sources(); }

Answer capture_open_settings(const std::shared_ptr<AppState>&, Params& params) {
    auto permission = TRY(string(params, "permission"));
    return capture::open_settings(permission);
}

Answer capture_status(const std::shared_ptr<AppState>& state, Params&) {
    // While another command brings a take in (its side files aligned for up to minutes),
    // the status answers at once and a later one looks again.
    collect_ended_take(state, IfBusy::skip);
    (void)look_for_left_takes(state, Look::at_command, IfBusy::skip);
    auto status = state->capture.lock()->status();
    if (auto waiting = waiting_takes(*state); !waiting.empty()) status["waitingTakes"] = std::move(waiting);
    return status;
}

Answer capture_prepare(const std::shared_ptr<AppState>& state, Params& params) {
    auto permit = TRY(capture_permit(*state));
    const auto& given = params;
    capture::milliseconds limit{};
    auto attempt = [&] {
        auto manager = state->capture.lock();
        limit = manager->limits().selection;
        return manager->begin_prepare(given);
    }();
    if (!attempt) return fail(attempt.error());
    // The lock is free while the user chooses, so status, cancel and start can run.
    auto selected = attempt->wait(limit);
    return state->capture.lock()->finish_prepare(std::move(*attempt), std::move(selected));
}

Answer capture_start(const std::shared_ptr<AppState>& state, Params& params) {
    collect_ended_take(state);
    (void)import_left_takes(state);
    auto permit = TRY(capture_permit(*state));
    // The project the take is for and where it is saved: should the take outlive this
    // project, it waits for that file, and only while the file holds the project.
    const auto published = state->history.view();
    const capture::TakeOwner owner{published->project.id, published->project.name, published->project_path, false};
    return state->capture.lock()->start(params, owner);
}

Answer capture_stop(const std::shared_ptr<AppState>& state, Params&) {
    auto permit = state->activity.operation();
    if (!permit) return fail(permit.error());
    auto answer = [&]() -> Answer {
        std::lock_guard imports(take_imports());
        auto media = [&] {
            auto manager = state->capture.lock();
            // Seen gone before this stop asked for its end (and not collected, as an
            // update was installing): the status said it ended, and so does this answer.
            const bool ended_before = manager->running_take_ended();
            auto stopped = manager->stop();
            if (stopped && ended_before && !stopped->failure) stopped->failure = capture::stopped_from_outside;
            return stopped;
        }();
        if (!media) return fail(media.error());
        // A take that failed while recording (or whose recorder was killed) is imported
        // all the same; the answer then says why it ended and that it was kept.
        auto take = std::move(*media);
        read_owner_again(take);
        return take_answer(bring_in(*state, take, take_project(take.owner)), take);
    }();
    // Takes waiting for this project (one a full disk kept out earlier) come in too; a
    // successful answer then shows them.
    auto later = import_left_takes(state);
    if (answer && later) return std::move(*later);
    return answer;
}

Answer capture_cancel(const std::shared_ptr<AppState>& state, Params&) { return state->capture.lock()->cancel(); }

Answer capture_preview(const std::shared_ptr<AppState>& state, Params& params) {
    auto permit = TRY(capture_permit(*state));
    const auto& given = params;
    capture::milliseconds limit{};
    auto attempt = [&]() -> Result<capture::preview::PreviewAttempt> {
        auto manager = state->capture.lock();
        limit = manager->limits().preview;
        auto status = manager->status();
        if (status["recording"] == true || status.value("selecting", false)) {
            return fail("Preview unavailable during recording or selection");
        }
        return manager->previews().begin(given);
    }();
    if (!attempt) return fail(attempt.error());
    auto reply = attempt->wait(limit);
    return state->capture.lock()->previews().finish(attempt->attempt_id(), std::move(reply));
}

Answer capture_preview_cancel(const std::shared_ptr<AppState>& state, Params& params) {
    std::optional<std::string> request_id;
    if (params.is_object()) {
        auto given = params.find("requestId");
        if (given != params.end() && given->is_string()) request_id = given->get<std::string>();
    }
    state->capture.lock()->previews().cancel_if(request_id);
    return nlohmann::json{{"cancelled", true}};
}

}  // namespace quorvelle::engine
