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
#include <functional>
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

// A file as it stands on disk: where it lives (device, inode), its size, its type and
// permission bits, and when its content (modified) and anything of it, its permissions
// included (changed), last changed. A write by anyone else changes at least one of them:
// a file renamed or copied into its place is another inode, a rewrite in place moves the
// change time even when the modification time is put back (cp -p, rsync -t, touch -r) --
// unless it lands within the same tick of the file system's clock as the write before
// it, which `settled` tells (see stamp_vouches).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since the epoch
    std::int64_t changed_ns = 0;
    std::uint32_t mode = 0;        // st_mode: type and permission bits
    // When the stamp was taken, the file system's clock had already moved past the file's
    // times (by its granularity: whole seconds or two on FAT and ext3, hundredths on exFAT,
    // a clock tick elsewhere): any later write gives the file other times. Not part of
    // what the file is, so not compared.
    bool settled = false;
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns && changed_ns == other.changed_ns && mode == other.mode;
    }
    // The same file with the same content and permissions, as far as a look after a
    // rename of it can tell: all but the change time, which a rename of the file moves on
    // most file systems. Never enough alone to take a file for the one the core wrote:
    // see stamp_vouches and StagedFile::place_over.
    bool same_file_as(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns && mode == other.mode;
    }
};

// Whether a file whose stamp is `now` certainly holds what it held when `known` was taken,
// without reading it: the whole stamp is equal and `known` was settled when taken. Where
// the file system's times are coarser than the time between the core's write and its
// stamp (one second on ext3 and small-inode ext4, two on FAT, or a write and a stamp in
// one clock tick), an equal stamp proves nothing: the caller compares the bytes (the
// digest it keeps) instead.
bool stamp_vouches(const FileStamp& now, const FileStamp& known);

// Whether a stamp with these times, taken at `now_ns` (the precise real-time clock), is
// settled: the clock is past the times by more than their granularity (guessed from the
// times: two seconds for whole seconds, hundredths, milliseconds, else none) and one tick
// of the coarse clock the file system takes its times from.
bool times_settled(std::int64_t modified_ns, std::int64_t changed_ns, std::int64_t now_ns);

// The stamp of the open file `fd`, of the name `name` in the open folder `folder` (links
// followed), or of the path; none when it cannot be looked at.
std::optional<FileStamp> stamp_of_descriptor(int fd);
std::optional<FileStamp> stamp_at(int folder, const std::string& name);

// The file a path stands for when its last component is a symbolic link: the link's
// target, followed link by link (a relative target is read from the link's folder), up to
// 40 links; the path itself when it is no link. A dangling link gives the path it names.
// The link is never replaced: a write goes to the file it names.
std::filesystem::path through_links(const std::filesystem::path& path);

