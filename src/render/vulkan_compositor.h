#pragma once
// The GPU compositor: one decoded screen frame (and, when the clip shows one, one webcam
// frame) in, one finished output frame out, on a Vulkan device: gradient background,
// drop shadow, the rounded and zoomed recording, the webcam bubble. Frames are 8-bit
// RGBA; the shaders work on the stored values and no colour space is converted.
//
// A compositor belongs to one export and is used by one thread at a time; it may move
// between threads. Textures and buffers live as long as it does and are recreated only
// when a source's size changes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "render/scene.h"

namespace quorvelle::render {

// Whether a CPU (software) Vulkan device may be used. The product refuses one: composing
// on the CPU through Vulkan is slower than the ffmpeg-only path.
enum class SoftwareAdapters { refuse, allow };

// Whether the Khronos validation layer watches the device (where it is installed).
enum class Validation { off, on };

struct CompositorOptions {
    SoftwareAdapters software = SoftwareAdapters::refuse;
    Validation validation = Validation::off;
    // How long a frame may take on the device before it fails. 10 s for the product;
    // tests that compose the largest frames on a software device on a shared machine
    // allow more.
    std::chrono::seconds frame_limit{10};
};

// The frame limit where a CPU device is allowed. There a frame is CPU work that a busy
// machine slows without bound, and the 10 s meant for a hung GPU would fail sound exports.
inline constexpr std::chrono::seconds software_frame_limit{600};

// Which texture slot and pass a frame goes through.
enum class Layer { screen, webcam };

// The largest side of a source frame.
inline constexpr std::uint32_t texture_limit = 8192;

// floor(log2(max(width, height))) + 1: the whole mip chain of a texture of that size.
std::uint32_t mip_level_count(std::uint32_t width, std::uint32_t height);

// The read-back row of a canvas width: 4 × width bytes rounded up to a multiple of 256.
std::uint32_t padded_row_bytes(std::uint32_t width);

// A webcam frame with its bubble scene.
struct WebcamFrame {
    std::span<const std::uint8_t> bytes;  // width × height × 4, top row first
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    scene::Scene scene;
};

class Compositor {
public:
    // Picks an adapter (discrete, then integrated, then virtual, then any other GPU),
    // creates the device, the shaders and pipelines and the canvas-sized output, and
    // writes "Quorvelle compositor: <adapter> (Vulkan)" to standard error. Failures:
    // "Hardware GPU unavailable" when the best adapter is a CPU device (unless
    // `options` allow one), "GPU compositor: <reason>" when the shaders or pipelines
    // cannot be made, otherwise one sentence naming the Vulkan step that failed.
    static Result<Compositor> make(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                   CompositorOptions options = {});

    Compositor(Compositor&&) noexcept;
    Compositor& operator=(Compositor&&) noexcept;
    ~Compositor();

    // Composes one output frame into `output` (cleared first, then exactly canvas
    // width × canvas height × 4 bytes, top row first). `screen` holds screen_width ×
    // screen_height × 4 bytes. Failures: "Source exceeds GPU texture limit" (a side
    // above 8192; the slot keeps its texture), a frame of the wrong byte count or with a
    // zero side, the device's own failures, "The GPU did not finish the frame within 10
    // seconds" (the options' frame_limit).
    Result<void> render_with_overlay(std::span<const std::uint8_t> screen, std::uint32_t screen_width,
                                     std::uint32_t screen_height, const scene::Scene& main,
                                     const std::optional<WebcamFrame>& webcam, std::vector<std::uint8_t>& output);

    // Records and submits the passes of one source: the upload, the mip levels the
    // scene samples, then the main pass (clearing the output) or the webcam pass
    // (blending over it). Failures as for render_with_overlay.
    Result<void> draw(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                      const scene::Scene& scene, Layer layer);

    // The adapter's name as the driver reports it.
    const std::string& adapter_name() const;
    // The mip levels of a slot's texture (0 before its first frame).
    std::uint32_t mip_levels(Layer layer) const;
    // The mip passes the last draw of a slot ran.
    std::uint32_t mip_passes(Layer layer) const;
    // What the validation layer reported as errors so far (always empty when off).
    std::vector<std::string> validation_errors() const;

private:
    struct State;
    explicit Compositor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvelle::render
