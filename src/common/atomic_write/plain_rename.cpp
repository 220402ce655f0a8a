// The plain-rename road of place_over, for drives without an exchange (exFAT, FAT, many
// FUSE and network drives): the file in place is looked at, and the staged one renamed
// over it right after. Nothing is ever moved aside, so a kill at any moment leaves either
// the file looked at or the staged one at the target, and no file of anyone's under a
// hidden name.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/durable_file.h"
#include "common/os_error.h"

namespace quorvelle {

Result<StagedFile::PlacedOver> StagedFile::place_by_looking(const FileStamp& expected,
                                                            const HoldsKnownBytes& holds_known, TargetFolder kept,
                                                            const std::optional<FileStamp>& before) {
    const int folder = folder_.fd();
    const std::string& name = folder_.name();
    const UniqueFd there = write_detail::open_to_look(folder, name);
    if (!there) {
        // The file expected is gone: not written fresh here (see exchange.cpp).
        if (errno == ENOENT) return left_in_place({});
        if (errno == ELOOP) return fail(links_loop_sentence(folder_.target()));
        return fail(os_error(errno));
    }
    const auto looked = stamp_of_descriptor(there.get());
    // Permissions and carried attributes set on it since it was staged go to the new file
    // first, so that the bytes' look (the slowest, several round trips on a FUSE drive),
    // the last look at the name and the rename come back to back.
    if (!looked || !write_detail::carry_from(there.get(), written_.get())) return left_in_place({});
    const auto ready = write_detail::after_carrying(before, written_.get());
    if (!write_detail::may_replace(there.get(), looked, expected, holds_known)) return left_in_place({});
    // The name looked at once more, right before the rename: still that very file, and
    // unchanged while its bytes were read.
    if (const auto now = stamp_at(folder, name); !now || *now != *looked) return left_in_place({});
    if (::renameat(folder, temporary_.c_str(), folder, name.c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    PlacedOver out;
    // Where the change time cannot show a rewrite in place whose times were put back
    // (FUSE exFAT keeps it equal to the modification time), one landing after the bytes'
    // look would be lost with the file replaced. That file is still open here: its bytes
    // are looked at once more, and another program's are kept beside the target under a
    // visible name.
    const bool readable = (::fcntl(there.get(), F_GETFL) & O_PATH) == 0;
    if (readable && holds_known && !holds_known(there.get())) {
        // The edit is in place whatever comes of the copy; a copy cut short stays visible.
        if (auto visible = write_detail::set_aside_copy(folder, there.get(), name))
            out.set_aside = folder_of(through_links(folder_.target())) / *visible;
    }
    return placed_over(std::move(out), std::move(kept), std::string(), true, ready);
}

}  // namespace quorvelle
