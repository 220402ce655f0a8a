#pragma once
// The shared state of the running core, one instance for the process, shared by every
// connection, background task and agent run.
//
// Locking is plain and visible: each guarded field is reached only through lock(),
// which holds a std::mutex for as long as the returned access lives. Whenever the
// history and the clipboard are both needed, the history is locked first.
//
// Besides the history side it holds the activity gate and the managers of the other
// subsystems; the command API reaches them through engine::dispatch (dispatch.h).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "activity/gate.h"
#include "analysis/analysis_cache.h"
#include "capture/capture_manager.h"
#include "chat/agent/runs.h"
#include "export/export_manager.h"
#include "common/result.h"
#include "engine/history.h"
#include "model/project.h"

namespace quorvelle::engine {

// A value that is only reached while its lock is held.
template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Blocks until the lock is free; the lock is held until the Access is destroyed.
    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

using HistoryAccess = Guarded<History>::Access;

// What timeline.copy leaves for timeline.paste.
struct Clipboard {
    std::string project_id;                      // the project the clips came from
    std::vector<model::Clip> clips;
    std::vector<model::AudioClip> audio_clips;
    std::vector<model::AudioClip> linked_audio;  // audio linked to the copied clips
};

// The working copy of the project is written here in the data directory.
inline constexpr const char* autosave_name = "autosave.quorvelle";

class AppState {
public:
    // The history starts with `project`, both stacks empty and no saved path.
    AppState(std::filesystem::path data_dir, model::Project project, std::string token);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Guarded<History> history;
    activity::ActivityGate activity;
    const std::filesystem::path data_dir;
    exports::ExportManager exports{data_dir};
    std::shared_ptr<account::Account> account = std::make_shared<account::Account>();
    std::shared_ptr<analysis::AnalysisCache> analysis = std::make_shared<analysis::AnalysisCache>();
    chat::agent::runs::Runs chat_runs;
    Guarded<capture::CaptureManager> capture{data_dir};
    const std::string token;
    Guarded<std::optional<Clipboard>> clipboard;
    std::atomic<std::uint16_t> port{0};  // 0 until the listener is bound

    // Applies an edit batch ({operations: [{method, params}], expectedProjectId?,
    // expectedRevision?}) all or nothing and answers the client view as a JSON value.
    // Takes the history lock for the whole batch, file writes included. On any failure
    // the project, the stacks, the saved path and the files on disk stay as they were
    // (except when the saved file cannot be written after the autosave was; see commit).
    Result<nlohmann::json> apply_batch(const nlohmann::json& params);

    // Stores `project` (derived from the current one) as the next revision: re-links its
    // audio, validates it, writes it (persist), pushes the previous project on undo
    // (at most undo_limit kept), clears redo and answers the new client view. The caller
    // holds the history lock. When validation or a write fails nothing in memory
    // changes; if the autosave was written and the saved file failed, the autosave
    // already holds the new revision.
    Result<model::State> commit(HistoryAccess& history, model::Project project);

    // Writes the project file bytes to the autosave and, when `path` is given, to that
    // file, each by atomic_write. The first failure ends it.
    Result<void> persist(const model::Project& project,
                         const std::optional<std::string>& path) const;

    // The client view under the history lock.
    model::State snapshot();

    std::filesystem::path autosave_path() const { return data_dir / autosave_name; }
};

}  // namespace quorvelle::engine
