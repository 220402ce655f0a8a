#pragma once
// captions.preview: the caption box shown at one moment of the output timeline, drawn for
// a canvas, split into the cheap checks (on the request thread) and the drawing (for the
// blocking worker pool).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/caption.h"
#include "model/project.h"

namespace quorvelle::captions {

inline constexpr std::uint32_t max_preview_side = 3840;

// What to draw: the texts of the captions showing at the requested time, one per line in
// resolved order, with the project's caption style, for the requested canvas.
struct PreviewRequest {
    std::string text;
    model::CaptionStyle style;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads a captions.preview request against a snapshot of the project. Failures, in order:
// "Stale caption preview" (`expectedRevision` not the project's revision as a non-negative
// integer, or `projectId` not its id as text), "time must be a finite number", "Invalid
// preview width" / "Invalid preview height" (not a non-negative integer up to 3840).
// Answers nothing when captions are hidden or none shows at `time` (start <= time < end).
Result<std::optional<PreviewRequest>> read_preview(const model::Project& project,
                                                   const nlohmann::json& params);

// Draws the request and answers the preview JSON ({"canvasHeight", "canvasWidth",
// "dataUrl", "height", "width", "x", "y"}); fails with the rasteriser's or the PNG
// encoder's sentence. Pure: runs on any thread.
Result<nlohmann::json> render_preview(const PreviewRequest& request);

}  // namespace quorvelle::captions
