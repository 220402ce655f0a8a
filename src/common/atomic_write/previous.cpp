// What a placement replaced, kept under a hidden link until the write that placed it is
// done, and put back when it fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/atomic_write.h"
#include "common/os_error.h"

namespace quorvelle {

StagedFile::Previous::Previous(TargetFolder folder, std::string link, bool existed)
    : folder_(std::move(folder)), link_(std::move(link)), existed_(existed) {}

StagedFile::Previous::Previous(Previous&& other) noexcept
    : folder_(std::move(other.folder_)),
      link_(std::exchange(other.link_, {})),
      existed_(other.existed_),
      active_(std::exchange(other.active_, false)) {}

StagedFile::Previous::~Previous() {
    if (!link_.empty()) ::unlinkat(folder_.fd(), link_.c_str(), 0);
}

Result<void> StagedFile::Previous::restore() {
    if (!active_) return {};
    active_ = false;
    const int folder = folder_.fd();
    if (!link_.empty()) {
        if (::renameat(folder, link_.c_str(), folder, folder_.name().c_str()) != 0) return fail(os_error(errno));
        link_.clear();
    } else if (!existed_) {
        if (::unlinkat(folder, folder_.name().c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
    } else {
        return fail("The previous file could not be kept");
    }
    return folder_.sync();
}

}  // namespace quorvelle
