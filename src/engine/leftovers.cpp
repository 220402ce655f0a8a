#include "engine/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "common/durable_file.h"
#include "common/file.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/random.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "engine/persist.h"
#include "engine/saved_path.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;

// Export work folders are named by their job's identifier, which new_uuid made.
bool job_folder_name(const std::string& name) { return is_uuid(name, /*lower_case_only=*/true); }

constexpr const char* records_folder = "staging";

// The records of this process's writes that are still running: never swept.
std::mutex live_mutex;
std::set<fs::path>& live_records() {
    static std::set<fs::path> records;
    return records;
}

bool is_live(const fs::path& record) {
    std::lock_guard lock(live_mutex);
    return live_records().contains(record);
}

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::optional<Identity> identity_at(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool same(const std::optional<Identity>& a, const std::optional<Identity>& b) {
    return a && b && a->device == b->device && a->inode == b->inode;
}

// What one record says: the first line always, the second once the staged file was made.
struct Record {
    std::string folder;
    std::string target;
    std::string name;
    std::string replaces;
    std::optional<Identity> made;
};

std::optional<Record> read_record(const fs::path& path) {
    auto text = read_file(path, ReadLimit{.max_bytes = 65536, .too_large = "too large"});
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line)) return std::nullopt;
    auto first = json::read(line);
    if (!first || !first->is_object()) return std::nullopt;
    Record record;
    for (auto [key, field] : {std::pair{"folder", &record.folder}, std::pair{"target", &record.target},
                              std::pair{"name", &record.name}, std::pair{"replaces", &record.replaces}}) {
        auto found = first->find(key);
        if (found == first->end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    // A name that is not a staging name the core makes is no record of the core's.
    if (!is_temporary_name(record.name) || record.name.find('/') != std::string::npos ||
        record.target.find('/') != std::string::npos || !fs::path(record.folder).is_absolute())
        return std::nullopt;
    // A second line cut short by a kill: the file was made, but no exchange can have
    // followed, since that waits for this line.
    if (std::getline(lines, line)) {
        auto second = json::read(line);
        if (second && second->is_object()) {
            auto device = second->find("device");
            auto inode = second->find("inode");
            if (device != second->end() && inode != second->end() && device->is_number_unsigned() &&
                inode->is_number_unsigned())
                record.made = Identity{device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
        }
    }
    return record;
}

// The digest of the regular file `name` in the folder, read without following a link;
// empty when it cannot be read or is larger than any project.
std::string digest_at(int folder, const std::string& name) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > max_project_bytes)
        return {};
    auto bytes = read_file(fs::path("/proc/self/fd/" + std::to_string(fd.get())),
                           ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
    if (!bytes) return {};
    return digest_of(*bytes);
}

// Writes `text` at `offset` of the open record and flushes it.
Result<void> write_flushed(int fd, std::uint64_t offset, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return fail(os_error(ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) return fail(os_error(errno));
    return {};
}

enum class Outcome { done, try_later };

// Settles one name a record covers. `previous`: the hidden second name of the file a
// save over it replaced (place_keeping_previous), which goes once the save's file took
// the target or while it is the target's file itself.
Outcome settle(int folder, const Record& record, const std::string& name, bool previous,
               std::vector<fs::path>& kept) {
    const auto here = identity_at(folder, name);
    if (!here) return errno == ENOENT ? Outcome::done : Outcome::try_later;
    bool ours = false;
    if (previous) {
        const auto target = identity_at(folder, record.target);
        ours = same(here, target) || (record.made && same(target, record.made));
    } else {
        // Never swapped: the file made under the name, or one made whose identity a kill
        // kept from the record (no exchange comes before it is noted).
        ours = !record.made || same(here, record.made);
    }
    // The file the staged one was swapped with, when it holds what the core wrote there.
    if (!ours && !record.replaces.empty()) ours = digest_at(folder, name) == record.replaces;
    if (ours) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return Outcome::try_later;
        return Outcome::done;
    }
    auto visible = set_aside(folder, name, record.target);
    if (!visible) {
        log_line("Quorvelle could not give " + utf8::quoted((fs::path(record.folder) / name).native()) +
                 " a visible name (" + visible.error() + "); it is kept as it is.");
        return Outcome::try_later;
    }
    const fs::path shown = fs::path(record.folder) / *visible;
    log_line("Quorvelle kept a file another program put at " +
             utf8::quoted((fs::path(record.folder) / record.target).native()) + " as " + utf8::quoted(shown.native()) +
             ".");
    kept.push_back(shown);
    return Outcome::done;
}

}  // namespace

