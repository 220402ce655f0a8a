#pragma once
// Text joined at compile time from constant pieces, for a constant that must stay one
// string_view (a schema row) while one of its pieces is read from a table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quorvelle::common {
namespace detail {

template <const std::string_view&... parts>
inline constexpr auto joined_text = [] {
    std::array<char, (parts.size() + ... + 0)> text{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), text.begin() + at), at += parts.size()), ...);
    return text;
}();

}  // namespace detail

// The pieces one after another, as a view of static storage.
template <const std::string_view&... parts>
inline constexpr std::string_view joined{detail::joined_text<parts...>.data(), detail::joined_text<parts...>.size()};

}  // namespace quorvelle::common
