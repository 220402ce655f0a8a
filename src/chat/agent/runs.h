#pragma once
// Agent runs: the live-run table, the run record clients poll, its file in the data
// folder "chat", the worker that drives one execution, and the history listing.
//
// Lock order: the table first, then one run's record at a time; a run's persist lock
// is taken before its record lock and never with the table's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/agent/run_store.h"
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

struct Run : std::enable_shared_from_this<Run> {
    explicit Run(nlohmann::json initial) : record(std::move(initial)) {}

    std::mutex record_mutex;
    nlohmann::json record;  // guarded by record_mutex
    // The compact text of each completed receipt, by receipt id, encoded once when the
    // receipt completes (tools::tool_finish); null while it runs. Record texts are
    // assembled from these instead of encoding every receipt again. Guarded by
    // record_mutex.
    std::vector<std::shared_ptr<const std::string>> receipt_texts;
    std::atomic<bool> cancel_requested{false};
    Signal cancel_signal;
    // Set by the run's worker once the run has ended and its last write is done: the file
    // then holds the final record.
    std::atomic<bool> worker_ended{false};

    // The writing of this run's file, by one writer thread at a time (see persist). A
    // request made while a write runs is served by the next write, which takes the
    // record as it is then: a write that would be replaced before it starts is never
    // made.
    std::mutex write_mutex;
    std::condition_variable write_changed;
    std::uint64_t write_requested = 0;   // guarded by write_mutex
    std::uint64_t write_done = 0;        // the last request the file holds
    bool writer_running = false;
    Result<void> last_write;             // the outcome of the last write
    std::filesystem::path write_folder;  // the data folder of the requests
    std::uint64_t bytes_written = 0;     // over the run's life, for measurements
    // Writes start at most once per write_gap (requests in between merge), unless a
    // caller waits for the file.
    std::chrono::steady_clock::time_point next_write{};
    bool write_urgent = false;
    // What the run's files hold (see run_store.h), known to the writer alone: whether
    // "<id>.json" has been written, each receipt as its journal or file last got it ('r'
    // while it ran, 's' as its kept text, 'j' written from the record), how many traces
    // and whether the last of them went with "truncated", and the bytes of whole lines
    // in "<id>.journal".
    struct Stored {
        bool file = false;
        std::vector<char> receipts;
        std::size_t traces = 0;
        bool last_trace_truncated = false;
        std::uint64_t journal_bytes = 0;
    } stored;
    // Called on the writer thread after each change of the run's files has reached the
    // disk (a journal append, the record replaced, the journal removed), before a caller
    // waiting for that write goes on: where a test takes what a crash at that moment
    // would leave. Set before the write request whose changes it should see.
    std::function<void()> after_file_change;

    // A copy of the record taken under its lock.
    nlohmann::json copy();
    // The record as compact JSON text (the bytes json::write gives of it), built from the
    // kept receipt texts under the record lock: a reader's view without a deep copy.
    std::string text();
    // The record's status when it is text, else "".
    std::string status();
};

inline constexpr const char* interrupted_message =
    "Interrupted when Quorvelle closed. Completed tool edits are preserved.";
inline constexpr const char* worker_failure =
    "The agent worker stopped unexpectedly. Completed edits are preserved; retry the request.";

// The runs started since the core started. A run is held in memory while it works; once
// it has ended and its file holds its final record, only its id and folder stay, and
// chat.poll reads the record back from the file.
class Runs {
public:
    // A copy of the record of the run named by params.id: "id is required" when it is
    // not text, "Unknown chat run" when no run of this core has it, or the sentence of
    // reading an ended run's file.
    Result<nlohmann::json> poll(const nlohmann::json& params);
    // poll's answer as the JSON text the API sends (Run::text, or the ended run's file).
    Result<std::string> poll_text(const nlohmann::json& params);
    // Sets the run's cancel flag, wakes its signal and answers {"id": id} at once; an
    // ended run is answered unchanged.
    Result<nlohmann::json> cancel(const nlohmann::json& params);

    // The run with this id while it is in memory, or nullptr.
    std::shared_ptr<Run> find(const std::string& id);

    // Refuses when any run in memory is "running", else inserts the run; both under the
    // table lock so two starts cannot both pass.
    Result<void> insert_if_idle(const std::string& id, std::shared_ptr<Run> run);
    void remove(const std::string& id);
    // Lets go of an ended run whose final record is in `chat_folder`.
    void retire(const std::string& id, const std::filesystem::path& chat_folder);

    // The stored runs of each project, for chat.history.
    Index& index() { return index_; }

private:
    struct Found {
        std::shared_ptr<Run> run;          // in memory
        std::filesystem::path chat_folder;  // else: ended, its file there
    };
    Result<Found> lookup(const nlohmann::json& params);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Run>> runs_;
    std::map<std::string, std::filesystem::path> retired_;
    Index index_;
};

// The run table of `state`: one per state, kept with it from the first use.
Runs& table(engine::AppState& state);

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
// The newest 100 records of the project, oldest first: the project's index names them,
// and only those files are read (a run in memory answers its live record instead).
Result<nlohmann::json> history_for_project(engine::AppState& state, const std::string& project_id);

// The shortest time between the starts of two writes of one run's file that nobody waits
// for (the traces after a model request): a crash loses at most the traces of about this
// long (or of three times one write, for a record so large that writing it takes longer
// than a third of this). A receipt never waits for it (persist_now).
inline constexpr std::chrono::milliseconds write_gap{200};

// Asks for the run's current record to be stored in "chat" (run_store.h: the first write
// and the one after the run has ended replace "<id>.json" whole through atomic_write; the
// writes in between append what changed to "<id>.journal", flushed; a failure is the
// system's sentence), and returns at once with the outcome of the last write that
// finished (a failing disk is reported by the next request). The write runs on the run's
// writer thread, at most one every write_gap; requests made meanwhile are merged into
// the next write, which takes the record as it is then. Without a thread to spare (or for a
// run not held by a shared pointer) it writes before returning.
Result<void> persist(const engine::AppState& state, Run& run);
Result<void> persist_to(const std::filesystem::path& data_dir, Run& run);
// Asks for a write at once and waits until the files hold the record as it is now,
// flushed to stable storage; the outcome of that write. The first and the last write of
// a run, and each receipt's, when it is appended and when it completes: only the
// receipt's line (and traces not yet written) is appended then.
Result<void> persist_now(const engine::AppState& state, Run& run);
// Waits until every write asked for has been made; the outcome of the last one.
Result<void> flush(Run& run);

// A copy without media payloads: `path`, `thumbnail` and `cursor` removed at any depth,
// `dataUrl` replaced by "image": "JPEG supplied to model".
nlohmann::json redacted(const nlohmann::json& value);
// The same redaction in place; true when it changed anything.
bool redact(nlohmann::json& value);

}  // namespace quorvelle::chat::agent::runs