std::vector<fs::path> clear_crash_leftovers(const fs::path& data_dir) {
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
    return clear_staged_leftovers(data_dir);
}

StagingRecord::StagingRecord(fs::path record, std::string name) : record_(std::move(record)), name_(std::move(name)) {}

StagingRecord::StagingRecord(StagingRecord&& other) noexcept
    : record_(std::exchange(other.record_, {})),
      name_(std::move(other.name_)),
      size_(other.size_),
      file_(std::move(other.file_)) {}

StagingRecord::~StagingRecord() {
    if (record_.empty()) return;
    ::unlink(record_.c_str());
    std::lock_guard lock(live_mutex);
    live_records().erase(record_);
}

Result<StagingRecord> StagingRecord::make(const fs::path& data_dir, const fs::path& target,
                                          const std::string& replaces_digest) {
    const std::string id = new_uuid();
    const fs::path file = through_links(target);
    std::error_code error;
    const fs::path folder = fs::absolute(folder_of(file), error);
    if (error) return fail(error.message());
    const fs::path records = data_dir / records_folder;
    TRY(create_folders(records));
    nlohmann::json line = {{"folder", folder.string()},
                           {"target", file.filename().string()},
                           {"name", ".quorvelle-" + id + ".tmp"},
                           {"replaces", replaces_digest}};
    const std::string text = json::write(line) + "\n";
    const fs::path path = records / (id + ".json");
    {
        std::lock_guard lock(live_mutex);
        live_records().insert(path);
    }
    StagingRecord made(path, line["name"].get<std::string>());
    // Flushed before the staging file is made. Its folder is not flushed as well: a
    // journaling file system keeps a new file's name with its first flush, and where a
    // power cut still loses the record, the staging file it named stays unremoved under
    // its hidden name -- never taken for another's, and never removed unproven. A kill
    // loses nothing that is written.
    made.file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made.file_) return fail(os_error(errno));
    TRY(write_flushed(made.file_.get(), 0, text));
    made.size_ = text.size();
    return made;
}

Result<void> StagingRecord::note_made(const std::optional<FileStamp>& made) {
    if (!made) return fail("The staged file cannot be looked at");
    const nlohmann::json line = {{"device", made->device}, {"inode", made->inode}};
    // Flushed before any exchange can put another file under the staging name.
    return write_flushed(file_.get(), size_, json::write(line) + "\n");
}

std::vector<fs::path> clear_staged_leftovers(const fs::path& data_dir) {
    std::vector<fs::path> kept;
    std::error_code error;
    for (fs::directory_iterator it(data_dir / records_folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (path.extension() != ".json" || !is_uuid(path.stem().string(), true) || is_live(path)) continue;
        auto record = read_record(path);
        if (!record) {
            // Cut short before its first line was whole: nothing was made under it yet.
            ::unlink(path.c_str());
            continue;
        }
        const UniqueFd folder(::open(record->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) continue;  // its drive may come back: the record waits
        const Outcome staged = settle(folder.get(), *record, record->name, false, kept);
        const Outcome previous = settle(folder.get(), *record, previous_name_for(record->name), true, kept);
        if (staged == Outcome::done && previous == Outcome::done) ::unlink(path.c_str());
    }
    return kept;
}

std::string set_aside_notice(const std::vector<fs::path>& kept) {
    std::string names;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) names += i + 1 == kept.size() ? " and " : ", ";
        names += utf8::quoted(kept[i].native());
    }
    return "Quorvelle stopped while it wrote a saved project and found a file another program had put in its "
           "place, now kept as " +
           names + (kept.size() > 1 ? "; open them to see what they hold." : "; open it to see what it holds.");
}

std::string set_aside_while_writing_sentence(const std::string& path, const fs::path& kept) {
    return utf8::quoted(path) +
           " changed outside Quorvelle while Quorvelle wrote it, so edits are kept in the autosave and not written to "
           "it, and the file another program put there meanwhile is kept as " +
           utf8::quoted(kept.native()) + "; open either file to see what it holds, or save the project to a path to keep the edits.";
}

}  // namespace quorvelle::engine
