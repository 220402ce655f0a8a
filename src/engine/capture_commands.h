#pragma once
// The capture.* commands: the recorder's one-shot lists, target selection, the recording
// lifecycle and source previews, with the capture lock and activity permits each takes.
//
// devices, sources and open_settings take neither the lock nor a permit, so they answer
// while a recording starts or stops. prepare and preview release the lock while the
// user chooses or the preview renders; start holds it for its whole run; stop holds it
// until the take is finished and imports without it, under its permit. Side recordings
// are aligned in the background, one take at a time and outside every lock a command
// takes (ffmpeg may run for minutes): a take with side recordings follows once they are
// aligned, and stop waits for that only briefly (TimeLimits::align_in_stop, and only
// while its own take is the one aligning). No command waits for another's import of a
// take: an import probes the take's files before it takes its turn, and waits for
// another take only while that one's commit writes the project; a take another command
// has in hand is left to it.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "engine/project_commands.h"

namespace quorvelle::engine {

Answer capture_devices(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_sources(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_open_settings(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_status(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_prepare(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_start(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_stop(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_cancel(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_preview(const std::shared_ptr<AppState>& state, Params& params);
Answer capture_preview_cancel(const std::shared_ptr<AppState>& state, Params& params);

// Takes whose records wait beside their movie (see capture::LeftTake) and whose
// recorder is gone are imported when their project, the one their record names, is the
// current one (and, when that project has a saved file, only while it is open from a
// file): on capture.status, capture.start and capture.stop, and on project.open. A take
// waits for its saved file while that file holds the project and also while it is only
// out of reach (a drive that is away, a folder that cannot be read, an I/O error). A take
// whose project can no longer be opened (never saved, or its saved file certainly gone:
// its folder reads, on the same drive, without it; or the file holds another project)
// goes into the current project instead, said on standard error and by capture.status.
// A take with side recordings is handed to the aligner and enters once they are aligned
// (a side recording that fails to align three times is left out and stays on disk). A
// take's records are removed only once it is in a project that opens again. Answers the
// client view after the last take imported, none when nothing came in.
std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state);

// The project `project_id` (named `project_name`), open from `previous` (none: never
// saved), was saved to `saved_file`: the records of its takes, waiting or still
// recording, that wait for `previous` (or name no file, when there was none) name that file
// from now on. A take of another file that holds the same project (a copy) keeps waiting
// for its own file. Takes no history lock; call it after letting go of the history.
void name_saved_file(const std::shared_ptr<AppState>& state, const std::string& project_id,
                     const std::string& project_name, const std::optional<std::string>& previous,
                     const std::string& saved_file);

// At start-up, once the core listens: the same look on a thread of its own, where each
// take left waiting is named on standard error; and when a recorder of an earlier core
// still finishes a take, the same look again once it has ended (for at most the
// finishing limit). The future is ready once the first look is done.
std::shared_future<void> watch_left_takes(const std::shared_ptr<AppState>& state);

}  // namespace quorvelle::engine
