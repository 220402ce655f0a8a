#pragma once
// Numbers in the argument lists of outside tools. They are formatted with std::to_chars,
// never with printf, so the text does not depend on the locale.

#include <cstdint>
#include <string>

namespace quorvelle::process {

// The decimal text of a whole number (frame counts, sizes, rates).
std::string whole(std::uint64_t value);

// The shortest decimal text that reads back as the same double, never with an exponent;
// an integral value has no decimal point (3.0 gives "3", 0.1 gives "0.1").
std::string shortest(double value);

// Fixed-point text with exactly `decimals` digits after the point (0.6666… with 3 gives
// "0.667").
std::string fixed(double value, int decimals);

}  // namespace quorvelle::process
