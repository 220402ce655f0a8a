#include "v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace quorvelle::capture {

std::vector<AudioDevice> list_cameras() {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("video")) continue;
        std::string digits = name.substr(5);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 6) continue;
        nodes.emplace_back(std::stoi(digits), entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<AudioDevice> cameras;
    std::set<std::string> seen;
    for (const auto& [number, path] : nodes) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (!ok) continue;
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
        std::string bus(reinterpret_cast<const char*>(cap.bus_info),
                        strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
        std::string card(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        std::string id = bus.empty() ? path.substr(5) : bus;
        if (!seen.insert(id).second) id += ":" + path.substr(5);
        cameras.push_back({id, card.empty() ? path.substr(5) : card, cameras.empty()});
    }
    return cameras;
}

}  // namespace quorvelle::capture
