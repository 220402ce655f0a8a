#pragma once
// A camera that generates its frames (1280x720 YUYV, a bar sweeping across a grey
// ramp), for tests on machines without a camera. It exists only in test programs.

#include <atomic>
#include <optional>

#include "camera.h"

namespace qvtest {

struct GeneratedCameraOptions {
    double first_frame_delay = 0;     // seconds from open to the first frame
    std::optional<double> lost_after;  // seconds from open until the camera "unplugs"
    int fps = 30;
};

// QV_TEST_CAMERA_DELAY and QV_TEST_CAMERA_LOST_AFTER (seconds) of the environment.
GeneratedCameraOptions generated_camera_options_from_environment();

inline constexpr const char* generated_camera_id = "generated-camera";

class GeneratedCameras final : public quorvelle::capture::Cameras {
public:
    explicit GeneratedCameras(GeneratedCameraOptions options) : options_(options) {}
    std::vector<quorvelle::capture::AudioDevice> list() override;
    quorvelle::Result<std::unique_ptr<quorvelle::capture::CameraStream>> open(
        const quorvelle::capture::AudioDevice& camera, OnFrame on_frame, OnLost on_lost) override;
    // The host time of the first frame handed out, once there was one.
    std::optional<double> first_frame_pts() const {
        double v = first_pts_.load();
        return v > 0 ? std::optional<double>(v) : std::nullopt;
    }

private:
    GeneratedCameraOptions options_;
    std::atomic<double> first_pts_{0};
};

}  // namespace qvtest
