// Renames that never replace anything, and the visible name a file that is not the core's
// is kept under when it cannot go back to its own.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdio>
#include <string>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quorvelle {
namespace write_detail {

// File systems without renameat2's flags say so with EINVAL (or ENOSYS without the call).
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP; }

// File systems without hard links (exFAT, FAT, many FUSE and network drives) refuse one
// with these.
bool no_links(int error) { return error == EPERM || unsupported(error) || error == EMLINK || error == EXDEV; }

}  // namespace write_detail

namespace {

// Whether the gate lets the next call that may give the name go ahead.
bool may_land(const LandingGate* gate) { return gate == nullptr || !gate->begin || gate->begin(); }
void missed(const LandingGate* gate) {
    if (gate != nullptr && gate->missed) gate->missed();
}

// Whether the file at `to` is still the empty claim made as `claim`.
bool still_claim(int folder, const char* to, const struct stat& claim) {
    struct stat there {};
    return ::fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == claim.st_dev &&
           there.st_ino == claim.st_ino && there.st_size == 0 && S_ISREG(there.st_mode);
}

// Claims `to` with an empty file of the core's own making and renames `from` over it while
// the name still holds that file. EEXIST when something is or comes there.
int rename_over_claim(int folder, const char* from, const char* to, const LandingGate* gate) {
    // A claim that another program removed at once is tried again; one that keeps vanishing
    // is given up as the name never staying free.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat claim {};
        {
            const UniqueFd claimed(::openat(folder, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!claimed) return errno;
            if (::fstat(claimed.get(), &claim) != 0) return errno;
            // Closed before the rename: a FUSE drive keeps a file replaced while open under a
            // hidden name of its own.
        }
        struct stat there {};
        if (::fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        const bool ours = there.st_dev == claim.st_dev && there.st_ino == claim.st_ino && there.st_size == 0 &&
                          S_ISREG(there.st_mode);
        if (!ours) return EEXIST;  // another program's file took the claim's place: it stays
        // The claim and the look may each have waited long on a drive that stopped: the
        // gate is asked only now, right before the rename, and a claim it refuses goes.
        if (!may_land(gate)) {
            if (still_claim(folder, to, claim)) ::unlinkat(folder, to, 0);
            return ECANCELED;
        }
        if (::renameat(folder, from, folder, to) == 0) return 0;
        const int error = errno;
        missed(gate);
        // The claim goes only while it is still the empty file made here.
        if (still_claim(folder, to, claim)) ::unlinkat(folder, to, 0);
        return error;
    }
    return EEXIST;
}

int land_where_nothing_is(int folder, const char* from, const char* to, const LandingGate* gate) {
    if (!may_land(gate)) return ECANCELED;
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    missed(gate);
    if (!write_detail::unsupported(error)) return error;
    if (!may_land(gate)) return ECANCELED;
    if (::linkat(folder, from, folder, to, 0) == 0) {
        ::unlinkat(folder, from, 0);
        return 0;
    }
    error = errno;
    missed(gate);
    if (!write_detail::no_links(error)) return error;
    return rename_over_claim(folder, from, to, gate);
}

}  // namespace

int rename_where_nothing_is(int folder, const char* from, const char* to) {
    return land_where_nothing_is(folder, from, to, nullptr);
}

int rename_where_nothing_is(int folder, const char* from, const char* to, const LandingGate& gate) {
    return land_where_nothing_is(folder, from, to, &gate);
}

std::string set_aside_name(const std::string& name, std::int64_t seconds_since_epoch) {
    const time_t when = static_cast<time_t>(seconds_since_epoch);
    struct tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    const std::string mark = std::string(" (changed outside, ") + stamp + ")";
    // Before the extension, so that the file still opens with what opens the saved file.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

Result<std::string> set_aside(int folder, const std::string& from, const std::string& name) {
    const std::string base = set_aside_name(name, static_cast<std::int64_t>(::time(nullptr)));
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string candidate = base;
        if (attempt > 1) {
            const auto close = candidate.rfind(')');
            candidate.insert(close, " " + std::to_string(attempt));
        }
        const int error = rename_where_nothing_is(folder, from.c_str(), candidate.c_str());
        if (error == 0) {
            (void)sync_folder(".", folder);
            return candidate;
        }
        if (error != EEXIST) return fail(os_error(error));
    }
    return fail(os_error(EEXIST));
}

namespace write_detail {

Result<void> copy_to(int folder, int from, const std::string& to_name) {
    UniqueFd to(::openat(folder, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!to) return fail(os_error(errno));
    std::array<char, 65536> buffer{};
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error(errno));
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return fail(os_error(put < 0 ? errno : ENOSPC));
            done += put;
        }
        at += got;
    }
    if (::fsync(to.get()) != 0) return fail(os_error(errno));
    (void)sync_folder(".", folder);
    return {};
}

Result<std::string> set_aside_copy(int folder, int from, const std::string& name) {
    const std::string base = set_aside_name(name, static_cast<std::int64_t>(::time(nullptr)));
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string candidate = base;
        if (attempt > 1) candidate.insert(candidate.rfind(')'), " " + std::to_string(attempt));
        auto copied = copy_to(folder, from, candidate);
        if (!copied && copied.error() == os_error(EEXIST)) continue;
        if (!copied) return fail(copied.error());  // what was copied stays, visible
        return candidate;
    }
    return fail(os_error(EEXIST));
}

}  // namespace write_detail
}  // namespace quorvelle
