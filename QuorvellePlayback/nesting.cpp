#include "nesting.h"

namespace quorvelle::playback {
namespace {

// Bytes that JSON allows outside strings: white space, structure, and the characters of
// numbers, true, false and null.
bool json_outside_string(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r':
        case '[': case ']': case '{': case '}': case ':': case ',': case '"':
        case '-': case '+': case '.': case 'e': case 'E':
        case 't': case 'r': case 'u': case 'f': case 'a': case 'l': case 's': case 'n':
            return true;
        default: return c >= '0' && c <= '9';
    }
}

}  // namespace

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        // A byte no JSON text holds here (a movie's header, say, whose bytes may hold any
        // number of brackets): the parser refuses the text at or before it, and builds
        // nothing deeper than what was counted so far.
        if (!json_outside_string(c)) return false;
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth == 0) return false;  // closes what was never opened: not JSON either
                --depth;
                break;
            default: break;
        }
    }
    return false;
}

}  // namespace quorvelle::playback
