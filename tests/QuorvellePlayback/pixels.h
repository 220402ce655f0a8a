#pragma once
// Colours of rendered pixels and their comparison with a tolerance, for the compositor's
// tests in-process and through the offline tool.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "cpu_compositor.h"

namespace quorvelle::playback {

using Colour = std::array<int, 3>;

inline Colour rgb(Rgb c) { return {c.red, c.green, c.blue}; }

inline ::testing::AssertionResult near(Colour got, Colour want, int tolerance) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > tolerance) {
            return ::testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2]
                                                 << "), want (" << want[0] << ", " << want[1] << ", " << want[2]
                                                 << ") ±" << tolerance;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quorvelle::playback
