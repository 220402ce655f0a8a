#pragma once
// The compositor's shader arithmetic on the CPU, in 32-bit floats as the shader does it:
// what a correct GPU frame must show, to within rounding.

#include <cstdint>
#include <optional>
#include <vector>

#include "render/scene.h"

namespace quorvelle::reference {

// Tightly packed 8-bit RGBA, top row first.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Levels 0..count-1 of a texture whose level 0 is `base`: each level a linear sample of
// the one above at its pixel centres, stored as 8-bit values.
std::vector<Image> mip_chain(const Image& base, std::uint32_t count);

// One output frame: the main pass over `screen`, then the webcam bubble blended over it.
Image compose(std::uint32_t width, std::uint32_t height, const render::scene::Scene& main, const Image& screen,
              const std::optional<std::pair<render::scene::Scene, Image>>& webcam = std::nullopt);

}  // namespace quorvelle::reference
