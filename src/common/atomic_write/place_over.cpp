// A placement only over the file expected: where nothing is expected, by a rename that
// replaces nothing; else by the road the drive allows (exchange.cpp, plain_rename.cpp).
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/atomic_write.h"
#include "common/atomic_write/rooms.h"
#include "common/os_error.h"

namespace quorvelle {

Result<StagedFile::PlacedOver> StagedFile::place_over(const std::optional<FileStamp>& expected,
                                                      const HoldsKnownBytes& holds_known,
                                                      const std::function<void()>& after_exchange) {
    TRY(check_before_rename());
    const auto before = stamp_of_descriptor(written_.get());
    auto kept = folder_.duplicate();
    if (!kept) return fail(kept.error());
    if (!expected) return place_where_nothing_is(std::move(*kept), before);
    if (auto exchanged = TRY(place_by_exchange(*expected, holds_known, after_exchange, std::move(*kept), before)))
        return std::move(*exchanged);
    kept = folder_.duplicate();
    if (!kept) return fail(kept.error());
    return place_by_looking(*expected, holds_known, std::move(*kept), before);
}

Result<StagedFile::PlacedOver> StagedFile::place_where_nothing_is(TargetFolder kept,
                                                                  const std::optional<FileStamp>& before) {
    const int error =
        write_detail::rename_where_nothing_is(folder_.fd(), temporary_.c_str(), folder_.name().c_str());
    if (error == EEXIST) return left_in_place({});  // a file came there: it is left as it is
    if (error != 0) return fail(os_error(error));
    temporary_.clear();
    return placed_over({}, std::move(kept), std::string(), false, before);
}

StagedFile::PlacedOver StagedFile::left_in_place(PlacedOver out) {
    // Not placed: the file written goes at once, nothing of it is left beside the target.
    if (!temporary_.empty()) ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
    temporary_.clear();
    out.placed = false;
    return out;
}

Result<StagedFile::PlacedOver> StagedFile::placed_over(PlacedOver out, TargetFolder kept, std::string aside,
                                                       bool existed, const std::optional<FileStamp>& before) {
    out.placed = true;
    // Written into by another between the flush and now: not what the core wrote.
    const auto now = stamp_of_descriptor(written_.get());
    if (before && now && now->same_file_as(*before)) out.stamp = now;
    out.previous.emplace(std::move(kept), std::move(aside), existed, now);
    if (auto synced = folder_.sync(); !synced) return fail(put_back(*out.previous, synced.error()));
    return out;
}

}  // namespace quorvelle
