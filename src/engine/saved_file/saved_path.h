#pragma once
// Where the open project is saved, remembered beside the autosave so that a restart
// (a clean stop, a kill, a power cut) comes back to the saved file and not to a copy
// that later edits would keep away from it; and what the core last wrote to or read from
// that file, so that it never writes over what someone else put there.
//
// Its rooms, each one idea:
//   record.cpp      the record beside the autosave, and what a restart comes back to
//   drive.cpp       which drive a folder lies on, and whether it is still the one looked at
//   saved_path.cpp  where the saved file stands, the sentences that say so, a take's reach
//   test_hooks.cpp  the moments the tests place a kill, an outside write or a hold at
// Beside them: writer (the writes, each on its own thread), leftovers (what a stopped
// write left), persist (the files' plain writes), drive_bound (how long a drive is waited for).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_write.h"
#include "common/result.h"
#include "engine/saved_file/folder_drive.h"
#include "model/project.h"

namespace quorvelle::engine {

// The largest project file that is read (project.open, a take's look, a restart).
inline constexpr std::uint64_t max_project_bytes = 33'554'432;

// The record in the data directory: {"projectId": ID, "savedFile": PATH or null,
// "savedDevice", "savedMount", "savedMountId" and "savedFileSystem": the drive of the
// file's folder (FolderDrive); "savedSize", "savedModified", "savedMode": the file as the
// core left it; "savedDigest": the digest of what the core last wrote to or read from it},
// kept up after every write, and,
// after project.open, "openedFile" and "openedAutosave": the digests of the file's bytes
// as read and of the autosave written for it. The saved file holds the same bytes as the
// autosave after every save and edit; after an opening, until the next write, it holds
// the bytes read, which these digests vouch for.
inline constexpr const char* saved_path_name = "autosave-path.json";

// The digests an opening leaves in the record.
struct OpenedDigests {
    std::string file;      // of the bytes read from the opened file
    std::string autosave;  // of the autosave's bytes written for it
};

// What the core knows of the saved file: how it left it (the stamp taken from the
// descriptor it wrote through, or as it read it), the digest of those bytes, and the drive
// its folder was on then.
struct SavedKnown {
    std::optional<FileStamp> stamp;
    std::string digest;
    std::optional<FolderDrive> drive;
};

// The record for `project_id` saved at `path` (none: not saved), as the text written: with
// what the core knows of the file (`known`: its drive, its stamp and the digest of what the
// core last wrote to or read from it; taken by the caller from the write or the opening, so
// that the record, written under the history lock, never waits on the saved file's drive)
// and the digests an opening leaves until the next write.
std::string saved_path_record(const std::string& project_id, const std::optional<std::string>& path,
                              const SavedKnown& known, const std::optional<OpenedDigests>& opened = std::nullopt);

// Writes saved_path_record in the data folder, replacing it whole (atomic_write). The
// failure is the system's sentence.
Result<void> remember_saved_path(const std::filesystem::path& data_dir, const std::string& project_id,
                                 const std::optional<std::string>& path, const SavedKnown& known,
                                 const std::optional<OpenedDigests>& opened = std::nullopt);

// The SHA-256 of `bytes` in lowercase hexadecimal.
std::string digest_of(std::string_view bytes);

// The drive of the folder `folder` itself; none when it cannot be looked at.
std::optional<FolderDrive> drive_of_folder(const std::filesystem::path& folder);

// The drive of the folder open at `fd`; none when it cannot be looked at.
std::optional<FolderDrive> drive_of_open_folder(int fd);

// Why a write looked at on `looked` must not go to a folder now on `now` (none: it cannot
// be looked at), as a clause: the drive that held `folder` is not mounted (a bare mount
// point, or no folder), or another drive is mounted there. None when they are the same drive.
std::optional<std::string> drive_moved(const std::filesystem::path& folder, const FolderDrive& looked,
                                       const std::optional<FolderDrive>& now);

// The drive of the folder that holds `path` (links followed): the folder's own device, not
// the file's, which an overlay whose layers sit on other file systems reports apart.
std::optional<FolderDrive> folder_drive(const std::filesystem::path& path);

// What start-up comes back to: the saved file with its stamp, digest and drive, or no file
// and, when the record named one that could not be taken back, the sentence that says why.
struct RestoredPath {
    std::optional<std::string> path;
    std::optional<FileStamp> stamp;
    std::string digest;
    std::optional<FolderDrive> drive;
    std::optional<std::string> notice;
    // The file holds what the core last wrote there, and the autosave is ahead of it: the
    // newest is to be written there.
    bool behind = false;
    // For a file not come back to because of what it holds: the notice as it reads for
    // the project shown then (the revisions named are those shown).
    std::function<std::string(const model::Project& shown)> notice_for;
};

// A write of a saved file that a stop left unfinished, as its staging record tells it:
// the file and the digest of the bytes staged for it, which may have been placed there.
struct StagedWrite {
    std::filesystem::path file;
    std::string digest;
};

// The saved file to come back to for `project`, which the autosave holding
// `autosave_bytes` gives: the one the record names for the same project, where it lies on
// the recorded drive (or on a drive mounted anew there that is not another file system by
// its own id, with the file exactly as the core left it: size, modification time, mode and
// bytes), while it holds exactly what the autosave holds (the same bytes, or the bytes the
// record's opening vouches for together with that very autosave), or what the core last
// wrote there: the record's digest, or the bytes of a write a stop left unfinished
// (`staged`, read from the staging records before a sweep ends them) that are not later
// than the autosave (`behind`). The file is only read.
RestoredPath restore_saved_path(const std::filesystem::path& data_dir, const model::Project& project,
                                std::string_view autosave_bytes, const std::vector<StagedWrite>& staged = {});

// The notice of a start whose saved file's drive did not answer within the bound, when
// the record names no file the start can keep waiting for: the start is not come back to
// it (the autosave holds the project).
std::string not_coming_back_sentence(const std::filesystem::path& data_dir);

// The saved file the record names for the project `project_id`, with the drive its folder
// was on, read from the record alone (the file's drive is not touched): what a start whose
// look at that drive did not answer in time keeps waiting for. None when the record names
// no file of this project, or one without its folder.
struct RecordedPath {
    std::string path;
    std::optional<FolderDrive> drive;
};
std::optional<RecordedPath> recorded_saved_path(const std::filesystem::path& data_dir, const std::string& project_id);

// Whether the file stamped `now` is as the core left the one stamped `left`: the same size,
// modification time and mode, all a drive mounted anew keeps of a file (it may number it
// anew and give it another change time). False without `left`. Never enough alone: the
// bytes must be the core's too.
bool as_left(const FileStamp& now, const std::optional<FileStamp>& left);

// The stamp of the file at `path` now (a link followed); none when there is no file there
// or it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// Where the saved file stands, the one answer edits, saves and takes go by. A link at
// the path stands for the file it names (through_links).
struct SavedFileStanding {
    enum class Kind {
        holds,            // it holds what the core wrote (or read): same stamp, or same bytes
        changed_outside,  // another file, or other bytes, are there
        out_of_reach,     // its drive is not the one recorded (not mounted), its folder is
                          // missing or cannot be read, an I/O error, or it does not read as
                          // a project now (half-written, being copied back or synced)
        read_only,        // it has no write permission for the core
        other_names,      // it has other names (hard links), which a new file would part from it
        gone,             // its folder reads, on the recorded drive, and the file is not there
        unwritable,       // it could not be written (the system's words in `reason`), or it
                          // cannot be: it or its folder is marked immutable or append-only
        not_answering,    // its drive did not answer within drive_bound(); a write may still
                          // be under way there and goes on once it answers
    };
    // What kept an unwritable file from being written, told from the drive and the file as
    // they are after the failure, so that the advice fits it.
    enum class Cause {
        other,
        full,           // no space left on its drive
        read_only_drive,  // its file system is mounted read-only
        unchangeable,   // the file or its folder is immutable or append-only
        no_permission,  // the folder does not let the core write or replace there
    };
    Kind kind = Kind::gone;
    std::string reason;             // out_of_reach, unwritable: why, as a clause
    std::optional<FileStamp> now;   // holds: the file there now, which a write replaces
    Cause cause = Cause::other;     // unwritable: what kept it from being written
};

// The standing of a file that could not be written: `why` is the system's words for the
// failed step; the cause is told from the drive and the file as they are now.
SavedFileStanding unwritable_standing(const std::string& path, std::string why, std::uint64_t bytes);

// The standing of the saved file at `path` against what the core knows of it.
SavedFileStanding saved_file_standing(const std::string& path, const SavedKnown& known);

// Why a file or its folder cannot be reached, when it is not there: the drive that held
// its folder is not mounted (its folder, or the nearest folder above that is there, lies
// on another drive than `drive`), its folder is not there or cannot be read. None when
// its folder reads, on that drive (or `drive` is none), and the file simply is not there.
std::optional<std::string> why_not_there(const std::filesystem::path& file, const std::optional<FolderDrive>& drive);

// The notice of an edit kept in the autosave because the saved file stands so: names the
// file, says why and what to do.
std::string kept_out_sentence(const std::string& path, const SavedFileStanding& standing);

// The answer of project.save without a path whose file's drive is not answering (or whose
// write is still waiting for it): the newest is written there once it answers, as the
// notice for edits says.
std::string pending_save_sentence(const std::string& path);

// The notice of a save to a path the user named that was answered as not saved (its drive
// did not answer in time) and that the drive took all the same once it answered: the file
// that was there could not be put back and is kept as `kept`.
std::string late_save_kept_sentence(const std::string& path, const std::filesystem::path& kept);

// The sentence of project.save without a path that did not write the saved file.
std::string not_saved_sentence(const std::string& path, const SavedFileStanding& standing);

// The path as an absolute one: a relative path is taken from the core's working folder
// now, its folder resolved (links followed), its file name kept as given (a link there
// stays the path remembered; through_links finds its file at each write). Fails with the
// system's sentence when the folder cannot be resolved.
Result<std::string> absolute_saved_path(const std::string& path);

// The refusal of project.open for a file whose drive did not answer within the bound, or
// whose write (edits answered while its drive did not answer) did not end within it.
std::string not_answering_open_sentence(const std::string& path);

// The refusal of project.open for the saved file that an edit wrote while it was read.
std::string edited_while_opening_sentence(const std::string& path);

// Whether two saved paths name the same file: the same text, or the same file on disk.
bool same_saved_file(const std::string& a, const std::string& b);


// A kill at a chosen point between two writes, for the tests of what a restart comes back
// to: when QUORVELLE_TEST_KILL_BETWEEN_WRITES names `road` ("open": after project.open's
// autosave, before its record; "edit": after the saved file of an edit, an undo or a save
// without a path, before the autosave; "copied": a save to a path named, on a drive without
// hard links, after the copy of the file it replaces, before its placing; "save placed":
// such a save placed, before the autosave), the process kills itself there as kill -9 would.
// Nothing sets it outside the tests.
void stop_here_in_tests(std::string_view road);

// One write held at a chosen moment, for the tests of a drive that stops right there: when
// QUORVELLE_TEST_HOLD_AT names `road` ("placing edit": an edit's or a save's write of the
// saved file, staged and about to be placed; "placing save": a save to a path named, the
// same; "settling": a write nobody waited for, done and about to tell the history) while
// the file QUORVELLE_TEST_HOLD_FILE names is there, the write that reaches it renames that
// file to the same name with ".held" added and waits until that is removed. Several roads
// may be named, separated by commas.
// Nothing sets it outside the tests.
void hold_here_in_tests(std::string_view road);

// An outside write at a chosen moment of an edit's write, for the tests that the core never
// writes over a file it did not write: when QUORVELLE_TEST_OUTSIDE_WRITE names `road`
// ("looked-at": after the saved file was looked at, before it is replaced; "placed": right
// after the core's own file took its place), the file QUORVELLE_TEST_OUTSIDE_FILE names is
// renamed over `path` there, as another program would. Nothing sets it outside the tests.
void outside_write_in_tests(std::string_view road, const std::string& path);

// Whether the project file at `path` is a regular file of at most 32 MiB whose JSON names
// `project_id` as its id: the project can be opened again from there.
bool holds_project(const std::filesystem::path& path, const std::string& project_id);

// Whether a project can still be opened from the file it was saved to, as a take that
// waits for it asks (the take's record knows no stamp: what the file holds is read).
struct ProjectFileReach {
    enum class Kind {
        holds,          // the file holds the project (holds_project)
        gone,           // certainly not there: its folder reads, on the same drive, without
                        // it; or the file now holds another project or is no file
        may_come_back,  // out of reach for now: a drive that is away, a folder that cannot
                        // be read, an I/O error, a file that does not read as a project now
                        // (half-written, being copied back), a path remembered without its
                        // folder
    };
    Kind kind = Kind::gone;
    std::string reason;  // for may_come_back: why, as a clause ("the drive that held /m is not mounted")
};

// Where the project `project_id` saved at `path` stands. `folder_device` is the device
// the file's folder was on when the take's record was written; none (a record of an
// earlier build) judges by the folder alone.
ProjectFileReach project_file_reach(const std::filesystem::path& path, const std::string& project_id,
                                    std::optional<std::uint64_t> folder_device);

}  // namespace quorvelle::engine
