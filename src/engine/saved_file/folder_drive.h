#pragma once
// Which drive a folder lies on, as the saved file's records keep it.

#include <cstdint>
#include <string>

namespace quorvelle::engine {

// The drive a folder lies on: its device and the mount that shows it there (where it is
// mounted and which folder of the device it shows, as /proc/self/mountinfo says). A bind
// mount shares its device with the folder it shows, so the device alone cannot tell a
// bind mount from the bare mount point it leaves when it is unmounted; the mount can.
// Neither depends on when the drive was mounted, so a drive mounted again at the same
// place, or after a restart, is the same drive.
struct FolderDrive {
    std::uint64_t device = 0;
    std::string mount;  // "<mount point> <root shown>"; empty when the kernel did not say
    // The same device, and the same mount where both are known.
    bool same_as(const FolderDrive& other) const {
        return device == other.device && (mount.empty() || other.mount.empty() || mount == other.mount);
    }
};

}  // namespace quorvelle::engine
