/*
 * Cuts a time range out of a source's stored analysis. transcript checks the request, fetches the
 * source and then the analysis through the two functions it is given, and hands the audio part to
 * transcript_excerpt, which picks and caps the items. The analysis is asked for last, so a bad
 * request fails without it.
 */
#include "analysis/transcript.h"

#include <cmath>

#include "common/json_member.h"

namespace quorvelle::analysis {
namespace {

using nlohmann::json;

double number_or_zero(const json& item, const char* key) {
    if (!item.is_object()) return 0;
    auto found = item.find(key);
    return found != item.end() && found->is_number() ? found->get<double>() : 0;
}

}  // namespace

Result<model::Source> find_source(const model::Project& project, const std::string& id) {
    const model::Source* source = TRY(project.source(id));
    // The copy stays usable after the project changes, which the pointer would not.
    return *source;
}

json transcript_excerpt(const json& audio, const std::string& source_id, double start, double end) {
    json excerpt{{"alignment", "approximate"},
                 {"end", end},
                 {"language", json_member_or_null(audio, "language")},
                 {"reason", json_member_or_null(audio, "reason")},
                 {"sourceId", source_id},
                 {"start", start},
                 {"status", json_member_or_null(audio, "status")},
                 {"timeSpace", "source"},
                 {"truncated", false}};
    // Lives outside the loop over the arrays: words that take 23,900 bytes leave 100 for segments
    // and silences together.
    std::size_t total = 0;
    for (const char* name : {"words", "segments", "silences"}) {
        json list = json::array();
        const json items = json_member_or_null(audio, name);
        if (items.is_array()) {
            for (const json& item : items) {
                // For the range 10 to 20, an item from 8 to 10 is taken because its end touches
                // the start, while one from 20 to 22 is not.
                if (!(number_or_zero(item, "end") >= start && number_or_zero(item, "start") < end)) continue;
                // Counts the item's compact JSON only, without the commas and brackets around it.
                const std::size_t n = item.dump().size();
                if (total + n > excerpt_byte_limit || list.size() >= excerpt_item_limit) {
                    excerpt["truncated"] = true;
                    // Ends this array only; a shorter item of the next array may still fit in what
                    // is left.
                    break;
                }
                list.push_back(item);
                total += n;
            }
        }
        excerpt[name] = std::move(list);
    }
    return excerpt;
}

Result<json> transcript(const json& params, const std::function<Result<model::Source>(const std::string&)>& source,
                        const std::function<Result<json>(const model::Source&)>& analysis) {
    const json id = json_member_or_null(params, "sourceId");
    if (!id.is_string()) return fail("sourceId required");
    const model::Source found = TRY(source(id.get<std::string>()));
    const json start_value = json_member_or_null(params, "start");
    if (!start_value.is_number()) return fail("start required");
    const json end_value = json_member_or_null(params, "end");
    if (!end_value.is_number()) return fail("end required");
    const double start = start_value.get<double>();
    const double end = end_value.get<double>();
    // With a duration of 100, the range 30 to 110 is refused although it is only 80 seconds long.
    const bool inside = std::isfinite(start) && start >= 0 && std::isfinite(end) && end > start && end - start <= 120 &&
                        end <= found.duration;
    if (!inside) return fail("Request a source transcript range inside the source, up to 120 seconds.");
    const json record = TRY(analysis(found));
    return transcript_excerpt(json_member_or_null(record, "audio"), found.id, start, end);
}

}  // namespace quorvelle::analysis
