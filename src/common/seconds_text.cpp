#include "common/seconds_text.h"

#include <charconv>
#include <cmath>

namespace quorvelle {

std::string seconds_text(double seconds) {
    if (std::isnan(seconds)) return "NaN";
    if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
    char buffer[400];
    // Past a million billion seconds no decimal means anything, and a sentence would hold
    // up to 309 digits: such a time is written as its shortest exponent form instead.
    if (std::fabs(seconds) >= 1e15) {
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::scientific);
        if (error != std::errc()) return "NaN";
        return std::string(buffer, end);
    }
    // Every other finite double fits in fixed notation with three decimals in 400 characters.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    if (error != std::errc()) return "NaN";
    // Trimmed in the buffer: the string is made once, from what is left.
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
    char* begin = buffer;
    if (end - begin == 2 && begin[0] == '-' && begin[1] == '0') ++begin;
    return std::string(begin, end);
}

}  // namespace quorvelle
