#pragma once
// Takes that could not enter their project because its autosave could not be written
// (a full disk), with the room the data folder had then and why: a later look tries
// again only once there is more, so a status asked every second on a full disk does not
// probe and import each time.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/app_state.h"

namespace quorvelle::engine::takes {

// The take was kept out by a failed commit, for `why`.
void note_no_room(AppState& state, const std::filesystem::path& movie, std::string why);
// The take came in: it no longer waits for room.
void note_room_found(const std::filesystem::path& movie);
// Whether a take kept out is still to be left alone (no more room since).
bool still_no_room(AppState& state, const std::filesystem::path& movie);
// Why the take was kept out; none when it was not.
std::optional<std::string> room_reason(const std::filesystem::path& movie);

}  // namespace quorvelle::engine::takes
