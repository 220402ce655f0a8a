/*
 * Turns JSON members into typed values, or into a failure sentence that names the key. The readers
 * look members up through json_member; optional_number, path_text and clip_index build on number
 * and string, so a change to those two reaches them as well. decimal goes the other way, from a
 * value to text for messages.
 */
#include "engine/params.h"

#include <array>
#include <charconv>
#include <cmath>

#include "common/atomic_write.h"

namespace quorvelle::engine {

bool has(const nlohmann::json& params, std::string_view key) {
    return json_member(params, key) != nullptr;
}

Result<double> number(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json* value = json_member(params, key);
    if (value != nullptr && value->is_number()) {
        double result = value->get<double>();
        // is_number() also holds for a JSON float containing infinity or NaN, so the type test
        // alone is not enough.
        if (std::isfinite(result)) return result;
    }
    return fail(std::string(key) + " must be a finite number");
}

Result<double> optional_number(const nlohmann::json& params, std::string_view key,
                               double fallback) {
    // Only absence selects the fallback. Falling back whenever number() failed would hide
    // mistakes: a null scale would quietly become 1.5 in zoom_add.
    if (!has(params, key)) return fallback;
    return number(params, key);
}

Result<std::string> string(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json* value = json_member(params, key);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    return fail(std::string(key) + " must be text");
}

Result<std::string> path_text(const nlohmann::json& params, std::string_view key) {
    std::string text = TRY(string(params, key));
    // Calls that take a C string stop at the first NUL, so a path with one inside would name a
    // different, shorter file.
    TRY(refuse_nul(text));
    return text;
}

Result<bool> boolean(const nlohmann::json& params, std::string_view key, bool fallback) {
    const nlohmann::json* value = json_member(params, key);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    return fail(std::string(key) + " must be boolean");
}

Result<std::optional<bool>> optional_boolean(const nlohmann::json& params,
                                             std::string_view key) {
    const nlohmann::json* value = json_member(params, key);
    if (value == nullptr) return std::optional<bool>{};
    if (value->is_boolean()) return std::optional<bool>{value->get<bool>()};
    return fail(std::string(key) + " must be boolean");
}

Result<std::vector<std::string>> clip_ids(const nlohmann::json& params) {
    const nlohmann::json* list = json_member(params, "clipIds");
    if (list == nullptr || !list->is_array()) return fail("clipIds must be an array");
    if (list->empty()) return fail("Select at least one clip");
    std::vector<std::string> ids;
    ids.reserve(list->size());
    for (const auto& element : *list) {
        // One wrong element fails the whole list; a partial selection is never returned.
        if (!element.is_string()) return fail("clipIds must contain strings");
        ids.push_back(element.get<std::string>());
    }
    return ids;
}

// The index holds only until clips are inserted, removed or reordered.
Result<std::size_t> clip_index(const std::vector<model::Clip>& clips,
                               const nlohmann::json& params) {
    std::string id = TRY(string(params, "clipId"));
    for (std::size_t index = 0; index < clips.size(); ++index) {
        if (clips[index].id == id) return index;
    }
    return fail("Clip " + id + " does not exist");
}

std::string decimal(double value) {
    // Handled before to_chars, which would write its own lower-case form, possibly with a sign.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // A finite double in fixed notation needs at most about 330 characters.
    std::array<char, 400> buffer{};
    // Without a precision argument to_chars picks the fewest digits that read back exactly,
    // whatever the locale. It writes no terminating NUL, so the text must be cut at end.
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                      std::chars_format::fixed);
    if (error != std::errc{}) return "NaN";
    return std::string(buffer.data(), end);
}

}  // namespace quorvelle::engine
