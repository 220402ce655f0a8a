// Which of a camera's modes a take records: 1280x720 where offered, at 30 frames a second
// where that size allows it, else what the camera is already set to.

#include <gtest/gtest.h>

#include "camera.h"

using namespace quorvelle::capture;

namespace {

CameraMode mode(PixelLayout layout, int w, int h, bool offers_30) { return {layout, w, h, offers_30}; }

bool same(const std::optional<CameraMode>& a, const CameraMode& b) {
    return a && a->layout == b.layout && a->width == b.width && a->height == b.height && a->offers_30 == b.offers_30;
}

}  // namespace

TEST(CameraMode, PrefersTheHdSizeAtThirtyFramesThenTheCurrentMode) {
    const auto yuyv_vga = mode(PixelLayout::yuyv422, 640, 480, true);
    const auto yuyv_hd_slow = mode(PixelLayout::yuyv422, 1280, 720, false);
    const auto mjpeg_hd = mode(PixelLayout::mjpeg, 1280, 720, true);
    const auto mjpeg_full = mode(PixelLayout::mjpeg, 1920, 1080, true);
    const auto yuyv_small = mode(PixelLayout::yuyv422, 320, 240, false);
    struct Case {
        const char* what;
        std::vector<CameraMode> modes;
        std::optional<CameraMode> current;
        CameraMode expected;
    };
    const Case cases[] = {
        // Uncompressed 720p only reaches 10 fps over USB 2; the compressed one reaches 30.
        {"hd at 30 wins over the preferred layout", {yuyv_vga, yuyv_hd_slow, mjpeg_hd}, yuyv_vga, mjpeg_hd},
        {"hd without 30 still wins over other sizes", {yuyv_vga, yuyv_hd_slow, mjpeg_full}, yuyv_vga, yuyv_hd_slow},
        {"no hd: the camera keeps its current mode", {yuyv_vga, mjpeg_full, yuyv_small}, mjpeg_full, mjpeg_full},
        {"no hd, current not convertible: the first mode", {yuyv_small, yuyv_vga}, std::nullopt, yuyv_small},
        {"a current mode absent from the list is not used",
         {yuyv_vga},
         mode(PixelLayout::bgra, 800, 600, false),
         yuyv_vga},
    };
    for (const auto& c : cases) EXPECT_TRUE(same(choose_camera_mode(c.modes, c.current), c.expected)) << c.what;
    EXPECT_FALSE(choose_camera_mode({}, yuyv_vga));
}
