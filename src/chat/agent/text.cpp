/*
 * Cuts by walking characters from the start; counting is left to utf8::length.
 */
#include "chat/agent/text.h"

#include "common/utf8.h"

namespace quorvelle::chat::agent::text {

std::string prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        // Moves past a byte that fails to decode, using up one of `count`.
        if (!utf8::next(text, pos)) ++pos;
    }
    return std::string(text.substr(0, pos));
}

std::size_t length(std::string_view text) { return utf8::length(text); }

}  // namespace quorvelle::chat::agent::text
