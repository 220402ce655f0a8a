/*
 * Remembers, for each take that failed to enter its project, how many bytes were free in the data
 * folder at that moment and the reason. A failed commit writes or replaces the entry, later looks
 * compare the free space with it, and a successful import erases it. The map is shared by the
 * whole process behind one mutex and lives in memory alone, so a restarted core tries every take
 * again.
 */
#include "engine/takes/room_wait.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

namespace quorvelle::engine::takes {
namespace {

struct RoomWait {
    std::uintmax_t room = 0;
    std::string why;
};
struct WaitingForRoom {
    std::mutex mutex;
    std::map<std::filesystem::path, RoomWait> takes;
};
WaitingForRoom& waiting_for_room() {
    static WaitingForRoom waiting;
    return waiting;
}

// An unreadable folder counts as 0 bytes free: noted that way, any measurable space later allows a
// retry.
std::uintmax_t room_in(const std::filesystem::path& folder) {
    std::error_code ec;
    auto space = std::filesystem::space(folder, ec);
    return ec ? 0 : space.available;
}

}  // namespace

void note_no_room(AppState& state, const std::filesystem::path& movie, std::string why) {
    const auto room = room_in(state.data_dir);
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    waiting.takes[movie] = {room, std::move(why)};
}

void note_room_found(const std::filesystem::path& movie) {
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    waiting.takes.erase(movie);
}

bool still_no_room(AppState& state, const std::filesystem::path& movie) {
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    auto found = waiting.takes.find(movie);
    // Noted with 500 bytes free, a take is left alone at 500 or 400 and tried again at 501.
    return found != waiting.takes.end() && room_in(state.data_dir) <= found->second.room;
}

std::optional<std::string> room_reason(const std::filesystem::path& movie) {
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    auto found = waiting.takes.find(movie);
    if (found == waiting.takes.end()) return std::nullopt;
    return found->second.why;
}

}  // namespace quorvelle::engine::takes
