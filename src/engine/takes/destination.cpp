/*
 * Works out from a take's owner record which project the take enters and how, then where it stands
 * against the project now open. place() looks at the disk and pairs the target with a reason to
 * wait, if there is one; standing() tests such a target against the published view.
 */
#include "engine/takes/destination.h"

#include <system_error>

#include "drive/bound.h"
#include "engine/saved_file/saved_path.h"

namespace quorvelle::engine::takes {
namespace {

bool in_project(const model::Project& project, const std::filesystem::path& movie) {
    for (const auto& source : project.sources) {
        std::error_code ec;
        // Compares the files themselves, so two spellings of one path match. With the error code a
        // missing source yields false rather than an exception, and the search goes on.
        if (std::filesystem::equivalent(source.path, movie, ec)) return true;
    }
    return false;
}

}  // namespace

Placement place(const capture::TakeOwner& owner) {
    if (owner.saved_file) {
        // A drive that does not answer is one that may come back: the take waits for it
        // rather than hold a stop, a status or a shutdown until it answers.
        std::function<ProjectFileReach()> look = [owner] {
            return project_file_reach(*owner.saved_file, owner.project_id, owner.saved_file_device);
        };
        auto looked = drive::while_drive_answers(*owner.saved_file, look);
        auto reach = looked ? std::move(*looked)
                            : ProjectFileReach{ProjectFileReach::Kind::may_come_back,
                                               looked.error().named() + " is not answering"};
        switch (reach.kind) {
            case ProjectFileReach::Kind::holds:
                return {{owner.project_id, TakeProject::Enters::own_saved, owner.saved_file}, std::nullopt};
            case ProjectFileReach::Kind::may_come_back:
                // Same target as when the file holds the project; only the reason tells the caller
                // that the take has to wait.
                return {{owner.project_id, TakeProject::Enters::own_saved, owner.saved_file}, std::move(reach.reason)};
            case ProjectFileReach::Kind::gone: break;
        }
        // With the file gone, the take is placed like one whose project was never saved, and the
        // old path is dropped.
        return {{owner.project_id, TakeProject::Enters::current}, std::nullopt};
    }
    // Reached only without a saved file; a known path takes precedence over this flag.
    if (owner.file_unknown) return {{owner.project_id, TakeProject::Enters::own}, std::nullopt};
    return {{owner.project_id, TakeProject::Enters::current}, std::nullopt};
}

bool same_place(const capture::TakeOwner& a, const capture::TakeOwner& b) {
    return a.project_id == b.project_id && a.saved_file == b.saved_file && a.file_unknown == b.file_unknown &&
           a.saved_file_device == b.saved_file_device && a.never_written == b.never_written;
}

Standing standing(AppState& state, const TakeProject& project, const std::filesystem::path& movie) {
    // One view serves all the checks, so project, path and notice belong to the same moment.
    const auto published = state.history.view();
    // Comes first: a movie listed in a project that is not admitted still counts as
    // not_its_project.
    if (!admits(project, published->project, published->project_path)) return Standing::not_its_project;
    if (!in_project(published->project, movie)) return Standing::comes_in;
    if (published->project_path && published->saved_file_notice) return Standing::in_view_only;
    return Standing::already_in;
}

}  // namespace quorvelle::engine::takes
