#pragma once
// Durable replacement of files: a file replaced here is always either the old bytes or
// the new ones, never a torn or empty file, even after a crash or a power cut.
//
// The bytes go to a temporary file ".quorvelle-<uuid>.tmp" in the target's own folder
// ("." for a bare file name), are flushed to stable storage, and the file is renamed over
// the target; the folder is then flushed so that the rename itself survives a power cut.
// A new file is readable by its owner only (0600); a file the user named that is written
// again keeps its permission bits, and its owner and group where the core may set them.
// On every failure the temporary file is removed and the failure is the system's sentence for the step that failed
// (os_error). Every call blocks the calling thread for the duration of the I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelle {

// Paths the user hands over are text for the checks but C strings for the system, which
// would stop reading at a NUL byte and act on a shorter path than the one checked: such
// a path is refused, with this sentence, before anything looks at it.
inline constexpr const char* path_with_nul_sentence = "File paths cannot contain a NUL character";
Result<void> refuse_nul(std::string_view path);

// A file as it stands on disk: where it lives (device, inode), its size, and when its
// content (modified) and anything of it, its permissions included (changed), last
// changed. A write by anyone else changes at least one of them: a file renamed or copied
// into its place is another inode, a rewrite in place moves the change time even when the
// modification time is put back (cp -p, rsync -t, touch -r).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since the epoch
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
    // The same file with the same content: all but the change time, which a rename of
    // the file moves on some file systems.
    bool same_file_as(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns;
    }
};

// The stamp of the open file `fd`, of the name `name` in the open folder `folder` (links
// followed), or of the path; none when it cannot be looked at.
std::optional<FileStamp> stamp_of_descriptor(int fd);
std::optional<FileStamp> stamp_at(int folder, const std::string& name);

// The file a path stands for when its last component is a symbolic link: the link's
// target, followed link by link (a relative target is read from the link's folder), up to
// 40 links; the path itself when it is no link. A dangling link gives the path it names.
// The link is never replaced: a write goes to the file it names.
std::filesystem::path through_links(const std::filesystem::path& path);

// Whose temporary name a write uses. The core's start-up clean-up removes every
// ".quorvelle-<uuid>.tmp" in the data folder; that is safe for the core's own writes
// because the core holds the data folder's lock before it cleans, but not for a program
// that may still be writing into the data folder while a new core starts (the recorder
// that outlived a crashed core finishing its take). Such a program names its temporary
// after its target ("<target>.tmp-<uuid>"), which the clean-up leaves alone.
enum class TemporaryName {
    swept,          // ".quorvelle-<uuid>.tmp", removed by the clean-ups after a crash
    beside_target,  // "<target>.tmp-<uuid>", never removed by the core
};

// Replaces the file at `path` with `bytes`. A FIFO, a device or a socket at `path` (or
// named by a link there) is refused as check_replaceable refuses it and left as it is; a
// folder there fails the rename with the system's sentence.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          TemporaryName naming = TemporaryName::swept);

// The core's own files, which a save or an export the user asked for never replaces:
// the named control files (lock, connection file, autosave, settings) and everything in
// the data folder, its top level and its subfolders (thumbnails, analyses, recordings,
// work folders, the speech model, set-aside autosaves...). A data folder left empty
// protects the named files only.
struct OwnFiles {
    std::filesystem::path data_dir;
    std::vector<std::filesystem::path> files;
};

// The folder of a target file, opened once. Every check and every file call on the
// target goes through this open folder, so a folder that is swapped for a link (or a
// parent of it relinked) after it was opened cannot send a write anywhere else: the
// checks and the rename both see the folder that was opened.
class TargetFolder {
public:
    // Opens the folder that holds `target` (links in it followed; "." for a bare name).
    // Fails with the system's sentence (a missing folder: "No such file or directory").
    // With `follow`, a target that is a symbolic link stands for the file it names
    // (through_links): the folder and name are that file's, `target()` stays as given.
    static Result<TargetFolder> open(const std::filesystem::path& target, bool follow = false);

    int fd() const { return folder_.get(); }
    const std::filesystem::path& target() const { return target_; }  // as given, for sentences
    const std::string& name() const { return name_; }                 // the target's name in the folder

    // What check_target refuses, on the folder as it is now: something other than a
    // regular file at the name, or one of the core's own files (is_own_file).
    Result<void> check(const OwnFiles& own) const;

    // Whether the target is one of the core's own files, on the folder as it is now: the
    // folder is the data folder or lies anywhere below it, the name is one of `own`'s
    // named files, or a link there names one of them or any file in the data folder.
    // Fails with the system's sentence when that cannot be told (a step of the climb
    // towards the root refused, no descriptor left): the answer is never a guess.
    Result<bool> is_own_file(const OwnFiles& own) const;

    // Whether the target is `file`: the same name in the same folder, or a link (or
    // another name) there for the same file. False when `file`'s folder cannot be opened;
    // fails with the system's sentence when this folder cannot be looked at.
    Result<bool> names(const std::filesystem::path& file) const;

    // Flushes the folder, so that a rename in it survives a power cut.
    Result<void> sync() const;

    // Another descriptor of the same folder.
    Result<TargetFolder> duplicate() const;

private:
    TargetFolder(std::filesystem::path target, UniqueFd folder, std::string name);

    std::filesystem::path target_;
    UniqueFd folder_;
    std::string name_;
};

