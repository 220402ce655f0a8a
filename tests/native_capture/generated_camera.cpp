/*
 * Hands out synthetic video frames through the camera interface, from a thread that each open
 * stream starts for itself. The options, read from the environment or set by the test, decide when
 * the first frame comes, how fast the rest follow and whether the camera is reported lost. The
 * stream runs until it is stopped or lost, calling the frame and loss callbacks on that thread. It
 * also writes the first frame's time into an atomic owned by GeneratedCameras, which therefore has
 * to outlive its streams.
 */
#include "generated_camera.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "clock.h"

namespace qvtest {

using namespace quorvelle::capture;

namespace {

class GeneratedStream final : public CameraStream {
public:
    GeneratedStream(GeneratedCameraOptions options, std::atomic<double>& first_pts, Cameras::OnFrame on_frame,
                    Cameras::OnLost on_lost)
        : options_(options),
          first_pts_(first_pts),
          on_frame_(std::move(on_frame)),
          on_lost_(std::move(on_lost)),
          thread_([this] { run(); }) {}
    ~GeneratedStream() override { stop(); }

    // Joining means that no callback is still running when this returns. A second call, such as
    // the destructor's after an explicit stop, finds nothing left to join.
    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int fps() const override { return options_.fps; }

private:
    void run() {
        const double opened = host_seconds();
        const double first = opened + options_.first_frame_delay;
        for (long n = 0; !stopping_; ++n) {
            // Each due time counts from the first frame, not from the previous one, so sleeping
            // late does not add up: at 30 fps frame 90 is due 3 s after frame 0.
            const double due = first + double(n) / options_.fps;
            while (!stopping_ && host_seconds() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stopping_) return;
            if (options_.lost_after && host_seconds() - opened >= *options_.lost_after) {
                on_lost_(true, {});
                return;
            }
            CameraFrame frame;
            frame.pts = host_seconds();
            frame.width = 1280;
            frame.height = 720;
            frame.stride = 1280 * 2;
            frame.layout = PixelLayout::yuyv422;
            frame.data.resize(std::size_t(frame.stride) * frame.height);
            // Every row is the same: one row drawn, then copied down.
            const int bar = int(n * 8 % 1280);
            auto* first_row = frame.data.data();
            for (int x = 0; x < frame.width; ++x) {
                bool on_bar = x >= bar && x < bar + 40;
                // The ramp climbs from 16 at the left edge to 16 + 199 = 215 at x = 1279, so the
                // bar's 235 stands out everywhere.
                first_row[x * 2] = static_cast<std::uint8_t>(on_bar ? 235 : 16 + (x * 200) / 1280);
                first_row[x * 2 + 1] = 128;
            }
            for (int y = 1; y < frame.height; ++y)
                std::copy(first_row, first_row + frame.stride, frame.data.data() + std::size_t(y) * frame.stride);
            double expected = 0;
            // Zero means that no frame was handed out yet, so the exchange succeeds for the first
            // frame and leaves the time alone after that.
            first_pts_.compare_exchange_strong(expected, frame.pts);
            on_frame_(std::move(frame));
        }
    }

    GeneratedCameraOptions options_;
    std::atomic<double>& first_pts_;
    Cameras::OnFrame on_frame_;
    Cameras::OnLost on_lost_;
    std::atomic<bool> stopping_{false};
    // Declared last because the thread starts in the initializer list and uses the members above,
    // which must be constructed by then.
    std::thread thread_;
};

std::optional<double> seconds_variable(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::atof(v);
}

}  // namespace

GeneratedCameraOptions generated_camera_options_from_environment() {
    GeneratedCameraOptions options;
    options.first_frame_delay = seconds_variable("QV_TEST_CAMERA_DELAY").value_or(0);
    options.lost_after = seconds_variable("QV_TEST_CAMERA_LOST_AFTER");
    return options;
}

std::vector<AudioDevice> GeneratedCameras::list() { return {{generated_camera_id, "Generated Camera", true}}; }

quorvelle::Result<std::unique_ptr<CameraStream>> GeneratedCameras::open(const AudioDevice& camera, OnFrame on_frame,
                                                                        OnLost on_lost) {
    if (camera.id != generated_camera_id) return quorvelle::fail("The selected camera is disconnected. Choose another device.");
    return std::unique_ptr<CameraStream>(
        std::make_unique<GeneratedStream>(options_, first_pts_, std::move(on_frame), std::move(on_lost)));
}

}  // namespace qvtest
