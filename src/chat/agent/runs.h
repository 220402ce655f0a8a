#pragma once
// Agent runs: the live-run table, the run record clients poll, its file in the data
// folder "chat", the worker that drives one execution, and the history listing.
//
// Lock order: the table first, then one run's record at a time; a run's persist lock
// is taken before its record lock and never with the table's.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::chat::agent::runs {

// A one-shot wake-up: notify() wakes one waiter, or is kept until the next take.
class Signal {
public:
    void notify();
    // Consumes a kept wake-up; false when there is none.
    bool take();

private:
    std::mutex mutex_;
    bool pending_ = false;
};

struct Run {
    explicit Run(nlohmann::json initial) : record(std::move(initial)) {}

    std::mutex record_mutex;
    nlohmann::json record;  // guarded by record_mutex
    std::atomic<bool> cancel_requested{false};
    Signal cancel_signal;
    // Serialises the writes of this run's file: both use the same temporary path, so
    // two writers at once could publish a torn or an older record.
    std::mutex persist_mutex;

    // A copy of the record taken under its lock.
    nlohmann::json copy();
};

inline constexpr const char* interrupted_message =
    "Interrupted when Quorvelle closed. Completed tool edits are preserved.";
inline constexpr const char* worker_failure =
    "The agent worker stopped unexpectedly. Completed edits are preserved; retry the request.";

class Runs {
public:
    // A copy of the record of the live run named by params.id: "id is required" when it
    // is not text, "Unknown chat run" when no live run has it.
    Result<nlohmann::json> poll(const nlohmann::json& params);
    // Sets the run's cancel flag, wakes its signal and answers {"id": id} at once.
    Result<nlohmann::json> cancel(const nlohmann::json& params);

    // The live run with this id, or nullptr.
    std::shared_ptr<Run> find(const std::string& id);

    // Refuses when any live run is "running", else inserts the run; both under the
    // table lock so two starts cannot both pass.
    Result<void> insert_if_idle(const std::string& id, std::shared_ptr<Run> run);
    void remove(const std::string& id);

private:
    Result<std::shared_ptr<Run>> lookup(const nlohmann::json& params);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Run>> runs_;
};

// What the worker runs: the routed parameters, the state and the run → the result
// object ({message, operations, appliedRevision}) or a failure sentence.
using Execute = std::function<Result<nlohmann::json>(const nlohmann::json& params,
                                                     const std::shared_ptr<engine::AppState>& state,
                                                     const std::shared_ptr<Run>& run)>;

// chat.start: routes `params`, then start_routed.
Result<nlohmann::json> start(const std::shared_ptr<engine::AppState>& state, nlohmann::json params);

// Checks and records a run of routed parameters and starts its worker; answers {"id"}.
// `execute` replaces the agent execution (tests); empty runs chat::agent::execute.
Result<nlohmann::json> start_routed(const std::shared_ptr<engine::AppState>& state, nlohmann::json routed,
                                    Execute execute = {});

// chat.history: the stored records of the current project (oldest first, at most 100).
Result<nlohmann::json> history(const std::shared_ptr<engine::AppState>& state);
Result<nlohmann::json> history_for_project(engine::AppState& state, const std::string& project_id);

// Writes the run's current record to "chat/<id>.json" through "<id>.tmp" and a rename.
Result<void> persist(const engine::AppState& state, Run& run);
Result<void> persist_to(const std::filesystem::path& data_dir, Run& run);

// A copy without media payloads: `path`, `thumbnail` and `cursor` removed at any depth,
// `dataUrl` replaced by "image": "JPEG supplied to model".
nlohmann::json redacted(const nlohmann::json& value);

}  // namespace quorvelle::chat::agent::runs
