#pragma once
// The road of a take that ended, from the recorder to its project: stopped by the user,
// or ended by itself (a stop signal from outside, a failure mid-take, a killed recorder).
// A take goes where its record says (destination.h); its side recordings are aligned in
// the background (aligner.h) and it then follows; its probes run before any lock and its
// commit alone waits for another take's (entry.h). Takes that still wait are looked for
// by left_takes.h.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_manager.h"
#include "common/result.h"
#include "engine/app_state.h"
#include "engine/takes/aligner.h"
#include "engine/takes/claims.h"
#include "engine/takes/entry.h"

namespace quorvelle::engine::takes {

// Brings one take into a project it may enter (see place). Its side recordings are
// aligned in the background: the take then follows, and this answers `aligning`
// (`waiter`, when given, hears the outcome). A take the recorder did not finish takes
// its movie's own length and keeps the side recordings that can be cut back to a
// playable file. Called with the take claimed and without take_imports.
Entered bring_in(const std::shared_ptr<AppState>& state, capture::CapturedMedia media, const TakeProject& project,
                 std::shared_ptr<StopWaiter> waiter = nullptr);

// A take whose recorder ended by itself is imported as soon as it is seen; status and
// stop then say what became of it. Only its commit waits for another take's.
void collect_ended_take(const std::shared_ptr<AppState>& state);

// What became of a take capture.stop ended: its answer (the project with the take in it,
// or why it did not come in); or, when its side recordings align past the stop's short
// wait (TimeLimits::align_in_stop, and only while no other take aligns first), none, and
// `kept` says where the take is and when it follows.
struct StoppedTake {
    std::optional<Result<nlohmann::json>> answer;
    std::string kept;
};
// `claim` holds the take from before it stopped being the running one; it is let go once
// the take is in, or handed to the aligner.
StoppedTake bring_in_stopped(const std::shared_ptr<AppState>& state, capture::CapturedMedia take,
                             std::optional<Claim> claim);

}  // namespace quorvelle::engine::takes
