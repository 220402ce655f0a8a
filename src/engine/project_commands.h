#pragma once
// The command handlers the engine serves itself besides the edits: reading and polling
// the client view, new and saved projects, undo and redo, the clipboard, and the system
// commands. Each answers a JSON value or one sentence.

#include <memory>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::engine {

class AppState;
using Params = nlohmann::json;
using Answer = Result<nlohmann::json>;

// The client view.
Answer project_get(const std::shared_ptr<AppState>& state, Params& params);
// {"unchanged": true} when `revision` is a non-negative integer equal to the current
// revision; otherwise the client view.
Answer project_poll(const std::shared_ptr<AppState>& state, Params& params);
// project.get and project.poll answering the JSON text the API sends, written straight
// from the published client view (the bytes json::write gives of their values).
Result<std::string> project_get_text(const std::shared_ptr<AppState>& state, Params& params);
Result<std::string> project_poll_text(const std::shared_ptr<AppState>& state, Params& params);
// Replaces the project with a new empty one (optional `name`, "name must be text"),
// revision current + 1, stacks emptied, saved path cleared; only the autosave is written.
Answer project_new(const std::shared_ptr<AppState>& state, Params& params);
// project.open: opens the file (import.h's project_open), then brings in the takes that
// wait for that project.
Answer project_open_command(const std::shared_ptr<AppState>& state, Params& params);
// Writes the project to `path` (or the saved path; with neither, the autosave alone) and
// remembers the path. "Choose a project filename", "A project cannot overwrite its
// source media", the system's text when the folder cannot be resolved.
Answer project_save(const std::shared_ptr<AppState>& state, Params& params);
// Move whole projects between the stacks; the restored project gets the current
// revision + 1. "Stale revision; inspect the project before undoing." when
// `expectedRevision` is given and differs; "Nothing to undo" / "Nothing to redo".
Answer history_undo(const std::shared_ptr<AppState>& state, Params& params);
Answer history_redo(const std::shared_ptr<AppState>& state, Params& params);
// The params are the batch.
Answer edit_batch(const std::shared_ptr<AppState>& state, Params& params);
// Copies clips of one track (`clipIds`) and the audio linked to them; {"clipCount": n}.
Answer timeline_copy(const std::shared_ptr<AppState>& state, Params& params);
// Pastes the clipboard: audio clips at `at` (default the end of the timeline), video
// clips after `afterClipId` (default the end) with fresh ids and their linked audio,
// zooms after the insertion point moved by the pasted length; commits.
Answer timeline_paste(const std::shared_ptr<AppState>& state, Params& params);
// {"apiPort", "capture", "ffmpeg", "version"}.
Answer system_info(const std::shared_ptr<AppState>& state, Params& params);
// {"port", "token"}.
Answer system_connection(const std::shared_ptr<AppState>& state, Params& params);

}  // namespace quorvelle::engine
