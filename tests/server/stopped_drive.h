#pragma once
// A FUSE drive (exFAT or FAT, as users carry them on sticks and cards) mounted under a
// test's own folder, and its server stopped as a dropped share or a hung server stops:
// every call into the drive then waits in the kernel until the server goes on. Mounting
// needs root, the tools and /dev/fuse; a drive that cannot be had says why.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/core_process.h"

namespace quorvelle::test {

enum class FuseKind { exfat, fat };

inline std::string name_of(FuseKind kind) { return kind == FuseKind::exfat ? "exfat" : "fat"; }

class FuseDrive {
public:
    FuseDrive(FuseKind kind, const fs::path& base) : root_(base / "drive") {
        fs::create_directories(root_);
        if (::geteuid() != 0) {
            why_not_ = "mounting a file system needs root";
            return;
        }
        if (!fs::exists("/dev/fuse")) {
            why_not_ = "this machine has no FUSE device (/dev/fuse)";
            return;
        }
        const fs::path image = base / "drive.img";
        const char* const tools[2][3] = {{"mkfs.exfat", "mount.exfat-fuse", "losetup"}, {"mkfs.vfat", "fusefat", ""}};
        for (const char* tool : tools[kind == FuseKind::exfat ? 0 : 1]) {
            if (*tool != '\0' && run(std::string("command -v ") + tool) != 0) {
                why_not_ = std::string(tool) + " is not installed";
                return;
            }
        }
        const bool made = run("truncate -s 64M " + quoted(image)) == 0 &&
                          run((kind == FuseKind::exfat ? "mkfs.exfat " : "mkfs.vfat ") + quoted(image)) == 0;
        if (made && kind == FuseKind::exfat) {
            // The FUSE exFAT driver mounts block devices only.
            if (!fs::exists("/dev/loop-control")) {
                why_not_ = "this machine has no loop devices (/dev/loop-control)";
                return;
            }
            loop_ = output_of("losetup -f --show " + quoted(image) + " 2>/dev/null");
            mounted_ = !loop_.empty() && run("mount.exfat-fuse " + loop_ + " " + quoted(root_)) == 0;
        } else if (made) {
            mounted_ = run("fusefat -o rw+ " + quoted(image) + " " + quoted(root_)) == 0;
        }
        mounted_ = mounted_ && run("mountpoint -q " + quoted(root_)) == 0;
        if (!mounted_)
            why_not_ = name_of(kind) + " could not be mounted here, though root, its tools and /dev/fuse are";
    }
    ~FuseDrive() {
        go_on();
        if (mounted_ && run("umount " + quoted(root_)) != 0) run("umount -l " + quoted(root_));
        if (!loop_.empty()) run("losetup -d " + loop_);
    }
    FuseDrive(const FuseDrive&) = delete;
    FuseDrive& operator=(const FuseDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const fs::path& root() const { return root_; }

    // Stops the drive's server; false when it was not found.
    bool stop() {
        server_ = server();
        stopped_ = server_ > 0 && ::kill(server_, SIGSTOP) == 0;
        return stopped_;
    }
    void go_on() {
        if (stopped_) ::kill(server_, SIGCONT);
        stopped_ = false;
    }

private:
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
    static std::string output_of(const std::string& command) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
            ::pclose(pipe);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

    // The process whose arguments name the mount point.
    pid_t server() const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string arguments = read_file(entry.path() / "cmdline");
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            if ((" " + arguments).find(" " + root_.string() + " ") != std::string::npos)
                return static_cast<pid_t>(std::stol(name));
        }
        return -1;
    }

    fs::path root_;
    bool mounted_ = false;
    std::string why_not_;
    std::string loop_;
    pid_t server_ = -1;
    bool stopped_ = false;
};

// How many threads the process `pid` has now.
inline int threads_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

}  // namespace quorvelle::test
