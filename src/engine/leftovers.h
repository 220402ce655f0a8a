#pragma once
// What a crash of the core leaves behind, and its removal. A killed core cannot clean up
// after itself: half-written temporary files, the work folders of exports that were
// running, the previous version of a saved file kept while both project files were
// replaced. The next start (and the next open of a saved project) clears them.

#include <filesystem>

namespace quorvelle::engine {

// At start-up, before anything of this process writes into `data_dir`: removes the
// temporary files ".quorvelle-*.tmp" in the data folder and its subfolders, and the work
// folders under "exports" (no export job exists before the core has started one).
// Best effort: what cannot be removed stays and is tried again at the next start.
void clear_crash_leftovers(const std::filesystem::path& data_dir);

// Removes the core's temporary files ".quorvelle-*.tmp" beside a saved project file
// (only in its folder, not below) that are older than this process, so that a write of
// another running core in the same folder is never disturbed.
void clear_leftovers_beside(const std::filesystem::path& saved_file);

}  // namespace quorvelle::engine
