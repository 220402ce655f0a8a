#include "engine/capture_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/params.h"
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

// The projects a take may enter: the one its record names, and, at start-up (the start
// project given), the empty project the core started with when the take's own project
// was never written anywhere and so can never be opened again.
TakeProject take_project(const capture::TakeOwner& owner, const std::optional<std::string>& start_project) {
    TakeProject project{owner.project_id, std::nullopt};
    if (!owner.written) project.or_empty_start_project = start_project;
    return project;
}

// One take enters a project at a time: the stop's import, the collection of a take that
// ended by itself and the look for left takes would otherwise bring one take in twice.
// Taken before the capture lock, never after it.
std::mutex& take_imports() {
    static std::mutex imports;
    return imports;
}

// Takes that could not enter their project (its autosave could not be written), with the
// room the data folder had then: a later look tries again only once there is more, so a
// status asked every second on a full disk does not probe and import each time.
// Guarded by take_imports.
std::map<std::filesystem::path, std::uintmax_t>& waiting_for_room() {
    static std::map<std::filesystem::path, std::uintmax_t> waiting;
    return waiting;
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
    if (!admits(project, published->project)) return Standing::not_its_project;
    return in_project(published->project, movie) ? Standing::already_in : Standing::comes_in;
}

// Why a take did not come in, and whether a later look may still bring it in.
struct NotImported {
    enum class Why {
        unplayable,       // the movie does not play, or disagrees with its clock: left alone
        waits_for_room,   // the movie plays, only the project could not take it yet
        not_its_project,  // another project is current: the take waits for its own
    };
    Why why;
    std::string sentence;
};

