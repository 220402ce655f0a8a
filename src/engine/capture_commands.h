#pragma once
// The capture.* commands: the recorder's one-shot lists, target selection, the recording
// lifecycle and source previews, with the capture lock and activity permits each takes.
//
// devices, sources and open_settings take neither the lock nor a permit, so they answer
// while a recording starts or stops. prepare and preview release the lock while the
// user chooses or the preview renders; start holds it for its whole run; stop holds it
// until the take is finished and imports without it, under its permit.

#include <memory>
#include <optional>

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
// recorder is gone are imported when their project is the current one: on capture.status,
// capture.start and capture.stop, on project.open and at start-up, where a fresh empty
// project takes them too and each one left waiting is named on standard error. A record
// is removed only once its take is in the project. Answers the client view after the
// last take imported, none when nothing came in.
enum class LeftTakes { when_current, at_start };
std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state,
                                                LeftTakes when = LeftTakes::when_current);

// At start-up: import_left_takes, and when a recorder of an earlier core still finishes
// a take, a look again once it has ended (in the background, for at most the finishing
// limit).
void watch_left_takes(const std::shared_ptr<AppState>& state);

}  // namespace quorvelle::engine
