#include "chat/commands.h"

#include <chrono>
#include <thread>

#include "chat/agent/runs.h"
#include "engine/app_state.h"
#include "engine/history.h"

namespace quorvelle::chat {

nlohmann::json status(bool account_configured) {
    return nlohmann::json{{"available", account_configured}, {"mediaPolicy", "boundedFramesAndTranscript"}};
}

Result<nlohmann::json> route(bool account_configured, nlohmann::json request) {
    if (!request.is_object() && !request.is_null()) return fail("Chat request parameters must be an object.");
    if (!account_configured) return fail("AI is not configured in this build.");
    if (!request.is_object()) request = nlohmann::json::object();
    request["provider"] = "hosted";
    request["model"] = model_id;
    request["visualContext"] = true;
    request["visualMode"] = "frames";
    return request;
}

Result<nlohmann::json> send(const std::shared_ptr<engine::AppState>& state, nlohmann::json params) {
    auto routed = TRY(route(state->account->configured(), std::move(params)));
    auto started = TRY(agent::runs::start_routed(state, std::move(routed)));
    auto run = state->chat_runs.find(started["id"].get<std::string>());
    if (!run) return fail("Unknown chat run");
    for (;;) {
        // Waiting reads the status alone; the record is copied once, when the run ended.
        if (run->status() == "running") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto record = TRY(state->chat_runs.poll(started));
        if (record.value("status", nlohmann::json()) != "running") {
            if (record["status"] == "error") {
                const auto& message = record["message"];
                return fail(message.is_string() ? message.get<std::string>() : std::string("Agent failed"));
            }
            record["state"] = TRY(engine::to_value(state->snapshot()));
            return record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvelle::chat
