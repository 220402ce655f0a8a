// The exchange road of place_over: the file there is swapped with the staged one in one
// step, then the file swapped out is looked at and swapped back at once when it is not the
// one expected.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"

namespace quorvelle {

using write_detail::may_replace;
using write_detail::open_to_look;
using write_detail::rename_where_nothing_is;

Result<std::optional<StagedFile::PlacedOver>> StagedFile::place_by_exchange(
    const FileStamp& expected, const HoldsKnownBytes& holds_known, const std::function<void()>& after_exchange,
    TargetFolder kept, const std::optional<FileStamp>& before) {
    const int folder = folder_.fd();
    const std::string& name = folder_.name();
    if (::renameat2(folder, temporary_.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        // The file expected is gone: this is no place to write a file fresh (the folder may
        // be another drive's now); whoever looked decides again.
        if (errno == ENOENT) return std::optional<PlacedOver>(left_in_place({}));
        if (write_detail::unsupported(errno)) return std::optional<PlacedOver>();
        return fail(os_error(errno));
    }
    PlacedOver out;
    // The file that was there now has the staging name: looked at there, as strictly as
    // the first look.
    std::string aside = std::exchange(temporary_, {});
    if (after_exchange) after_exchange();
    const UniqueFd swapped = open_to_look(folder, aside);
    const auto found = swapped ? stamp_of_descriptor(swapped.get()) : std::nullopt;
    // The file expected, with no name made for it since; permissions and carried
    // attributes set on it meanwhile go to the new file, else the swap is undone.
    if (swapped && may_replace(swapped.get(), found, expected, holds_known) &&
        write_detail::carry_from(swapped.get(), written_.get()))
        return placed_over(std::move(out), std::move(kept), std::move(aside), true,
                           write_detail::after_carrying(before, written_.get()));
    // Not the file expected: swapped back at once.
    if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        // The target went meanwhile: the file goes back where nothing is now.
        const int error = rename_where_nothing_is(folder, aside.c_str(), name.c_str());
        if (error == 0) {
            (void)folder_.sync();
            return left_in_place(std::move(out));
        }
    }
    // What the staging name holds now: this write's own file, which goes; or a file
    // another program put at the target between the exchange and the swap-back, which
    // is not the core's to remove nor to hide: it is kept beside the target under a
    // visible name.
    const auto back = stamp_at(folder, aside);
    const auto ours = stamp_of_descriptor(written_.get());
    if (back && ours && back->device == ours->device && back->inode == ours->inode) {
        ::unlinkat(folder, aside.c_str(), 0);
    } else if (back) {
        auto visible = set_aside(folder, aside, name);
        if (!visible) return fail(visible.error());
        out.set_aside = folder_of(through_links(folder_.target())) / *visible;
    }
    (void)folder_.sync();
    return left_in_place(std::move(out));
}

}  // namespace quorvelle
