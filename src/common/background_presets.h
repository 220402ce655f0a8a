#pragma once
// The six background presets of a framed picture: each name with the two colours of its
// diagonal gradient. The export's compositors, the preview library, project validation
// and the edit schema all read this one table; the preview links nothing of the core, so
// the table is header-only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvelle::common {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Rgb&) const = default;
};

// `top_left` at the canvas's top-left corner, `bottom_right` at the bottom-right one.
struct Gradient {
    Rgb top_left;
    Rgb bottom_right;

    bool operator==(const Gradient&) const = default;
};

struct BackgroundPreset {
    std::string_view name;
    Gradient gradient;
};

// In the order the edit schema offers them; the first is the one drawn for any other name.
inline constexpr std::array<BackgroundPreset, 6> background_presets{{
    {"dusk", {{255, 210, 142}, {255, 114, 159}}},
    {"ocean", {{142, 243, 232}, {69, 156, 255}}},
    {"sand", {{255, 241, 188}, {255, 181, 107}}},
    {"midnight", {{100, 140, 255}, {52, 58, 149}}},
    {"rose", {{255, 196, 223}, {210, 138, 255}}},
    {"forest", {{211, 245, 160}, {73, 202, 177}}},
}};

// The preset of exactly that name (case matters, no trimming); nullptr for any other.
constexpr const BackgroundPreset* find_background(std::string_view name) {
    for (const BackgroundPreset& preset : background_presets) {
        if (preset.name == name) return &preset;
    }
    return nullptr;
}

// The gradient drawn for a style's background: its preset's, or "dusk"'s for any name
// that is not a preset.
constexpr Gradient background_preset(std::string_view name) {
    const BackgroundPreset* preset = find_background(name);
    return (preset ? *preset : background_presets.front()).gradient;
}

// The names in table order, as a schema's enum lists them.
inline constexpr auto background_names = [] {
    std::array<std::string_view, background_presets.size()> names{};
    for (std::size_t i = 0; i < background_presets.size(); ++i) names[i] = background_presets[i].name;
    return names;
}();

}  // namespace quorvelle::common
