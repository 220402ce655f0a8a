/*
 * Finds the V4L2 cameras under /dev, picks a mode for the chosen one and delivers its frames to a
 * callback from a thread of its own. Listing and opening scan the nodes with the same function, so
 * an id from the list can be found again. Opening settles the format, then the rate, then maps and
 * queues the buffers, and only then starts streaming and the thread. The thread waits, dequeues,
 * copies, hands over and requeues until it is woken to stop or the device fails. Stopping joins
 * the thread before it turns streaming off, and the buffers stay mapped until the stream is
 * destroyed.
 */
#include "v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "clock.h"
#include "common/unique_fd.h"

namespace quorvelle::capture {

// Tries 720p at 30 frames per second, then 720p at another rate, then the mode the camera is
// already set to, then the first mode. Within a step the order of `modes` decides. A camera with
// YUYV 720p at only 10 and MJPEG 720p at 30 therefore gets MJPEG. The result is empty only when
// `modes` is.
std::optional<CameraMode> choose_camera_mode(const std::vector<CameraMode>& modes,
                                             const std::optional<CameraMode>& current) {
    auto is_720p = [](const CameraMode& m) { return m.width == 1280 && m.height == 720; };
    for (const auto& m : modes)
        if (is_720p(m) && m.offers_30) return m;
    for (const auto& m : modes)
        if (is_720p(m)) return m;
    // The match ignores offers_30 and returns the listed mode, so the flag comes from the camera's
    // list and not from `current`.
    if (current)
        for (const auto& m : modes)
            if (m.layout == current->layout && m.width == current->width && m.height == current->height) return m;
    if (modes.empty()) return std::nullopt;
    return modes.front();
}

namespace {

// Retries an ioctl interrupted by a signal.
int xioctl(int fd, unsigned long request, void* argument) {
    // errno is left as the last try set it, so callers can tell EAGAIN and ENODEV apart.
    int rc;
    do rc = ::ioctl(fd, request, argument);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// `id` is what a camera is selected by, `name` is what is shown, and `path` is the node to open
// now.
struct Node {
    std::string id, name, path;
};

// Scans afresh on each call, so cameras plugged in or removed since the last one are noticed.
// Nodes that cannot be opened or queried are left out.
std::vector<Node> capture_nodes() {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("video")) continue;
        std::string digits = name.substr(5);
        // At most six digits keeps std::stoi within an int.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 6) continue;
        nodes.emplace_back(std::stoi(digits), entry.path().string());
    }
    // Sorting by number puts video2 before video10, which plain path order would not. It also
    // decides which node of a shared bus keeps the bare id below.
    std::sort(nodes.begin(), nodes.end());
    std::vector<Node> cameras;
    std::set<std::string> seen;
    for (const auto& [number, path] : nodes) {
        v4l2_capability cap{};
        bool ok;
        {
            const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd) continue;
            ok = xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) == 0;
        }
        if (!ok) continue;
        // device_caps describes this one node, while capabilities covers the whole device. Without
        // the choice, a camera's metadata node could pass for a second camera.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        // The length is bounded by the array, so a field filled without a terminating zero is not
        // read past its end.
        std::string bus(reinterpret_cast<const char*>(cap.bus_info),
                        strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
        std::string card(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        std::string id = bus.empty() ? path.substr(5) : bus;
        // Nodes on the same bus would share an id. The first keeps the bus name, and a later one
        // has its node name added, such as ":video2".
        if (!seen.insert(id).second) id += ":" + path.substr(5);
        cameras.push_back({id, card.empty() ? path.substr(5) : card, path});
    }
    return cameras;
}

// The pixel formats we can convert, in the order we prefer them.
struct Format {
    std::uint32_t fourcc;
    PixelLayout layout;
};
// The order is a preference: camera_modes lists modes in it, and the mode choice takes the first
// that fits. Two codes share the mjpeg layout, so a layout alone does not name a code.
constexpr Format formats[] = {
    {V4L2_PIX_FMT_YUYV, PixelLayout::yuyv422},  {V4L2_PIX_FMT_UYVY, PixelLayout::uyvy422},
    {V4L2_PIX_FMT_NV12, PixelLayout::nv12},     {V4L2_PIX_FMT_YUV420, PixelLayout::yuv420p},
    {V4L2_PIX_FMT_MJPEG, PixelLayout::mjpeg},   {V4L2_PIX_FMT_JPEG, PixelLayout::mjpeg},
    {V4L2_PIX_FMT_RGB24, PixelLayout::rgb24},   {V4L2_PIX_FMT_BGR24, PixelLayout::bgr24},
};

std::optional<PixelLayout> layout_of(std::uint32_t fourcc) {
    for (const auto& f : formats)
        if (f.fourcc == fourcc) return f.layout;
    return std::nullopt;
}

// Finds the code to ask the driver for. A camera that offers JPEG but not MJPEG gets JPEG for the
// mjpeg layout; 0 means that nothing offered has this layout.
std::uint32_t fourcc_of(PixelLayout layout, const std::set<std::uint32_t>& offered) {
    for (const auto& f : formats)
        if (f.layout == layout && offered.contains(f.fourcc)) return f.fourcc;
    return 0;
}

bool offers_30(int fd, std::uint32_t fourcc, int width, int height) {
    v4l2_frmivalenum interval{};
    interval.pixel_format = fourcc;
    interval.width = static_cast<std::uint32_t>(width);
    interval.height = static_cast<std::uint32_t>(height);
    for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const auto& d = interval.discrete;
            // Cross-multiplying compares exactly: 1/30 and 2/60 pass, while 1001/30000 does not,
            // since 30 times 1001 is 30030. The numerator test keeps 0/0 from passing.
            if (d.numerator && d.denominator == 30 * d.numerator) return true;
        } else {
            // A range: 1/30 s lies between its shortest and longest interval.
            const auto& lo = interval.stepwise.min;
            const auto& hi = interval.stepwise.max;
            // A range is reported as a single entry, so its answer is final and the loop ends
            // here. Zero denominators are refused before the division.
            if (!lo.denominator || !hi.denominator) return false;
            double shortest = double(lo.numerator) / lo.denominator, longest = double(hi.numerator) / hi.denominator;
            return shortest <= 1.0 / 30 + 1e-9 && longest >= 1.0 / 30 - 1e-9;
        }
    }
    return false;
}

