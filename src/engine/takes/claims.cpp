/*
 * Two process-wide mutexes order the imports and the record changes, while a separate set, under
 * its own mutex, holds the movies in hand. A Claim owns one entry of that set from take() until it
 * is destroyed or assigned over.
 */
#include "engine/takes/claims.h"

#include <set>
#include <utility>

#include "capture/capture_manager.h"

namespace quorvelle::engine::takes {
namespace {

struct Claimed {
    std::mutex mutex;
    std::set<std::filesystem::path> movies;
};
Claimed& claimed() {
    static Claimed held;
    return held;
}

}  // namespace

std::mutex& take_imports() {
    static std::mutex imports;
    return imports;
}

std::mutex& take_records() {
    static std::mutex records;
    return records;
}

void forget_records(const std::filesystem::path& movie) {
    std::lock_guard records(take_records());
    capture::forget_left_take(movie);
}

std::optional<Claim> Claim::take(const std::filesystem::path& movie) {
    auto& held = claimed();
    std::lock_guard lock(held.mutex);
    // A path already in the set makes insert report false, so the second caller gets none. Paths
    // compare as written, not by file.
    if (!held.movies.insert(movie).second) return std::nullopt;
    return Claim(movie);
}

Claim::Claim(std::filesystem::path movie) : movie_(std::move(movie)) {}

// Moving an optional leaves the source engaged; without the exchange its destructor would erase
// the entry the new Claim now owns.
Claim::Claim(Claim&& other) noexcept : movie_(std::exchange(other.movie_, std::nullopt)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        let_go();
        movie_ = std::exchange(other.movie_, std::nullopt);
    }
    return *this;
}

Claim::~Claim() { let_go(); }

void Claim::let_go() {
    if (!movie_) return;
    auto& held = claimed();
    std::lock_guard lock(held.mutex);
    held.movies.erase(*movie_);
    movie_.reset();
}

}  // namespace quorvelle::engine::takes
