#include "engine/saved_file/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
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
#include "drive/bound.h"
#include "engine/saved_file/persist.h"
#include "engine/saved_file/saved_path.h"
#include "export/publish_record.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;

// Export work folders are named by their job's identifier, which new_uuid made.
bool job_folder_name(const std::string& name) { return is_uuid(name, /*lower_case_only=*/true); }

constexpr const char* records_folder = "staging";
// Where export's publish records lie (exports::publish_records).
constexpr const char* exports_records_folder = "publishing";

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

// The drive drive_fields named; none where the fields are not there.
std::optional<FolderDrive> drive_from_fields(const nlohmann::json& fields) {
    if (!fields.is_object()) return std::nullopt;
    auto device = fields.find("folderDevice");
    if (device == fields.end() || !device->is_number_unsigned()) return std::nullopt;
    FolderDrive drive{device->get<std::uint64_t>(), {}};
    if (auto mount = fields.find("folderMount"); mount != fields.end() && mount->is_string())
        drive.mount = mount->get<std::string>();
    return drive;
}

void add_drive_fields(nlohmann::json& into, const FolderDrive& drive) {
    into["folderDevice"] = drive.device;
    if (!drive.mount.empty()) into["folderMount"] = drive.mount;
}

// What one record says: the first line always, the second once the staged file was made.
struct Record {
    std::string folder;
    std::string target;
    std::string name;
    std::string replaces;
    std::optional<FolderDrive> drive;  // of the folder when the record was made; none in older records
    std::optional<Identity> made;
    // The digest of the bytes staged: knows the staged file, and the target that took it,
    // where a drive gives the file another identity (FUSE exFAT numbers its files anew).
    std::string made_digest;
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
    // Records made before the drive was kept judge by the folder alone, as they did.
    record.drive = drive_from_fields(*first);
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
            if (auto digest = second->find("digest"); digest != second->end() && digest->is_string())
                record.made_digest = digest->get<std::string>();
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
    // The digest of a name's bytes, read once and only where the identities did not settle it.
    auto digest_of_name = [&](const std::string& at) { return digest_at(folder, at); };
    if (previous) {
        const auto target = identity_at(folder, record.target);
        ours = same(here, target) || (record.made && same(target, record.made));
        if (!ours) {
            // The save landed (the target holds what was staged), or never began (the
            // target still holds what it was to replace, or the same bytes as this copy
            // of it): the copy, whole or cut short, keeps nothing the target does not.
            const std::string at_target = digest_of_name(record.target);
            ours = !at_target.empty() &&
                   ((!record.made_digest.empty() && at_target == record.made_digest) ||
                    (!record.replaces.empty() && at_target == record.replaces) || at_target == digest_of_name(name));
        }
    } else {
        // Never swapped: the file made under the name, or one made whose identity a kill
        // kept from the record (no exchange comes before it is noted), or the bytes staged
        // under a new identity.
        ours = !record.made || same(here, record.made) ||
               (!record.made_digest.empty() && digest_of_name(name) == record.made_digest);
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

std::vector<fs::path> record_files(const fs::path& data_dir);
Swept sweep_records(const fs::path& data_dir, const std::vector<fs::path>& records, std::chrono::milliseconds wait);

}  // namespace

std::vector<StagedWrite> staged_writes(const fs::path& data_dir) {
    std::vector<StagedWrite> out;
    std::error_code error;
    for (fs::directory_iterator it(data_dir / records_folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        auto record = read_record(it->path());
        if (!record || record->made_digest.empty()) continue;
        out.push_back({fs::path(record->folder) / record->target, record->made_digest});
    }
    return out;
}

Swept clear_crash_leftovers(const fs::path& data_dir, std::chrono::milliseconds wait) {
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
    std::vector<fs::path> records = record_files(data_dir);
    for (fs::path& left : exports::publish_records(data_dir)) records.push_back(std::move(left));
    return sweep_records(data_dir, records, wait);
}

nlohmann::json drive_fields(int folder) {
    nlohmann::json fields = nlohmann::json::object();
    if (auto drive = drive_of_open_folder(folder)) add_drive_fields(fields, *drive);
    else fields = nullptr;
    return fields;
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
    if (auto drive = drive_of_folder(folder)) add_drive_fields(line, *drive);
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

Result<void> StagingRecord::note_made(const std::optional<FileStamp>& made, const std::string& digest) {
    if (!made) return fail("The staged file cannot be looked at");
    nlohmann::json line = {{"device", made->device}, {"inode", made->inode}};
    if (!digest.empty()) line["digest"] = digest;
    // Flushed before any exchange can put another file under the staging name.
    return write_flushed(file_.get(), size_, json::write(line) + "\n");
}

namespace {

// The records a look is under way for (its drive may not have answered yet): a sweep
// passes them over, and they are looked at again once that look is back.
std::mutex looks_mutex;
std::condition_variable looks_ended;
// Each record in a look, with when its look began.
std::map<fs::path, std::chrono::steady_clock::time_point>& records_in_look() {
    static std::map<fs::path, std::chrono::steady_clock::time_point> records;
    return records;
}
// The moved folders already said by this process: said once, then waited for quietly.
std::set<fs::path>& moved_said() {
    static std::set<fs::path> records;
    return records;
}

// Takes `record` for a look; false when it is a running write's or a look has it.
bool take_for_look(const fs::path& record) {
    if (is_live(record)) return false;
    std::lock_guard lock(looks_mutex);
    return records_in_look().emplace(record, std::chrono::steady_clock::now()).second;
}

void end_look(const fs::path& record) {
    {
        std::lock_guard lock(looks_mutex);
        records_in_look().erase(record);
    }
    looks_ended.notify_all();
}

// Waits until `deadline` at most for the looks another sweep began less than a drive's
// bound ago (an edit's, a moment before): what they find is then told before this sweep
// answers. A look older than that waits on a drive that does not answer, and is not
// waited for again.
void wait_for_recent_looks(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(looks_mutex);
    looks_ended.wait_until(lock, deadline, [] {
        const auto recent = std::chrono::steady_clock::now() - drive::drive_bound();
        for (const auto& [record, began] : records_in_look())
            if (began > recent) return false;
        return true;
    });
}

// The records in the data folder's staging folder (the data folder's own drive).
std::vector<fs::path> record_files(const fs::path& data_dir) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(data_dir / records_folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (path.extension() == ".json" && is_uuid(path.stem().string(), true)) found.push_back(path);
    }
    return found;
}

// Where a record's folder is gone (ENOENT): whether the drive it was on is still here,
// judged by the nearest folder above that is there. Then the folder itself has moved or
// gone; otherwise its drive is away.
bool drive_still_here(const Record& record) {
    if (!record.drive) return false;
    for (fs::path above = fs::path(record.folder).parent_path(); !above.empty(); above = above.parent_path()) {
        if (auto up = drive_of_folder(above)) return up->same_as(*record.drive);
        if (above == above.parent_path()) break;
    }
    return false;
}

std::string moved_sentence(const Record& record) {
    return "Quorvelle stopped while it wrote " + utf8::quoted((fs::path(record.folder) / record.target).native()) +
           ", and that folder has since moved or gone from its drive; look in it where it is now for the hidden "
           "file " + utf8::quoted(record.name) +
           ", which may hold an earlier version or another program's work, and give it a name to keep it.";
}

// Looks at the record an export's publish left: settles it when its folder is there on
// the drive it was made on, and waits otherwise.
void look_at_publish(const fs::path& path, Swept& found) {
    auto left = exports::read_publish_record(path);
    if (!left) {
        // Cut short before its first line was whole: nothing was made under it yet.
        ::unlink(path.c_str());
        return;
    }
    const UniqueFd folder(::open(left->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened (its drive away, or the folder gone) keeps its record.
    if (!folder) return;
    if (auto recorded = drive_from_fields(left->drive)) {
        auto now = drive_of_open_folder(folder.get());
        if (!now || !now->same_as(*recorded)) return;
    }
    const exports::SettledPublish settled = exports::settle_publish(*left, folder.get());
    if (settled.sentence) {
        log_line(*settled.sentence);
        found.said.push_back(*settled.sentence);
    }
    if (settled.done) ::unlink(path.c_str());
}

// Looks at one record taken for a look: settles it when its folder is there on the drive
// it was made on, and waits otherwise.
void look_at(const fs::path& path, Swept& found) {
    if (path.parent_path().filename() == exports_records_folder) {
        look_at_publish(path, found);
        return;
    }
    auto record = read_record(path);
    if (!record) {
        // Cut short before its first line was whole: nothing was made under it yet.
        ::unlink(path.c_str());
        return;
    }
    const UniqueFd folder(::open(record->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        // Its drive may come back, or its folder be put back: the record waits. A folder
        // gone from a drive that is here is said, once: it may have moved with the file.
        if ((errno == ENOENT || errno == ENOTDIR) && drive_still_here(*record)) {
            std::lock_guard lock(looks_mutex);
            if (moved_said().insert(path).second) found.said.push_back(moved_sentence(*record));
        }
        return;
    }
    // The bare mount point of a drive that is away, or another drive mounted there, shows
    // none of the record's files: taken for "gone", they would stay hidden for ever.
    if (record->drive) {
        auto now = drive_of_folder(record->folder);
        if (!now || !now->same_as(*record->drive)) return;
    }
    const Outcome staged = settle(folder.get(), *record, record->name, false, found.kept);
    const Outcome previous = settle(folder.get(), *record, previous_name_for(record->name), true, found.kept);
    if (staged == Outcome::done && previous == Outcome::done) ::unlink(path.c_str());
}

void add(Swept& into, const Swept& more) {
    into.kept.insert(into.kept.end(), more.kept.begin(), more.kept.end());
    into.said.insert(into.said.end(), more.said.begin(), more.said.end());
}

// The listeners of late finds, by data folder, and what was found before one was set.
std::mutex listeners_mutex;
struct Listening {
    std::function<void(const Swept&)> listener;
    Swept waiting;
};
std::map<fs::path, Listening>& listeners() {
    static auto* all = new std::map<fs::path, Listening>();  // threads may outlive exit's destructors
    return *all;
}

void tell_late(const fs::path& data_dir, const Swept& found) {
    if (found.empty()) return;
    std::function<void(const Swept&)> listener;
    {
        std::lock_guard lock(listeners_mutex);
        Listening& listening = listeners()[data_dir];
        if (!listening.listener) {
            add(listening.waiting, found);
            return;
        }
        listener = listening.listener;
    }
    listener(found);
}

// One sweep's looks, shared with their threads.
struct Sweep {
    std::mutex mutex;
    std::condition_variable changed;
    int left = 0;
    bool waited = true;
    Swept found;
};

Swept sweep_records(const fs::path& data_dir, const std::vector<fs::path>& records, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (wait.count() > 0) wait_for_recent_looks(deadline);
    auto sweep = std::make_shared<Sweep>();
    for (const fs::path& path : records) {
        if (!take_for_look(path)) continue;
        {
            std::lock_guard lock(sweep->mutex);
            ++sweep->left;
        }
        auto look = [sweep, path, data_dir] {
            Swept found;
            look_at(path, found);
            bool late = false;
            {
                std::lock_guard lock(sweep->mutex);
                if (sweep->waited) add(sweep->found, found);
                else late = true;
            }
            // Told before the look ends, so that a sweep waiting for it finds it said.
            if (late) tell_late(data_dir, found);
            end_look(path);
            std::lock_guard lock(sweep->mutex);
            --sweep->left;
            sweep->changed.notify_all();
        };
        try {
            std::thread(look).detach();
        } catch (const std::system_error&) {
            look();
        }
    }
    std::unique_lock lock(sweep->mutex);
    sweep->changed.wait_until(lock, deadline, [&] { return sweep->left == 0; });
    sweep->waited = false;
    return std::move(sweep->found);
}

}  // namespace

Swept sweep_staged_leftovers(const fs::path& data_dir, std::chrono::milliseconds wait) {
    return sweep_records(data_dir, record_files(data_dir), wait);
}

std::vector<fs::path> clear_staged_leftovers(const fs::path& data_dir) {
    return sweep_staged_leftovers(data_dir, drive::drive_bound()).kept;
}

Swept clear_staged_leftovers_beside(const fs::path& data_dir, const fs::path& target) {
    Swept found;
    std::error_code error;
    const fs::path folder = fs::absolute(folder_of(through_links(target)), error);
    if (error) return found;
    for (const fs::path& path : record_files(data_dir)) {
        auto record = read_record(path);
        if (!record || fs::path(record->folder) != folder || !take_for_look(path)) continue;
        look_at(path, found);
        end_look(path);
    }
    return found;
}

void tell_late_sweeps(const fs::path& data_dir, std::function<void(const Swept&)> listener) {
    Swept waiting;
    {
        std::lock_guard lock(listeners_mutex);
        Listening& listening = listeners()[data_dir];
        listening.listener = listener;
        if (listener) std::swap(waiting, listening.waiting);
    }
    if (listener && !waiting.empty()) listener(waiting);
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

std::string swept_notice(const Swept& swept) {
    std::string notice = swept.kept.empty() ? std::string() : set_aside_notice(swept.kept);
    for (const auto& sentence : swept.said) notice += (notice.empty() ? "" : " ") + sentence;
    return notice;
}

std::optional<std::string> with_notice(const std::optional<std::string>& notice, const std::string& more) {
    if (more.empty()) return notice;
    if (!notice || notice->empty()) return more;
    return *notice + " " + more;
}

std::string set_aside_while_writing_sentence(const std::string& path, const fs::path& kept) {
    return utf8::quoted(path) +
           " changed outside Quorvelle while Quorvelle wrote it, so edits are kept in the autosave and not written to "
           "it, and the file another program put there meanwhile is kept as " +
           utf8::quoted(kept.native()) + "; open either file to see what it holds, or save the project to a path to keep the edits.";
}

std::string rewritten_while_writing_sentence(const std::string& path, const std::vector<fs::path>& kept) {
    std::string names;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) names += i + 1 == kept.size() ? " and " : ", ";
        names += utf8::quoted(kept[i].native());
    }
    return "Another program wrote to " + utf8::quoted(path) +
           " while Quorvelle saved the project there; the file holds the project, and what the other program wrote "
           "is kept as " +
           names + (kept.size() > 1 ? "; open them to see what they hold." : "; open it to see what it holds.");
}

}  // namespace quorvelle::engine
