/*
 * Shrinks a JPEG data URL by piping its decoded bytes through ffmpeg, with stricter settings on
 * each pass, until the result fits the byte limit. Images already small enough skip ffmpeg. Only
 * an oversized result leads to another pass; a failed or timed-out run ends the call, so three
 * slow passes can take about 45 s.
 */
#include "media/hosted_frame.h"

#include <array>

#include "common/base64.h"
#include "media/tools.h"
#include "process/process.h"

namespace quorvelle::media {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view prefix = "data:image/jpeg;base64,";
// Counts Base64 characters, not bytes: 2,800,000 of them decode to at most 2,100,000 bytes. It is
// checked before decoding, so longer input is never decoded.
constexpr std::size_t max_base64 = 2'800'000;
constexpr std::size_t max_jpeg = 200'000;
constexpr auto attempt_limit = 15s;

struct Attempt {
    int largest_side;
    int quality;
};
// Ordered from best to worst picture, since the first fit wins; a higher ffmpeg quality number
// means stronger compression.
constexpr std::array<Attempt, 3> attempts = {{{1024, 8}, {768, 12}, {512, 16}}};

}  // namespace

Result<std::string> hosted_frame(std::string_view data_url) {
    if (data_url.size() < prefix.size() || data_url.substr(0, prefix.size()) != prefix) return fail("Expected a JPEG frame");
    std::string_view encoded = data_url.substr(prefix.size());
    if (encoded.size() > max_base64) return fail("Inspection frame is too large");
    auto jpeg = base64_decode(encoded);
    if (!jpeg) return fail("Invalid inspection frame");
    if (jpeg->size() <= max_jpeg) return std::string(data_url);

    for (const auto& attempt : attempts) {
        std::string side = std::to_string(attempt.largest_side);
        // The min() terms prevent enlarging, and the single quotes keep their commas from ending
        // the filter. At side 1024, a 4000×3000 picture becomes 1024×768.
        std::string scale = "scale=w='min(" + side + ",iw)':h='min(" + side + ",ih)':force_original_aspect_ratio=decrease";
        process::Command command{binary("ffmpeg").string(),
                                 {"-hide_banner", "-loglevel", "error", "-f", "image2pipe", "-c:v", "mjpeg", "-i", "pipe:0",
                                  "-frames:v", "1", "-vf", scale, "-q:v", std::to_string(attempt.quality), "-f", "image2pipe",
                                  "-c:v", "mjpeg", "pipe:1"}};
        // Each pass starts from the original bytes, so losses do not add up.
        auto run = process::run(command, process::RunOptions{.timeout = attempt_limit, .input = *jpeg});
        if (!run) {
            if (run.error().kind == process::Failure::timeout) return fail("Hosted frame preparation timed out");
            return fail("Could not prepare hosted frame");
        }
        const std::string& out = run->out;
        // A JPEG starts with FF D8; without the casts, a signed char would never equal 0xFF.
        if (!run->exit.success() || out.size() < 2 || static_cast<unsigned char>(out[0]) != 0xFF ||
            static_cast<unsigned char>(out[1]) != 0xD8) {
            return fail("Could not prepare hosted frame");
        }
        if (out.size() > max_jpeg) continue;
        return std::string(prefix) + base64_encode(out);
    }
    return fail("Hosted frame could not fit the inspection limit");
}

}  // namespace quorvelle::media
