/*
 * Finds where a fragmented movie stops being whole by hopping from one top-level box header to the
 * next, without reading the box contents. One scan, whole_part, yields a length, a fragment count
 * and a flag for samples outside fragments, and the public functions each pick what they need from
 * it. Each call opens and scans the file again, so results of two calls agree only while the file
 * stays unchanged. Cutting compares the scanned length with the file's size and truncates by path.
 */
#include "common/movie_fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quorvelle {
namespace {

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Fills the whole buffer or fails: a short read is continued, and reaching the end of the file
// counts as failure just as an error does.
bool read_at(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole part of the file and how many complete "moof" + "mdat" pairs it holds.
struct WholePart {
    std::uint64_t length = 0;
    std::size_t fragments = 0;
    bool plain_samples = false;  // a complete "mdat" with content outside any fragment
};

// For example, a 100-byte header box, a 50-byte "moof" and an "mdat" cut short leave at = 150 but
// whole = 100, because the index without its samples is held back.
std::optional<WholePart> whole_part(const std::filesystem::path& movie) {
    UniqueFd fd(::open(movie.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    std::uint64_t whole = 0;
    std::size_t fragments = 0;
    bool plain_samples = false;
    std::optional<std::uint64_t> open_moof;  // a "moof" still waiting for its "mdat"
    // Fewer than 8 bytes left cannot hold a box header, so such a tail ends the walk and stays
    // outside the whole part.
    while (at + 8 <= size) {
        std::array<unsigned char, 16> header{};
        if (!read_at(fd.get(), header.data(), 8, at)) return std::nullopt;
        std::uint64_t length = big_endian(header.data(), 4);
        const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
        // A 32-bit length of 1 means the real length follows the type as 64 bits, so the header is
        // 16 bytes and a smaller length is malformed.
        if (length == 1) {
            if (at + 16 > size || !read_at(fd.get(), header.data() + 8, 8, at + 8)) break;
            length = big_endian(header.data() + 8, 8);
            if (length < 16) return std::nullopt;
        } else if (length == 0) {
            length = size - at;  // "to the end of the file": complete by definition
        } else if (length < 8) {
            return std::nullopt;
        }
        // Subtracting cannot wrap, since at + 8 <= size here, whereas at + length could overflow
        // with a huge 64-bit length.
        if (length > size - at) break;  // torn
        if (type == "moof") {
            open_moof = at;
        } else if (type == "mdat") {
            if (open_moof) ++fragments;
            else if (length > 16) plain_samples = true;
            open_moof.reset();
        }
        at += length;
        // While a "moof" waits, the whole part ends at its start, even if other boxes come before
        // the "mdat".
        whole = open_moof ? *open_moof : at;
    }
    // Nothing complete was found: the file is under 8 bytes or its first box is torn. Giving no
    // length keeps cut_torn_fragment from emptying such a file.
    if (at == 0) return std::nullopt;
    return WholePart{whole, fragments, plain_samples};
}

}  // namespace

std::optional<std::uintmax_t> whole_movie_length(const std::filesystem::path& movie) {
    auto whole = whole_part(movie);
    if (!whole) return std::nullopt;
    return whole->length;
}

std::size_t whole_fragments(const std::filesystem::path& movie) {
    auto whole = whole_part(movie);
    return whole ? whole->fragments : 0;
}

bool may_hold_samples(const std::filesystem::path& file) {
    auto whole = whole_part(file);
    return whole && (whole->fragments > 0 || whole->plain_samples);
}

// The scan and the cut are separate steps, so the movie must have no writer by now: fragments
// appended in between would be lost.
Result<bool> cut_torn_fragment(const std::filesystem::path& movie) {
    auto whole = whole_movie_length(movie);
    std::error_code ec;
    const auto size = std::filesystem::file_size(movie, ec);
    if (ec) return fail(os_error(ec.value()));
    // An unreadable run of boxes also answers false, so false does not prove that the movie is
    // whole.
    if (!whole || *whole >= size) return false;
    if (::truncate(movie.c_str(), static_cast<off_t>(*whole)) != 0) return fail(os_error(errno));
    return true;
}

}  // namespace quorvelle
