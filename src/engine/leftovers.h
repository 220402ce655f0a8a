#pragma once
// What a crash of the core leaves behind, and its removal. A killed core cannot clean up
// after itself: half-written temporary files, the work folders of exports that were
// running, the files staged beside a saved project and what they were swapped with. The
// next start, the next save or open and the next write of a saved file clear them; the
// core removes only what it can show is its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelle::engine {

// At start-up, before anything of this process writes into `data_dir`: removes the
// temporary files ".quorvelle-*.tmp" in the data folder and its subfolders, the work
// folders under "exports" (no export job exists before the core has started one), and
// the staged files beside saved projects that records show are the core's
// (clear_staged_leftovers). Gives the files of others that were found under a staging
// name and are now kept under a visible one. Best effort: what cannot be removed stays
// and is tried again at the next start.
std::vector<std::filesystem::path> clear_crash_leftovers(const std::filesystem::path& data_dir);

// A file staged beside a file the user saves to is known as the core's before it is
// made: its name, its folder, the file it is for and the digest of the file it is to
// replace are recorded and flushed in "staging/<uuid>.json" in the data folder first;
// once it is written and flushed, its device and inode are added (before any exchange
// could put another file under its name). The record goes when the record object is
// dropped, after the staged file and what it was swapped with are gone.
class StagingRecord {
public:
    // Records a new staging name for `target` (a link there stands for the file it names),
    // which is to replace a file whose bytes have `replaces_digest` (empty: none known).
    // Failure: the system's sentence.
    static Result<StagingRecord> make(const std::filesystem::path& data_dir, const std::filesystem::path& target,
                                      const std::string& replaces_digest);
    StagingRecord(StagingRecord&& other) noexcept;
    StagingRecord& operator=(StagingRecord&&) = delete;
    ~StagingRecord();

    // The staging name, ".quorvelle-<uuid>.tmp", to stage under.
    const std::string& name() const { return name_; }

    // Adds the made file's identity (StagedFile::written_stamp). Failure: the system's
    // sentence; the staged file should then not be placed.
    Result<void> note_made(const std::optional<FileStamp>& made);

private:
    StagingRecord(std::filesystem::path record, std::string name);
    std::filesystem::path record_;  // empty once moved from
    std::string name_;
    std::uint64_t size_ = 0;  // of the record's first line
    UniqueFd file_;           // the record, open for its second line
};

// Clears what the records left by a core that stopped (killed, or its power cut) name:
// the staged file itself and the file it replaced when that holds what the core wrote
// are removed; a file another program put there (swapped out in the moment between an
// exchange and its swap-back) is kept beside the saved file under a visible name
// (set_aside_name), never removed. Records of this process's running writes are left. A
// record whose folder cannot be reached now stays for the next time. Gives the files
// kept under a visible name; each is also logged.
std::vector<std::filesystem::path> clear_staged_leftovers(const std::filesystem::path& data_dir);

// The notice of the files clear_staged_leftovers kept: names them and says what they are.
std::string set_aside_notice(const std::vector<std::filesystem::path>& kept);

// The notice of an edit that found another program's file put at the saved file while
// it wrote: the edit is kept in the autosave, and that file is kept as `kept`.
std::string set_aside_while_writing_sentence(const std::string& path, const std::filesystem::path& kept);

}  // namespace quorvelle::engine
