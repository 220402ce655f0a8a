#pragma once
// The writes of saved files, each on a thread of its own that a command waits for only
// within drive_bound(). A write whose drive does not answer by then goes on alone: the
// edit is answered with the autosave holding it, later edits of that file hand their
// bytes to it (the newest replacing any older one that waits), and once the drive
// answers the newest is written and the history told. One writer per file at a time, so
// two threads never write one file and an older revision never lands after a newer one.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "engine/saved_file/folder_drive.h"
#include "engine/saved_file/leftovers.h"
#include "engine/saved_file/saved_path.h"
#include "model/project.h"

namespace quorvelle::engine {

// One write of a saved file, owning everything it touches.
struct DriveWrite {
    std::filesystem::path data_dir;
    OwnFiles own;
    std::string path;
    std::shared_ptr<const std::string> bytes;
    std::optional<SavedKnown> known;  // none: a path the user named for this save
    std::uint64_t revision = 0;
};

// What the saved file's part of a write did. The previous file and the record stay until
// the caller has placed the autosave (the previous file is put back should that fail).
struct DriveWritten {
    std::optional<StagingRecord> record;  // declared first: it goes after `previous`
    std::optional<StagedFile::Previous> previous;
    std::optional<SavedFileStanding> kept_out;  // not written, and why
    std::optional<FileStamp> stamp;
    std::string digest;
    std::optional<FolderDrive> drive;
    std::vector<std::filesystem::path> set_aside;  // what the sweep of the file's folder kept
    // What another program put at the file, or wrote into it, during this write, kept
    // beside it under a visible name.
    std::vector<std::filesystem::path> kept_while_writing;
    std::optional<std::string> failed;  // the sentence of a failure that ends the command
    // A file the start could not look at in time, found since not to hold the project: it
    // is no saved file of the history any more, and this sentence says why.
    std::optional<std::string> let_go;
    // Said in place of `let_go` when set: the sentence made for the project as shown when
    // it is told (a restart's look that ends late names the revisions shown then).
    std::function<std::string(const model::Project& shown)> let_go_for;
    // A path named for a save that was refused and that its drive took all the same: the
    // file that was there could not be put back and is kept under this visible name.
    std::optional<std::filesystem::path> late_kept;
    // A newer write of the same file follows this one (told to the history, which then
    // keeps the notice that the newest is on its way).
    bool more = false;

    DriveWritten() = default;
    DriveWritten(DriveWritten&&) = default;
};

class SavedFileWriters : public std::enable_shared_from_this<SavedFileWriters> {
public:
    // Told, on a writer's thread, what a write nobody waited for did: `more` when a newer
    // one of the same file follows.
    using Settle = std::function<void(const DriveWrite& write, const DriveWritten& written)>;

    // Gives what the write did when its drive answered within `bound`. None when it did
    // not, or when a write of that file is still under way: the bytes of an edit then wait
    // for that writer (a newer revision replacing an older one), those of a path named for
    // this save are dropped (it is refused), and the caller keeps the edit in the autosave.
    std::optional<DriveWritten> write(DriveWrite job, std::chrono::milliseconds bound);

    // Whether a write of `path` is still under way.
    bool busy(const std::string& path);

    // Waits up to `bound` for the write of `path` under way (with the edits that wait for
    // it) to end; whether none is under way then. An open or a save of that path goes
    // only after it, so that what it reads or writes is the newest the history answered.
    bool wait_free(const std::string& path, std::chrono::milliseconds bound);

    // A saved file whose look at the start did not answer within the bound: until `look`
    // gives what the file holds, `job.path` counts as being written, so that edits hand
    // their bytes to this writer as to any late one. The look's stamp, digest and drive are
    // then what the core knows of the file (the newest edit is written over it, and over it
    // only); a look that says `let_go` drops the edits waiting, which the autosave keeps.
    // `job.bytes`, when not empty, are written there then unless the file holds them.
    void await_look(DriveWrite job, std::function<DriveWritten()> look);

    // Sets who is told of writes nobody waited for; none: no one (the state is going).
    // Waits for a telling under way to end.
    void settle_with(Settle settle);

    // A file whose newest revision has not reached it: its path and that revision.
    struct Unwritten {
        std::string path;
        std::uint64_t revision = 0;
    };
    // Waits until no write is under way, or until `deadline`; gives the files whose writes
    // are still under way then (their drives not answering), with the revision each waits
    // to get. A path named for a refused save is none of them.
    std::vector<Unwritten> wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    struct Writer {
        bool waited = true;              // the command still waits for this write
        std::optional<DriveWritten> done;  // handed to the command that waits
        std::optional<DriveWrite> next;  // the newest edit's bytes, for after this one
        std::optional<std::uint64_t> revision;  // of the edit being written (none: a named save)
    };
    void run(std::shared_ptr<Writer> writer, DriveWrite job);
    // Ends a write nobody waited for: tells the history, and gives the newest edit that
    // waits to be written next, if any and if this one left the file as the core knows it.
    std::optional<DriveWrite> settle_and_follow(const std::shared_ptr<Writer>& writer, DriveWrite job,
                                                DriveWritten written);
    // Tells the history (settle_) what a write nobody waited for did.
    void job_settled(const DriveWrite& job, const DriveWritten& written);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Writer>> writers_;
    Settle settle_;
    int settling_ = 0;
};

// The saved file's part of a write: where it stands, what a stopped write left in its
// folder, staging, the record and the placing. `still_wanted` is asked just before a
// file the user named is placed (one placed when it no longer is goes back as the writer
// settles it). The write goes only to the drive it looked at: a folder that is another
// drive, or a bare mount point, by the time it is staged or placed gets nothing.
DriveWritten write_saved_file(const DriveWrite& job, const std::function<bool()>& still_wanted);

}  // namespace quorvelle::engine
