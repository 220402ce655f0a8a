/*
 * Builds a small file system under a test's folder by running shell commands, and takes it down
 * again in reverse order. The constructor checks root, devices and tools before it touches an
 * image, so a refusal names the first thing lacking; after that, the first failing command
 * supplies the reason. What was mounted or attached is recorded as it happens, and the destructor
 * works from that record, even after a half-finished setup. The stopping guard finds a drive's
 * server by searching /proc for the mount point, then signals that process, so the drive must be
 * mounted first.
 */
#include "server/mounted_drive.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/stopped_process.h"
#include "support/time_limit.h"

namespace quorvelle::test {

std::string name_of(FileSystem kind) {
    switch (kind) {
        case FileSystem::ext4: return "ext4";
        case FileSystem::ext4_whole_seconds: return "ext4_whole_seconds";
        case FileSystem::tmpfs: return "tmpfs";
        case FileSystem::exfat: return "exfat";
        case FileSystem::fat: return "fat";
        case FileSystem::overlay: return "overlay";
    }
    return "?";
}

namespace shell {

// The result is the raw value of std::system, on Linux a wait status in which exit code 1 reads as
// 256, so the callers here compare it with zero only.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A command that cannot be started and one that prints nothing both give an empty text, and the
// exit status is dropped. Lines longer than the buffer arrive in pieces and are joined.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool has_tool(const std::string& name) { return run("command -v " + name) == 0; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace shell

namespace {

using shell::quoted;
using shell::run;

// A file that cannot be opened reads as empty. Reading to the end, without asking for a size, also
// suits /proc files, which report a size of zero.
std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a mount command; on failure, its first line of output is put in `said`. The output
// goes through a file, not a pipe: a FUSE server that goes into the background may keep
// the command's output open for as long as it runs.
bool mounts(const std::string& command, const fs::path& log, std::string& said) {
    if (std::system((command + " >" + quoted(log) + " 2>&1").c_str()) == 0) return true;
    // Only the first failure is kept: a caller that chains steps with && reports the step that
    // broke the chain.
    if (said.empty()) {
        said = text_of(log);
        said = said.substr(0, said.find('\n'));
        if (said.empty()) said = "it failed without a word";
    }
    return false;
}

// FAT is absent because fusefat is handed the image file itself, with no block device between.
bool on_loop(FileSystem kind) {
    return kind == FileSystem::ext4 || kind == FileSystem::ext4_whole_seconds || kind == FileSystem::exfat ||
           kind == FileSystem::overlay;
}

bool through_fuse(FileSystem kind) { return kind == FileSystem::exfat || kind == FileSystem::fat; }

}  // namespace

MountedDrive::MountedDrive(FileSystem kind, const fs::path& base) : kind_(kind), root_(base / "drive") {
    fs::create_directories(root_);
    if (::geteuid() != 0) {
        why_not_ = "mounting a file system needs root";
        return;
    }
    // A container may hold every tool yet no loop or FUSE device: say which is missing
    // rather than that the mount failed.
    if (on_loop(kind) && !fs::exists("/dev/loop-control")) {
        why_not_ = "this machine has no loop devices (/dev/loop-control)";
        return;
    }
    if (through_fuse(kind) && !fs::exists("/dev/fuse")) {
        why_not_ = "this machine has no FUSE device (/dev/fuse)";
        return;
    }
    std::vector<std::string> tools;
    switch (kind) {
        case FileSystem::tmpfs: break;
        case FileSystem::ext4:
        case FileSystem::ext4_whole_seconds:
        case FileSystem::overlay: tools = {"mkfs.ext4"}; break;
        // The FUSE exFAT driver mounts block devices only.
        case FileSystem::exfat: tools = {"mkfs.exfat", "mount.exfat-fuse", "losetup"}; break;
        case FileSystem::fat: tools = {"mkfs.vfat", "fusefat"}; break;
    }
    for (const std::string& tool : tools) {
        if (!shell::has_tool(tool)) {
            why_not_ = tool + " is not installed";
            return;
        }
    }

    const fs::path image = base / "drive.img";
    const fs::path log = base / "mount.log";
    std::string said;  // the words of the step that failed
    // Makes a sparse 64 MB file and formats it; the && keeps the formatter from running on an
    // image that could not be made.
    auto image_of = [&](const std::string& make) {
        return mounts("truncate -s 64M " + quoted(image), log, said) && mounts(make + " " + quoted(image), log, said);
    };
    bool made = false;
    switch (kind) {
        case FileSystem::tmpfs: made = mounts("mount -t tmpfs -o size=32m tmpfs " + quoted(root_), log, said); break;
        case FileSystem::ext4:
        case FileSystem::ext4_whole_seconds:
            // With 128-byte inodes ext4 has no room for the extra timestamp bits, so times are
            // kept in whole seconds.
            made = image_of(kind == FileSystem::ext4 ? "mkfs.ext4 -q -F" : "mkfs.ext4 -q -F -I 128") &&
                   mounts("mount -o loop " + quoted(image) + " " + quoted(root_), log, said);
            break;
        case FileSystem::exfat:
            if (!image_of("mkfs.exfat")) break;
            // Attaches the image to the first free loop device and prints its name, such as
            // /dev/loop3. The name is kept for mounting again and for detaching at the end.
            loop_ = shell::output_of("losetup -f --show " + quoted(image) + " 2>/dev/null");
            if (loop_.empty()) {
                said = "no free loop device";
                break;
            }
            made = mounts("mount.exfat-fuse " + loop_ + " " + quoted(root_), log, said);
            break;
        case FileSystem::fat:
            made = image_of("mkfs.vfat") && mounts("fusefat -o rw+ " + quoted(image) + " " + quoted(root_), log, said);
            break;
        case FileSystem::overlay: {
            const fs::path lower = base / "lower";
            const fs::path upper = base / "upper";
            fs::create_directories(lower);
            fs::create_directories(upper);
            if (!image_of("mkfs.ext4 -q -F") || !mounts("mount -o loop " + quoted(image) + " " + quoted(lower), log, said))
                break;
            // Recorded as soon as it is mounted, so that the destructor unmounts this layer even
            // if a later step fails.
            inner_.push_back(lower);
            if (!mounts("mount -t tmpfs -o size=32m tmpfs " + quoted(upper), log, said)) break;
            inner_.push_back(upper);
            // These folders are made after the mounts, or the mounts would hide them. The upper
            // and work folders share one tmpfs because overlayfs needs both on the same file
            // system.
            fs::create_directories(lower / "l");
            fs::create_directories(upper / "u");
            fs::create_directories(upper / "w");
            made = mounts("mount -t overlay overlay -o lowerdir=" + (lower / "l").string() + ",upperdir=" +
                              (upper / "u").string() + ",workdir=" + (upper / "w").string() + " " + quoted(root_),
                          log, said);
            break;
        }
    }
    // A command may report success and leave nothing mounted, so the mount point is checked too;
    // in that case `said` is still empty and the message below says so.
    mounted_ = made && run("mountpoint -q " + quoted(root_)) == 0;
    if (!mounted_) {
        why_not_ = name_of(kind) + " could not be mounted here, though root, its tools and its devices are (" +
                   (said.empty() ? "the mount left no mount point" : said) + ")";
    }
}

MountedDrive::~MountedDrive() {
    // Bind mounts inside the drive first, the drive, then the layers under it.
    for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) run("umount " + quoted(*it));
    // A busy drive refuses a plain unmount; the lazy one detaches it from the tree at once and
    // finishes when its last user lets go.
    if (mounted_ && run("umount " + quoted(root_)) != 0) run("umount -l " + quoted(root_));
    for (auto it = inner_.rbegin(); it != inner_.rend(); ++it) run("umount " + quoted(*it));
    if (!loop_.empty()) run("losetup -d " + loop_);
}

pid_t MountedDrive::server() const {
    std::error_code ec;
    // An error while listing ends the loop, and the answer is then -1.
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended meanwhile reads as empty.
        std::string arguments = text_of(it->path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        // Arguments in cmdline each end in a NUL, now a space, so the search matches whole
        // arguments only: for a drive at /t/drive, the image argument /t/drive.img does not match.
        if ((" " + arguments).find(" " + root_.string() + " ") != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

bool MountedDrive::mount_again(pid_t old_server) {
    if (!through_fuse(kind_)) return false;
    // A pid of -1, which server() gives when it finds none, must not reach kill(), where it would
    // mean every process.
    if (old_server > 0) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::hang_bound(std::chrono::seconds(20));
        // Signal 0 delivers nothing and only asks whether the process exists.
        while (::kill(old_server, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const fs::path image = root_.parent_path() / "drive.img";
    const bool made = kind_ == FileSystem::fat ? run("fusefat -o rw+ " + quoted(image) + " " + quoted(root_)) == 0
                                               : run("mount.exfat-fuse " + loop_ + " " + quoted(root_)) == 0;
    mounted_ = made && run("mountpoint -q " + quoted(root_)) == 0;
    return mounted_;
}

bool MountedDrive::bind(const fs::path& source, const fs::path& point) {
    if (run("mount --bind " + quoted(source) + " " + quoted(point)) != 0) return false;
    binds_.push_back(point);
    return true;
}

bool MountedDrive::unbind(const fs::path& point) {
    if (run("umount " + quoted(point)) != 0) return false;
    // Forgotten only once unmounted; after a failure the entry stays, and the destructor tries
    // again.
    std::erase(binds_, point);
    return true;
}

// The checks run in this order so that no signal is sent unless a real pid was found.
StoppedServer::StoppedServer(const MountedDrive& drive) : pid_(drive.server()) {
    if (!drive.mounted()) {
        why_not_ = "the drive at " + drive.root().string() + " is not mounted, so it has no server to stop";
    } else if (pid_ <= 0) {
        why_not_ = "no process names the drive's mount point " + drive.root().string() +
                   " in its arguments, so its FUSE server was not found";
    } else if (const std::string failed = test_support::stop_whole(pid_, test_support::hang_bound(std::chrono::seconds(30)));
               !failed.empty()) {
        // Part of the server may have stopped before the failure, and go_on() does nothing while
        // stopped_ is false, so it is continued here.
        why_not_ = "the drive's FUSE server could not be stopped: " + failed;
        ::kill(pid_, SIGCONT);
    } else {
        stopped_ = true;
    }
}

// Clearing the flag makes a second call harmless: the destructor sends no signal to a pid that may
// since belong to another process.
void StoppedServer::go_on() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
}

}  // namespace quorvelle::test
