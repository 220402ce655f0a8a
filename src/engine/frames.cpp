#include "engine/frames.h"

#include "analysis/frames_cache.h"
#include "common/utf8.h"
#include "drive/bound.h"
#include "engine/import.h"
#include "engine/params.h"

namespace quorvelle::engine {

Fallible<nlohmann::json> frames(AppState& state, const nlohmann::json& params) {
    auto source_id = TRY(string(params, "sourceId"));
    auto source = TRY(find_source(state, source_id));
    const nlohmann::json* times = json_member(params, "times");
    if (times == nullptr || !times->is_array()) return fail("times must be an array");
    std::vector<double> values;
    values.reserve(times->size());
    for (const auto& time : *times) {
        if (!time.is_number()) return fail("times must contain numbers");
        values.push_back(time.get<double>());
    }
    // The decode reads the source on its drive: a drive that does not answer refuses the
    // request within the bound rather than holding it (and its connection) for as long as
    // the drive stays silent. The work owns what it touches; past the bound it goes on alone.
    std::function<Fallible<nlohmann::json>()> work = [data_dir = state.data_dir, source, values] {
        return analysis::cached_frames(data_dir, source, values);
    };
    auto done = drive::while_drive_answers(std::filesystem::path(source.path), std::move(work));
    if (!done)
        return fail(done.error().holding(source.path) + ", so its frames were not read; try again once the drive "
                    "answers.");
    return std::move(*done);
}

}  // namespace quorvelle::engine
