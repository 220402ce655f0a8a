#pragma once
// Which drive a folder lies on, as the saved file's records keep it.

#include <cstdint>
#include <string>

namespace quorvelle::engine {

// The drive a folder lies on: its device and the mount that shows it there (where it is
// mounted and which folder of the device it shows, as /proc/self/mountinfo says). A bind
// mount shares its device with the folder it shows, so the device alone cannot tell a
// bind mount from the bare mount point it leaves when it is unmounted; the mount can.
//
// A device number is no name for a drive: FUSE, tmpfs and network mounts take anonymous
// numbers the kernel hands out again, and the next stick in a port takes the last one's.
// So the very mount is kept too (the kernel's unique id of it, never used again while
// the system runs) and the file system's own id where it has one (statfs's f_fsid, drawn
// from ext4's, XFS's or Btrfs's UUID, random for each tmpfs; FUSE and the kernel's FAT and
// exFAT give none of their own). Two file systems whose own ids are both known and differ
// are two drives, whatever a file on them holds (a new tmpfs with a copy made with its
// times kept is not the old one). Ids that agree do not settle it alone: an overlay mounted
// without a uuid reports the id of the file system under its upper layer, so the device
// has to agree as well (the mount id does not: the same ext4 mounted again, or after a
// restart of the system, is still itself). Without both ids, the very mount decides.
// Any other new mount at the place is another drive unless what the core left there
// vouches for it (see saved_file_standing): a drive unplugged and plugged back, the saved
// file as the core left it, is taken back; never one whose own id is another's.
struct FolderDrive {
    std::uint64_t device = 0;
    std::string mount;  // "<mount point> <root shown>"; empty when the kernel did not say
    std::uint64_t mount_id = 0;     // the mount's unique id; 0 when the kernel did not say
    std::uint64_t file_system = 0;  // the file system's own id; 0 when it has none
    // Another file system by its own id: both ids known and different. No file found on
    // it vouches for it.
    bool surely_other_than(const FolderDrive& other) const {
        return file_system != 0 && other.file_system != 0 && file_system != other.file_system;
    }
    // Both file systems' own ids known (and so, unless surely_other_than, the same).
    bool ids_known(const FolderDrive& other) const { return file_system != 0 && other.file_system != 0; }
    // The same device shown by the same mount, and not another file system by its own id;
    // without both ids, not another mount by the kernel's unique id where both are known.
    bool same_as(const FolderDrive& other) const {
        if (surely_other_than(other)) return false;
        if (!ids_known(other) && mount_id != 0 && other.mount_id != 0 && mount_id != other.mount_id) return false;
        const bool same_mount = mount.empty() || other.mount.empty() || mount == other.mount;
        return device == other.device && same_mount;
    }
};

}  // namespace quorvelle::engine