// A file written and flushed to stable storage beside its target under a temporary
// name, not yet in place: for writers that must have several files ready before any of
// them replaces its target. A staged file that is dropped unplaced is removed. The
// target's folder is opened when the file is staged; the temporary file and the final
// rename go through that open folder.
class StagedFile {
public:
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // What the target held before place(): its previous file under a hidden link, or
    // nothing when there was none. restore() puts it back (or removes the new file when
    // the target was new); dropping it keeps the new file and removes the link.
    class Previous {
    public:
        Previous(TargetFolder folder, std::string link, bool existed);
        Previous(Previous&& other) noexcept;
        Previous& operator=(Previous&&) = delete;
        ~Previous();
        Result<void> restore();

    private:
        TargetFolder folder_;
        std::string link_;  // empty once restored or when no link could be made
        bool existed_;
        bool active_ = true;
    };

    // Renames the file over its target and flushes the folder; refuses a FIFO, a device
    // or a socket at the target as atomic_write does. A file staged for a user's target
    // (stage_user_target) is checked again here, on the folder as it is at this moment.
    Result<void> place();

    // The file as written, from the descriptor the bytes went through: once placed, the
    // file at the target as this write left it, whatever is put at the path afterwards.
    std::optional<FileStamp> written_stamp() const { return stamp_of_descriptor(written_.get()); }

    // What place_over did.
    struct PlacedOver {
        bool placed = false;  // false: another file was found there and left in place
        // The placed file as this write left it, from the descriptor it was written
        // through; none when it was written into by another between its flush and here.
        std::optional<FileStamp> stamp;
        std::optional<Previous> previous;  // what the target held, to put back
    };
    // Places the file only over `expected` (none: only where nothing is), with no moment
    // between the look and the replacement: the file there is swapped with this one in one
    // step (renameat2 RENAME_EXCHANGE), then the file swapped out is looked at, and put
    // back at once when it is not the expected one; where nothing is expected the file is
    // placed without replacing anything (RENAME_NOREPLACE). On file systems without these
    // the file there is first moved aside under a hidden name, looked at and put back
    // when it is not the expected one. Refuses as place() does.
    Result<PlacedOver> place_over(const std::optional<FileStamp>& expected);
    // The same, keeping what the target held so that it can be put back.
    Result<Previous> place_keeping_previous();

private:
    friend Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                                    TemporaryName naming);
    friend Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes,
                                                const OwnFiles& own);
    // What stage() and stage_user_target() do: the latter checks the target against
    // `own` now and again before the rename.
    static Result<StagedFile> write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming,
                                    const OwnFiles* own);
    StagedFile(TargetFolder folder, std::string temporary);
    Result<void> check_before_rename() const;

    TargetFolder folder_;
    std::string temporary_;  // its name in the folder; empty once placed
    UniqueFd written_;       // the descriptor the bytes went through, for the stamp
    std::optional<OwnFiles> own_;  // set for a target the user named
};

// Writes `bytes` to a temporary file beside `path` and flushes it; fails as atomic_write.
Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                         TemporaryName naming = TemporaryName::swept);

// stage() for a file the user named (a saved project): refused with check_target's
// sentences before anything is written, and checked again by place() right before the
// rename, on the same open folder. A link at the path stands for the file it names
// (through_links), which is written; the link stays. A file there that has no write
// permission is refused (read_only_sentence); one that has keeps its permission bits,
// and its owner and group where the core may set them, in the new file.
Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes,
                                     const OwnFiles& own);

// The sentence of a file the user made read-only, which is never replaced.
std::string read_only_sentence(const std::filesystem::path& target);

// Whether the file at `name` in the open folder (links followed) has no write permission
// for the core: no write bit at all, or none for the core's user and groups.
bool is_read_only(int folder, const std::string& name);

// Whether a file may be renamed over `target`: nothing is there, or a regular file (a
// symbolic link counts as what it names). A rename would turn a FIFO, a device, a socket
// or a folder into a regular file under the same name, so these are refused with one
// sentence naming the path.
Result<void> check_replaceable(const std::filesystem::path& target);

// TargetFolder::check on the target's folder; where that folder cannot be opened, only
// check_replaceable: the caller's own folder check has the sentence for that. The
// sentences name the path: "Cannot replace "<path>": it is not a regular file; choose
// another name" and own_file_sentence; a folder whose files cannot be looked at gives
// unreadable_folder_sentence.
Result<void> check_target(const std::filesystem::path& target, const OwnFiles& own);

// "Cannot write "PATH": it is one of Quorvelle's own files or lies in its data folder
// "DATA"; choose a path outside that folder."
std::string own_file_sentence(const std::filesystem::path& target, const OwnFiles& own);
// "Cannot write "PATH": its folder cannot be looked at (WHY); choose a folder you can
// read and write."
std::string unreadable_folder_sentence(const std::filesystem::path& target, const std::string& why);

// A new name ".quorvelle-<uuid>.tmp" in `folder`, and whether a file name is of that
// form: what the writers here stage under and what the clean-ups after a crash may remove.
std::filesystem::path new_temporary_in(const std::filesystem::path& folder);
bool is_temporary_name(std::string_view name);

// A new temporary name for replacing `target`, of the given kind.
std::filesystem::path new_temporary_for(const std::filesystem::path& target, TemporaryName naming);

}  // namespace quorvelle
