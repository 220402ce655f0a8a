#include "model/project.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace quorvelle::model {

namespace {

// Fills the buffer from the kernel's random source. getrandom only fails for a bad
// buffer or while interrupted; there is no fallback to a weaker generator.
void random_bytes(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string id() {
    std::array<unsigned char, 16> bytes;
    random_bytes(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string_view to_string(MediaKind kind) {
    return kind == MediaKind::audio ? "audio" : "video";
}

const CursorTrack& empty_cursor() {
    static const CursorTrack empty = std::make_shared<const std::vector<CursorPoint>>();
    return empty;
}

CursorTrack make_cursor(std::vector<CursorPoint> samples) {
    if (samples.empty()) return empty_cursor();
    return std::make_shared<const std::vector<CursorPoint>>(std::move(samples));
}

bool operator==(const Source& a, const Source& b) {
    if (a.cursor != b.cursor) {
        const auto& left = a.cursor ? *a.cursor : *empty_cursor();
        const auto& right = b.cursor ? *b.cursor : *empty_cursor();
        if (left != right) return false;
    }
    return a.kind == b.kind && a.recording == b.recording && a.id == b.id &&
           a.name == b.name && a.path == b.path && a.duration == b.duration &&
           a.width == b.width && a.height == b.height && a.fps == b.fps &&
           a.has_audio == b.has_audio && a.thumbnail == b.thumbnail;
}

bool operator==(const Project& a, const Project& b) {
    return a.schema_version == b.schema_version && a.revision == b.revision && a.id == b.id &&
           a.name == b.name && a.sources == b.sources && a.clips == b.clips &&
           a.audio_clips == b.audio_clips && a.zooms == b.zooms && a.style == b.style &&
           a.caption_style == b.caption_style;
}

Project Project::make_default() {
    Project project;
    project.schema_version = current_schema_version;
    project.id = model::id();
    project.name = "Untitled recording";
    return project;
}

}  // namespace quorvelle::model
