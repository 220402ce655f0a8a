#include "engine/saved_file/drive_bound.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// Asks the file system that holds `path` (or, for a name not there yet, the nearest folder
// above it that is) about itself: a file system served by another process or machine
// answers that from there, never from what the kernel keeps of it.
void look_at(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(path, ec);
    if (ec) at = path;
    at = at.lexically_normal();
    for (;;) {
        struct statfs seen {};
        if (::statfs(at.c_str(), &seen) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
        if (!at.has_relative_path()) return;
        at = at.parent_path();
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

std::string drive_named_for(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    std::string deepest = "/";
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ..."; paths escape blanks, so fields split on them.
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        point = unescaped(point);
        if (point.size() > deepest.size() && holds(point, absolute)) deepest = point;
    }
    return deepest;
}

std::string SilentDrive::named() const { return "the drive at " + utf8::quoted(mount_point); }

std::string SilentDrive::holding(const std::filesystem::path& path) const {
    return utf8::quoted(path.native()) + " is on " + named() + ", which is not answering";
}

std::expected<void, SilentDrive> drive_answers(const std::filesystem::path& path, std::chrono::milliseconds bound) {
    const std::string drive = drive_named_for(path);
    std::shared_ptr<Look> look;
    {
        auto& all = looks();
        std::lock_guard lock(all.mutex);
        auto& slot = all.out[drive];
        if (!slot) {
            auto ended = std::make_shared<std::promise<void>>();
            auto started = std::make_shared<Look>(Look{Clock::now(), ended->get_future().share()});
            try {
                std::thread([path, drive, started, ended] {
                    look_at(path);
                    ended->set_value();
                    auto& all = looks();
                    std::lock_guard lock(all.mutex);
                    if (auto it = all.out.find(drive); it != all.out.end() && it->second == started) all.out.erase(it);
                }).detach();
            } catch (const std::system_error&) {
                // No thread to spare for the look: the work itself is tried.
                all.out.erase(drive);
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
    return std::unexpected(SilentDrive{drive});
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
