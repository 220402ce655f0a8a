#pragma once
// Runs one test body on each render path: the ffmpeg-only path, and the GPU path allowed
// on a software device (lavapipe), so that both are held to the same cases.

#include <cstdlib>

#include <gtest/gtest.h>

#include "media_fixture.h"

namespace quorvelle::fixture {

// true: the GPU path, allowed on a software device; false: the ffmpeg-only path.
inline void use_render_path(bool gpu) {
    if (gpu) {
        ::unsetenv("QUORVELLE_RENDERER");
        ::setenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1", 1);
    } else {
        ::setenv("QUORVELLE_RENDERER", "cpu", 1);
    }
}

inline void reset_render_path() {
    ::unsetenv("QUORVELLE_RENDERER");
    ::unsetenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU");
}

// Instantiate with ::testing::Values(false, true); GetParam() says whether it is the GPU path.
class BothRenderPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_render_path(GetParam()); }
    void TearDown() override { reset_render_path(); }
    TestFolder folder;
};

}  // namespace quorvelle::fixture