// Every convertible mode of the camera, in our format order.
std::vector<CameraMode> camera_modes(int fd, std::set<std::uint32_t>& offered) {
    // `offered` receives every code the camera reports, convertible or not; fourcc_of later looks
    // the chosen layout up in it.
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (description.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index)
        offered.insert(description.pixelformat);
    std::vector<CameraMode> modes;
    // Keyed by layout, not code, so MJPEG and JPEG at one size count once. It also drops the
    // second 1280x720 when that is the largest size of a range.
    std::set<std::tuple<int, int, int>> seen;
    for (const auto& f : formats) {
        if (!offered.contains(f.fourcc)) continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = f.fourcc;
        std::vector<std::pair<int, int>> sizes;
        for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(size.discrete.width, size.discrete.height);
                continue;
            }
            // A range of sizes: 1280x720 when it fits, and the largest.
            const auto& s = size.stepwise;
            auto fits = [&](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
                // A size must lie a whole number of steps above the minimum: 1280 with minimum 160
                // and step 16 is 70 steps. A step of 0 or 1 skips the remainder, which also avoids
                // dividing by zero.
                return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
            };
            if (fits(1280, s.min_width, s.max_width, s.step_width) && fits(720, s.min_height, s.max_height, s.step_height))
                sizes.emplace_back(1280, 720);
            sizes.emplace_back(s.max_width, s.max_height);
            break;
        }
        for (auto [w, h] : sizes) {
            if (!seen.insert({static_cast<int>(f.layout), w, h}).second) continue;
            modes.push_back({f.layout, w, h, offers_30(fd, f.fourcc, w, h)});
        }
    }
    return modes;
}

// Owns the device, its mapped buffers and the thread that reads them. The thread calls both
// callbacks, so they must not call stop or destroy the stream: the thread would be joining itself.
class V4l2Stream final : public CameraStream {
public:
    ~V4l2Stream() override {
        // The thread reads from the mappings, so it must have ended before they are unmapped.
        stop();
        for (auto& b : buffers_)
            if (b.start != MAP_FAILED) ::munmap(b.start, b.length);
    }

