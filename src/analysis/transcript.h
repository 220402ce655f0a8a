#pragma once
// Transcript excerpts: the words, segments and silences of a source's analysis that
// overlap a range of at most 120 source seconds, capped so an answer stays small enough
// for a model's context.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

inline constexpr std::size_t excerpt_item_limit = 1000;   // per array
inline constexpr std::size_t excerpt_byte_limit = 24000;  // compact JSON of all items together

// A copy of the source with id `id` (exact match) in `project`, else
// "Source <id> does not exist".
Result<model::Source> find_source(const model::Project& project, const std::string& id);

// The excerpt of `audio` (an audio object, or null) over [start, end): keys alignment
// ("approximate"), end, language, reason, segments, silences, sourceId, start, status
// (each copied from the audio object, null when absent), timeSpace ("source"), truncated,
// words. An item overlaps when its end >= start and its start < end (a missing or
// non-number member counts as 0). Items are copied as stored, in order, words first,
// then segments, then silences, sharing one byte budget; the first item that would pass
// a limit sets `truncated` and ends that array. Never fails.
nlohmann::json transcript_excerpt(const nlohmann::json& audio, const std::string& source_id, double start, double end);

// media.transcript: checks, first failure wins, "sourceId required", the source lookup's
// failure, "start required", "end required" (each must be a JSON number), then the range
// (start finite and >= 0, end finite, start < end, end - start <= 120, end <= the source's
// duration) else "Request a source transcript range inside the source, up to 120
// seconds."; then waits for the source's analysis record (its failure is returned) and
// cuts the excerpt from its `audio`.
Result<nlohmann::json> transcript(const nlohmann::json& params,
                                  const std::function<Result<model::Source>(const std::string&)>& source,
                                  const std::function<Result<nlohmann::json>(const model::Source&)>& analysis);

}  // namespace quorvelle::analysis
