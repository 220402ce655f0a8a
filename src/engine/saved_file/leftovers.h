#pragma once
// What a crash of the core leaves behind, and its removal. A killed core cannot clean up
// after itself: half-written temporary files, the work folders of exports that were
// running, the files staged beside a saved project and what they were swapped with. The
// next start, the next save or open and the next write of a saved file clear them; the
// core removes only what it can show is its own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/saved_file/saved_path.h"

#include <nlohmann/json.hpp>

namespace quorvelle::engine {

// What a sweep of the staging records found to say: the files of others kept under a
// visible name, and the sentences of records whose folder has moved or gone from a drive
// that is there (the hidden file waits in that folder, wherever it now is).
struct Swept {
    std::vector<std::filesystem::path> kept;
    std::vector<std::string> said;
    bool empty() const { return kept.empty() && said.empty(); }
};

// At start-up, before anything of this process writes into `data_dir`: removes the
// temporary files ".quorvelle-*.tmp" in the data folder and its subfolders, the work
// folders under "exports" (no export job exists before the core has started one), and
// sweeps the staged files beside saved projects that records show are the core's
// (sweep_staged_leftovers) and what stopped exports left beside their targets
// (exports::settle_publish: the temporary movie and a claim of the name go, and the user
// is told), both waited for at most `wait` and judged as the staging records are (a
// drive away, silent or replaced keeps its records for a later start). Best effort:
// what cannot be removed stays and is tried again at the next start.
Swept clear_crash_leftovers(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

// A file staged beside a file the user saves to is known as the core's before it is
// made: its name, its folder, the file it is for and the digest of the file it is to
// replace are recorded and flushed in "staging/<uuid>.json" in the data folder first;
// once it is written and flushed, its device and inode are added (before any exchange
// could put another file under its name). The record goes when the record object is
// dropped, after the staged file and what it was swapped with are gone.
class StagingRecord {
public:
    // Records a new staging name for `target` (a link there stands for the file it names),
    // which is to replace a file whose bytes have `replaces_digest` (empty: none known),
    // with the drive of its folder (device and mount), so that a sweep never takes a drive
    // that is away, or another sitting at the folder, for the file being gone.
    // Failure: the system's sentence.
    static Result<StagingRecord> make(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                      const std::string& replaces_digest);
    StagingRecord(StagingRecord&& other) noexcept;
    StagingRecord& operator=(StagingRecord&&) = delete;
    ~StagingRecord();

    // The staging name, ".quorvelle-<uuid>.tmp", to stage under.
    const std::string& name() const { return name_; }

    // Adds the made file's identity (StagedFile::written_stamp) and the digest of its
    // bytes. Failure: the system's sentence; the staged file should then not be placed.
    Result<void> note_made(const std::optional<FileStamp>& made, const std::string& digest = {});

private:
    StagingRecord(std::filesystem::path record, std::string name);
    std::filesystem::path record_;  // empty once moved from
    std::string name_;
    std::uint64_t size_ = 0;  // of the record's first line
    UniqueFd file_;           // the record, open for its second line
};

// The writes of saved files that the staging records of a core that stopped tell of: each
// staged file's target (its folder and name as recorded) and the digest of the bytes
// staged, for records that got that far. Read from the data folder alone, before a sweep
// ends the records, so that a start knows bytes a stop left placed at a saved file as the
// core's own.
std::vector<StagedWrite> staged_writes(const std::filesystem::path& data_dir);

// Clears what the records left by a core that stopped (killed, or its power cut) name:
// the staged file itself and the file it replaced when that holds what the core wrote
// are removed; a file another program put there (swapped out in the moment between an
// exchange and its swap-back) is kept beside the saved file under a visible name
// (set_aside_name), never removed. A record ends only once both names are accounted for.
// Records of this process's running writes are left, and so are records already being
// looked at. A record stays for the next time while its folder cannot be reached, its
// drive is away or another drive sits at its folder; a folder gone from a drive that is
// there is said once (it may have moved, the hidden file with it).
//
// Each record is looked at on a thread of its own, since its drive may not answer; the
// sweep waits for them at most `wait`. What a look finds later is told to the listener of
// the data folder (tell_late_sweeps). Gives what was found within the wait; each file
// kept is also logged.
Swept sweep_staged_leftovers(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

// How a record names the drive of a folder open as `folder`: its device and mount
// (null when they cannot be had). What export's publish records carry.
nlohmann::json drive_fields(int folder);

// sweep_staged_leftovers waiting a drive's bound, giving the files kept.
std::vector<std::filesystem::path> clear_staged_leftovers(const std::filesystem::path& data_dir);

// The records of the folder a write of `target` stages in, looked at here, one after
// another: the saved file's own write sweeps its folder before it stages there.
Swept clear_staged_leftovers_beside(const std::filesystem::path& data_dir, const std::filesystem::path& target);

// Who is told what sweeps of `data_dir` found after their wait (none: no one); what was
// found before a listener was set is told to it at once.
void tell_late_sweeps(const std::filesystem::path& data_dir, std::function<void(const Swept&)> listener);

// The notice of the files clear_staged_leftovers kept: names them and says what they are.
std::string set_aside_notice(const std::vector<std::filesystem::path>& kept);

// The notice of all a sweep found; empty when it found nothing.
std::string swept_notice(const Swept& swept);

// `notice` with `more` after it (either may be empty or none).
std::optional<std::string> with_notice(const std::optional<std::string>& notice, const std::string& more);

// The notice of an edit that found another program's file put at the saved file while
// it wrote: the edit is kept in the autosave, and that file is kept as `kept`.
std::string set_aside_while_writing_sentence(const std::string& path, const std::filesystem::path& kept);

// The notice of a saved file that another program wrote into while Quorvelle replaced it:
// the edit is in the file, and what the other program wrote is kept under `kept`.
std::string rewritten_while_writing_sentence(const std::string& path, const std::vector<std::filesystem::path>& kept);

}  // namespace quorvelle::engine