// through_links, refusing a path whose links lead round in a loop (a -> b -> a) or on past
// 40 links with links_loop_sentence: such a path names no file, and must never be taken
// for a name where nothing is.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// "Cannot write "PATH": its links lead round in a loop and name no file; choose another
// name or mend the link."
std::string links_loop_sentence(const std::filesystem::path& target);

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
    // the target was new) only while the target is still the file placed (`placed`, as
    // placed; none: never taken for it): another program's file there since stays, and
    // the previous file is then kept beside it under a visible name (set_aside), which
    // kept_aside() gives. Dropping it keeps the new file and removes the link.
    class Previous {
    public:
        // `copied`: `link` is no hard link but a copy under the same hidden name, made on a
        // drive without hard links; it goes with the Previous when the new file is kept, is
        // renamed back over the new file when it is put back, and where it cannot be, is
        // kept beside it under a visible name (kept_aside).
        Previous(TargetFolder folder, std::string link, bool existed, std::optional<FileStamp> placed,
                 bool copied = false);
        Previous(Previous&& other) noexcept;
        Previous& operator=(Previous&&) = delete;
        ~Previous();
        Result<void> restore();
        const std::optional<std::filesystem::path>& kept_aside() const { return kept_aside_; }
        const std::filesystem::path& target() const { return folder_.target(); }
        // Whether a file stood at the name before the placement (restore() then puts it back).
        bool replaced_a_file() const { return existed_; }

    private:
        bool is_placed(const std::optional<FileStamp>& found) const;
        Result<void> keep_link_aside();

        TargetFolder folder_;
        std::string link_;  // empty once restored or when no link could be made
        bool existed_;
        std::optional<FileStamp> placed_;
        std::optional<std::filesystem::path> kept_aside_;
        bool active_ = true;
        bool copied_ = false;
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
        // A file another program put at the target in the moment between the exchange and
        // the swap-back, which could not be put back there: it is kept beside the target
        // under this visible name (set_aside_name), never removed. Without an exchange: a
        // copy of what another program wrote into the file replaced, in place, after its
        // bytes were looked at (the write is placed all the same).
        std::optional<std::filesystem::path> set_aside;
        // The placed file as this write left it, from the descriptor it was written
        // through; none when it was written into by another between its flush and here.
        std::optional<FileStamp> stamp;
        std::optional<Previous> previous;  // what the target held, to put back
    };
    // Whether the open file holds the bytes the core knows for the expected file (its
    // digest): the look at what was swapped out when its stamp cannot vouch for it.
    using HoldsKnownBytes = std::function<bool(int fd)>;

    // Places the file only over `expected` (none: only where nothing is), by what the file
    // system offers:
    // - with an exchange (renameat2 RENAME_EXCHANGE) the file there is swapped with this
    //   one in one step, then the file swapped out is looked at as strictly as the first
    //   look (identity, size, modification time, mode, and the change time or, where a
    //   rename moved it or the stamp is not settled, the bytes through `holds_known`), and
    //   swapped back at once when it is not the expected one;
    // - without one (exFAT, FAT, many FUSE and network drives), the file there is looked
    //   at (the same checks, on the file in place) and this one renamed over it right
    //   after: one rename, no hard link, nothing of anyone's ever under a hidden name. The
    //   file replaced is looked at once more through the descriptor still open on it, and
    //   bytes another program wrote into it meanwhile are kept (set_aside). The moment
    //   between the last look at the name and the rename (two system calls) is the one
    //   window left, for a file renamed over it.
    // An expected file that is gone by then is not written fresh: nothing is placed
    // (`placed` false), since the folder may no longer be the drive that was looked at.
    // The file there counts as the expected one only while it has no other name (a hard
    // link made since keeps it out); a change of its permission bits alone (its bytes
    // still the known ones, still writable) and access list or user attributes set on it
    // since it was staged go to the new file.
    // Where nothing is expected the file is placed without replacing anything
    // (RENAME_NOREPLACE; a hard link where that is missing; a look and a rename where
    // both are). Without `holds_known` a rename-moved change time is passed over (the
    // other fields must agree). `after_exchange`, when given, runs right after the
    // exchange, before the look (the tests' moment for an outside write or a kill there).
    // Refuses as place() does.
    Result<PlacedOver> place_over(const std::optional<FileStamp>& expected, const HoldsKnownBytes& holds_known = {},
                                  const std::function<void()>& after_exchange = {});
    // The same, keeping what the target held so that it can be put back. On a drive without
    // hard links the previous file can be kept only as a copy: made, under the hidden name a
    // link would take, when `copy_without_links` asks for it (else such a drive keeps
    // nothing to put back).
    // `after_copy`, when given, runs right after such a copy is made, before the placing
    // rename (the tests' moment for a kill there).
    Result<Previous> place_keeping_previous(bool copy_without_links = false,
                                            const std::function<void()>& after_copy = {});

    // The folder the file was staged in, open: the one it is placed in.
    int folder_descriptor() const { return folder_.fd(); }

