#pragma once
// The one road to a user's drive: every file-system call a request makes on a path
// outside the data folder (a look, a link read, an open, a read, statvfs, a rename, a
// probe or decode reading a source) goes through here, so that no request meets a drive
// that stopped answering any other way.
//
// A drive that stops answering (a network share that dropped, a FUSE server that hangs)
// keeps whatever thread touches it in the kernel for as long as it stays silent, and no
// signal ends that wait. Work on a user's drive that a command or the start waits for
// therefore runs on a thread of its own and is waited for only so long: past the bound
// the caller answers without it, and the thread is left to finish on its own. Such work
// owns everything it touches (copies, shared pointers) and holds no lock a command takes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvelle::drive {

// How long a command or the start waits for a user's drive: 3 s, which a drive that
// answers at all (a USB stick, a slow share) keeps well within. The tests that stop a
// drive's server shorten it (QUORVELLE_TEST_DRIVE_BOUND_MS); nothing else sets it.
std::chrono::milliseconds drive_bound();

// Starts `work` on a thread of its own and gives its future, which a caller waits for
// within a bound; past it `work` goes on alone. Without a thread to spare, `work` runs
// here.
template <class T>
std::future<T> on_own_thread(std::function<T()> work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    std::future<T> done = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        (*task)();
    }
    return done;
}

// `work`'s value when it is done within `bound`; none when it is not, and `work` then goes
// on alone.
template <class T>
std::optional<T> within_bound(std::function<T()> work, std::chrono::milliseconds bound = drive_bound()) {
    std::future<T> done = on_own_thread(std::move(work));
    if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return done.get();
}

// The drive a path lies on as written, as the mount table names it: the mount point of the
// deepest mount that holds the path (made absolute, never resolved), the one seen there
// when mounts are stacked at that point.
std::string drive_named_for(const std::filesystem::path& path);

// The mount points of the drives another process or machine serves (FUSE, network file
// systems), which may stop answering: those whose file system type begins with "fuse" or
// is nfs, nfs4, cifs, smb3, 9p, ceph, glusterfs or afs.
std::vector<std::string> served_drives();

// A drive that did not answer within the bound, named by its mount point.
struct SilentDrive {
    std::string mount_point;
    // `the drive at "MOUNT"`, for a sentence that says it is not answering.
    std::string named() const;
    // `"PATH" is on the drive at "MOUNT", which is not answering`: how a command refused
    // for it begins its sentence.
    std::string holding(const std::filesystem::path& path) const;
};

// Whether the drive of `path` answers: a look at it (statfs of its mount point, which a
// file system served by another process or machine answers from there, never from a
// cache) on a thread of its own, waited for within `bound`. The drive is the one the path
// lies on once its links are followed; they are read a component at a time, each read on
// a thread of its own within the bound, and each drive the path passes through is looked
// at before a link on it is read, so a link into a silent drive (or a drive that falls
// silent between its look and the read) is refused naming that drive and never holds the
// caller. A drive is one
// mount: another mounted at the same point (after a lazy unmount) is another drive. One
// look per drive runs at a time, so a drive that stays silent keeps one thread in the
// kernel however often it is asked: a caller while a look is out waits for that one until
// it has been out `bound`, and a look or link read out longer than that is the drive's
// silence, said within a moment (50 ms at most); it answers for no other drive.
std::expected<void, SilentDrive> drive_answers(const std::filesystem::path& path,
                                               std::chrono::milliseconds bound = drive_bound());

// Waits for work under way on the drive of `path` (`done_within` waits for it at most
// the time given and says whether it is done) for as long as the drive keeps answering,
// looked at again every quarter of `bound`: a long probe of a drive that answers is
// waited for whole, one whose drive falls silent is given up about a bound later.
std::expected<void, SilentDrive> wait_while_drive_answers(
    const std::filesystem::path& path, const std::function<bool(std::chrono::milliseconds)>& done_within,
    std::chrono::milliseconds bound);

// Work of this process under way on the drive of `path` (as the mount table names it),
// for as long as the value lives: work still there a bound after it began is written to
// the record of drives waited on (keep_record_in), which tells the next start what an
// ended core still waits for. Cheap: it reads the mount table, never the drive.
std::shared_ptr<void> entering(const std::filesystem::path& path);

// The record of the drives this core's work waits on, kept as "drive-waits.json" in
// `data_dir` from here on: rewritten (whole) when work on a drive outlives the bound and
// when it ends (once the core is ending, any work on a drive counts), and removed once
// nothing waits and the core is not ending. It names this
// process (its id and start time), whether it is ending, and each drive with the thread
// that waits there.
void keep_record_in(const std::filesystem::path& data_dir);

// Marks this core as ending (an orderly stop has begun), on the record at once.
void mark_ending();

// What a core's record of waited drives says, read back from its data folder.
struct WaitsRecord {
    int pid = 0;
    unsigned long long started = 0;  // the process's start time, in clock ticks after boot
    bool ending = false;
    struct Wait {
        std::string drive;  // mount point
        int thread = 0;
    };
    std::vector<Wait> waits;
};
inline constexpr const char* waits_record_name = "drive-waits.json";
std::optional<WaitsRecord> read_waits_record(const std::filesystem::path& data_dir);
// The start time of process `pid` (clock ticks after boot); none when it is gone.
std::optional<unsigned long long> process_started(int pid);
// The drives of `record` on which a thread of its process still lives (the process is
// the one recorded, not a later one given its id).
std::vector<std::string> drives_still_waited(const WaitsRecord& record);

// `work` on the drive of `path`, on a thread of its own once the drive has answered a look,
// waited for while the drive keeps answering (wait_while_drive_answers). Past the bound of
// silence the caller is answered with the drive, and `work`, when it started, goes on
// alone; while the drive stays silent, later calls start no work.
template <class T>
std::expected<T, SilentDrive> while_drive_answers(const std::filesystem::path& path, std::function<T()> work,
                                                  std::chrono::milliseconds bound = drive_bound()) {
    if (auto answers = drive_answers(path, bound); !answers) return std::unexpected(std::move(answers.error()));
    std::future<T> done = on_own_thread(std::function<T()>([on = path, work = std::move(work)] {
        // On record as the thread that does the work, which may outlive the caller.
        const auto on_drive = entering(on);
        return work();
    }));
    auto waited = wait_while_drive_answers(
        path, [&](std::chrono::milliseconds most) { return done.wait_for(most) == std::future_status::ready; },
        bound);
    if (!waited) return std::unexpected(std::move(waited.error()));
    return done.get();
}

}  // namespace quorvelle::drive