    // Any step may fail and return early; the destructor then undoes what was done, so a failed
    // stream only needs to be destroyed.
    Result<void> open(const Node& node, Cameras::OnFrame on_frame, Cameras::OnLost on_lost) {
        on_frame_ = std::move(on_frame);
        on_lost_ = std::move(on_lost);
        fd_.reset(::open(node.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) return fail("The camera could not be opened: " + std::string(std::strerror(errno)) + ".");
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return fail("Cannot read camera frames.");

        std::set<std::uint32_t> offered;
        auto modes = camera_modes(fd_.get(), offered);
        std::optional<CameraMode> current;
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Read before the format is set below, since this is the camera's present mode, the
        // fallback when it has no 720p.
        if (xioctl(fd_.get(), VIDIOC_G_FMT, &format) == 0)
            if (auto layout = layout_of(format.fmt.pix.pixelformat))
                current = CameraMode{*layout, int(format.fmt.pix.width), int(format.fmt.pix.height), false};
        auto mode = choose_camera_mode(modes, current);
        if (!mode) return fail("Cannot read camera frames.");

        format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = fourcc_of(mode->layout, offered);
        format.fmt.pix.width = static_cast<std::uint32_t>(mode->width);
        format.fmt.pix.height = static_cast<std::uint32_t>(mode->height);
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd_.get(), VIDIOC_S_FMT, &format) < 0) return fail("The selected device is unavailable.");
        // The driver may change the requested format and size to what it supports, so layout, size
        // and stride are taken from what it wrote back, not from `mode`.
        auto layout = layout_of(format.fmt.pix.pixelformat);
        if (!layout) return fail("Cannot read camera frames.");
        layout_ = *layout;
        width_ = static_cast<int>(format.fmt.pix.width);
        height_ = static_cast<int>(format.fmt.pix.height);
        // Compressed frames have no rows to step over, so their stride is 0. For the rest,
        // bytesperline includes any padding at the end of a row.
        stride_ = layout_ == PixelLayout::mjpeg ? 0 : static_cast<int>(format.fmt.pix.bytesperline);