private:
    friend Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                                    TemporaryName naming);
    friend Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes,
                                                const OwnFiles& own, const std::string& temporary);
    // What stage() and stage_user_target() do: the latter checks the target against
    // `own` now and again before the rename.
    static Result<StagedFile> write(const std::filesystem::path& path, std::string_view bytes, TemporaryName naming,
                                    const OwnFiles* own, const std::string& temporary = {});
    StagedFile(TargetFolder folder, std::string temporary);
    Result<void> check_before_rename() const;

    // The roads of place_over. `kept` is a second descriptor of the folder for the
    // Previous of a placement; `before` the written file's stamp as place_over began.
    Result<PlacedOver> place_where_nothing_is(TargetFolder kept, const std::optional<FileStamp>& before);
    // None where the drive has no exchange.
    Result<std::optional<PlacedOver>> place_by_exchange(const FileStamp& expected, const HoldsKnownBytes& holds_known,
                                                        const std::function<void()>& after_exchange,
                                                        TargetFolder kept, const std::optional<FileStamp>& before);
    Result<PlacedOver> place_by_looking(const FileStamp& expected, const HoldsKnownBytes& holds_known,
                                        TargetFolder kept, const std::optional<FileStamp>& before);
    PlacedOver left_in_place(PlacedOver out);
    Result<PlacedOver> placed_over(PlacedOver out, TargetFolder kept, std::string aside, bool existed,
                                   const std::optional<FileStamp>& before);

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
// (through_links), which is written; the link stays; links in a loop are refused
// (links_loop_sentence). A file there that has no write permission is refused
// (read_only_sentence), and so is one with other names (hard_links_sentence), which a
// rename would part from it. One that is written again keeps what it carries: its
// permission bits, its owner and group where the core may set them, its access control
// list and its user extended attributes (a drive that cannot keep permission bits, a
// FUSE FAT, keeps none and the file is written all the same). `temporary`, when given, is
// the staging name to use, one the caller recorded as its own before (see
// engine::record_staging); else a new ".quorvelle-<uuid>.tmp".
Result<StagedFile> stage_user_target(const std::filesystem::path& path, std::string_view bytes,
                                     const OwnFiles& own, const std::string& temporary = {});

// The sentence of a file with more than one name (hard links), which is never replaced:
// the other names would keep the old bytes.
std::string hard_links_sentence(const std::filesystem::path& target);

// Whether the regular file at `name` in the open folder (links followed) has other names.
bool has_other_names(int folder, const std::string& name);

// The visible name beside a saved file `name` under which a file that is not the core's,
// and could not be put back at that name, is kept: "P (changed outside, 2026-12-15
// 23.59.01).quorvelle" for "P.quorvelle" (before the extension; at the end for a name
// without one), the local time given. No colon: FAT and exFAT refuse it.
std::string set_aside_name(const std::string& name, std::int64_t seconds_since_epoch);

// Gives the file `from` in the open folder the name `to` there, never replacing what is at
// `to` or appears there meanwhile: in one step where the file system can (RENAME_NOREPLACE,
// else a hard link and `from` removed). Where it offers neither (EINVAL, ENOSYS,
// EOPNOTSUPP for the flag, EPERM for the link: FAT, exFAT, many FUSE and network drives),
// the name is first claimed by making an empty file there that cannot already be there
// (O_EXCL), and `from` renamed over that claim only while the name still holds it: another
// program's file put there since stays. A kill between the claim and the rename leaves the
// empty file at `to`. EEXIST when something is (or came) there; 0 when done; else the
// failing call's errno.
int rename_where_nothing_is(int folder, const char* from, const char* to);

// Asked around each call of rename_where_nothing_is (or of a plain rename) that may give
// the file its new name: `begin` right before it, false to make no such call (ECANCELED
// is answered, a claim already made removed); `missed` right after one that did not give
// the name, so that what `begin` holds back may go ahead. A caller whose file may not land
// once it is cancelled says so here, on the very moment of each call.
struct LandingGate {
    std::function<bool()> begin;
    std::function<void()> missed;
};
int rename_where_nothing_is(int folder, const char* from, const char* to, const LandingGate& gate);

// Moves the file `from` in the open folder to set_aside_name(`name`, now), never over
// another file (" 2", " 3"... added where the name is taken); gives the name it took.
// The failure is the system's sentence.
Result<std::string> set_aside(int folder, const std::string& from, const std::string& name);

// "Another program put a file at "TARGET" while Quorvelle was writing it, so that file
// stays there and the file Quorvelle had replaced is kept as "KEPT"." -- what a failed
// write whose previous file could not go back (StagedFile::Previous::kept_aside) adds.
std::string previous_kept_sentence(const std::filesystem::path& target, const std::filesystem::path& kept);

// The name of the hidden link under which place_keeping_previous keeps what a target held
// for a file staged as `temporary`: a sibling of that name, so that a record of the one
// names the other.
std::string previous_name_for(const std::string& temporary);

// The sentence of a file the user made read-only, which is never replaced.
std::string read_only_sentence(const std::filesystem::path& target);

// Whether the file at `name` in the open folder (links followed) cannot be written by the
// core: no write bit at all, none for the core's user and groups, or a mark (immutable,
// append-only) that keeps everyone out.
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
