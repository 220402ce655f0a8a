#include "engine/capture_commands.h"

#include <filesystem>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/params.h"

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

// A take whose recorder ended by itself (a stop signal, a failure mid-take) is imported
// as soon as it is seen; the status keeps its sentence.
void collect_ended_take(const std::shared_ptr<AppState>& state) {
    if (!state->capture.lock()->running_take_ended()) return;
    auto permit = state->activity.operation();
    if (!permit) return;
    auto media = state->capture.lock()->collect_ended_take();
    if (media && *media) (void)import_recording(*state, to_recording(std::move(**media)));
}

}  // namespace

void import_left_takes(AppState& state) {
    const auto recordings = state.capture.lock()->recordings_dir();
    const auto published = state.history.view();
    for (auto& take : capture::left_takes(recordings)) {
        bool imported = false;
        for (const auto& source : published->project.sources) {
            std::error_code ec;
            if (std::filesystem::equivalent(source.path, take.movie, ec)) imported = true;
        }
        // Its own project, or a fresh empty one: the project of a take recorded before any
        // save was never written, and the empty project that replaced it loses nothing.
        const auto& project = published->project;
        const bool fresh = project.sources.empty() && project.clips.empty() && project.audio_clips.empty();
        if (!imported && ((!take.project_id.empty() && take.project_id == project.id) || fresh)) {
            auto media = capture::take_from_finished(take.movie, take.finished, state.capture.lock()->limits().align);
            imported = media && import_recording(state, to_recording(std::move(*media)));
        }
        if (!imported)
            log_line("A recording finished while Quorvelle was not running and was not imported; it is at " +
                     take.movie.string());
        capture::forget_left_take(take.movie);
    }
}

Answer capture_devices(const std::shared_ptr<AppState>&, Params&) { return capture::devices(); }

Answer capture_sources(const std::shared_ptr<AppState>&, Params&) { return capture::sources(); }

Answer capture_open_settings(const std::shared_ptr<AppState>&, Params& params) {
    auto permission = TRY(string(params, "permission"));
    return capture::open_settings(permission);
}

Answer capture_status(const std::shared_ptr<AppState>& state, Params&) {
    collect_ended_take(state);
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
    auto permit = TRY(capture_permit(*state));
    const std::string project_id = state->history.view()->project.id;
    return state->capture.lock()->start(object_or_empty(params), project_id);
}

Answer capture_stop(const std::shared_ptr<AppState>& state, Params&) {
    auto permit = state->activity.operation();
    if (!permit) return fail(permit.error());
    auto media = state->capture.lock()->stop();
    if (!media) return fail(media.error());
    // A take that failed while recording is imported all the same; the answer is then
    // its failure sentence, so the user learns why the take ended.
    auto failure = media->failure;
    auto imported = import_recording(*state, to_recording(std::move(*media)));
    if (imported && failure) return fail(*failure);
    return imported;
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
