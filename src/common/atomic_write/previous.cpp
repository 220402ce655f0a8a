// What a placement replaced, kept under a hidden link until the write that placed it is
// done, and put back when it fails -- only over the file that write placed: another
// program's file at the name since is never replaced nor removed.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"
#include "common/sentence.h"
#include "common/utf8.h"

namespace quorvelle {

StagedFile::Previous::Previous(TargetFolder folder, std::string link, bool existed, std::optional<FileStamp> placed,
                               bool copied)
    : folder_(std::move(folder)),
      link_(std::move(link)),
      existed_(existed),
      placed_(std::move(placed)),
      copied_(copied) {}

StagedFile::Previous::Previous(Previous&& other) noexcept
    : folder_(std::move(other.folder_)),
      link_(std::exchange(other.link_, {})),
      existed_(other.existed_),
      placed_(std::move(other.placed_)),
      kept_aside_(std::move(other.kept_aside_)),
      active_(std::exchange(other.active_, false)),
      copied_(other.copied_) {}

StagedFile::Previous::~Previous() {
    if (!link_.empty()) ::unlinkat(folder_.fd(), link_.c_str(), 0);
}

bool StagedFile::Previous::is_placed(const std::optional<FileStamp>& found) const {
    // The same file, with the bytes and permissions it was placed with; a rename moves
    // its change time, which is therefore not compared.
    return found && placed_ && found->same_file_as(*placed_);
}

Result<void> StagedFile::Previous::keep_link_aside() {
    const int folder = folder_.fd();
    auto visible = set_aside(folder, link_, folder_.name());
    if (!visible) return fail(visible.error());
    link_.clear();
    kept_aside_ = folder_of(through_links(folder_.target())) / *visible;
    return folder_.sync();
}

Result<void> StagedFile::Previous::restore() {
    if (!active_) return {};
    active_ = false;
    const int folder = folder_.fd();
    const char* name = folder_.name().c_str();
    if (copied_ && !link_.empty()) {
        // A copy (a drive without hard links): renamed back over the file this write
        // placed, or to the name where nothing is now; else it stays where it is, visible.
        const auto there = stamp_at(folder, name);
        if (!there) {
            const int error = write_detail::rename_where_nothing_is(folder, link_.c_str(), name);
            if (error == 0) {
                link_.clear();
                return folder_.sync();
            }
            if (error != EEXIST) return fail(os_error(error));
        } else if (is_placed(there)) {
            if (::renameat(folder, link_.c_str(), folder, name) != 0) return fail(os_error(errno));
            link_.clear();
            return folder_.sync();
        }
        return keep_link_aside();
    }
    if (!link_.empty()) {
        // Swapped with what the name holds in one step, so that nothing is ever replaced,
        // and what came out is looked at: the file this write placed goes; any other goes
        // back to its name at once, and the previous file is kept under a visible name.
        if (::renameat2(folder, link_.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
            if (is_placed(stamp_at(folder, link_))) {
                ::unlinkat(folder, link_.c_str(), 0);
                link_.clear();
                return folder_.sync();
            }
            if (::renameat2(folder, link_.c_str(), folder, name, RENAME_EXCHANGE) != 0) {
                // The name went meanwhile (the previous file with it): the other program's
                // file goes back where nothing is now, or beside it when another came.
                const int error = write_detail::rename_where_nothing_is(folder, link_.c_str(), name);
                if (error == 0) {
                    link_.clear();
                    return folder_.sync();
                }
                if (error != EEXIST) return fail(os_error(error));
            }
            return keep_link_aside();
        }
        if (errno == ENOENT || write_detail::unsupported(errno)) {
            const int swap_error = errno;
            // Nothing at the name any more: the previous file goes back where nothing is.
            // Without an exchange: looked at, and put back right after the look only over
            // the file this write placed.
            if (swap_error == ENOENT || !stamp_at(folder, name)) {
                const int error = write_detail::rename_where_nothing_is(folder, link_.c_str(), name);
                if (error == 0) {
                    link_.clear();
                    return folder_.sync();
                }
                if (error != EEXIST) return fail(os_error(error));
            } else if (is_placed(stamp_at(folder, name))) {
                if (::renameat(folder, link_.c_str(), folder, name) != 0) return fail(os_error(errno));
                link_.clear();
                return folder_.sync();
            }
            return keep_link_aside();
        }
        return fail(os_error(errno));
    }
    if (!existed_) {
        // The target was new: the file placed goes, but only while it is the one at the name.
        if (is_placed(stamp_at(folder, name)) && ::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            return fail(os_error(errno));
        return folder_.sync();
    }
    return fail("The previous file could not be kept");
}

std::string put_back(StagedFile::Previous& previous, const std::string& why) {
    (void)previous.restore();
    if (!previous.kept_aside()) return why;
    return without_period(why) + ". " + previous_kept_sentence(previous.target(), *previous.kept_aside());
}

std::string previous_kept_sentence(const std::filesystem::path& target, const std::filesystem::path& kept) {
    return "Another program put a file at " + utf8::quoted(target.native()) +
           " while Quorvelle was writing it, so that file stays there and the file Quorvelle had replaced is kept as " +
           utf8::quoted(kept.native()) + ".";
}

}  // namespace quorvelle
