// Stands in for the drives whose file systems lack calls the core's writes would use,
// on whatever file system the tests run on (ext4, tmpfs):
//   1  no exchange: renameat2 knows no RENAME_EXCHANGE (EINVAL);
//   2  the kernel's exFAT: no exchange, and no hard links (linkat fails with EPERM);
//   3  a FUSE exFAT or FAT: renameat2 knows no flag at all, no hard links, and fchmod
//      answers ENOSYS.
// Linked into a test program, the tests set quorvelle_test_drive themselves; preloaded
// into the core (LD_PRELOAD of the shared build), QUORVELLE_TEST_DRIVE gives the number.
// Every other call goes to the kernel unchanged.
//
// Preloaded, it also stops a drive's FUSE server at one moment of the core's work on a file,
// as a server that hangs there would: QUORVELLE_TEST_STOP_PID names the server,
// QUORVELLE_TEST_STOP_NAME the file (its name alone) and QUORVELLE_TEST_STOP_AT the moment:
// "after link" (a linkat onto the file has returned), "after claim" (an openat that made the
// file has returned) or "before rename" (a renameat onto the file is about to be made). The
// server is stopped once, every thread of it, and QUORVELLE_TEST_STOP_MARK (a path), when
// set, is made then; the call goes on and meets the stopped server at its next request.
// "after open" (an openat that opened the file without making it has returned) waits, in
// addition, for the path QUORVELLE_TEST_STOP_ARMED to exist, so that the opens of an import
// pass. The moment is the core's own: the programs it starts do not inherit it.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int quorvelle_test_drive = 0;

static char* stop_at = NULL;
static char* stop_pid = NULL;
static char* stop_name = NULL;
static char* stop_mark = NULL;
static char* stop_armed = NULL;

// The value of `name`, kept, and taken out of the environment of the programs started later.
static char* taken(const char* name) {
    const char* value = getenv(name);
    char* kept = value != NULL ? strdup(value) : NULL;
    unsetenv(name);
    return kept;
}

__attribute__((constructor)) static void read_drive_from_environment(void) {
    const char* drive = getenv("QUORVELLE_TEST_DRIVE");
    if (drive != NULL) quorvelle_test_drive = atoi(drive);
    stop_at = taken("QUORVELLE_TEST_STOP_AT");
    stop_pid = taken("QUORVELLE_TEST_STOP_PID");
    stop_name = taken("QUORVELLE_TEST_STOP_NAME");
    stop_mark = taken("QUORVELLE_TEST_STOP_MARK");
    stop_armed = taken("QUORVELLE_TEST_STOP_ARMED");
}

// Whether every thread of `pid` reads as stopped.
static int every_thread_stopped(pid_t pid) {
    char folder[64];
    snprintf(folder, sizeof folder, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(folder);
    if (tasks == NULL) return 0;
    int stopped = 1;
    for (struct dirent* task; stopped && (task = readdir(tasks)) != NULL;) {
        if (task->d_name[0] == '.') continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s/stat", folder, task->d_name);
        FILE* stat = fopen(path, "r");
        if (stat == NULL) continue;
        char line[512];
        const char* state = NULL;
        if (fgets(line, sizeof line, stat) != NULL) {
            const char* close = strrchr(line, ')');
            if (close != NULL && close[1] == ' ') state = close + 2;
        }
        fclose(stat);
        if (state == NULL || (*state != 'T' && *state != 't')) stopped = 0;
    }
    closedir(tasks);
    return stopped;
}

static int stop_taken = 0;

static void stop_server_at(const char* moment, const char* file) {
    const char* at = stop_at;
    const char* server = stop_pid;
    const char* wanted = stop_name;
    if (at == NULL || server == NULL || wanted == NULL || file == NULL || strcmp(at, moment) != 0) return;
    const char* name = strrchr(file, '/');
    name = name != NULL ? name + 1 : file;
    if (strcmp(name, wanted) != 0) return;
    if (stop_armed != NULL && syscall(SYS_faccessat, AT_FDCWD, stop_armed, F_OK, 0) != 0) return;
    if (__atomic_exchange_n(&stop_taken, 1, __ATOMIC_SEQ_CST)) return;
    const pid_t pid = (pid_t)atoi(server);
    if (kill(pid, SIGSTOP) != 0) return;
    for (int waited = 0; waited < 10000 && !every_thread_stopped(pid); ++waited) usleep(1000);
    const char* mark = stop_mark;
    if (mark != NULL) {
        const int made = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made >= 0) close(made);
    }
}

static int open_at(int folder, const char* path, int flags, va_list rest) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) mode = (mode_t)va_arg(rest, int);
    const int fd = (int)syscall(SYS_openat, folder, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) stop_server_at("after claim", path);
    if (fd >= 0 && !(flags & O_CREAT)) stop_server_at("after open", path);
    return fd;
}

int openat(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(folder, path, flags, rest);
    va_end(rest);
    return fd;
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(folder, path, flags, rest);
    va_end(rest);
    return fd;
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(AT_FDCWD, path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_at(AT_FDCWD, path, flags, rest);
    va_end(rest);
    return fd;
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    stop_server_at("before rename", to);
    return (int)syscall(SYS_renameat2, from_folder, from, to_folder, to, 0);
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
        stop_server_at("after link", to);
        return -1;
    }
    const int linked = (int)syscall(SYS_linkat, from_folder, from, to_folder, to, flags);
    const int error = errno;
    stop_server_at("after link", to);
    errno = error;
    return linked;
}

int fchmod(int fd, mode_t mode) {
    if (quorvelle_test_drive >= 3) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_fchmod, fd, mode);
}
