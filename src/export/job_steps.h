#pragma once
// Small pieces shared by the files that hold the steps of one export (job_steps.cpp,
// ffmpeg_composition.cpp); not part of the module's face.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::exports {

// Writes `text` as the whole content of `path`; the failure is the system's text.
Result<void> write_text(const std::filesystem::path& path, const std::string& text);

// The failure of an export whose clip (at `index` in the timeline) gave `shown` of its
// `frames` frames: "Could not read the recording of clip N (name): it gave S of its F frames".
std::string short_clip(std::size_t index, const model::Clip& clip, std::int64_t shown, std::int64_t frames);

}  // namespace quorvelle::exports
