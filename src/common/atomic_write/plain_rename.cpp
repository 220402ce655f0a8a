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
#include "common/os_error.h"

namespace quorvelle {

Result<StagedFile::PlacedOver> StagedFile::place_by_looking(const FileStamp& expected,
                                                            const HoldsKnownBytes& holds_known, TargetFolder kept,
                                                            const std::optional<FileStamp>& before) {
    const int folder = folder_.fd();
    const std::string& name = folder_.name();
    const UniqueFd there = write_detail::open_to_look(folder, name);
    if (!there) {
        if (errno == ENOENT) return place_where_nothing_is(std::move(kept), before);
        if (errno == ELOOP) return fail(links_loop_sentence(folder_.target()));
        return fail(os_error(errno));
    }
    const auto looked = stamp_of_descriptor(there.get());
    if (!write_detail::is_expected(there.get(), looked, expected, holds_known)) return left_in_place({});
    // The name looked at once more, right before the rename: still that very file, and
    // unchanged while its bytes were read.
    if (const auto now = stamp_at(folder, name); !now || !looked || *now != *looked) return left_in_place({});
    if (::renameat(folder, temporary_.c_str(), folder, name.c_str()) != 0) return fail(os_error(errno));
    temporary_.clear();
    return placed_over({}, std::move(kept), std::string(), true, before);
}

}  // namespace quorvelle
