/*
 * Turns one response's output items into trace entries in the run's JSON record. Candidate texts
 * are gathered before locking; then, under the record mutex, the space left for the run is
 * recounted from the stored traces, and texts are cut to fit and appended in item order.
 */
#include "chat/agent/traces.h"

#include <string>
#include <utility>

#include "chat/agent/text.h"
#include "common/utf8.h"

namespace quorvelle::chat::agent::traces {

void record(runs::Run& run, const std::vector<responses::Item>& output) {
    std::vector<std::pair<const char*, std::string>> candidates;
    for (const auto& item : output) {
        if (item.kind == responses::ItemKind::message) {
            for (const auto& part : item.parts) {
                if (part.kind == responses::PartKind::text) candidates.emplace_back("commentary", part.text);
            }
        } else if (item.kind == responses::ItemKind::reasoning) {
            for (const auto& summary : item.summaries) candidates.emplace_back("summary", summary);
            for (const auto& reasoning : item.reasoning_texts) candidates.emplace_back("reasoning", reasoning);
        }
    }

    std::lock_guard lock(run.record_mutex);
    auto& record = run.record;
    // Read once, so the traces of this call share one value: with two tools recorded so far, each
    // gets beforeTool 2.
    std::size_t before_tool = record.contains("tools") && record["tools"].is_array() ? record["tools"].size() : 0;
    if (!record.contains("traces") || !record["traces"].is_array()) record["traces"] = nlohmann::json::array();
    auto& traces = record["traces"];
    std::size_t used = 0;
    for (const auto& trace : traces) {
        if (trace.is_object() && trace.contains("text") && trace["text"].is_string())
            used += text::length(trace["text"].get_ref<const std::string&>());
    }
    // Testing first keeps the unsigned subtraction from wrapping around when the stored text
    // already exceeds the limit.
    std::size_t left = used >= run_limit ? 0 : run_limit - used;
    for (const auto& [kind, candidate] : candidates) {
        if (utf8::trim(candidate).empty()) continue;
        if (left == 0) {
            // No space is left for a nonblank text, so the last stored trace carries the mark,
            // even if it was kept whole itself.
            if (!traces.empty() && traces.back().is_object()) traces.back()["truncated"] = true;
            break;
        }
        std::string kept = text::prefix(candidate, std::min(left, trace_limit));
        nlohmann::json trace = {{"id", traces.size()}, {"kind", kind}, {"text", kept}, {"beforeTool", before_tool}};
        if (kept.size() < candidate.size()) trace["truncated"] = true;
        left -= text::length(kept);
        traces.push_back(std::move(trace));
    }
}

}  // namespace quorvelle::chat::agent::traces
