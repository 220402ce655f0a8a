/*
 * Turns a project's resolved captions into PNG pictures and a timed list of them. prepare collects
 * the frame numbers at which the on-screen text can change, sorts them into cuts and treats the
 * stretch between two neighbouring cuts as one span with one text. A text not met before goes
 * through picture and then write_file, while a repeated text reuses the file already named in the
 * map. The list grows in memory span by span and is written last, after the pictures it names.
 */
#include "captions/export/burn_in.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "captions/raster/render.h"
#include "captions/resolve.h"
#include "common/failure.h"
#include "common/unique_fd.h"

namespace quorvelle::captions::exports {

namespace {

// A frame number from seconds x frames-per-second, rounded up; negative (and NaN) gives 0
// and anything past the unsigned range saturates.
std::uint64_t frame_at(double frames) {
    // Rounding up picks the first frame that is not before the given moment: 1.01 s at 30 fps is
    // 30.3, so frame 31.
    const double rounded = std::ceil(frames);
    if (!(rounded > 0)) return 0;
    // The literal becomes 2^64 as a double, so the cast below only sees values that fit;
    // converting a larger one would be undefined behaviour.
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// Creates or replaces a file with the bytes; a failure is the operating system's text.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(std::error_code(errno, std::system_category()).message());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from done until the whole
        // buffer is out.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::error_code(errno, std::system_category()).message());
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed here rather than by the owner: a deferred write error can surface at close.
    if (::close(fd.release()) != 0) return fail(std::error_code(errno, std::system_category()).message());
    return {};
}

// The full-frame picture of one on-screen text, encoded as PNG.
Result<std::vector<std::uint8_t>> picture(const std::string& text, const model::CaptionStyle& style,
                                          std::uint32_t width, std::uint32_t height) {
    // Zero bytes are fully transparent pixels, so an empty text yields a clear picture. The cast
    // comes first so that the product is not computed in 32 bits.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4, 0);
    if (!text.empty()) {
        const raster::Bitmap box = TRY(raster::render(text, style, width, height));
        // Clips the box at the right edge: with width 1920, x 1900 and a box 100 wide, 20 columns
        // are copied. The inner min keeps the unsigned subtraction from wrapping when x lies past
        // the frame.
        const std::size_t columns = std::min<std::size_t>(box.width, width - std::min(box.x, width));
        for (std::uint32_t row = 0; row < box.height && box.y + row < height; ++row) {
            const std::uint8_t* from = box.rgba.data() + static_cast<std::size_t>(row) * box.width * 4;
            std::uint8_t* to = frame.data() + (static_cast<std::size_t>(box.y + row) * width + box.x) * 4;
            std::copy_n(from, columns * 4, to);
        }
    }
    return raster::png(width, height, frame);
}

}  // namespace

Result<std::optional<std::filesystem::path>> prepare(const model::Project& project,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps,
                                                     const std::filesystem::path& folder,
                                                     const std::atomic<bool>& cancel) {
    const std::vector<model::ResolvedCue> placed = resolve(project);
    if (!project.caption_style.visible || placed.empty()) return std::nullopt;

    // At least 1, because the rate is also a divisor below.
    const double rate = std::max<std::uint32_t>(fps, 1);
    // Rounded up, so a partial last frame counts: 10.01 s at 30 fps gives 301 frames.
    const std::uint64_t total = frame_at(project.duration() * rate);
    std::vector<std::uint64_t> cuts{0, total};
    cuts.reserve(placed.size() * 2 + 2);
    for (const model::ResolvedCue& caption : placed) {
        // A caption from 1.0 s to 2.5 s at 30 fps adds cuts 30 and 75. Only the end is limited to
        // total; a start beyond it is dealt with in the span loop.
        cuts.push_back(frame_at(caption.start * rate));
        cuts.push_back(std::min(total, frame_at(caption.end * rate)));
    }
    std::sort(cuts.begin(), cuts.end());
    // Removing duplicates makes every span at least one frame long; unique only drops neighbours,
    // so the sort has to come first.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::string list = "ffconcat version 1.0\n";
    const std::string framerate_line = fmt::format("option framerate {}\n", std::max<std::uint32_t>(fps, 1));
    std::map<std::string, std::string> pictures;  // on-screen text -> picture file name
    std::string last_file_line;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cancel.load(std::memory_order_acquire)) return fail(export_cancelled_sentence);
        const std::uint64_t a = cuts[k], b = cuts[k + 1];
        // Skips spans made by captions starting past the end. Since total is itself a cut, a span
        // that begins before it cannot run beyond it.
        if (a >= total) continue;
        const double t = static_cast<double>(a) / rate;
        std::string text;
        bool first = true;
        for (const model::ResolvedCue& caption : placed) {
            // The microsecond absorbs rounding in a / rate. With one caption ending and another
            // starting at 1.0 s, frame 30 is tested at 1.000001 and shows only the second.
            if (caption.start <= t + 0.000001 && t + 0.000001 < caption.end) {
                if (!first) text += '\n';
                text += caption.text;
                first = false;
            }
        }
        auto found = pictures.find(text);
        // Style and size are fixed for the whole call, so the text alone identifies a picture.
        if (found == pictures.end()) {
            const std::string name = fmt::format("caption-{}.png", pictures.size());
            const auto bytes = TRY(picture(text, project.caption_style, width, height));
            const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (auto written = write_file(folder / name, view); !written)
                return fail(std::move(written.error()));
            // Added only after the file is written; the map's size then supplies the next unused
            // number.
            found = pictures.emplace(text, name).first;
        }
        last_file_line = fmt::format("file '{}'\n", found->second);
        list += last_file_line;
        list += framerate_line;
        // A span of 45 frames at 30 fps is written as 1.500000000 seconds.
        list += fmt::format("duration {:.9f}\n", static_cast<double>(b - a) / rate);
    }
    // ffmpeg's concat demuxer drops the last entry's duration; repeating the last picture
    // keeps the final span on screen to the end.
    if (!last_file_line.empty()) {
        list += last_file_line;
        list += framerate_line;
    }
    const std::filesystem::path path = folder / list_name;
    if (auto written = write_file(path, list); !written) return fail(std::move(written.error()));
    return path;
}

}  // namespace quorvelle::captions::exports
