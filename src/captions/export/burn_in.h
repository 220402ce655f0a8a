#pragma once
// Caption burn-in material for an export: one transparent full-frame picture per distinct
// on-screen caption text and an ffconcat list that shows them frame-exactly, for ffmpeg to
// overlay onto the composed video. (`export` is a keyword, hence `exports`.)

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::captions::exports {

// The name of the list in the work folder.
inline constexpr const char* list_name = "captions.ffconcat";

// Writes "caption-<n>.png" pictures (width x height, 8-bit RGBA, transparent but for the
// caption box; n counts distinct texts in the order first met, caption-0 being the empty
// text when the timeline starts without a caption) and "captions.ffconcat" into `folder`,
// and returns the list's path. Returns nothing, writing nothing and ignoring `cancel`, when
// the caption style is hidden or no caption resolves onto the output timeline. `fps` must
// be at least 1.
//
// Failures: export_cancelled_sentence when `cancel` is set before a span is handled (pictures
// already written stay; no list is written); the rasteriser's sentence for a text it
// cannot draw; the PNG encoder's text; the operating system's text for a failed write.
// Runs on the calling thread (a blocking worker); `cancel` is read with acquire ordering.
Result<std::optional<std::filesystem::path>> prepare(const model::Project& project,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps,
                                                     const std::filesystem::path& folder,
                                                     const std::atomic<bool>& cancel);

}  // namespace quorvelle::captions::exports
