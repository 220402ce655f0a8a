// Stands in for the drives whose file systems lack calls the core's writes would use,
// on whatever file system the tests run on (ext4, tmpfs):
//   1  no exchange: renameat2 knows no RENAME_EXCHANGE (EINVAL);
//   2  the kernel's exFAT: no exchange, and no hard links (linkat fails with EPERM);
//   3  a FUSE exFAT or FAT: renameat2 knows no flag at all, no hard links, and fchmod
//      answers ENOSYS.
// Linked into a test program, the tests set quorvelle_test_drive themselves; preloaded
// into the core (LD_PRELOAD of the shared build), QUORVELLE_TEST_DRIVE gives the number.
// Every other call goes to the kernel unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int quorvelle_test_drive = 0;

__attribute__((constructor)) static void read_drive_from_environment(void) {
    const char* drive = getenv("QUORVELLE_TEST_DRIVE");
    if (drive != NULL) quorvelle_test_drive = atoi(drive);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (flags != 0) {
        const int refused = quorvelle_test_drive >= 3 || (quorvelle_test_drive >= 1 && (flags & RENAME_EXCHANGE));
        if (refused) {
            errno = EINVAL;
            return -1;
        }
    }
    return (int)syscall(SYS_renameat2, from_folder, from, to_folder, to, flags);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (quorvelle_test_drive >= 2) {
        errno = EPERM;
        return -1;
    }
    return (int)syscall(SYS_linkat, from_folder, from, to_folder, to, flags);
}

int fchmod(int fd, mode_t mode) {
    if (quorvelle_test_drive >= 3) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_fchmod, fd, mode);
}
