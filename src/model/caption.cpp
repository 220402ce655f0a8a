#include "model/caption.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quorvelle::model {

namespace {

// Doubles stay doubles in JSON values; one that is not finite has no JSON number.
nlohmann::json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::array<std::uint8_t, 3>> color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return fail("Use a six-digit hex color");
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail("Use a six-digit hex color");
    }
    std::array<std::uint8_t, 3> channels{};
    for (std::size_t i = 0; i < 3; ++i) {
        int high = hex_digit(text[1 + 2 * i]);
        int low = hex_digit(text[2 + 2 * i]);
        if (high < 0 || low < 0) return fail("Invalid color");
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return channels;
}

nlohmann::json to_json(const Word& word) {
    nlohmann::json value = nlohmann::json::object();
    value["start"] = number(word.start);
    value["end"] = number(word.end);
    value["text"] = word.text;
    return value;
}

nlohmann::json to_json(const Cue& cue) {
    nlohmann::json value = nlohmann::json::object();
    value["id"] = cue.id;
    value["start"] = number(cue.start);
    value["end"] = number(cue.end);
    value["text"] = cue.text;
    nlohmann::json words = nlohmann::json::array();
    for (const auto& word : cue.words) words.push_back(to_json(word));
    value["words"] = std::move(words);
    return value;
}

nlohmann::json to_json(const CaptionStyle& style) {
    nlohmann::json value = nlohmann::json::object();
    value["visible"] = style.visible;
    value["size"] = number(style.size);
    value["color"] = style.color;
    value["background"] = style.background;
    value["backgroundOpacity"] = number(style.background_opacity);
    value["position"] = style.position;
    return value;
}

nlohmann::json to_json(const ResolvedCue& resolved) {
    nlohmann::json value = nlohmann::json::object();
    value["audioId"] = resolved.audio_id;
    value["id"] = resolved.id;
    value["start"] = number(resolved.start);
    value["end"] = number(resolved.end);
    value["text"] = resolved.text;
    return value;
}

nlohmann::json to_json(const std::vector<Cue>& cues) {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& cue : cues) value.push_back(to_json(cue));
    return value;
}

nlohmann::json to_json(const std::vector<ResolvedCue>& resolved) {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& item : resolved) value.push_back(to_json(item));
    return value;
}

}  // namespace quorvelle::model