        v4l2_streamparm rate{};
        rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (mode->offers_30) {
            rate.parm.capture.timeperframe = {1, 30};
            xioctl(fd_.get(), VIDIOC_S_PARM, &rate);
        }
        // The request above is only a wish, so the rate is read back. An interval of 1001/30000
        // rounds to 30; if the driver tells nothing, the default of 30 stays.
        if (xioctl(fd_.get(), VIDIOC_G_PARM, &rate) == 0 && rate.parm.capture.timeperframe.numerator > 0) {
            const auto& t = rate.parm.capture.timeperframe;
            fps_ = std::clamp(static_cast<int>(std::lround(double(t.denominator) / t.numerator)), 1, 240);
        }
        // Show the picture as the camera sees it; the editor mirrors it where asked.
        v4l2_control flip{V4L2_CID_HFLIP, 0};
        // The result is ignored, so a camera without this control still opens.
        xioctl(fd_.get(), VIDIOC_S_CTRL, &flip);

        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another count than asked, and the loop below uses the granted one.
        // With fewer than two buffers it would have none to fill while a frame is being copied.
        if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) < 0 || request.count < 2) return fail("Cannot read camera frames.");
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) < 0) return fail("Cannot read camera frames.");
            void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buffer.m.offset);
            // Added before the check, so that position i holds buffer i and the destructor sees
            // every mapping; it skips the failed ones.
            buffers_.push_back({start, buffer.length});
            // Each buffer is queued before streaming starts, so the driver has somewhere to put
            // the first frames.
            if (start == MAP_FAILED || xioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) return fail("Cannot read camera frames.");
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) return fail("The selected device is unavailable.");
        streaming_ = true;
        // Started last: everything the thread reads has been set by now, so those members need no
        // lock.
        thread_ = std::thread([this] { run(); });
        return {};
    }

    // Can be called again without effect, as the destructor does after an explicit stop. A thread
    // that ended by itself after a loss is still joined here.
    void stop() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
            thread_.join();
        }
        // Turned off only after the join, so the thread never sees the end of streaming as a
        // failure of the camera.
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
    }

    int fps() const override { return fps_; }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            // After two seconds without an event no flags are set, and the loop simply waits
            // again; a silent camera is not reported as lost.
            int ready = ::poll(fds, 2, 2000);
            if (ready < 0 && errno == EINTR) continue;
            // Tested before the camera's own errors, so a requested stop is not reported as a
            // loss.
            if (fds[1].revents) return;
            if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                on_lost_(true, {});
                return;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) < 0) {
                // The device is opened non-blocking, so a wakeup without a finished frame ends up
                // here and waits again.
                if (errno == EAGAIN) continue;
                // A device that is gone reports true without a message; any other error reports
                // false with the reason.
                if (errno == ENODEV) on_lost_(true, {});
                else on_lost_(false, "The camera stopped: " + std::string(std::strerror(errno)) + ".");
                return;
            }
            // A damaged or empty frame is dropped, but its buffer still goes back to the driver
            // below. Skipping that too would leave the driver one buffer fewer each time.
            if (!(buffer.flags & V4L2_BUF_FLAG_ERROR) && buffer.bytesused > 0 && buffer.index < buffers_.size()) {
                CameraFrame frame;
                // Drivers stamp frames on the monotonic clock, the recorder's own; others are
                // stamped as they arrive.
                bool monotonic = (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
                frame.pts = monotonic ? double(buffer.timestamp.tv_sec) + double(buffer.timestamp.tv_usec) * 1e-6
                                      : host_seconds();
                frame.width = width_;
                frame.height = height_;
                frame.stride = stride_;
                frame.layout = layout_;
                const auto* bytes = static_cast<const std::uint8_t*>(buffers_[buffer.index].start);
                // Copied because the driver may overwrite the buffer once it is queued again.
                // bytesused is the frame's real size, which varies for compressed frames, and is
                // capped at the mapping's length.
                frame.data.assign(bytes, bytes + std::min<std::size_t>(buffer.bytesused, buffers_[buffer.index].length));
                // Runs on this thread, so a slow callback delays the return of the buffer and the
                // next read.
                on_frame_(std::move(frame));
            }
            if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
                on_lost_(errno == ENODEV, "The camera stopped: " + std::string(std::strerror(errno)) + ".");
                return;
            }
        }
    }

    struct Mapped {
        void* start;
        std::size_t length;
    };
    // Closed after the body of the destructor has unmapped the buffers.
    UniqueFd fd_, wake_;
    // True from a successful start of streaming until stop turns it off, so an open that failed
    // earlier sends no stop to the driver.
    bool streaming_ = false;
    std::vector<Mapped> buffers_;
    PixelLayout layout_ = PixelLayout::yuyv422;
    int width_ = 0, height_ = 0, stride_ = 0, fps_ = 30;
    Cameras::OnFrame on_frame_;
    Cameras::OnLost on_lost_;
    std::thread thread_;
};

class V4l2Cameras final : public Cameras {
public:
    std::vector<AudioDevice> list() override { return list_cameras(); }

    Result<std::unique_ptr<CameraStream>> open(const AudioDevice& camera, OnFrame on_frame, OnLost on_lost) override {
        // The id is looked up in a new scan, so a camera whose node number has changed is still
        // found if its id is the same.
        for (const auto& node : capture_nodes()) {
            if (node.id != camera.id) continue;
            auto stream = std::make_unique<V4l2Stream>();
            // The callbacks can be moved inside the loop because both outcomes below return; no
            // later node would find them emptied.
            auto opened = stream->open(node, std::move(on_frame), std::move(on_lost));
            if (!opened) return fail(opened.error());
            return std::unique_ptr<CameraStream>(std::move(stream));
        }
        return fail("The selected camera is disconnected. Choose another device.");
    }
};

}  // namespace

std::vector<AudioDevice> list_cameras() {
    std::vector<AudioDevice> cameras;
    // The last field is true only for the first camera, as the list is still empty when it is
    // evaluated.
    for (const auto& node : capture_nodes()) cameras.push_back({node.id, node.name, cameras.empty()});
    return cameras;
}

Cameras& system_cameras() {
    // Created on first use, and the same object is returned to every caller for the rest of the
    // program.
    static V4l2Cameras cameras;
    return cameras;
}

}  // namespace quorvelle::capture
