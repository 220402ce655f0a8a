/*
 * Answers a caption preview in two steps. read_preview checks the request against the project and
 * copies out the text, style and canvas size; render_preview then draws from that copy alone,
 * without needing the project again.
 */
#include "captions/preview.h"

#include <cmath>

#include "json/number.h"
#include "captions/raster/render.h"
#include "captions/resolve.h"
#include "common/json_member.h"

namespace quorvelle::captions {

Result<std::optional<PreviewRequest>> read_preview(const model::Project& project,
                                                   const nlohmann::json& params) {
    const auto revision = json::whole_number(json_member_or_null(params, "expectedRevision"));
    const nlohmann::json& project_id = json_member_or_null(params, "projectId");
    // The type test must precede get_ref, which throws when the value is not a string.
    if (!revision || *revision != project.revision || !project_id.is_string() ||
        project_id.get_ref<const std::string&>() != project.id)
        return fail("Stale caption preview");
    const nlohmann::json& time_value = json_member_or_null(params, "time");
    if (!time_value.is_number() || !std::isfinite(time_value.get<double>()))
        return fail("time must be a finite number");
    const double time = time_value.get<double>();
    const auto width = json::whole_number(json_member_or_null(params, "width"));
    // The limit also ensures that the value fits when it is narrowed to 32 bits below.
    if (!width || *width > max_preview_side) return fail("Invalid preview width");
    const auto height = json::whole_number(json_member_or_null(params, "height"));
    if (!height || *height > max_preview_side) return fail("Invalid preview height");

    std::string text;
    bool first = true;
    for (const model::ResolvedCue& caption : resolve(project)) {
        // The end is exclusive, so with one caption ending at 2.0 and another starting there, time
        // 2.0 shows only the second.
        if (caption.start <= time && time < caption.end) {
            if (!first) text += '\n';
            text += caption.text;
            first = false;
        }
    }
    // Checked last, so a malformed request fails even when captions are hidden.
    if (!project.caption_style.visible || text.empty()) return std::nullopt;
    return PreviewRequest{std::move(text), project.caption_style, static_cast<std::uint32_t>(*width),
                          static_cast<std::uint32_t>(*height)};
}

Result<nlohmann::json> render_preview(const PreviewRequest& request) {
    const raster::Bitmap box = TRY(raster::render(request.text, request.style, request.width, request.height));
    // The canvas size is passed again because the bitmap covers just the caption box.
    const raster::Preview preview = TRY(box.preview(request.width, request.height));
    return raster::to_json(preview);
}

}  // namespace quorvelle::captions
