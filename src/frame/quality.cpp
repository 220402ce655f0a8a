/*
 * Maps the three quality levels to and from their names and to the setting strings handed to the
 * encoders.
 */
#include "frame/quality.h"

#include <string>

namespace quorvelle::frame {

std::string_view to_string(ExportQuality quality) {
    switch (quality) {
        case ExportQuality::standard: return "standard";
        case ExportQuality::high: return "high";
        case ExportQuality::maximum: return "maximum";
    }
    // Reached only by a value outside the enumeration; the lookups below fall back to their high
    // setting too.
    return "high";
}

Result<ExportQuality> read_quality(const nlohmann::json& value) {
    // An enumeration may also arrive in its single-key object form {"high": null}.
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();
    }
    if (text == "standard") return ExportQuality::standard;
    if (text == "high") return ExportQuality::high;
    if (text == "maximum") return ExportQuality::maximum;
    // Other JSON types, objects with several keys or a non-null value, and names in another case
    // end here.
    return fail("quality must be standard, high, or maximum");
}

// A lower factor means better quality, so these numbers fall as the level rises, opposite to
// hardware_quality.
std::string_view crf(ExportQuality quality) {
    switch (quality) {
        case ExportQuality::standard: return "23";
        case ExportQuality::high: return "16";
        case ExportQuality::maximum: return "12";
    }
    return "16";
}

std::string_view hardware_quality(ExportQuality quality) {
    switch (quality) {
        case ExportQuality::standard: return "65";
        case ExportQuality::high: return "85";
        case ExportQuality::maximum: return "95";
    }
    return "85";
}

}  // namespace quorvelle::frame