// Brings one take into its own project and removes its records once it is there. A take
// the recorder did not finish takes its movie's own length and keeps the side
// recordings that can be cut back to a playable file. While another project is current
// (also when one is put in place while the take is read) the take and its records are
// left as they are. When the movie plays but the import fails (the autosave cannot be
// written on a full disk), the records stay and a later look brings the take in; a movie
// that does not play is left alone by this process.
std::expected<nlohmann::json, NotImported> bring_in(AppState& state, capture::CapturedMedia media,
                                                    const TakeProject& project) {
    const auto movie = media.path;
    switch (standing(state, project, movie)) {
        case Standing::not_its_project:
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        case Standing::already_in:
            capture::forget_left_take(movie);
            return nlohmann::json::object();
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
    if (media.unfinished) capture::keep_side_recordings(media, state.capture.lock()->limits().align);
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
    // The commit wrote the project: the take is in it for good, and its records can go.
    capture::forget_left_take(movie);
    return std::move(*imported);
}

// The answer for a take that ended (stopped, failed or killed) and was handed to bring_in.
Answer take_answer(std::expected<nlohmann::json, NotImported> imported, const capture::CapturedMedia& media) {
    if (!imported) {
        switch (imported.error().why) {
            case NotImported::Why::waits_for_room:
                return fail(waiting_sentence(media.failure, media.path, imported.error().sentence));
            case NotImported::Why::not_its_project: return fail(take_waits_sentence(media.failure));
            case NotImported::Why::unplayable: return fail(imported.error().sentence);
        }
    }
    if (media.failure) return fail(kept_sentence(*media.failure));
    return std::move(*imported);
}

// A take whose recorder ended by itself (a stop signal, a failure mid-take, a kill) is
// imported as soon as it is seen; status and stop then say what became of it.
void collect_ended_take(const std::shared_ptr<AppState>& state) {
    if (!state->capture.lock()->running_take_ended()) return;
    auto permit = state->activity.operation();
    if (!permit) return;
    std::lock_guard imports(take_imports());
    auto media = state->capture.lock()->collect_ended_take();
    if (!media || !*media) return;
    auto take = std::move(**media);
    // Ended by a stop signal: the take is whole, but nobody here asked for its end.
    if (!take.failure) take.failure = capture::stopped_from_outside;
    auto imported = bring_in(*state, take, take_project(take.owner, std::nullopt));
    const bool waits = !imported && imported.error().why != NotImported::Why::unplayable;
    auto answer = take_answer(std::move(imported), take);
    const std::string kept = kept_sentence(*take.failure);
    if (waits) state->capture.lock()->report_ended(answer.error(), take.path, kept);
    else state->capture.lock()->report_ended(answer ? kept : answer.error());
}

// Brings in the left takes whose project is the current one. `start_project` is given at
// start-up and by the watcher of a recorder that was still finishing then: it names the
// project the core started with, which takes a take whose project exists nowhere while
// it is still empty, and a take that waits is named on standard error.
std::optional<nlohmann::json> look_for_left_takes(const std::shared_ptr<AppState>& state,
                                                  const std::optional<std::string>& start_project) {
    auto permit = state->activity.operation();
    if (!permit) return std::nullopt;
    std::lock_guard imports(take_imports());
    const auto [recordings, running, align] = [&] {
        auto manager = state->capture.lock();
        return std::tuple(manager->recordings_dir(), manager->running_movie(), manager->limits().align);
    }();
    std::optional<nlohmann::json> answer;
    for (auto& take : capture::left_takes(recordings, running)) {
        if (state->capture.lock()->left_alone(take.movie)) continue;
        if (auto waited = waiting_for_room().find(take.movie);
            waited != waiting_for_room().end() && room_in(state->data_dir) <= waited->second)
            continue;
        const auto project = take_project(take.owner, start_project);
        // Looked at before the take is read again: reading it makes its aligned side files
        // anew, and those of a take already in its project are that project's.
        const auto stands = standing(*state, project, take.movie);
        if (stands == Standing::not_its_project) {
            if (start_project)
                log_line("A recording made while Quorvelle was not running waits for its project; it is at " +
                         take.movie.string());
            continue;
        }
        if (stands == Standing::already_in) {
            capture::forget_left_take(take.movie);
            state->capture.lock()->left_take_imported(take.movie);
            continue;
        }
        auto media = capture::take_from_left(take, align);
        if (!media) {
            // Its records are kept: the movie is named and left for the user.
            state->capture.lock()->leave_alone(take.movie);
            log_line("A recording could not be imported (" + media.error() + "); it is at " + take.movie.string());
            continue;
        }
        auto imported = bring_in(*state, std::move(*media), project);
        if (!imported) {
            const auto why = imported.error().why;
            if (why == NotImported::Why::unplayable || (start_project && why == NotImported::Why::waits_for_room))
                log_line(imported.error().sentence);
            continue;
        }
        state->capture.lock()->left_take_imported(take.movie);
        if (!imported->empty()) answer = std::move(*imported);
    }
    return answer;
}

}  // namespace

std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state) {
    return look_for_left_takes(state, std::nullopt);
}

void watch_left_takes(const std::shared_ptr<AppState>& state) {
    const std::string start_project = state->history.view()->project.id;
    (void)look_for_left_takes(state, start_project);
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
    // A recorder of an earlier core still finishes its take: look again once it is done,
    // by the start-up's rule, whose empty project is the one the core started with.
    std::thread([weak = std::weak_ptr<AppState>(state), finishing, limit, start_project] {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (std::any_of(finishing.begin(), finishing.end(), capture::recorder_holds)) continue;
            if (auto state = weak.lock()) (void)look_for_left_takes(state, start_project);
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
    collect_ended_take(state);
    (void)import_left_takes(state);
    return state->capture.lock()->status();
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
    // Whether the project exists anywhere but in memory: saved, or in the autosave (which
    // holds the current project once anything wrote it; at a first start nothing has).
    const auto published = state->history.view();
    std::error_code ec;
    const bool written = published->project_path || std::filesystem::exists(state->autosave_path(), ec);
    return state->capture.lock()->start(params, capture::TakeOwner{published->project.id, written});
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
        return take_answer(bring_in(*state, take, take_project(take.owner, std::nullopt)), take);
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
