#pragma once
// Pieces of the sentences the core says: a sentence of one part used as a clause of
// another.

#include <string>

namespace quorvelle {

// `text` without its final periods, to go on inside a longer sentence.
inline std::string without_period(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace quorvelle
