/*
 * Signals every running job to stop and marks it cancelled at once, under the mutex, without
 * waiting for it.
 */
#include "export/export_manager.h"

namespace quorvelle::exports {

void ExportManager::cancel_all() {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, entry] : shared_->jobs) {
        if (entry.job.status != JobStatus::running) continue;
        entry.cancel->store(true);
        entry.job.status = JobStatus::cancelled;
    }
}

}  // namespace quorvelle::exports
