#include "engine/saved_file/drive_bound.h"

#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "common/utf8.h"

namespace quorvelle::engine {
namespace {

using Clock = std::chrono::steady_clock;

// A look at a drive under way: when it started, and its end.
struct Look {
    Clock::time_point started;
    std::shared_future<void> done;
};

// The looks out, by drive. Never destroyed: a look stuck in the kernel may end after the
// process has begun to exit.
struct Looks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Look>> out;
};
Looks& looks() {
    static Looks* const all = new Looks;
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

// Whether the drive `drive` answers a look within `bound`: one look per mount at a time.
std::expected<void, SilentDrive> look_answers(const Mount& drive, std::chrono::milliseconds bound) {
    // Named by the mount's own id as well: a drive mounted where a silent one was lazily
    // unmounted is another drive, which its predecessor's look does not answer for.
    const std::string key = drive.id + " " + drive.point;
    std::shared_ptr<Look> look;
    {
        auto& all = looks();
        std::lock_guard lock(all.mutex);
        auto& slot = all.out[key];
        if (!slot) {
            auto ended = std::make_shared<std::promise<void>>();
            auto started = std::make_shared<Look>(Look{Clock::now(), ended->get_future().share()});
            try {
                std::thread([point = drive.point, key, started, ended] {
                    look_at(point);
                    ended->set_value();
                    auto& all = looks();
                    std::lock_guard lock(all.mutex);
                    if (auto it = all.out.find(key); it != all.out.end() && it->second == started) all.out.erase(it);
                }).detach();
            } catch (const std::system_error&) {
                // No thread to spare for the look: the work itself is tried.
                all.out.erase(key);
                return {};
            }
            slot = started;
        }
        look = slot;
    }
    // A look out longer than the bound is given a moment more: a drive that has just come
    // back answers it in that time, and one that stays silent costs a command no more.
    const auto moment = std::min(bound / 10, std::chrono::milliseconds(50));
    const auto until = std::max(look->started + bound, Clock::now() + moment);
    if (look->done.wait_until(until) == std::future_status::ready) return {};
    return std::unexpected(SilentDrive{drive.point});
}

// The drive `path` lies on once its links are followed, found a component at a time: each
// drive the walk reaches is looked at (look_answers) before a link on it is read, so that
// a link into a silent drive names that drive, and the walk never waits on it. What
// follows a name that is not there (yet) is taken as written; past 40 links, so is the
// rest.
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
        char target[PATH_MAX];
        const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
        if (length < 0) {
            if (errno == EINVAL) {  // no link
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
        const std::filesystem::path to(std::string(target, static_cast<std::size_t>(length)));
        if (to.is_absolute()) at = "/";
        const std::filesystem::path relative = to.relative_path();
        left.insert(left.begin(), relative.begin(), relative.end());
    }
    return mount_holding(at);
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

}  // namespace quorvelle::engine
