// The timing both render paths share: which source time each output frame stands for,
// and how far a frame's timestamp may miss it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame/timing.h"

using namespace quorvelle;

namespace {

model::Project one_clip(double in, double out, double speed) {
    model::Project project = model::Project::make_default();
    model::Clip clip;
    clip.source_id = "source";
    clip.in = in;
    clip.out = out;
    clip.speed = speed;
    project.clips.push_back(clip);
    return project;
}

}  // namespace

// The last output frame of a clip, with the timestamp allowance, never reaches `out`: a
// frame stored at `out` (cut away) is never shown, at any speed and output rate; and the
// allowance stays a millisecond wherever output frames lie far enough apart.
TEST(FrameTiming, NoClipReachesTheFrameAtItsOut) {
    const double ins[] = {0, 0.999083, 1.0, 4.664, 12.345};
    const double lengths[] = {0.02, 0.5, 1.0009, 3};
    const double speeds[] = {0.1, 0.25, 0.5, 1, 2, 16};
    const std::uint32_t rates[] = {24, 25, 30, 50, 60, 120};
    for (double in : ins) {
        for (double length : lengths) {
            for (double speed : speeds) {
                for (std::uint32_t fps : rates) {
                    const double out = in + length;
                    const model::Project project = one_clip(in, out, speed);
                    // A timeline of one clip shorter than a frame still gets its one frame.
                    const long frames = std::max(std::lround(length / speed * fps), 1L);
                    // The decoder times every frame from the first one's source time.
                    const auto from = frame::frame_source(project, 0, 0, 0, fps);
                    const double last = from.first + double(frames - 1) / fps * speed;
                    EXPECT_LT(last + from.tolerance, out)
                        << "in " << in << ", out " << out << ", speed " << speed << ", " << fps << " fps";
                    if (speed / fps >= 0.003) { EXPECT_DOUBLE_EQ(from.tolerance, 0.001); }
                }
            }
        }
    }
    // The slowest clip at 60 fps: its last frame stands for 1.999083 s, less than a
    // millisecond before source frame 60 at 2.0 s.
    const auto slowest = frame::frame_source(one_clip(0.999083, 2.0, 0.1), 0, 0, 0, 60);
    EXPECT_LT(slowest.first + 600.0 / 60 * 0.1 + slowest.tolerance, 2.0);
}
