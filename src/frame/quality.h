#pragma once
// The quality level of an exported movie and what each level asks of the encoders; both
// the export's ffmpeg-only path and the GPU path encode with it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::frame {

enum class ExportQuality { standard, high, maximum };

// "standard", "high" or "maximum".
std::string_view to_string(ExportQuality quality);

// Reads a quality from its name, or from the single-key object form {"high": null} of the
// name. Anything else, null included: "quality must be standard, high, or maximum".
Result<ExportQuality> read_quality(const nlohmann::json& value);

// The libx264 constant rate factor: "23", "16", "12".
std::string_view crf(ExportQuality quality);

// The hardware encoder's quality (-q:v): "65", "85", "95".
std::string_view hardware_quality(ExportQuality quality);

}  // namespace quorvelle::frame
