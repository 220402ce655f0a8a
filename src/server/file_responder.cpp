/*
 * Holds the stateless text work behind serving files over HTTP: reading a Range header against a
 * file size, writing and reading HTTP dates, and choosing a media type from a file name. Header
 * text is trimmed and its numbers go through one strict decimal parser. Input that does not parse
 * gives an ordinary result rather than an exception: the whole file, no date, or the generic
 * binary type.
 */
#include "server/file_responder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace quorvelle::server {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts decimal digits and nothing else. Comparing end with the end of the text refuses "12x",
// and a sign, a space or a value beyond 64 bits gives nullopt too.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

// Both ends of the range are inclusive, and it is written just when the answer is partial. A
// header that is malformed, in another unit or lists several ranges is answered with the whole
// file; unsatisfiable is kept for a well-formed range that selects no byte.
RangeAnswer read_range(std::string_view header, std::uint64_t size, ByteRange& range) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return RangeAnswer::whole;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return RangeAnswer::whole;
    }
    auto range_set = trim(header.substr(unit.size()));
    if (range_set.find(',') != std::string_view::npos) return RangeAnswer::whole;
    auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::whole;
    auto first_text = trim(range_set.substr(0, dash));
    auto last_text = trim(range_set.substr(dash + 1));

    // The suffix form asks for the last bytes: with size 1000, "bytes=-300" gives 700 to 999. The
    // min keeps a suffix longer than the file from wrapping below zero, and the test for size 0
    // does the same for size - 1.
    if (first_text.empty()) {
        auto suffix = number(last_text);
        if (!suffix) return RangeAnswer::whole;
        if (*suffix == 0 || size == 0) return RangeAnswer::unsatisfiable;
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
        return RangeAnswer::partial;
    }
    auto first = number(first_text);
    if (!first) return RangeAnswer::whole;
    // An empty file gets 0 here so that the subtraction cannot wrap; every first position then
    // fails the test against size below.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto asked = number(last_text);
        // The order is checked on the number as sent, before clamping. With size 1000,
        // "bytes=2000-3000" is thus unsatisfiable rather than malformed, and "bytes=900-5000"
        // becomes 900 to 999.
        if (!asked || *asked < *first) return RangeAnswer::whole;
        last = std::min(*asked, last);
    }
    if (*first >= size) return RangeAnswer::unsatisfiable;
    range.first = *first;
    range.last = last;
    return RangeAnswer::partial;
}

// Formats in UTC with its own English names, so the process locale has no influence: time 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// Reads the fixed-width form by byte offsets, so the length is tested before any field is cut out.
// Month names must match in letter case, and the weekday is not compared with the date.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    text = trim(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 bytes.
    if (text.size() != 29 || text[3] != ',' || text.substr(26) != "GMT") return std::nullopt;
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto two = [&](std::size_t at) { return number(text.substr(at, 2)); };
    auto day = two(5);
    auto year = number(text.substr(12, 4));
    auto hour = two(17);
    auto minute = two(20);
    auto second = two(23);
    auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
    if (!day || !year || !hour || !minute || !second || month == months.end() || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':') {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_mday = static_cast<int>(*day);
    tm.tm_mon = static_cast<int>(month - months.begin());
    // struct tm counts years from 1900 and months from 0, so Nov 1994 is stored as 94 and 10.
    tm.tm_year = static_cast<int>(*year) - 1900;
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = static_cast<int>(*second);
    // timegm takes the fields as UTC; mktime would apply the local time zone.
    return timegm(&tm);
}

// Looks up the text after the last dot without regard to case, so "clip.final.MP4" is video/mp4.
// The returned view points at a string literal and stays valid after the call.
std::string_view content_type_for(std::string_view file_name) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {"mp4", "video/mp4"},   {"m4v", "video/x-m4v"},  {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"gif", "image/gif"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"},     {"webp", "image/webp"},     {"m4a", "audio/mp4"},
        {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},     {"aac", "audio/aac"},       {"ogg", "audio/ogg"},
        {"flac", "audio/flac"}, {"json", "application/json"}, {"txt", "text/plain"},
    };
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(file_name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& t : types) {
        if (t.extension == extension) return t.type;
    }
    return "application/octet-stream";
}

}  // namespace quorvelle::server
