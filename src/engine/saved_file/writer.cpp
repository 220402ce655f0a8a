#include "engine/saved_file/writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "common/durable_file.h"
#include "common/file.h"
#include "drive/bound.h"
#include "engine/saved_file/persist.h"

namespace quorvelle::engine {

namespace fs = std::filesystem;

DriveWritten write_saved_file(const DriveWrite& job, const std::function<bool()>& still_wanted) {
    DriveWritten out;
    const std::string& path = job.path;
    const std::string& bytes = *job.bytes;
    const SavedKnown* known = job.known ? &*job.known : nullptr;
    auto autosave_failed = [&](const std::string& why) { out.failed = autosave_failure_sentence(job.data_dir, why); };
    // Where the saved file stands decides whether it is written at all: only over what the
    // core wrote there, or where it is gone. Read-only, out of reach or changed outside,
    // the edit is kept in the autosave and the answer says why.
    std::optional<FileStamp> expected;
    if (known != nullptr) {
        auto standing = saved_file_standing(path, *known);
        using Kind = SavedFileStanding::Kind;
        if (standing.kind != Kind::holds && standing.kind != Kind::gone) {
            out.kept_out = std::move(standing);
            return out;
        }
        expected = standing.now;
    }
    // The drive this write goes to: the one the core last wrote the file on, else the one
    // its folder is on now. A drive unmounted (or another mounted in its place) while this
    // thread waited on it gets nothing: not the bare mount point, not the other drive.
    const fs::path folder = folder_of(through_links(path));
    std::optional<FolderDrive> looked = known != nullptr ? known->drive : std::nullopt;
    if (!looked) looked = folder_drive(path);
    auto moved = [&](const std::optional<FolderDrive>& now) -> bool {
        if (!looked) return false;
        auto why = drive_moved(folder, *looked, now);
        if (!why) return false;
        // The file found again as the core left it, on a drive mounted anew (a FUSE drive
        // takes another device number at each mount), is still the one looked at; a file
        // that is not there is never written fresh on whatever took the drive's place.
        if (known != nullptr && now && expected &&
            saved_file_standing(path, *known).kind == SavedFileStanding::Kind::holds) {
            looked = now;
            return false;
        }
        if (known != nullptr) out.kept_out = SavedFileStanding{SavedFileStanding::Kind::out_of_reach, *why, std::nullopt};
        else out.failed = cannot_save(path, *why + ".");
        return true;
    };
    if (known != nullptr && moved(folder_drive(path))) return out;
    // What a write that stopped left beside this saved file goes before this one's is
    // made; another program's file found there is kept under a visible name and said.
    // Records of other folders are looked at apart, never on this file's drive's time.
    out.set_aside = clear_staged_leftovers_beside(job.data_dir, fs::path(path)).kept;
    // The staging file is known as the core's before it is made, so that only it (and the
    // file it replaces, when that holds what the core wrote) is ever removed after a kill.
    // A save to a path named over a file there records that file's digest too: should it
    // copy the file aside (a drive without hard links) and be killed, the restart tells
    // the copy of a file still there from one the save replaced.
    std::string replaces = known ? known->digest : std::string();
    if (!known) {
        const fs::path there = through_links(path);
        struct stat seen {};
        if (::stat(there.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
            static_cast<std::uint64_t>(seen.st_size) <= max_project_bytes) {
            if (auto read = read_file(there, ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"}))
                replaces = digest_of(*read);
        }
    }
    auto record = StagingRecord::make(job.data_dir, fs::path(path), replaces);
    if (!record) {
        autosave_failed(record.error());
        return out;
    }
    out.record.emplace(std::move(*record));
    std::optional<StagedFile> saved;
    if (known == nullptr) {
        auto staged = stage_save_file(fs::path(path), bytes, &job.own, out.record->name());
        if (!staged) {
            out.failed = staged.error();
            return out;
        }
        saved.emplace(std::move(*staged));
    } else {
        // What keeps the file from being written is told as where it stands, in a notice
        // of its own.
        auto again = stage_saved_file_again(fs::path(path), bytes, job.own, out.record->name());
        if (!again) {
            out.kept_out = std::move(again.error());
            return out;
        }
        saved.emplace(std::move(*again));
    }
    if (auto noted = out.record->note_made(saved->written_stamp(), digest_of(bytes)); !noted) {
        autosave_failed(noted.error());
        return out;
    }
    // The folder the file was staged in is the one it is placed in: still the drive looked at.
    stop_here_in_tests("staged");
    if (moved(drive_of_open_folder(saved->folder_descriptor()))) return out;
    if (known == nullptr) {
        // A save the user was already told had failed (its drive did not answer in time)
        // never lands afterwards.
        if (!still_wanted()) return out;
        hold_here_in_tests("placing save");
        // Kept, even on a drive without hard links (as a copy), so that a placement that
        // returns after the save was answered as refused can be put back.
        auto placed = saved->place_keeping_previous(true, [] { stop_here_in_tests("copied"); });
        if (!placed) {
            out.failed = cannot_save(path, placed.error());
            return out;
        }
        out.previous.emplace(std::move(*placed));
        out.stamp = saved->written_stamp();
        stop_here_in_tests("save placed");
    } else {
        hold_here_in_tests("placing edit");
        outside_write_in_tests("looked-at", path);
        stop_here_in_tests("looked-at");
        // Only over the file looked at: one put there since is swapped back at once. Where
        // its stamp cannot vouch for it, its bytes are compared with the digest kept.
        auto holds_known = [&](int fd) {
            if (known->digest.empty()) return false;
            auto read = read_file(fs::path("/proc/self/fd/" + std::to_string(fd)),
                                  ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
            return read && digest_of(*read) == known->digest;
        };
        // Between the exchange and the swap-back: the moment the tests place an outside
        // write or a kill at.
        auto exchanged = [&] {
            outside_write_in_tests("exchanged", path);
            stop_here_in_tests("exchanged");
        };
        auto placed = saved->place_over(expected, holds_known, exchanged);
        if (!placed) {
            out.kept_out = unwritable_standing(path, placed.error(), bytes.size());
            return out;
        }
        if (!placed->placed) {
            auto now = saved_file_standing(path, *known);
            if (now.kind == SavedFileStanding::Kind::holds || now.kind == SavedFileStanding::Kind::gone)
                now = SavedFileStanding{SavedFileStanding::Kind::changed_outside, {}, std::nullopt};
            out.kept_out = std::move(now);
            if (placed->set_aside) out.kept_while_writing.push_back(*placed->set_aside);
            return out;
        }
        // Without an exchange, bytes rewritten in place after the look are kept beside it.
        if (placed->set_aside) out.kept_while_writing.push_back(*placed->set_aside);
        if (placed->previous) out.previous.emplace(std::move(*placed->previous));
        out.stamp = placed->stamp;
        outside_write_in_tests("placed", path);
        stop_here_in_tests("edit");
    }
    out.digest = digest_of(bytes);
    out.drive = drive_of_open_folder(saved->folder_descriptor());
    if (looked && (!out.drive || out.drive->mount.empty())) out.drive = looked;
    return out;
}

std::optional<DriveWritten> SavedFileWriters::write(DriveWrite job, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (auto found = writers_.find(job.path); found != writers_.end()) {
        // The writer under way writes the newest edit once it is done; a path named for
        // this save is refused rather than written by a second thread.
        auto& next = found->second->next;
        if (job.known && (!next || next->revision <= job.revision)) next.emplace(std::move(job));
        return std::nullopt;
    }
    auto writer = std::make_shared<Writer>();
    if (job.known) writer->revision = job.revision;
    writers_.emplace(job.path, writer);
    lock.unlock();
    try {
        std::thread(&SavedFileWriters::run, shared_from_this(), writer, job).detach();
    } catch (const std::system_error&) {
        run(writer, std::move(job));  // no thread to spare: written here, waited for whole
    }
    lock.lock();
    if (!changed_.wait_for(lock, bound, [&] { return writer->done.has_value(); })) {
        writer->waited = false;
        return std::nullopt;
    }
    std::optional<DriveWritten> out;
    out.emplace(std::move(*writer->done));
    return out;
}

bool SavedFileWriters::busy(const std::string& path) {
    std::lock_guard lock(mutex_);
    return writers_.contains(path);
}

bool SavedFileWriters::wait_free(const std::string& path, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return !writers_.contains(path); });
}

void SavedFileWriters::settle_with(Settle settle) {
    std::unique_lock lock(mutex_);
    settle_ = std::move(settle);
    changed_.wait(lock, [&] { return settling_ == 0; });
}

void SavedFileWriters::run(std::shared_ptr<Writer> writer, DriveWrite job) {
    for (;;) {
        auto still_wanted = [&] {
            std::lock_guard lock(mutex_);
            return writer->waited;
        };
        DriveWritten written = [&] {
            // On the road's record while the write is on the file's drive.
            const auto on_drive = drive::entering(job.path);
            return write_saved_file(job, still_wanted);
        }();
        {
            std::lock_guard lock(mutex_);
            if (writer->waited) {
                writer->done.emplace(std::move(written));
                writers_.erase(job.path);
                changed_.notify_all();
                return;
            }
        }
        auto following = settle_and_follow(writer, job, std::move(written));
        if (!following) return;
        job = std::move(*following);
    }
}

std::optional<DriveWrite> SavedFileWriters::settle_and_follow(const std::shared_ptr<Writer>& writer, DriveWrite job,
                                                              DriveWritten written) {
    // Nobody waits any more: this thread ends the write (the previous file's hidden name
    // goes, then the record) and tells the history what the file holds now.
    std::optional<SavedKnown> after;
    // Whether the newest edit that waits is written next, and over what: over what this
    // write left (`after`), or, after a path named for a refused save, over what the edit
    // knew (that save leaves the file as it found it).
    bool follows = false;
    if (!job.known) {
        // A save answered as refused never lands: what it placed goes back, only over the
        // file it placed; where that cannot be, the file that was there stays in sight.
        if (written.previous) {
            (void)written.previous->restore();
            if (const auto& kept = written.previous->kept_aside()) {
                // A drive that keeps no file's identity across a rename (FUSE FAT) cannot
                // tell the file placed by its stamp: holding this save's very bytes, it is
                // that file, and what was there goes back over it.
                const fs::path file = through_links(job.path);
                auto there = read_file(file, ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
                if (!there || *there != *job.bytes || ::rename(kept->c_str(), file.c_str()) != 0)
                    written.late_kept = *kept;
            } else if (!written.previous->replaced_a_file()) {
                // The name was free before this save: on such a drive the new file's stamp
                // cannot tell it either, and holding this save's very bytes, it goes.
                const fs::path file = through_links(job.path);
                auto there = read_file(file, ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
                if (there && *there == *job.bytes) ::unlink(file.c_str());
            }
        }
        written.stamp.reset();
        follows = !written.late_kept;
    } else if (!written.failed && !written.kept_out && !written.let_go && !written.let_go_for &&
               (written.stamp || !written.digest.empty())) {
        // Placed, or looked at (a restart's look): its stamp, or where that cannot vouch
        // (written into since its flush, or none taken), its digest says what it holds.
        after = SavedKnown{written.stamp, written.digest, written.drive};
        follows = true;
    }
    written.previous.reset();
    // The staging record tells the bytes this write placed: it stays until the history has
    // been told and has put them on its own record, so that a stop in between still finds
    // the file holding what the core wrote.
    std::optional<StagingRecord> placed_record = std::move(written.record);
    written.record.reset();
    std::optional<DriveWrite> following;
    auto take_next = [&] {
        std::lock_guard lock(mutex_);
        if (!follows || following || !writer->next) return;
        following = std::move(*writer->next);
        writer->next.reset();
        writer->revision = following->revision;
    };
    take_next();
    hold_here_in_tests("settling");
    // A newer edit whose bytes the file already holds is no write: told as done.
    while (following && after && !after->digest.empty() && digest_of(*following->bytes) == after->digest) {
        written.more = true;
        job_settled(job, written);
        written.set_aside.clear();
        written.kept_while_writing.clear();
        written.stamp = after->stamp;
        written.digest = after->digest;
        written.drive = after->drive;
        job = std::move(*following);
        following.reset();
        take_next();
    }
    written.more = following.has_value();
    job_settled(job, written);
    std::lock_guard lock(mutex_);
    // An edit that came while the history was told waits too: taken under the same lock
    // that lets the writer go, so that none is ever left behind it.
    if (follows && !following && writer->next) {
        following = std::move(*writer->next);
        writer->next.reset();
        writer->revision = following->revision;
    }
    if (!following) {
        writers_.erase(job.path);
        changed_.notify_all();
        return std::nullopt;
    }
    if (after) following->known = std::move(after);
    return following;
}

void SavedFileWriters::job_settled(const DriveWrite& job, const DriveWritten& written) {
    Settle settle;
    {
        std::lock_guard lock(mutex_);
        settle = settle_;
        if (settle) ++settling_;
    }
    if (!settle) return;
    settle(job, written);
    std::lock_guard lock(mutex_);
    --settling_;
    changed_.notify_all();
}

std::vector<SavedFileWriters::Unwritten> SavedFileWriters::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto edits_waiting = [&] {
        std::vector<Unwritten> out;
        for (const auto& [path, writer] : writers_) {
            if (writer->next) out.push_back({path, writer->next->revision});
            else if (writer->revision) out.push_back({path, *writer->revision});
        }
        return out;
    };
    changed_.wait_until(lock, deadline, [&] { return edits_waiting().empty(); });
    return edits_waiting();
}

void SavedFileWriters::await_look(DriveWrite job, std::function<DriveWritten()> look) {
    auto writer = std::make_shared<Writer>();
    writer->waited = false;
    // The bytes the start holds are the newest until an edit brings newer ones: written
    // once the look holds, unless the file holds them already.
    if (job.bytes && !job.bytes->empty()) writer->next = job;
    {
        std::lock_guard lock(mutex_);
        if (!writers_.emplace(job.path, writer).second) return;
    }
    auto self = shared_from_this();
    auto work = [self, writer, job, look = std::move(look)] {
        auto following = self->settle_and_follow(writer, job, look());
        if (following) self->run(writer, std::move(*following));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to spare to wait for the look: the file is let go, as the start would
        // have let it go, and the autosave keeps the project.
        DriveWritten none;
        none.let_go = not_coming_back_sentence(job.data_dir);
        (void)settle_and_follow(writer, job, std::move(none));
    }
}

}  // namespace quorvelle::engine
