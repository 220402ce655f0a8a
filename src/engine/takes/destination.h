#pragma once
// Where a take goes: which projects it may enter, by where its own project can still be
// opened, and where it stands against the project that is current now.

#include <filesystem>
#include <optional>
#include <string>

#include "capture/capture_manager.h"
#include "engine/app_state.h"
#include "engine/import.h"

namespace quorvelle::engine::takes {

// The projects a take may enter, by where its own project can still be opened: from its
// saved file while that file holds it, and also while the file is only out of reach (a
// drive that is away, a folder that cannot be read: it may come back); from nowhere when
// it was never saved, or its file is certainly gone or now holds another project, and
// then the take goes into the project that is current rather than wait for what can
// never come.
struct Placement {
    TakeProject project;
    std::optional<std::string> out_of_reach;  // why its saved file cannot be reached now
};
Placement place(const capture::TakeOwner& owner);
inline TakeProject take_project(const capture::TakeOwner& owner) { return place(owner).project; }

// Whether two records of a take send it to the same place.
bool same_place(const capture::TakeOwner& a, const capture::TakeOwner& b);

// Where a take stands against the current project: another project is current; its own
// is, and the take is in the project shown but not yet in its saved file, which refused
// the write (it waits, records and all, for the file to hold it); it is in already; or it
// comes in.
enum class Standing { not_its_project, in_view_only, already_in, comes_in };
Standing standing(AppState& state, const TakeProject& project, const std::filesystem::path& movie);

}  // namespace quorvelle::engine::takes
