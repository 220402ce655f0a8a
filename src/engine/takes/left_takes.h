#pragma once
// Takes left waiting beside their movie (see capture::LeftTake) once their recorder is
// gone: a killed core's, one whose project was not current when it ended, one kept out
// by a full disk or while its side recordings align. What the commands and the start-up
// call to bring them in, list them, and keep their records pointing at their project.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"

namespace quorvelle::engine::takes {

// Left takes are imported when their project, the one their record names, is the
// current one (and, when that project has a saved file, only while it is open from that
// file): on capture.status, capture.start and capture.stop, and on project.open and
// project.save. A take waits for its saved file while that file holds the project and
// also while it is only out of reach (a drive that is away, a folder that cannot be read,
// an I/O error). A take whose project can no longer be opened (never saved, or its saved
// file certainly gone: its folder reads, on the same drive, without it; or the file holds
// another project) goes into the current project instead, said on standard error and by
// capture.status. A take with side recordings is handed to the aligner and enters once
// they are aligned (a side recording that fails to align three times is left out and
// stays on disk). A take's records are removed only once it is in a project that opens
// again. A take whose recorder ended while nobody asked is collected first. A take
// another import has in hand is left to it. Answers the client view after the last take
// imported, none when nothing came in.
std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state);

// The takes that wait for their project, as capture.status lists them: each with its
// recording, its project's name and saved file, whether it is aligning, and the reason it
// is not in yet.
nlohmann::json waiting_takes(AppState& state);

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

}  // namespace quorvelle::engine::takes
