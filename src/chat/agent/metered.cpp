/*
 * Wraps the sending of one model request in the checks and bookkeeping of a run. Before sending,
 * completion looks for a cancel and for three identical failed receipts, then rewrites the images
 * of tool outputs. While the request is out, a callback polls the run's cancel signal. An answer
 * is recorded in the run and persisted before the caller gets it, and the run object is the state
 * these steps share.
 */
#include "chat/agent/metered.h"

#include <atomic>

#include "chat/agent/traces.h"
#include "common/json_member.h"
#include "engine/app_state.h"

namespace quorvelle::chat::agent::metered {
namespace {

using nlohmann::json;

// What repeated_tool_failure looks at: the record's last three receipts, whole (failed
// ones read back from their texts), without a copy of the rest of the record.
json last_receipts(runs::Run& run) {
    json tools = json::array();
    std::vector<std::shared_ptr<const std::string>> texts;
    {
        // The lock covers only the copying of three receipts and their text pointers; parsing
        // waits until it is released.
        std::lock_guard lock(run.record_mutex);
        const json& record = run.record;
        auto found = record.is_object() ? record.find("tools") : record.end();
        if (found == record.end() || !found->is_array() || found->size() < 3) return json::object();
        // With five receipts this copies indexes 2, 3 and 4. receipt_texts may be shorter than the
        // list, and a null pointer then keeps the record's own copy in use.
        for (std::size_t i = found->size() - 3; i < found->size(); ++i) {
            tools.push_back((*found)[i]);
            texts.push_back(i < run.receipt_texts.size() ? run.receipt_texts[i] : nullptr);
        }
    }
    for (std::size_t k = 0; k < tools.size(); ++k) {
        if (texts[k] && json_member_or_null(tools[k], "status") == "error") tools[k] = json::parse(*texts[k]);
    }
    return json{{"tools", std::move(tools)}};
}

}  // namespace

Metered::Metered(Send send, std::shared_ptr<engine::AppState> state, std::shared_ptr<runs::Run> run)
    : send_(std::move(send)), state_(std::move(state)), run_(std::move(run)) {}

Result<responses::CompletionResponse> Metered::completion(responses::CompletionRequest request) {
    if (run_->cancel_requested.load(std::memory_order_acquire)) return fail("Stopped");
    if (auto repeated = repeated_tool_failure(last_receipts(*run_))) return fail(*repeated);
    adapt_openrouter_images(request);
    std::atomic<bool> stopped{false};
    // Once the signal has been taken, stopped stays true, so later polls and the check after send_
    // agree whatever take answers next.
    auto cancel = [&] {
        if (run_->cancel_signal.take()) stopped = true;
        return stopped.load();
    };
    auto response = send_(std::move(request), cancel);
    // Tested before the response's own error, so a cancelled request reports the stop. An answer
    // that arrived anyway is dropped unrecorded.
    if (stopped.load()) return fail("Stopped. Submitted AI requests may still use allowance.");
    if (!response) return response;
    // Recording comes first so that the write includes this answer. If the write fails, the caller
    // gets that failure instead of the answer.
    traces::record(*run_, response->output);
    TRY(runs::persist(*state_, *run_));
    return response;
}

Result<responses::CompletionResponse> Metered::stream(responses::CompletionRequest) {
    return fail("Use the metered completion path");
}

std::optional<std::string> repeated_tool_failure(const json& record) {
    json receipts = json_member_or_null(record, "tools");
    if (!receipts.is_array() || receipts.size() < 3) return std::nullopt;
    const json& a = receipts[receipts.size() - 3];
    const json& b = receipts[receipts.size() - 2];
    const json& c = receipts[receipts.size() - 1];
    for (const json* receipt : {&a, &b, &c}) {
        if (json_member_or_null(*receipt, "status") != "error") return std::nullopt;
    }
    // Comparing a and b with c is enough to make all three equal. Three failures of one tool with
    // different params are not a repeat.
    for (const json* receipt : {&a, &b}) {
        for (const char* key : {"name", "params", "result"}) {
            if (json_member_or_null(*receipt, key) != json_member_or_null(c, key)) return std::nullopt;
        }
    }
    json name = json_member_or_null(c, "name");
    json error = json_member_or_null(json_member_or_null(c, "result"), "error");
    return "Stopped after three identical failed " + (name.is_string() ? name.get<std::string>() : "tool") +
           " calls. Completed edits are preserved. " +
           (error.is_string() ? error.get<std::string>() : "Inspect the tool receipts.");
}

void adapt_openrouter_images(responses::CompletionRequest& request) {
    using responses::Part;
    using responses::PartKind;
    std::vector<Part> extra;
    for (auto& item : request.input) {
        if (item.kind != responses::ItemKind::function_call_output) continue;
        bool has_image = false;
        for (const auto& part : item.parts) has_image = has_image || part.kind == PartKind::image;
        if (!has_image) continue;
        std::vector<Part> kept;
        for (auto& part : item.parts) {
            // Text parts are copied along with the images, so an output of text and image leaves
            // text and note in place and sends text and image in the user message.
            extra.push_back(part);
            if (part.kind != PartKind::image) kept.push_back(part);
        }
        kept.push_back(Part::of_text(images_note));
        item.parts = std::move(kept);
    }
    // Appended after the loop, since growing request.input inside it would invalidate the
    // iteration.
    if (!extra.empty()) request.input.push_back(responses::Item::message("user", std::move(extra)));
}

}  // namespace quorvelle::chat::agent::metered
