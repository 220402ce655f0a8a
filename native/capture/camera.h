#pragma once
// Cameras, behind a small interface: the product records V4L2 devices; the tests plug in
// a camera that generates its frames. A camera is only ever opened by an id that its own
// listing gave.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "pulse.h"

namespace quorvelle::capture {

// How a camera lays out one frame's bytes.
enum class PixelLayout { yuyv422, uyvy422, nv12, yuv420p, rgb24, bgr24, bgra, mjpeg };

struct CameraFrame {
    double pts = 0;  // host clock, when the frame was captured
    int width = 0, height = 0;
    int stride = 0;  // bytes per line of the first plane; 0 for compressed frames
    PixelLayout layout = PixelLayout::yuyv422;
    std::vector<std::uint8_t> data;
};

class CameraStream {
public:
    virtual ~CameraStream() = default;
    // No callback runs once stop() has returned.
    virtual void stop() = 0;
    // The frame rate the camera was set to.
    virtual int fps() const = 0;
};

class Cameras {
public:
    using OnFrame = std::function<void(CameraFrame)>;
    // The camera stopped delivering: `disconnected` when it went away, else `error` says why.
    using OnLost = std::function<void(bool disconnected, std::string error)>;

    virtual ~Cameras() = default;
    // The cameras present now, the default first.
    virtual std::vector<AudioDevice> list() = 0;
    // Opens and starts a camera of list(), at 30 frames a second and 1280x720 where the
    // camera offers them, never mirrored. Fails with one sentence.
    virtual Result<std::unique_ptr<CameraStream>> open(const AudioDevice& camera, OnFrame on_frame,
                                                       OnLost on_lost) = 0;
};

// The system's cameras (V4L2).
Cameras& system_cameras();

// One way a camera can deliver frames: a pixel layout at a size, and whether one of its
// frame intervals is 1/30 s.
struct CameraMode {
    PixelLayout layout = PixelLayout::yuyv422;
    int width = 0, height = 0;
    bool offers_30 = false;
};

// The mode to record: 1280x720 where the camera offers it (the first such mode offering
// 30 frames a second, else the first such mode), else the camera's `current` mode when it
// is among `modes`, else the first of `modes`. None when `modes` is empty. The order of
// `modes` is the caller's preference.
std::optional<CameraMode> choose_camera_mode(const std::vector<CameraMode>& modes,
                                             const std::optional<CameraMode>& current);

}  // namespace quorvelle::capture
