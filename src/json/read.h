#pragma once
// The strict JSON reader. Failures are the reader's sentence followed by
// " at line L column C" ("expected `,` or `}` at line 3 column 7"), never an exception.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/result.h"

namespace quorvelle::json {

enum class DuplicateKeys {
    refuse,     // a key given twice in one object fails with "duplicate field `key`"
    keep_last,  // the later value replaces the earlier one
};

// How deep JSON from outside the core may nest: replies of services, the model's tool
// arguments, requests and the output of child programs. Nothing the core exchanges needs
// more than a handful of levels, and the project file itself stops at this depth; values
// read within it can be copied, compared, written and destroyed by recursive code safely.
inline constexpr int outside_max_depth = 128;

struct ReadLimits {
    // Deepest nesting of arrays and objects accepted; deeper input fails with one
    // sentence instead of exhausting the stack.
    int max_depth = 128;
    DuplicateKeys duplicate_keys = DuplicateKeys::refuse;
};

// Reads one JSON text (white space allowed around it, nothing else after it). Numbers
// keep their kind: integers written without point or exponent become unsigned (0 and
// up) or signed (negative) integers when they fit 64 bits; every other number is a
// double (so 1920.0, 1e3 and -0 are doubles). Objects are sorted maps.
Result<nlohmann::json> read(std::string_view text, ReadLimits limits = {});

// The same, for a caller that decides on why the text was refused: nesting past
// limits.max_depth fails with the kind too_deep, every other fault is a plain failure.
Fallible<nlohmann::json> read_with_kind(std::string_view text, ReadLimits limits = {});

}  // namespace quorvelle::json
