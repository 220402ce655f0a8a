#pragma once
// The pieces of the ffmpeg-only compositor that do no I/O besides writing pictures:
// the filter graph of one clip segment, the zoom expressions and the frame pictures.
// ExportManager::render_cpu drives them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "export/geometry.h"
#include "model/project.h"

namespace quorvelle::exports {

// One expression summing the terms as a balanced tree of "(a+b)" pairs, so its nesting
// grows with the logarithm of the term count (ffmpeg's parser refuses deep nesting).
std::string anchor_expr(const std::vector<std::string>& terms);

// The ffmpeg expression of one anchor (axis 0 = x, 1 = y) of `zoom` over the clip that
// starts at output time `clip_start`: a constant for a fixed zoom, otherwise the camera
// sampled at most 3600 times across the zoom and followed linearly between samples.
std::string zoom_anchor(const model::Zoom& zoom, const model::Clip& clip, const model::Source& source,
                        std::uint32_t fps, double clip_start, int axis);

// Zoom counts up to this nest their if( per zoom as the plain form does; more zooms on
// one clip get the balanced form with the same values.
inline constexpr std::size_t plain_zoom_limit = 48;

// The filter graph of one clip segment. Inputs: 0 source, 1 background, 2 content mask
// (3 webcam, 4 webcam mask are added by webcam_filter); output label [video].
std::string segment_filter(const model::Project& project, const model::Clip& clip, const model::Source& source,
                           std::uint32_t fps, const Geometry& geometry, double clip_start);

// The webcam bubble of a clip on a canvas_width × canvas_height canvas.
struct Bubble {
    std::uint32_t mask_side = 2;  // M: the square mask's side
    double left = 0;
    double top = 0;
};
Bubble webcam_bubble(const model::WebcamStyle& style, std::uint32_t canvas_width, std::uint32_t canvas_height);

// `filter` with its [video] output relabelled and the webcam laid over it.
std::string webcam_filter(std::string filter, const model::Clip& clip, std::uint32_t fps, const Bubble& bubble);

// The round webcam mask, M × M bytes.
std::vector<std::uint8_t> webcam_mask(std::uint32_t side, double roundness);

// The background picture (gradient and shadow, RGB) and the content mask (gray).
std::vector<std::uint8_t> background_pixels(const Geometry& geometry, const model::Style& style);
std::vector<std::uint8_t> content_mask(const Geometry& geometry);

// Writes a binary PPM ("P6") or PGM ("P5") picture. The failure is the system's text.
Result<void> write_ppm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgb);
Result<void> write_pgm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& gray);

// Writes the background and then the content mask.
Result<void> write_frame_assets(const std::filesystem::path& background, const std::filesystem::path& mask,
                                const Geometry& geometry, const model::Style& style);

// One line "file '<path>'" per segment, apostrophes written '\''.
std::string join_list(const std::vector<std::filesystem::path>& segments);

}  // namespace quorvelle::exports
