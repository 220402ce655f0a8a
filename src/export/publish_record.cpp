#include "export/publish_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include "common/durable_file.h"
#include "common/file.h"
#include "common/random.h"
#include "common/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

constexpr const char* records_folder = "publishing";

// The temporary name publishing makes for a job: ".quorvelle-export-<uuid>.<format>". A
// record naming anything else is no record of the core's, and nothing it names is touched.
bool is_export_temporary(const std::string& name) {
    const std::string prefix = ".quorvelle-export-";
    if (!name.starts_with(prefix)) return false;
    const auto dot = name.find('.', prefix.size());
    if (dot == std::string::npos || !is_uuid(std::string_view(name).substr(prefix.size(), dot - prefix.size()), true))
        return false;
    const std::string format = name.substr(dot + 1);
    return format == "mp4" || format == "mov" || format == "gif";
}

bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Result<std::shared_ptr<PublishRecord>> PublishRecord::make(const fs::path& data_dir, const std::string& job_id,
                                                          const fs::path& folder, const std::string& target,
                                                          const std::string& temporary, bool overwrite,
                                                          nlohmann::json drive) {
    const fs::path records = data_dir / records_folder;
    TRY(create_folders(records));
    nlohmann::json line = {{"folder", folder.string()},
                           {"target", target},
                           {"temporary", temporary},
                           {"overwrite", overwrite},
                           {"drive", std::move(drive)}};
    const std::string text = json::write(line) + "\n";
    const fs::path path = records / (job_id + ".json");
    // Flushed, and its name into its folder, before anything it names is made.
    TRY(write_at(path, 0, text));
    return std::shared_ptr<PublishRecord>(new PublishRecord(path, text.size()));
}

PublishRecord::~PublishRecord() {
    if (::unlink(path_.c_str()) == 0) (void)sync_folder(path_.parent_path());
}

Result<void> PublishRecord::note_landing(std::uint64_t size) {
    const std::string text = json::write(nlohmann::json{{"landing", size}}) + "\n";
    TRY(write_at(path_, size_, text));
    size_ += text.size();
    return {};
}

std::vector<fs::path> publish_records(const fs::path& data_dir) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(data_dir / records_folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (path.extension() == ".json" && is_uuid(path.stem().string(), true)) found.push_back(path);
    }
    return found;
}

std::optional<LeftPublish> read_publish_record(const fs::path& path) {
    auto text = read_file(path, ReadLimit{.max_bytes = 65536, .too_large = "too large"});
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line)) return std::nullopt;
    auto first = json::read(line);
    if (!first || !first->is_object()) return std::nullopt;
    LeftPublish left;
    std::string folder;
    for (auto [key, field] : {std::pair{"folder", &folder}, std::pair{"target", &left.target},
                              std::pair{"temporary", &left.temporary}}) {
        auto found = first->find(key);
        if (found == first->end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    left.folder = folder;
    if (!left.folder.is_absolute() || !plain_name(left.target) || !is_export_temporary(left.temporary))
        return std::nullopt;
    if (auto overwrite = first->find("overwrite"); overwrite != first->end() && overwrite->is_boolean())
        left.overwrite = overwrite->get<bool>();
    else
        return std::nullopt;
    if (auto drive = first->find("drive"); drive != first->end()) left.drive = *drive;
    // A second line cut short by a kill: the landing had not begun, since it waits for
    // the line to be flushed.
    if (std::getline(lines, line)) {
        auto second = json::read(line);
        if (second && second->is_object()) {
            if (auto size = second->find("landing"); size != second->end() && size->is_number_unsigned())
                left.landing_size = size->get<std::uint64_t>();
        }
    }
    return left;
}

namespace {

enum class Found { nothing, regular, other, unknown };

Found look(int folder, const std::string& name, struct stat& info) {
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(info.st_mode) ? Found::regular : Found::other;
    return errno == ENOENT ? Found::nothing : Found::unknown;
}

}  // namespace

SettledPublish settle_publish(const LeftPublish& left, int folder) {
    const std::string shown = utf8::quoted((left.folder / left.target).native());
    struct stat temporary {};
    const Found temporary_found = look(folder, left.temporary, temporary);
    if (temporary_found == Found::unknown) return {};
    struct stat target {};
    const Found target_found = look(folder, left.target, target);
    if (target_found == Found::unknown) return {};

    bool removed = false;
    // The temporary name is the job's own (it carries the job's id, and only the job makes
    // a file under it): whatever is there, whole or cut short, goes.
    if (temporary_found != Found::nothing) {
        if (::unlinkat(folder, left.temporary.c_str(), 0) != 0 && errno != ENOENT) return {};
        removed = true;
    }
    // Once the landing began, an empty file at the name is the claim made for the movie,
    // which is never empty itself; a claim is made only where nothing is to be replaced.
    const bool claim = left.landing_size && *left.landing_size > 0 && !left.overwrite &&
                       target_found == Found::regular && target.st_size == 0;
    if (claim) {
        if (::unlinkat(folder, left.target.c_str(), 0) != 0 && errno != ENOENT) return {};
        removed = true;
    }
    if (removed) {
        (void)sync_folder(".", folder);
        return {true, "Quorvelle stopped while it saved the export " + shown +
                          " and removed what it had left beside it, so nothing of that export is at that name; "
                          "export again to make it."};
    }
    // The movie took its name before the stop, and no job was left to say it completed.
    if (left.landing_size && temporary_found == Found::nothing && target_found == Found::regular &&
        static_cast<std::uint64_t>(target.st_size) == *left.landing_size)
        return {true, "Quorvelle stopped as it saved the export " + shown + "; the whole movie is there."};
    return {true, std::nullopt};
}

}  // namespace quorvelle::exports
