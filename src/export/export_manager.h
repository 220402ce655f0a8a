#pragma once
// Exports: the job table shared by the command handlers and the job tasks. Until the
// export pipeline exists the table stays empty: no job is ever running or complete.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::exports {

class ExportManager {
public:
    // An empty job table and a running count of 0. Never fails.
    explicit ExportManager(std::filesystem::path data_dir);

    // True while an export runs.
    bool is_active() const { return running_.load() != 0; }

    // The job as JSON; "Export job not found" for an unknown id.
    Result<nlohmann::json> status(const std::string& id);
    // Cancels a running job and answers it; "Export job not found" for an unknown id.
    Result<nlohmann::json> cancel(const std::string& id);

    // True when some complete job's path has the same components as `canonical_path`.
    bool can_reveal(const std::filesystem::path& canonical_path);

    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::filesystem::path data_dir_;
    std::mutex jobs_mutex_;
    std::atomic<unsigned> running_{0};
};

}  // namespace quorvelle::exports
