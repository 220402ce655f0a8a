#pragma once
// The run's tool session: every tool call of one agent run passes through it. It wraps
// the catalogue's tools for the loop, writes a receipt of each call into the run record,
// runs the calls one at a time, keeps the project revision the agent last saw and sends
// it with every change, so that an edit planned on an outdated view fails instead of
// landing on a project the user changed meanwhile, refuses work after a stop or a
// switch of project, and shapes every failure into an answer the model can act on.
//
// Lock order: the call lock, then the frame budget, then the run record (the record
// lock only for a short read or update).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "chat/agent/runs.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::chat::agent::tools {

inline constexpr std::uint64_t frame_budget = 6;
inline constexpr std::size_t receipt_limit = 256;

inline constexpr const char* recovery =
    "Use current IDs and output times. On a stale revision call project.get before reconsidering the edit; do not "
    "repeat the same failed call.";

class Session {
public:
    Session(std::string project_id, nlohmann::json params, std::shared_ptr<engine::AppState> state,
            std::shared_ptr<runs::Run> run, std::uint64_t revision);

    const std::string project_id;
    const nlohmann::json params;
    const std::shared_ptr<engine::AppState> state;
    const std::shared_ptr<runs::Run> run;

    // The loop's tool: the name with every "." made "_", bound to `name` (dotted), a
    // copy of `parameters` and the session.
    static responses::Tool tool(const std::shared_ptr<Session>& session, const std::string& name,
                                std::string description, nlohmann::json parameters);

    // Whether this run may use the tool: caption tools other than captions.style and the
    // frame and transcript tools only when the request's visualContext is true.
    bool permits(std::string_view name) const;
    bool visual() const;

    // One call, under the call lock: a JSON result or a failure sentence.
    Result<nlohmann::json> call(const std::string& name, nlohmann::json args);

    // The tracked revision, read under the call lock.
    std::uint64_t revision();

    // What the handlers of one call may use; only reachable while call() holds the lock.
    struct Call {
        Session& session;
        const model::State& before;
        std::uint64_t& tracked_revision;
    };

    // The frame budget: frames the run has already looked at, behind its own lock.
    std::mutex frames_mutex;
    std::uint64_t frames_used = 0;  // guarded by frames_mutex

    // Every batch the agent sends names this session's project, whatever else it says,
    // so that a project opened between the check and the batch refuses it ("The user
    // switched projects; stop this task." when the batch names another one).
    Result<nlohmann::json> apply_batch(nlohmann::json batch);

private:
    std::mutex call_mutex_;
    std::uint64_t tracked_revision_;  // guarded by call_mutex_
};

// The receipt steps of one call, on the run record.
// tool_start appends {id, name, params, status "running"} and gives its id, or nothing
// when the record already holds receipt_limit receipts ("Tool limit reached").
std::optional<std::size_t> tool_start(runs::Run& run, const std::string& name, const nlohmann::json& params);
void tool_finish(runs::Run& run, std::size_t id, const Result<nlohmann::json>& outcome);
// The same, taking the outcome over; `written`, when given, is json::write of the
// outcome's value, reused for the receipt's text when redaction leaves the value as it is.
void tool_finish(runs::Run& run, std::size_t id, Result<nlohmann::json>&& outcome, const std::string* written);

}  // namespace quorvelle::chat::agent::tools
