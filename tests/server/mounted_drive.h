#pragma once
// File systems mounted under a test's own folder, as users keep their projects on them:
// ext4 (also with one-second times), tmpfs, exFAT and FAT through FUSE (as on sticks and
// cards), and an overlay. A FUSE drive's server can be stopped, as a dropped share or a
// hung server stops: every call into the drive then waits in the kernel until the server
// goes on.
//
// Mounting needs root, the file system's tools and its devices; a drive that cannot be had
// here says what is missing, so that its test skips naming it. Once a FUSE drive is
// mounted its server is there to be found and stopped: a guard that cannot stop it says
// why, and its test fails, since that is a fault of this rig and not of the machine.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::test {

namespace fs = std::filesystem;

// overlay: an overlay whose lower layer is ext4 and whose upper layer is tmpfs, where a
// file's device is its layer's and its folder's the overlay's own.
enum class FileSystem { ext4, ext4_whole_seconds, tmpfs, exfat, fat, overlay };

std::string name_of(FileSystem kind);

// The shell commands the rig and its tests run (mount, mkfs, chattr, setfacl, dd).
namespace shell {
// A command's exit status; its output is dropped.
int run(const std::string& command);
// A command's standard output, its last line break taken off.
std::string output_of(const std::string& command);
bool has_tool(const std::string& name);
// `path` in single quotes, for a command line (the test folders hold no quote).
std::string quoted(const fs::path& path);
}  // namespace shell

// A file system mounted at `base`/drive, unmounted (and its image and loop device let go)
// when the drive is dropped, after the bind mounts made inside it.
class MountedDrive {
public:
    MountedDrive(FileSystem kind, const fs::path& base);
    ~MountedDrive();
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    bool mounted() const { return mounted_; }
    // Why the drive is not mounted: what this machine lacks, or the mount's own words.
    const std::string& why_not() const { return why_not_; }
    const fs::path& root() const { return root_; }

    // The FUSE server that answers for this drive: the process whose arguments name its
    // mount point; -1 when there is none (as on a drive the kernel serves itself).
    pid_t server() const;

    // Mounts the drive's image at its folder again, once its server (whose pid is given)
    // has ended after a lazy unmount; FUSE drives only.
    bool mount_again(pid_t old_server);

    // A bind mount of `source` at `point`, unmounted with the drive if still there.
    bool bind(const fs::path& source, const fs::path& point);
    bool unbind(const fs::path& point);

private:
    FileSystem kind_;
    fs::path root_;
    bool mounted_ = false;
    std::string why_not_;
    std::string loop_;
    std::vector<fs::path> inner_;  // the layers of an overlay
    std::vector<fs::path> binds_;
};

// The FUSE server of a drive, stopped from the guard's making until go_on() or the guard
// is dropped. Declared after what must not outlive the stop (a core that writes to the
// drive), so that a test ended early lets the drive go on first.
class StoppedServer {
public:
    explicit StoppedServer(const MountedDrive& drive);
    ~StoppedServer() { go_on(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    bool stopped() const { return stopped_; }
    // Why the server was not stopped (not found, or the signal refused).
    const std::string& why_not() const { return why_not_; }
    pid_t pid() const { return pid_; }
    void go_on();

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
    std::string why_not_;
};

}  // namespace quorvelle::test
