#pragma once
// The run records in the data folder "chat": how a stored record is read back, the
// journal that carries a running record's changes, and the index chat.history reads.
//
// "<id>.json" is the run's record as compact JSON. It is written whole when the run
// starts and when it ends. While the run works, the receipts and traces that changed are
// appended to "<id>.journal" instead, one line each: {"receipt": R} or {"trace": T}, which
// puts R (or T) at its own `id` in `tools` (or `traces`). A tool call so writes about its
// own receipt, not the whole record again. A reader applies the journal only to a record
// that has not ended (an ended one was written whole after the journal's last line); a
// last line that a crash cut off has no line feed and is left out. Records written whole
// by an earlier core have no journal and read as they are.
//
// "index/<key>.runs" lists the runs of one project (the key is a hash of the project
// id), one line "<createdAt> <file name>" each. A run's line is appended, and flushed,
// before its record is first written, so a crash cannot leave a stored run out of it. The
// first use of a folder without "index/built" indexes every record found there once, so
// records of earlier cores are listed too.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::chat::agent::runs {

// True when the record's status is one a run ends with: "completed", "cancelled", "error".
bool ended(const nlohmann::json& record);

// True when the receipt's status is one a tool call ends with: "completed", "error", or
// "interrupted" (the run ended while the call was running). An ended receipt never
// changes again.
bool receipt_ended(const nlohmann::json& receipt);

std::filesystem::path record_path(const std::filesystem::path& chat_folder, std::string_view name);
std::filesystem::path journal_path(const std::filesystem::path& chat_folder, std::string_view name);

// Applies the whole lines of a journal to `record`; lines that do not read as a receipt
// or a trace at a place the record has (its id at most the count so far) are skipped. A
// line never takes an element back: a receipt that has ended ("completed", "error",
// "interrupted") and a trace marked truncated are kept as they are, so a journal whose
// lines the record already holds (a crash between the record's rewrite and the
// journal's removal) leaves it unchanged.
void apply_journal(nlohmann::json& record, std::string_view journal);

// The stored record of the file "<name>.json" of `chat_folder`, with its journal applied
// while it has not ended. Failure: the system's sentence, or "the file is not JSON".
Result<nlohmann::json> read_stored(const std::filesystem::path& chat_folder, const std::string& name);

// The index of the stored runs of each project (see above). One per data folder; its
// lock makes appends and the first indexing one at a time.
class Index {
public:
    struct Entry {
        std::int64_t created_at = 0;
        std::string name;  // the record's file name without ".json"
    };

    // Appends the run's line to its project's list, indexing the folder first when it
    // has never been. Creates the folders it needs. Failure: the system's sentence.
    Result<void> add(const std::filesystem::path& chat_folder, const std::string& project_id,
                     std::int64_t created_at, const std::string& name);

    // The runs listed for the project, in the order they were added (each name once); an
    // empty list when the chat folder does not exist. Failure: the folder could not be
    // indexed or the list read.
    Result<std::vector<Entry>> entries(const std::filesystem::path& chat_folder, const std::string& project_id);

private:
    // Called with mutex_ held.
    Result<void> build(const std::filesystem::path& chat_folder);

    std::mutex mutex_;
};

}  // namespace quorvelle::chat::agent::runs
