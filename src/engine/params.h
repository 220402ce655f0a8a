#pragma once
// Readers for the parameters of edits and command handlers. Every edit and most
// handlers take their parameters through these, so a given mistake reads the same
// everywhere in the command API. A key is absent when `params` is not an object or has
// no such member; a member holding null is present and fails every typed read.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_member.h"
#include "common/result.h"
#include "json/number.h"
#include "model/project.h"

namespace quorvelle::engine {

// True when `params` is an object holding `key` (null values included).
bool has(const nlohmann::json& params, std::string_view key);

// A finite double from a JSON number (integers are converted to the nearest double).
// Fails with `key` + " must be a finite number" for anything else, a missing key,
// null, a text that reads as a number and a non-finite double included.
Result<double> number(const nlohmann::json& params, std::string_view key);

// `fallback` when the key is absent; otherwise exactly what number() returns.
Result<double> optional_number(const nlohmann::json& params, std::string_view key,
                               double fallback);

// The text of `key`, untrimmed (the empty text is accepted). Fails with
// `key` + " must be text".
Result<std::string> string(const nlohmann::json& params, std::string_view key);

// A path the user names (a project to save or open, media to import, a file to reveal,
// an export's target): the text as string() reads it, refused with "File paths cannot
// contain a NUL character" when it holds a NUL byte, before any check or file call sees it.
Result<std::string> path_text(const nlohmann::json& params, std::string_view key);

// A truth value: `fallback` when absent, the boolean when true or false, and
// `key` + " must be boolean" for any other value, null included.
Result<bool> boolean(const nlohmann::json& params, std::string_view key, bool fallback);

// Like boolean() but absence is reported as an empty optional, for edits that leave
// a field alone when its key is missing.
Result<std::optional<bool>> optional_boolean(const nlohmann::json& params,
                                             std::string_view key);

// A non-negative JSON integer written without fraction or exponent, or nothing when the
// value is anything else (a negative number, 1.0, a text, null).
using json::whole_number;

// The texts of `clipIds`, in the order given, repetitions kept. Fails with
// "clipIds must be an array", "Select at least one clip" or
// "clipIds must contain strings".
Result<std::vector<std::string>> clip_ids(const nlohmann::json& params);

// The index of the first clip whose id equals `clipId`. Fails with
// "clipId must be text" or "Clip " + id + " does not exist".
Result<std::size_t> clip_index(const std::vector<model::Clip>& clips,
                               const nlohmann::json& params);

// A double in the shortest decimal form that reads back as the same value, never with
// an exponent, and without a fraction when it is whole (3, 0.25, -1.5). Non-finite
// values read "NaN", "inf" and "-inf". Used in messages that quote times.
std::string decimal(double value);

}  // namespace quorvelle::engine
