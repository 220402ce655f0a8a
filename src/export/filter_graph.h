#pragma once
// The pieces of the ffmpeg-only compositor that do no I/O besides writing pictures:
// the filter graph of one clip segment, the zoom expressions and the frame pictures.
// ExportManager::render_cpu drives them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "frame/geometry.h"
#include "frame/timing.h"
#include "model/project.h"

namespace quorvelle::exports {

// One expression summing the terms as a balanced tree of "(a+b)" pairs, so its nesting
// grows with the logarithm of the term count (ffmpeg's parser refuses deep nesting).
std::string anchor_expr(const std::vector<std::string>& terms);

// The ffmpeg expression of one anchor (axis 0 = x, 1 = y) of `zoom` over the clip that
// starts at output time `clip_start`: a constant for a fixed zoom, otherwise the camera
// sampled at most 3600 times across the zoom and followed linearly between samples.
// `origin` is the clip-local second at which the expression's frame counter `on` is 0.
std::string zoom_anchor(const model::Zoom& zoom, const model::Clip& clip, const model::Source& source,
                        std::uint32_t fps, double clip_start, int axis, double origin = 0);

// Zoom counts up to this nest their if( per zoom as the plain form does; more zooms on
// one clip get the balanced form with the same values.
inline constexpr std::size_t plain_zoom_limit = 48;

// A run of frames of one clip (clip-local frame numbers first .. first + count - 1) and
// the zooms that show in it. Only pieces with zooms pay for the zoom's double-size
// picture; frames outside every zoom are scaled straight to the content size.
struct Piece {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::vector<const model::Zoom*> zooms;  // project order
};

// The pieces of a clip of `frames` frames starting at output time `clip_start`, in
// order, covering every frame once.
std::vector<Piece> clip_pieces(const model::Project& project, double clip_start, std::int64_t frames,
                               std::uint32_t fps);

// Where a chain's frames lie in the stream it reads: in the source as `frames` says, and
// the stream's timestamp 0 is source second `origin` (where its input was sought).
struct SourceTiming {
    frame::FrameSource frames;
    double origin = 0;
};

// Which of a clip's frames a chain makes: `count` frames from frame `skip` of a clip of
// `clip_frames` frames (the whole clip when skip is 0 and count is clip_frames).
struct FrameWindow {
    std::int64_t skip = 0;
    std::int64_t count = 0;
    std::int64_t clip_frames = 0;

    static FrameWindow whole(std::int64_t frames) { return {0, frames, frames}; }
};

// The chain of one clip from the stream labelled `from` (without brackets: "0:v", or a
// split output), whose frames `timing` places, to exactly `window.count` content-size
// frames labelled `label`: the frames of the window, each the source frame on screen at
// its source time (frame::timing_filter), the same as the whole clip's chain
// makes there. The last source frame is repeated if the source ends early. `clip_start` is the whole clip's output start. `matrix` names the
// source's YUV matrix as the colorspace filter names it ("bt470bg", …), or is empty for BT.709.
std::string clip_chain(const model::Project& project, const model::Clip& clip, const model::Source& source,
                       std::uint32_t fps, const frame::Geometry& geometry, double clip_start,
                       const FrameWindow& window, const std::string& from, const std::string& label,
                       const std::string& matrix, const SourceTiming& timing);

// The webcam bubble of a clip on a canvas_width × canvas_height canvas.
struct Bubble {
    std::uint32_t mask_side = 2;  // M: the square mask's side
    double left = 0;
    double top = 0;
};
Bubble webcam_bubble(const model::WebcamStyle& style, std::uint32_t canvas_width, std::uint32_t canvas_height);

// The chain of one clip's webcam from the stream `from` (timed like the clip's) to exactly
// `window.count` RGBA frames of the bubble's square, labelled `label`.
std::string webcam_chain(const model::Clip& clip, std::uint32_t fps, const Bubble& bubble,
                         const FrameWindow& window, const std::string& from, const std::string& label,
                         const SourceTiming& timing);

// One ffmpeg run renders consecutive clips that share their framing (geometry and
// webcam bubble). What the graph is given, by input number.
struct RunGraph {
    std::uint32_t fps = 30;
    frame::Geometry geometry;
    std::vector<std::string> splits;   // inputs shared by several clips, split once each
    std::vector<std::string> clips;    // clip_chain texts, labels "c0", "c1", …
    std::vector<std::string> webcams;  // webcam_chain texts, labels "w0", "w1", … (empty: no bubble)
    std::optional<Bubble> bubble;
    std::size_t background = 0;  // still inputs, read once each (unused when the content fills the canvas)
    std::size_t mask = 0;
    std::size_t webcam_mask = 0;
    std::optional<std::size_t> captions;  // the caption list input
    // An empty stream read first of all. ffmpeg gives the output the stream side data of
    // the first video stream its graph reads, a source's rotation matrix included when
    // decoding is told not to turn (the render turns the pictures itself): a first stream
    // that has none leaves the output none.
    std::optional<std::size_t> blank;
    std::int64_t first_frame = 0;         // output frame number of the run's first frame
};

// The run's whole graph, output label [video]: the clips joined, rounded by the mask and
// laid on the background, the webcam bubble over them and the captions over all, in
// BT.709 yuv420p.
std::string run_filter(const RunGraph& graph);

// The round webcam mask, M × M bytes.
std::vector<std::uint8_t> webcam_mask(std::uint32_t side, double roundness);

// The background picture (gradient and shadow, RGB) and the content mask (gray).
std::vector<std::uint8_t> background_pixels(const frame::Geometry& geometry, const model::Style& style);
std::vector<std::uint8_t> content_mask(const frame::Geometry& geometry);

// Writes a binary PPM ("P6") or PGM ("P5") picture. The failure is the system's text.
Result<void> write_ppm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgb);
Result<void> write_pgm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& gray);

// Writes the background and then the content mask.
Result<void> write_frame_assets(const std::filesystem::path& background, const std::filesystem::path& mask,
                                const frame::Geometry& geometry, const model::Style& style);

// One line "file '<path>'" per segment, apostrophes written '\''.
std::string join_list(const std::vector<std::filesystem::path>& segments);

}  // namespace quorvelle::exports
