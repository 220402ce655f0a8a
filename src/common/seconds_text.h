#pragma once
// A time in seconds as a sentence shows it, the way a user would type it back.

#include <string>

namespace quorvelle {

// At most three decimals and no trailing zeros, no exponent: 41.33333366666667 reads
// "41.333", 3.0 reads "3", 2.50 reads "2.5". A value that rounds to zero reads "0"
// whatever its sign. From 1e15 seconds on (either sign) the shortest exponent form that
// reads back as the same value keeps the sentence short: 1e300 reads "1e+300". NaN and
// the infinities read "NaN", "inf" and "-inf".
std::string seconds_text(double seconds);

}  // namespace quorvelle
