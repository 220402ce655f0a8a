#include "engine/capture_commands.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "capture/capture_manager.h"
#include "engine/app_state.h"
#include "engine/history.h"
#include "engine/params.h"
#include "engine/takes/claims.h"
#include "engine/takes/left_takes.h"
#include "engine/takes/road.h"

namespace quorvelle::engine {
namespace {

// Handlers that take their own permit answer this whatever the gate's reason.
Result<activity::Permit> capture_permit(AppState& state) {
    auto permit = state.activity.operation();
    if (!permit) return fail("An update is installing");
    return permit;
}

// Once the shutdown began no recorder starts (the manager refuses it too, under its lock):
// this answers before any other work. The shutdown says so before it takes the capture
// lock (which a take's stop may hold a while), so a request in it never hears what the
// take it ends would have said.
Result<void> not_shutting_down(AppState& state) {
    if (capture::shutdown_begun() || state.capture.lock()->closed()) return fail(capture::shutting_down);
    return {};
}

}  // namespace

Answer capture_devices(const std::shared_ptr<AppState>&, Params&) { return capture::devices(); }

Answer capture_sources(const std::shared_ptr<AppState>&, Params&) { return capture::sources(); }

Answer capture_open_settings(const std::shared_ptr<AppState>&, Params& params) {
    auto permission = TRY(string(params, "permission"));
    return capture::open_settings(permission);
}

Answer capture_status(const std::shared_ptr<AppState>& state, Params&) {
    // A take another command brings in is left to it: the status waits at most for the
    // commit of another take, never for its probes.
    (void)takes::import_left_takes(state);
    auto status = state->capture.lock()->status();
    if (auto waiting = takes::waiting_takes(*state); !waiting.empty()) status["waitingTakes"] = std::move(waiting);
    // Looked at after the waiting ones: a take left out meanwhile is in one list or both,
    // never in neither.
    if (auto left_out = state->capture.lock()->left_out_takes(); !left_out.empty())
        status["leftOutTakes"] = std::move(left_out);
    return status;
}

Answer capture_prepare(const std::shared_ptr<AppState>& state, Params& params) {
    TRY(not_shutting_down(*state));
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
    TRY(not_shutting_down(*state));
    (void)takes::import_left_takes(state);
    auto permit = TRY(capture_permit(*state));
    // The project the take is for and where it is saved: should the take outlive this
    // project, it waits for that file, and only while the file holds the project.
    const auto published = state->history.view();
    capture::TakeOwner owner{published->project.id, published->project.name, published->project_path, false,
                             std::nullopt};
    // Every change of the project writes the autosave, and so do project.new and
    // project.open: without one, the project open is a fresh core's untitled project,
    // which no restart opens again.
    std::error_code ec;
    owner.never_written = !std::filesystem::exists(state->autosave_path(), ec) && !ec;
    auto attempt = state->capture.lock()->begin_start(params, owner);
    if (!attempt) return fail(attempt.error());
    // The lock is free while the recorder starts (a picker may wait minutes for the
    // user): status answers that it is starting, and cancel ends it.
    auto ready = attempt->wait();
    return state->capture.lock()->finish_start(std::move(*attempt), std::move(ready));
}

Answer capture_stop(const std::shared_ptr<AppState>& state, Params&) {
    auto permit = state->activity.operation();
    if (!permit) return fail(permit.error());
    // Counted until the take is in: a shutdown meanwhile waits for it rather than end the
    // probes its import needs ("stopping" clears as soon as the recorder is done).
    const auto under_way = state->stops.enter();
    // The take is in this stop's hand from before it stops running until its import is
    // done, so that no look brings it in meanwhile.
    std::optional<takes::Claim> claim;
    bool ended_before = false;
    auto attempt = [&] {
        auto manager = state->capture.lock();
        // A stop under way has the take in hand: this one finds nothing running.
        if (auto running = manager->running_movie(); running && !manager->busy()) claim = takes::Claim::take(*running);
        // Seen gone before this stop asked for its end (and not collected, as an update
        // was installing): the status said it ended, and so does this answer.
        ended_before = manager->running_take_ended();
        return manager->begin_stop();
    }();
    if (!attempt) return fail(attempt.error());
    // The lock is free while the recorder finishes (up to minutes on a slow disk): status
    // answers that it is stopping. The take stays claimed, so no look brings it in.
    auto media = attempt->wait();
    state->capture.lock()->end_stop(attempt->movie());
    if (!media) return fail(media.error());
    if (ended_before && !media->failure) media->failure = capture::stopped_from_outside;
    // A take that failed while recording (or whose recorder was killed) is imported all
    // the same; the answer then says why it ended and that it was kept.
    auto stopped = takes::bring_in_stopped(state, std::move(*media), std::move(claim));
    // Takes waiting for this project (one a full disk kept out earlier) come in too; a
    // successful answer then shows them.
    auto later = takes::import_left_takes(state);
    if (!stopped.answer) {
        // Found not to play while the stop stopped listening: that is the answer.
        if (auto left_out = state->capture.lock()->left_out_reason(attempt->movie())) return fail(std::move(*left_out));
        // The take is kept and follows on its own: the project as it is now, with the
        // sentence as a message and the take among the waiting ones.
        nlohmann::json view = TRY(to_value(*state->history.view()));
        view["message"] = std::move(stopped.kept);
        if (auto waiting = takes::waiting_takes(*state); !waiting.empty()) view["waitingTakes"] = std::move(waiting);
        return view;
    }
    if (*stopped.answer && later) return std::move(*later);
    return std::move(*stopped.answer);
}

Answer capture_cancel(const std::shared_ptr<AppState>& state, Params&) { return state->capture.lock()->cancel(); }

Answer capture_preview(const std::shared_ptr<AppState>& state, Params& params) {
    TRY(not_shutting_down(*state));
    auto permit = TRY(capture_permit(*state));
    const auto& given = params;
    capture::milliseconds limit{};
    auto attempt = [&]() -> Result<capture::preview::PreviewAttempt> {
        auto manager = state->capture.lock();
        limit = manager->limits().preview;
        // A shutdown that stops a take is said as such, not as that take's recording.
        if (manager->closed() || capture::shutdown_begun()) return fail(capture::shutting_down);
        auto status = manager->status();
        if (status["recording"] == true || status.value("selecting", false) || manager->busy()) {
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
