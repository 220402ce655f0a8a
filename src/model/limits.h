#pragma once
// The bounds of the values a project's records hold, each written once. Validation and
// the edits check them, their failure sentences quote them, and the engine's edit table
// shows them in the parameter schemas the agent is given.

#include <cstddef>
#include <string_view>

#include "common/timeline_limit.h"

namespace quorvelle::model {

// A closed range of finite numbers; NaN and the infinities lie outside every range.
struct Range {
    double min;
    double max;

    constexpr bool contains(double value) const { return value >= min && value <= max; }
};

// How many of something a list or a text may hold, both ends included.
struct Count {
    std::size_t min;
    std::size_t max;
};

// A visual or audio clip's playback speed, as the preview and the export take it.
inline constexpr Range clip_speed{slowest_speed, fastest_speed};
// A zoom's magnification.
inline constexpr Range zoom_scale{1, 4};
// A fraction of a whole: zoom and webcam positions, the webcam's roundness, an audio
// clip's volume and the caption background's opacity.
inline constexpr Range fraction{0, 1};

// The frame style's numbers.
inline constexpr Range style_padding{0, 25};
inline constexpr Range style_radius{0, 80};
inline constexpr Range style_shadow{0, 100};
inline constexpr Range style_cursor_scale{0.5, 4};
// The frame's aspect ratios, in the order the agent is offered them.
inline constexpr std::string_view aspect_ratios[] = {"16:9", "16:10", "1:1", "9:16", "source"};

// The webcam bubble's side as a fraction of the canvas's short side.
inline constexpr Range webcam_size{0.12, 0.5};

// The caption style's text size and where captions stand.
inline constexpr Range caption_size{20, 64};
inline constexpr std::string_view caption_positions[] = {"top", "center", "bottom"};
// A caption's text, in characters (code points), not blank.
inline constexpr Count caption_text_length{1, 240};

}  // namespace quorvelle::model
