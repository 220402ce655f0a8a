/*
 * Checks that a quality is read from a plain name or from an object keyed by it, and that null,
 * wrong case, numbers and empty objects share one error.
 */
#include "frame/quality.h"

#include <gtest/gtest.h>

using namespace quorvelle;
using namespace quorvelle::frame;

TEST(ExportJobs, QualityReadsItsNamesOnly) {
    EXPECT_EQ(*read_quality("standard"), ExportQuality::standard);
    EXPECT_EQ(*read_quality(nlohmann::json{{"maximum", nullptr}}), ExportQuality::maximum);
    for (const auto& bad : {nlohmann::json(), nlohmann::json("High"), nlohmann::json(1), nlohmann::json::object()}) {
        EXPECT_EQ(read_quality(bad).error(), "quality must be standard, high, or maximum") << bad.dump();
    }
}
