#include "common/seconds_text.h"

#include <charconv>
#include <cmath>

namespace quorvelle {

std::string seconds_text(double seconds) {
    if (std::isnan(seconds)) return "NaN";
    if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
    // Every finite double fits in fixed notation with three decimals in 400 characters.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    if (error != std::errc()) return "NaN";
    std::string text(buffer, end);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    if (text == "-0") text = "0";
    return text;
}

}  // namespace quorvelle
