#include "engine/frames.h"

#include "analysis/frames_cache.h"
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
    return analysis::cached_frames(state.data_dir, source, values);
}

}  // namespace quorvelle::engine
