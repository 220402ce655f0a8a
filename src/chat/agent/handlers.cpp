/*
 * Looks up a tool's handler by name and carries out its work, which either changes the project or
 * reads from it. Changing handlers send the session's tracked revision as expectedRevision and
 * finish in changed, which stores the new revision for the next change. Captions and pause cleanup
 * first prepare a plan on a raced thread, then apply it on the calling thread through the session.
 * Reading handlers race the work and return its JSON, and frame requests also draw on a budget
 * kept in the session.
 */
#include "chat/agent/handlers.h"

#include <string_view>
#include <utility>

#include "chat/agent/edits.h"
#include "chat/agent/pacing.h"
#include "common/json_member.h"
#include "engine/app_state.h"
#include "engine/caption_commands.h"
#include "engine/dispatch.h"
#include "engine/frames.h"
#include "engine/tighten_commands.h"
#include "json/number.h"
#include "json/write.h"
#include "media/hosted_frame.h"

namespace quorvelle::chat::agent::handlers {
namespace {

using nlohmann::json;
using Call = tools::Session::Call;
using tools::Session;

// The revision of a changed state's project, which the session tracks from then on.
Result<std::uint64_t> revision_of(const json& state) {
    // A missing project or revision reads as null and ends in the same failure as a revision that
    // is not a whole number.
    auto revision = quorvelle::json::whole_number(json_member_or_null(json_member_or_null(state, "project"), "revision"));
    if (!revision) return fail("Missing revision");
    return *revision;
}

// After a change: track its revision and answer the edit summary.
Result<json> changed(Call& call, const json& state) {
    // Must be stored before the next changing call, which sends it as expectedRevision; a stale
    // value would describe a project state that no longer exists.
    call.tracked_revision = TRY(revision_of(state));
    return edit_context(call.before.project, state, call.session.params);
}

// The plan of a raced preparation, or the stop sentence when the stop came first or
// came right after it: either way nothing has been applied.
template <class Plan>
Result<Plan> prepared(Session& session, std::optional<Result<Plan>> plan, const char* stopped) {
    // Three outcomes are told apart in order: an empty optional means the stop won the race, an
    // error inside means the preparation failed, and the flag catches a stop that arrived while
    // the finished plan was being handed over. raced looks at the value before the flag, so it can
    // return a plan even though a stop is already set.
    if (!plan) return fail(stopped);
    if (!*plan) return fail(plan->error());
    if (session.run->cancel_requested.load(std::memory_order_acquire)) return fail(stopped);
    return std::move(**plan);
}

Result<json> captions_generate(Call& call, json args) {
    constexpr const char* stopped = "Stopped before caption generation.";
    Session& session = call.session;
    // Arguments that are not an object are replaced, since the next line needs one to write into.
    // That line also overwrites an expectedRevision supplied by the model.
    if (!args.is_object()) args = json::object();
    args["expectedRevision"] = call.tracked_revision;
    captions::GenerationServices services = engine::caption_generation_services(session.state);
    // The thread gets copies of services and args because it may outlive this call after a stop.
    // The reference to session is added to services only afterwards, so the abandoned thread never
    // holds it.
    captions::Plan plan = TRY(prepared(
        session, raced<captions::Plan>(*session.run, [services, args] { return captions::prepare(services, args); }),
        stopped));
    // Routes the plan's edits through the session. The lambda's reference stays valid because
    // apply runs within this call.
    services.apply_batch = [&session](const json& batch) { return session.apply_batch(batch); };
    json state = TRY(plan.apply(services));
    json result = TRY(changed(call, state));
    result["captions"] = json_member_or_null(state, "captions");
    return result;
}

Result<json> tighten_pauses(Call& call, json args) {
    constexpr const char* stopped = "Stopped before pause cleanup.";
    Session& session = call.session;
    json params = TRY(pacing::arguments(std::move(args)));
    params["expectedRevision"] = call.tracked_revision;
    // A shared pointer of its own keeps the application state alive for the thread if the call
    // returns first.
    auto state = session.state;
    workflows::PacingPlan plan = TRY(prepared(session, raced<workflows::PacingPlan>(*session.run, [state, params] {
        return workflows::prepare_pacing(engine::pacing_services(*state), params);
    }), stopped));
    // Built anew for the apply step, again so that the session reference stays out of the
    // preparation thread.
    workflows::PacingServices services = engine::pacing_services(*state);
    services.apply_batch = [&session](const json& batch) { return session.apply_batch(batch); };
    json applied = TRY(plan.apply(services));
    json result = TRY(changed(call, applied));
    result["pacing"] = json_member_or_null(applied, "pacing");
    return result;
}

Result<json> media_frames(Call& call, json args) {
    Session& session = call.session;
    json times = json_member_or_null(args, "times");
    if (!times.is_array()) return fail("times required");
    const std::uint64_t asked = times.size();

    // Held until the frames are counted at the end. If it were released after the check, two
    // requests could both see the same remaining budget and together exceed it.
    std::lock_guard budget(session.frames_mutex);
    // The request is granted whole or refused whole: with 5 frames left, asking for 6 gives none
    // and leaves the count unchanged.
    if (session.frames_used + asked > tools::frame_budget) return fail(budget_sentence(asked, session.frames_used));
    auto state = session.state;
    auto extracted = raced<json>(*session.run, [state, args] { return sentence_only(engine::frames(*state, args)); });
    if (!extracted) return fail("Stopped before frame inspection completed");
    // Taken apart by hand: through TRY's copy, g++ 12 warns of a json member it thinks
    // may be read uninitialised.
    Result<json>& answer = *extracted;
    if (!answer) return fail(std::move(answer.error()));
    json result = std::move(*answer);
    if (!result.is_object() || !result.contains("frames") || !result["frames"].is_array()) return fail("Missing frames");
    // Each frame is rewritten in place, one after another, so a stop can also take effect between
    // two frames.
    for (auto& frame : result["frames"]) {
        json data_url = json_member_or_null(frame, "dataUrl");
        if (!data_url.is_string()) return fail("Missing frame data");
        auto prepared = raced<std::string>(*session.run, [url = data_url.get<std::string>()] {
            return media::hosted_frame(url);
        });
        if (!prepared) return fail("Stopped before frame preparation completed");
        frame["dataUrl"] = TRY(std::move(*prepared));
    }
    // Charged after the last frame is ready, so a failed or stopped request costs nothing. The
    // charge is the number of times asked for, not the number of frames returned.
    session.frames_used += asked;
    result["remainingFrames"] = tools::frame_budget - session.frames_used;
    return result;
}

// A read command of the API, raced; "Stopped" when the stop comes first.
Result<json> read_command(Session& session, const char* method, json args) {
    auto state = session.state;
    auto answer = raced<json>(*session.run, [state, method, args] { return engine::dispatch(state, method, args); });
    if (!answer) return fail("Stopped");
    return std::move(*answer);
}

Result<json> media_analysis(Call& call, json args) {
    // Overrides a wait value sent by the model. Arguments of another type go on unchanged for the
    // command to judge.
    if (args.is_object()) args["wait"] = true;
    json result = TRY(read_command(call.session, "media.analysis", std::move(args)));
    // The transcript itself is read with media.transcript, in bounded excerpts.
    if (result.is_object() && result.contains("audio") && result["audio"].is_object()) {
        result["audio"].erase("segments");
        result["audio"].erase("words");
    }
    return result;
}

Result<json> media_transcript(Call& call, json args) {
    return read_command(call.session, "media.transcript", std::move(args));
}

Result<json> history_step(Call& call, const char* method) {
    // Dispatched directly and not raced: an abandoned thread could still change the history after
    // the tool had answered that it stopped. The model's own arguments are ignored.
    json state = TRY(engine::dispatch(call.session.state, method, json{{"expectedRevision", call.tracked_revision}}));
    return changed(call, state);
}

Result<json> history_undo(Call& call, json) { return history_step(call, "history.undo"); }
Result<json> history_redo(Call& call, json) { return history_step(call, "history.redo"); }

const std::pair<std::string_view, Handler> table[] = {
    {"captions.generate", captions_generate}, {"timeline.tighten_pauses", tighten_pauses},
    {"media.frames", media_frames},           {"media.analysis", media_analysis},
    {"media.transcript", media_transcript},   {"history.undo", history_undo},
    {"history.redo", history_redo},
};

}  // namespace

Handler find(const std::string& name) {
    for (const auto& [method, handler] : table) {
        if (method == name) return handler;
    }
    // Null tells the caller that the name has no special handler, so it must be tested before the
    // call.
    return nullptr;
}

std::string budget_sentence(std::uint64_t asked, std::uint64_t used) {
    // The subtraction is unsigned, so a count above the budget is turned into 0 here; otherwise it
    // would wrap to a huge number.
    std::uint64_t remaining = used > tools::frame_budget ? 0 : tools::frame_budget - used;
    return "Requested " + std::to_string(asked) + " frames, but " + std::to_string(remaining) + " of " +
           std::to_string(tools::frame_budget) +
           " remain. Request at most that many, or finish using the evidence already inspected.";
}

}  // namespace quorvelle::chat::agent::handlers
