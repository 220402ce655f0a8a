#include "analysis/frames_cache.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "analysis/fingerprint.h"
#include "common/file.h"
#include "media/frames.h"
#include "process/process.h"

namespace quorvelle::analysis {

std::string frame_file_name(double time) {
    static constexpr char digits[] = "0123456789abcdef";
    auto bits = std::bit_cast<std::uint64_t>(time);
    std::string name(16, '0');
    for (int i = 15; i >= 0; --i, bits >>= 4) name[static_cast<std::size_t>(i)] = digits[bits & 0xF];
    return name + ".json";
}

Result<nlohmann::json> cached_frames(const std::filesystem::path& data_dir, const model::Source& source,
                                     const std::vector<double>& times) {
    bool valid = !times.empty() && times.size() <= 6;
    for (double t : times) valid = valid && std::isfinite(t) && t >= 0 && t <= source.duration;
    if (!valid) return fail("Choose 1–6 timestamps inside the source duration");

    auto key = TRY(identity(source));
    auto folder = data_dir / "analysis" / "frames-v2-pts" / hash_hex(key);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error(error.value()));

    auto frames = nlohmann::json::array();
    for (double t : times) {
        auto file = folder / frame_file_name(t);
        if (auto bytes = read_file(file)) {
            try {
                frames.push_back(nlohmann::json::parse(*bytes));
            } catch (const nlohmann::json::exception& e) {
                return fail(e.what());
            }
            continue;
        }
        auto extracted = TRY(media::frames(source, {t}));
        auto frame = media::to_json(extracted.front());
        if (auto written = write_json(file, frame); !written) return fail(written.error());
        frames.push_back(std::move(frame));
    }
    return nlohmann::json{{"frames", std::move(frames)}, {"sourceId", source.id}};
}

}  // namespace quorvelle::analysis
