#include "export/export_manager.h"

#include <utility>

namespace quorvelle::exports {

ExportManager::ExportManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

Result<nlohmann::json> ExportManager::status(const std::string&) {
    std::lock_guard lock(jobs_mutex_);
    return fail("Export job not found");
}

Result<nlohmann::json> ExportManager::cancel(const std::string&) {
    std::lock_guard lock(jobs_mutex_);
    return fail("Export job not found");
}

bool ExportManager::can_reveal(const std::filesystem::path&) {
    std::lock_guard lock(jobs_mutex_);
    return false;
}

}  // namespace quorvelle::exports
