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

const nlohmann::json& object_or_empty(const Params& params) {
    static const nlohmann::json empty = nlohmann::json::object();
    return params.is_object() ? params : empty;
}

CapturedRecording to_recording(capture::CapturedMedia media) {
    CapturedRecording recording;
    recording.movie = std::move(media.path);
    recording.duration = media.duration;
    recording.cursor = model::make_cursor(std::move(media.cursor));
    recording.microphone = std::move(media.microphone);
    recording.webcam = std::move(media.webcam);
    return recording;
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

// The answer for a take that could not enter the project yet (its autosave could not be
// written): where it waits, and why.
std::string waiting_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                             const std::string& why) {
    std::string text = reason ? without_period(*reason) + "; the take" : std::string("The take");
    return text + " is kept at " + movie.string() + " and is added to the project once it can be saved (" +
           without_period(why) + ").";
}

bool in_project(const model::Project& project, const std::filesystem::path& movie) {
    for (const auto& source : project.sources) {
        std::error_code ec;
        if (std::filesystem::equivalent(source.path, movie, ec)) return true;
    }
    return false;
}

// Why a take did not come in, and whether a later look may still bring it in.
struct NotImported {
    std::string sentence;
    bool waits = false;  // the movie plays: only the project could not take it yet
};

// Brings one take into the current project and removes its records. A take the recorder
// did not finish takes its movie's own length. When the movie plays but the import
// fails (the autosave cannot be written on a full disk), the records stay and a later
// look brings the take in; a movie that does not play is left alone by this process.
std::expected<nlohmann::json, NotImported> bring_in(AppState& state, capture::CapturedMedia media) {
    const auto movie = media.path;
    if (in_project(state.history.view()->project, movie)) {
        capture::forget_left_take(movie);
        return nlohmann::json::object();
    }
    // What the movie itself holds: looked at first for a take that failed or was killed
    // (its length is the movie's), and for a finished one only when its import failed.
    auto looked = [&]() -> std::expected<double, NotImported> {
        auto metadata = media::probe_metadata(movie);
        const bool plays = metadata && !metadata->audio_only && metadata->stream_duration &&
                           *metadata->stream_duration > 0;
        if (plays) return *metadata->stream_duration;
        state.capture.lock()->leave_alone(movie);
        return std::unexpected(NotImported{"The recording at " + movie.string() + " does not play: " +
                                               (metadata ? std::string("it holds no video.") : metadata.error()),
                                           false});
    };
    if (media.unfinished || media.failure) {
        // A take that failed or was killed is as long as its movie plays.
        auto length = looked();
        if (!length) return std::unexpected(std::move(length.error()));
        media.duration = *length;
    }
    auto imported = import_recording(state, to_recording(media));
    if (!imported) {
        if (!media.unfinished && !media.failure) {
            auto length = looked();
            if (!length) return std::unexpected(std::move(length.error()));
            // A finished take whose clock disagrees with its movie stays as it is, whatever
            // a later look does.
            if (std::fabs(*length - media.duration) > 0.01) {
                state.capture.lock()->leave_alone(movie);
                return std::unexpected(NotImported{imported.error(), false});
            }
        }
        waiting_for_room()[movie] = room_in(state.data_dir);
        return std::unexpected(NotImported{imported.error(), true});
    }
    waiting_for_room().erase(movie);
    capture::forget_left_take(movie);
    return std::move(*imported);
}

// The answer for a take that ended (stopped, failed or killed) and was handed to bring_in.
Answer take_answer(std::expected<nlohmann::json, NotImported> imported, const capture::CapturedMedia& media) {
    if (!imported) {
        if (imported.error().waits) return fail(waiting_sentence(media.failure, media.path, imported.error().sentence));
        return fail(imported.error().sentence);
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
    auto imported = bring_in(*state, take);
    const bool waits = !imported && imported.error().waits;
    auto answer = take_answer(std::move(imported), take);
    const std::string kept = kept_sentence(*take.failure);
    if (waits) state->capture.lock()->report_ended(answer.error(), take.path, kept);
    else state->capture.lock()->report_ended(answer ? kept : answer.error());
}

}  // namespace

std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state, LeftTakes when) {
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
        const auto published = state->history.view();
        const auto& project = published->project;
        // At start-up a fresh empty project takes it too: the project of a take recorded
        // before any save was never written, and the empty one that replaced it loses
        // nothing. Otherwise a take waits for its own project.
        const bool fresh = project.sources.empty() && project.clips.empty() && project.audio_clips.empty();
        const bool belongs = (!take.project_id.empty() && take.project_id == project.id) ||
                             (when == LeftTakes::at_start && fresh) || in_project(project, take.movie);
        if (!belongs) {
            if (when == LeftTakes::at_start)
                log_line("A recording made while Quorvelle was not running waits for its project; it is at " +
                         take.movie.string());
            continue;
        }
        auto media = capture::take_from_left(take, align);
        if (!media) {
            // Its records are kept: the movie is named and left for the user.
            state->capture.lock()->leave_alone(take.movie);
            log_line("A recording could not be imported (" + media.error() + "); it is at " + take.movie.string());
            continue;
        }
        auto imported = bring_in(*state, std::move(*media));
        if (!imported) {
            if (when == LeftTakes::at_start || !imported.error().waits) log_line(imported.error().sentence);
            continue;
        }
        state->capture.lock()->left_take_imported(take.movie);
        if (!imported->empty()) answer = std::move(*imported);
    }
    return answer;
}

void watch_left_takes(const std::shared_ptr<AppState>& state) {
    (void)import_left_takes(state, LeftTakes::at_start);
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
            if (auto state = weak.lock()) (void)import_left_takes(state, LeftTakes::at_start);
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
    const auto& given = object_or_empty(params);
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
    const std::string project_id = state->history.view()->project.id;
    return state->capture.lock()->start(object_or_empty(params), project_id);
}

Answer capture_stop(const std::shared_ptr<AppState>& state, Params&) {
    auto permit = state->activity.operation();
    if (!permit) return fail(permit.error());
    auto answer = [&]() -> Answer {
        std::lock_guard imports(take_imports());
        auto media = state->capture.lock()->stop();
        if (!media) return fail(media.error());
        // A take that failed while recording (or whose recorder was killed) is imported
        // all the same; the answer then says why it ended and that it was kept.
        auto take = std::move(*media);
        return take_answer(bring_in(*state, take), take);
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
    const auto& given = object_or_empty(params);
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
