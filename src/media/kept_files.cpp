/*
 * Hashes bytes and trims a folder, keeping nothing between calls: bound_folder sums the matching
 * files' sizes and, only past the limit, sorts them by time and deletes from the oldest.
 */
#include "media/kept_files.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace quorvelle::media {

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t digest = 14695981039346656037ull;
    // Unsigned, so that bytes above 127 are not sign-extended into the digest's high bits.
    for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
    return digest;
}

std::int64_t nanoseconds(const timespec& time) {
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void bound_folder(const std::filesystem::path& folder, std::string_view suffix, std::uint64_t max_bytes) {
    struct Stored {
        std::int64_t used_ns;
        std::uint64_t size;
        std::filesystem::path path;
    };
    std::vector<Stored> files;
    std::uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        // lstat does not follow links, so a symbolic link is neither counted nor removed.
        if (!it->path().filename().string().ends_with(suffix) || ::lstat(it->path().c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        files.push_back({nanoseconds(info.st_mtim), static_cast<std::uint64_t>(info.st_size), it->path()});
        total += static_cast<std::uint64_t>(info.st_size);
    }
    if (total <= max_bytes) return;
    // Dividing first cannot overflow but rounds down: 1005 gives 900, and a limit below 10 gives
    // 0.
    const std::uint64_t goal = max_bytes / 10 * 9;
    std::sort(files.begin(), files.end(), [](const Stored& a, const Stored& b) { return a.used_ns < b.used_ns; });
    for (const auto& file : files) {
        if (total <= goal) break;
        // A file that stays still counts, so newer ones go in its place.
        if (::unlink(file.path.c_str()) == 0) total -= file.size;
    }
}

}  // namespace quorvelle::media
