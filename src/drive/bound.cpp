#include "drive/bound.h"

#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace quorvelle::drive {
namespace {

using Clock = std::chrono::steady_clock;

// A call into a drive under way on a thread of its own: when it started, its end, the
// drive (by mount point) and the thread. A look or a link read out longer than the bound
// is the drive's silence; work (a probe, a write) may take long on a drive that answers.
struct Call {
    Clock::time_point started;
    std::shared_future<void> done;
    std::string point;
    std::atomic<int> thread{0};
    bool look = false;  // a statfs of the mount point, shared by every caller
    bool silence = true;  // out past the bound, it says the drive is silent
};

// The calls out, by drive (the mount's id and point). Never destroyed: a call stuck in
// the kernel may end after the process has begun to exit.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::string, std::shared_ptr<Call>> out;
    // The record of drives waited on: where, and what it holds now.
    std::filesystem::path record;
    bool ending = false;
    std::string written;
    bool watching = false;
};
Calls& calls() {
    static Calls* const all = new Calls;
    return *all;
}

// A mount point as the mount table writes it, with its blanks and backslashes as octal
// escapes ("\040").
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        const bool octal = field[at] == '\\' && at + 3 < field.size() &&
                           std::all_of(field.begin() + at + 1, field.begin() + at + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            text += static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

// Whether `folder` is `path` or a folder above it, component by component.
bool holds(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// A mount as the mount table lists it: its own id, which a new mount at the same point
// does not share, and its point.
struct Mount {
    std::string id;
    std::string point;
};

// The deepest mount that holds `absolute` (absolute and normal) as written; of mounts
// stacked at one point, the last one made, which is the one seen there.
Mount mount_holding(const std::filesystem::path& absolute) {
    Mount deepest{"", "/"};
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ..."; paths escape blanks, so fields split on them.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        point = unescaped(point);
        if (point.size() >= deepest.point.size() && holds(point, absolute)) deepest = {id, point};
    }
    return deepest;
}

std::filesystem::path made_absolute(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

// Asks the file system mounted at `point` about itself: a file system served by another
// process or machine answers that from there, never from what the kernel keeps of it.
void look_at(const std::string& point) {
    struct statfs seen {};
    (void)::statfs(point.c_str(), &seen);
}

void watch_calls();

// Takes a call that ended off the record of calls out, and tells those that wait on it.
void call_ended(const std::string& key, const std::shared_ptr<Call>& call) {
    auto& all = calls();
    std::lock_guard lock(all.mutex);
    for (auto [it, last] = all.out.equal_range(key); it != last; ++it) {
        if (it->second == call) {
            all.out.erase(it);
            break;
        }
    }
    all.changed.notify_all();
}


// Starts `call` as one of `key`'s calls on a thread of its own; none without a thread to
// spare. Under the calls' lock.
std::shared_ptr<Call> start_call(Calls& all, const std::string& key, const std::string& point,
                                 std::function<void()> call, bool look, bool silence) {
    auto ended = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<Call>();
    started->started = Clock::now();
    started->done = ended->get_future().share();
    started->point = point;
    started->look = look;
    started->silence = silence;
    try {
        std::thread([key, started, ended, call = std::move(call)] {
            started->thread = static_cast<int>(::gettid());
            call();
            ended->set_value();
            call_ended(key, started);
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    all.out.emplace(key, started);
    if (!all.watching && !all.record.empty()) {
        try {
            std::thread(watch_calls).detach();
            all.watching = true;
        } catch (const std::system_error&) {
        }
    }
    all.changed.notify_all();
    return started;
}

// Named by the mount's own id as well: a drive mounted where a silent one was lazily
// unmounted is another drive, which its predecessor's calls do not answer for.
std::string key_of(const Mount& drive) { return drive.id + " " + drive.point; }

// A call of `key` out longer than the bound, which says the drive is silent: the oldest.
// Under the calls' lock.
std::shared_ptr<Call> silent_call(Calls& all, const std::string& key, std::chrono::milliseconds bound) {
    std::shared_ptr<Call> oldest;
    const auto now = Clock::now();
    for (auto [it, last] = all.out.equal_range(key); it != last; ++it) {
        const auto& call = it->second;
        if (!call->silence || call->started + bound > now) continue;
        if (!oldest || call->started < oldest->started) oldest = call;
    }
    return oldest;
}

// Waits for `call` until it has been out `bound`, and a moment more past that: a drive
// that has just come back answers in that time, and one that stays silent costs a command
// no more.
bool answered_in_time(const Call& call, std::chrono::milliseconds bound) {
    const auto moment = std::min(bound / 10, std::chrono::milliseconds(50));
    const auto until = std::max(call.started + bound, Clock::now() + moment);
    return call.done.wait_until(until) == std::future_status::ready;
}

// Whether the drive `drive` answers a look within `bound`: one look per mount at a time,
// and none while a call of its own is out past the bound (that call is its silence).
std::expected<void, SilentDrive> look_answers(const Mount& drive, std::chrono::milliseconds bound) {
    const std::string key = key_of(drive);
    std::shared_ptr<Call> look;
    {
        auto& all = calls();
        std::lock_guard lock(all.mutex);
        look = silent_call(all, key, bound);
        for (auto [it, last] = all.out.equal_range(key); !look && it != last; ++it)
            if (it->second->look) look = it->second;
        if (!look) look = start_call(all, key, drive.point, [point = drive.point] { look_at(point); }, true, true);
        // No thread to spare for the look: the work itself is tried.
        if (!look) return {};
    }
    if (answered_in_time(*look, bound)) return {};
    return std::unexpected(SilentDrive{drive.point});
}

// What a link read found: the link's target, or the error of a name that is no link.
struct LinkRead {
    std::string target;
    int error = 0;
};

void read_link_into(const std::filesystem::path& path, LinkRead& read) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0) read.error = errno;
    else read.target.assign(target, static_cast<std::size_t>(length));
}

// Reads the link `path` on `drive` on a thread of its own, within `bound`: a drive that
// falls silent between its look and the read never holds the caller. While a call on the
// drive is out past the bound no read starts.
std::expected<LinkRead, SilentDrive> read_link(const Mount& drive, const std::filesystem::path& path,
                                               std::chrono::milliseconds bound) {
    const std::string key = key_of(drive);
    auto read = std::make_shared<LinkRead>();
    std::shared_ptr<Call> silent;
    std::shared_ptr<Call> call;
    {
        auto& all = calls();
        std::lock_guard lock(all.mutex);
        silent = silent_call(all, key, bound);
        if (!silent)
            call = start_call(all, key, drive.point, [path, read] { read_link_into(path, *read); }, false, true);
    }
    if (silent) {
        // Another call is the drive's silence: given its moment, and the read tried after it.
        if (!answered_in_time(*silent, bound)) return std::unexpected(SilentDrive{drive.point});
        return read_link(drive, path, bound);
    }
    if (!call) {
        // No thread to spare for the read: it is made here, as the look lets the work be.
        read_link_into(path, *read);
        return *read;
    }
    if (answered_in_time(*call, bound)) return *read;
    return std::unexpected(SilentDrive{drive.point});
}

// The drive `path` lies on once its links are followed, found a component at a time: each
// drive the walk reaches is looked at (look_answers) before a link on it is read, and the
// read itself runs within the bound (read_link), so that a link into a silent drive names
// that drive, and the walk never waits on it. What follows a name that is not there (yet)
// is taken as written; past 40 links, so is the rest.
std::expected<Mount, SilentDrive> resolved_drive(const std::filesystem::path& path,
                                                  std::chrono::milliseconds bound) {
    const std::filesystem::path absolute = made_absolute(path);
    const std::filesystem::path parts = absolute.relative_path();
    std::deque<std::filesystem::path> left(parts.begin(), parts.end());
    std::filesystem::path at = "/";
    std::string looked;  // the id of the drive the walk looked at last
    int links = 0;
    auto as_written = [&] {
        for (const auto& part : left) at /= part;
        return mount_holding(at.lexically_normal());
    };
    while (!left.empty()) {
        const std::filesystem::path part = left.front();
        left.pop_front();
        if (part.empty() || part == ".") continue;
        // `at` holds no link, so its parent is the folder above it on disk.
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const std::filesystem::path next = at / part;
        const Mount drive = mount_holding(next);
        if (drive.id != looked) {
            if (auto answers = look_answers(drive, bound); !answers) return std::unexpected(answers.error());
            looked = drive.id;
        }
        auto read = read_link(drive, next, bound);
        if (!read) return std::unexpected(read.error());
        if (read->error != 0) {
            if (read->error == EINVAL) {  // no link
                at = next;
                continue;
            }
            left.push_front(part);
            return as_written();
        }
        if (++links > 40) {
            left.push_front(part);
            return as_written();
        }
        const std::filesystem::path to(read->target);
        if (to.is_absolute()) at = "/";
        const std::filesystem::path relative = to.relative_path();
        left.insert(left.begin(), relative.begin(), relative.end());
    }
    return mount_holding(at);
}

// This process's start time, in clock ticks after boot (field 22 of its stat).
std::optional<unsigned long long> started_of(const std::string& stat_file) {
    std::ifstream stat(stat_file);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before it.
    for (int skipped = 0; skipped < 19; ++skipped)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

// The record's text for what is out now: the drives whose calls outlived the bound, and
// once the core is ending every call still out (its exit may wait for any of them).
// Empty when nothing waits and the core is not ending. Under the calls' lock.
std::string record_text(const Calls& all, std::chrono::milliseconds bound) {
    nlohmann::json waits = nlohmann::json::array();
    const auto now = Clock::now();
    std::set<std::pair<std::string, int>> seen;
    for (const auto& [key, call] : all.out) {
        if (!all.ending && call->started + bound > now) continue;
        if (call->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) continue;
        if (seen.insert({call->point, call->thread.load()}).second)
            waits.push_back({{"drive", call->point}, {"thread", call->thread.load()}});
    }
    if (waits.empty() && !all.ending) return {};
    static const unsigned long long started = started_of("/proc/self/stat").value_or(0);
    return nlohmann::json{{"pid", ::getpid()}, {"started", started}, {"ending", all.ending}, {"waits", waits}}.dump();
}

// Brings the record in line with what is out now. Written beside it and renamed over it
// (the data folder is the core's own), outside the calls' lock: a request never waits for
// the data folder's disk here.
void write_record() {
    static std::mutex writing;
    std::lock_guard one(writing);
    auto& all = calls();
    std::string text;
    std::filesystem::path file;
    {
        std::lock_guard lock(all.mutex);
        if (all.record.empty()) return;
        text = record_text(all, drive_bound());
        if (text == all.written) return;
        file = all.record;
    }
    std::error_code ec;
    if (text.empty()) {
        std::filesystem::remove(file, ec);
    } else {
        const auto beside = file.string() + ".new";
        {
            std::ofstream out(beside, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) return;
        }
        std::filesystem::rename(beside, file, ec);
        if (ec) return;
    }
    std::lock_guard lock(all.mutex);
    all.written = text;
}

// Looks at the calls out every quarter bound while there are any, and keeps the record
// in line with them; sleeps while none is out.
void watch_calls() {
    auto& all = calls();
    for (;;) {
        {
            std::unique_lock lock(all.mutex);
            const auto between = std::max(drive_bound() / 4, std::chrono::milliseconds(1));
            if (all.out.empty() && all.written.empty() == !all.ending) all.changed.wait(lock);
            else all.changed.wait_for(lock, between);
        }
        write_record();
    }
}

}  // namespace

std::chrono::milliseconds drive_bound() {
    // The tests that stop a drive's server shorten the wait; nothing sets this otherwise.
    if (const char* text = std::getenv("QUORVELLE_TEST_DRIVE_BOUND_MS")) {
        try {
            const long value = std::stol(text);
            if (value > 0) return std::chrono::milliseconds(value);
        } catch (const std::exception&) {
        }
    }
    return std::chrono::seconds(3);
}

std::string drive_named_for(const std::filesystem::path& path) { return mount_holding(made_absolute(path)).point; }

std::vector<std::string> served_drives() {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...".
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (!(fields >> type)) continue;
        static const char* const networked[] = {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "glusterfs", "afs"};
        const bool served = type.starts_with("fuse") ||
                            std::find(std::begin(networked), std::end(networked), type) != std::end(networked);
        if (served) points.push_back(unescaped(point));
    }
    return points;
}

std::string SilentDrive::named() const { return "the drive at " + utf8::quoted(mount_point); }

std::string SilentDrive::holding(const std::filesystem::path& path) const {
    return utf8::quoted(path.native()) + " is on " + named() + ", which is not answering";
}

std::expected<void, SilentDrive> drive_answers(const std::filesystem::path& path, std::chrono::milliseconds bound) {
    auto drive = resolved_drive(path, bound);
    if (!drive) return std::unexpected(std::move(drive.error()));
    return look_answers(*drive, bound);
}

std::expected<void, SilentDrive> wait_while_drive_answers(
    const std::filesystem::path& path, const std::function<bool(std::chrono::milliseconds)>& done_within,
    std::chrono::milliseconds bound) {
    const auto between = std::max(bound / 4, std::chrono::milliseconds(1));
    while (!done_within(between)) {
        if (auto answers = drive_answers(path, bound); !answers) {
            // The work may have ended while the look waited.
            if (done_within(std::chrono::milliseconds(0))) return {};
            return answers;
        }
    }
    return {};
}

}  // namespace quorvelle::drive

namespace quorvelle::drive {

std::shared_ptr<void> entering(const std::filesystem::path& path) {
    const Mount drive = mount_holding(made_absolute(path));
    auto ended = std::make_shared<std::promise<void>>();
    auto& all = calls();
    std::shared_ptr<Call> call = std::make_shared<Call>();
    call->started = Clock::now();
    call->done = ended->get_future().share();
    call->point = drive.point;
    call->thread = static_cast<int>(::gettid());
    call->silence = false;
    const std::string key = key_of(drive);
    {
        std::lock_guard lock(all.mutex);
        all.out.emplace(key, call);
        if (!all.watching && !all.record.empty()) {
            try {
                std::thread(watch_calls).detach();
                all.watching = true;
            } catch (const std::system_error&) {
            }
        }
        all.changed.notify_all();
    }
    return std::shared_ptr<void>(nullptr, [key, call, ended](void*) {
        ended->set_value();
        call_ended(key, call);
    });
}

void keep_record_in(const std::filesystem::path& data_dir) {
    auto& all = calls();
    std::lock_guard lock(all.mutex);
    all.record = data_dir / waits_record_name;
    if (!all.watching) {
        try {
            std::thread(watch_calls).detach();
            all.watching = true;
        } catch (const std::system_error&) {
        }
    }
    all.changed.notify_all();
}

void mark_ending() {
    {
        auto& all = calls();
        std::lock_guard lock(all.mutex);
        all.ending = true;
        all.changed.notify_all();
    }
    write_record();
}

std::optional<WaitsRecord> read_waits_record(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / waits_record_name, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    WaitsRecord record;
    try {
        record.pid = json.at("pid").get<int>();
        record.started = json.at("started").get<unsigned long long>();
        record.ending = json.at("ending").get<bool>();
        for (const auto& wait : json.at("waits"))
            record.waits.push_back({wait.at("drive").get<std::string>(), wait.at("thread").get<int>()});
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return record;
}

std::optional<unsigned long long> process_started(int pid) {
    return started_of("/proc/" + std::to_string(pid) + "/stat");
}

std::vector<std::string> drives_still_waited(const WaitsRecord& record) {
    std::vector<std::string> drives;
    if (record.pid <= 0 || process_started(record.pid) != record.started) return drives;
    for (const auto& wait : record.waits) {
        std::error_code ec;
        const auto task = "/proc/" + std::to_string(record.pid) + "/task/" + std::to_string(wait.thread);
        if (wait.thread > 0 && std::filesystem::exists(task, ec) &&
            std::find(drives.begin(), drives.end(), wait.drive) == drives.end())
            drives.push_back(wait.drive);
    }
    return drives;
}

}  // namespace quorvelle::drive
