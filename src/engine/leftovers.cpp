#include "engine/leftovers.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "common/random.h"
#include "engine/persist.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;

// When this process started, as the file system's clock tells time.
const fs::file_time_type process_start = fs::file_time_type::clock::now();

// Export work folders are named by their job's identifier, which new_uuid made.
bool job_folder_name(const std::string& name) { return is_uuid(name, /*lower_case_only=*/true); }

}  // namespace

void clear_crash_leftovers(const fs::path& data_dir) {
    remove_leftover_temporaries(data_dir);
    std::error_code error;
    const fs::path exports = data_dir / "exports";
    for (fs::directory_iterator it(exports, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        // A link is never followed: only real folders of the core's own naming go.
        if (!job_folder_name(name) || it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
        fs::remove_all(it->path(), ignored);
    }
}

void clear_leftovers_beside(const fs::path& saved_file) {
    fs::path folder = saved_file.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!is_temporary_name(it->path().filename().string())) continue;
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        const auto written = fs::last_write_time(it->path(), ignored);
        if (ignored || written >= process_start) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace quorvelle::engine
