#pragma once
// The capture.* commands: the recorder's one-shot lists, target selection, the recording
// lifecycle and source previews, with the capture lock and activity permits each takes.
//
// devices, sources and open_settings take neither the lock nor a permit, so they answer
// while a recording starts or stops. prepare and preview release the lock while the
// user chooses or the preview renders; start holds it for its whole run; stop holds it
// until the take is finished and imports without it, under its permit. What becomes of a
// take once it ended (where it goes, its side recordings' alignment, the takes that wait)
// is engine/takes/: status, start and stop bring in the takes that wait for the open
// project, and stop hands its own take to that road.

#include <memory>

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

}  // namespace quorvelle::engine
