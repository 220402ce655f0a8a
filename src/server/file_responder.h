#pragma once
// The decisions of the static-file responder that need no socket: which bytes a Range
// header asks for, HTTP dates, and the content type of a file name.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::server {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive; always below the file size
    std::uint64_t length() const { return last - first + 1; }
};

enum class RangeAnswer {
    whole,          // no usable Range: send the whole file (200)
    partial,        // send `range` (206)
    unsatisfiable,  // 416 with "Content-Range: bytes */size"
};

// Reads a Range header against a file of `size` bytes. One "bytes=" range is honoured
// ("a-b", "a-", "-n"), its end clamped to the file; a range starting at or past the end,
// a suffix of 0 bytes, or any range of an empty file is unsatisfiable. Several ranges, or
// a header that cannot be read, are ignored and the whole file is sent.
RangeAnswer read_range(std::string_view header, std::uint64_t size, ByteRange& range);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);
// Reads an IMF-fixdate (the only form this server writes); none when it is not one.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The Content-Type for a file name's extension, "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace quorvelle::server
