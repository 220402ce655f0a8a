#pragma once
// What an export puts beside its target before the movie takes the target's name (the
// temporary movie ".quorvelle-export-<id>.<format>", and on a drive that can only claim a
// name, the empty claim at the name itself) is on a record in the data folder,
// "publishing/<job id>.json", made and flushed before any of it exists on the drive. A
// core stopped at any moment of publishing (SIGTERM while the drive does not answer, a
// kill, a power cut) leaves the record for the next start, which settles it: the
// temporary movie and a claim go, so that the name holds either the whole movie or
// nothing of the export's, and what was found is said. The record goes once nothing of
// the job's is left beside the target.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::exports {

class PublishRecord {
public:
    // Records, flushed, that job `job_id` is about to make `temporary` in the absolute
    // `folder` for the file `target` there (replacing what is there with `overwrite`), on
    // the drive `drive` describes (what ExportManager::describe_drives_with gives; null
    // when nothing does). Failure: the system's sentence.
    static Result<std::shared_ptr<PublishRecord>> make(const std::filesystem::path& data_dir, const std::string& job_id,
                                                       const std::filesystem::path& folder, const std::string& target,
                                                       const std::string& temporary, bool overwrite,
                                                       nlohmann::json drive);
    PublishRecord(const PublishRecord&) = delete;
    PublishRecord& operator=(const PublishRecord&) = delete;
    // Removes the record: its owners let go only once the temporary movie and any claim are
    // gone or the movie has its name.
    ~PublishRecord();

    // Notes, flushed, that the whole movie (`size` bytes) is at the temporary name and is
    // about to be given the target's name, which on a drive without a rename that refuses to
    // replace first takes an empty claim there. Failure: the system's sentence.
    Result<void> note_landing(std::uint64_t size);

private:
    explicit PublishRecord(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
    std::filesystem::path path_;
    std::uint64_t size_;  // of what the record holds
};

// The records in the data folder, whoever left them.
std::vector<std::filesystem::path> publish_records(const std::filesystem::path& data_dir);

// A record read back.
struct LeftPublish {
    std::filesystem::path folder;
    std::string target;
    std::string temporary;
    bool overwrite = false;
    nlohmann::json drive;                       // null when the record names none
    std::optional<std::uint64_t> landing_size;  // once the landing was noted
};

// The record at `path`; none when it is no whole record of this kind (cut short before
// its first line was flushed: nothing of it was made yet).
std::optional<LeftPublish> read_publish_record(const std::filesystem::path& path);

// What settling a record did: whether all it names is accounted for (the record may go),
// and the sentence for the user when something was found beside the target.
struct SettledPublish {
    bool done = false;
    std::optional<std::string> sentence;
};

// Settles `left` in its open folder `folder` (the drive already found to be the recorded
// one): removes the temporary movie, and an empty file at the target that can only be
// the claim (the landing was noted, without `overwrite`); a movie that took the name
// stays. Nothing else is touched.
SettledPublish settle_publish(const LeftPublish& left, int folder);

}  // namespace quorvelle::exports
