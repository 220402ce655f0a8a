#pragma once
// One line of text drawn into BGRA pixels with the system's fonts: fontconfig finds the
// face, FreeType draws it (8-bit coverage, no hinting). The chooser's label and button and
// the countdown's digits use it.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "geometry.h"
#include "image.h"

namespace quorvelle::capture {

class TextFace {
public:
    // The face fontconfig matches for `pattern` (for example "sans-serif:weight=medium"),
    // sized to `pixels` em; fails with a sentence when no font can be loaded.
    static Result<std::unique_ptr<TextFace>> open(const std::string& pattern, double pixels);
    ~TextFace();
    TextFace(const TextFace&) = delete;
    TextFace& operator=(const TextFace&) = delete;

    // Advance width of the UTF-8 `text` in pixels.
    double measure(std::string_view text) const;
    double ascent() const;
    double descent() const;  // positive, below the baseline

    // Draws `text` in `rgb` with its baseline at (x, baseline), blended by coverage, and
    // clipped to `clip`.
    void draw(BgraImage& image, double x, double baseline, std::string_view text, std::uint32_t rgb,
              const Rect& clip) const;

private:
    TextFace() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvelle::capture
