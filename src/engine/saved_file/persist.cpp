/*
 * Checks a target path, stages the bytes in a temporary file beside it, and leaves the replacement
 * to the returned StagedFile, whose place() must follow. The staging functions test a user's file
 * in the same order, one answering a refusal with a sentence and the other with a
 * SavedFileStanding. save_file runs staging and placing in one call, without the checks made for a
 * path the user named. Temporaries left by a crash are found again by their name in a separate
 * walk.
 */
#include "engine/saved_file/persist.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/sentence.h"
#include "common/utf8.h"

namespace quorvelle::engine {

// Tests the native bytes and converts nothing, so the text returned names the same file.
Result<std::string> utf8_path(const std::filesystem::path& path) {
    if (!utf8::is_valid(path.native())) return fail("File paths must be valid UTF-8");
    return path.native();
}

Result<StagedFile> stage_save_file(const std::filesystem::path& path, std::string_view bytes, const OwnFiles* own,
                                   const std::string& temporary) {
    TRY(utf8_path(path));
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "a.json" has an empty parent, which is_directory would refuse.
    if (folder.empty()) folder = ".";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return fail("The save folder does not exist");
    }
    // Without `own` the read-only and hard-link checks below are skipped; past this line `own` may
    // be dereferenced.
    if (own == nullptr) return quorvelle::stage(path, bytes);
    // The target's own sentences name it already; what fails after them is the system's.
    TRY(check_target(path, *own));
    // A file the user made read-only is never replaced (a link: the file it names).
    if (auto folder = TargetFolder::open(path, /*follow=*/true); folder) {
        if (is_read_only(folder->fd(), folder->name())) {
            // A file marked immutable or append-only is told by its mark, whose remedy differs.
            auto marked = unwritable_standing(path.native(), os_error(EPERM), bytes.size());
            // The other causes, a read-only drive among them, fall through to the read-only
            // sentence.
            if (marked.cause == SavedFileStanding::Cause::unchangeable) return fail(not_saved_sentence(path, marked));
            return fail(read_only_sentence(path));
        }
        // Nor one with other names, which a rename would part from it.
        if (has_other_names(folder->fd(), folder->name())) return fail(hard_links_sentence(path));
    }
    auto staged = quorvelle::stage_user_target(path, bytes, *own, temporary);
    if (!staged) return fail(cannot_save(path, staged.error()));
    return staged;
}

std::expected<StagedFile, SavedFileStanding> stage_saved_file_again(const std::filesystem::path& path,
                                                                     std::string_view bytes, const OwnFiles& own,
                                                                     const std::string& temporary) {
    using Kind = SavedFileStanding::Kind;
    auto standing = [](Kind kind) { return std::unexpected(SavedFileStanding{kind, {}, std::nullopt}); };
    if (!utf8_path(path)) return standing(Kind::changed_outside);
    // Any refusal by check_target becomes changed_outside, so a loop of links has to be told apart
    // before it.
    if (!resolve_links(path))
        return std::unexpected(SavedFileStanding{
            Kind::out_of_reach, "the links at " + utf8::quoted(path.native()) + " lead round in a loop and name no file",
            std::nullopt});
    if (!check_target(path, own)) return standing(Kind::changed_outside);
    // If the folder cannot be opened, both checks are passed over and stage_user_target decides.
    if (auto folder = TargetFolder::open(path, /*follow=*/true); folder) {
        if (is_read_only(folder->fd(), folder->name())) {
            // No write has failed yet: EPERM supplies the wording, while the cause is worked out
            // from the file, its folder and the drive.
            auto marked = unwritable_standing(path.native(), os_error(EPERM), bytes.size());
            if (marked.cause == SavedFileStanding::Cause::unchangeable) return std::unexpected(std::move(marked));
            return standing(Kind::read_only);
        }
        if (has_other_names(folder->fd(), folder->name())) return standing(Kind::other_names);
    }
    auto staged = quorvelle::stage_user_target(path, bytes, own, temporary);
    // The size lets a full drive be recognised: with 4096-byte blocks, 10000 bytes need 10000 + 2
    // * 4096 = 18192 free.
    if (!staged) return std::unexpected(unwritable_standing(path.native(), staged.error(), bytes.size()));
    return std::move(*staged);
}

std::string autosave_failure_sentence(const std::filesystem::path& data_dir, const std::string& why) {
    const std::filesystem::path folder = data_dir.empty() ? std::filesystem::path(".") : data_dir;
    // `why` lands in brackets inside the sentence, so its own period has to go.
    return "Quorvelle cannot write its autosave in " + utf8::quoted(folder.native()) + " (" + without_period(why) +
           "); free space on that disk or allow writing there, then try again.";
}

std::string cannot_save(const std::filesystem::path& path, const std::string& why) {
    return "Cannot save the project as " + utf8::quoted(path.native()) + "; choose a folder you can write to: " + why;
}

Result<void> save_file(const std::filesystem::path& path, std::string_view bytes) {
    StagedFile staged = TRY(stage_save_file(path, bytes));
    return staged.place();
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder.empty() ? fs::path(".") : folder,
                                        fs::directory_options::skip_permission_denied, error);
    if (error) return 0;
    // Without a data folder of its own (the working directory) only the top level is
    // cleaned: the walk must not wander through the user's files.
    if (folder.empty()) it.disable_recursion_pending();
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        // Each increment turns recursion on again, so it is switched off for every entry.
        if (folder.empty()) it.disable_recursion_pending();
        const std::string name = it->path().filename().string();
        // Skipping a folder here does not keep the walk out of it; the increment still descends.
        if (!is_temporary_name(name)) continue;
        // is_regular_file follows links, so a link to a regular file needs the second test to be
        // left alone.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        // A file that cannot be unlinked is not counted and does not stop the walk.
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace quorvelle::engine
