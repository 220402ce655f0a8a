#pragma once
// A time in seconds as a sentence shows it, the way a user would type it back.

#include <string>

namespace quorvelle {

// At most three decimals and no trailing zeros, never an exponent: 41.33333366666667
// reads "41.333", 3.0 reads "3", 2.50 reads "2.5". A value that rounds to zero reads
// "0" whatever its sign; NaN and the infinities read "NaN", "inf" and "-inf".
std::string seconds_text(double seconds);

}  // namespace quorvelle
