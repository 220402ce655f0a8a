#include "chat/agent/runs.h"

namespace quorvelle::chat {

nlohmann::json status(bool account_configured) {
    return nlohmann::json{{"available", account_configured}, {"mediaPolicy", "boundedFramesAndTranscript"}};
}

Result<void> route(bool account_configured, nlohmann::json& request) {
    if (!account_configured) return fail("AI is not configured in this build.");
    if (!request.is_object()) request = nlohmann::json::object();
    request["provider"] = "hosted";
    request["model"] = "openai/gpt-6-luna";
    request["visualContext"] = true;
    request["visualMode"] = "frames";
    return {};
}

}  // namespace quorvelle::chat

namespace quorvelle::chat::agent::runs {

Result<std::shared_ptr<Run>> Runs::find(const nlohmann::json& params) {
    if (!params.is_object() || !params.contains("id") || !params["id"].is_string()) return fail("id is required");
    std::lock_guard lock(mutex_);
    auto it = runs_.find(params["id"].get<std::string>());
    if (it == runs_.end()) return fail("Unknown chat run");
    return it->second;
}

Result<nlohmann::json> Runs::poll(const nlohmann::json& params) {
    auto run = TRY(find(params));
    std::lock_guard lock(run->record_mutex);
    return run->record;
}

Result<nlohmann::json> Runs::cancel(const nlohmann::json& params) {
    auto run = TRY(find(params));
    std::lock_guard lock(run->record_mutex);
    run->cancelled = true;
    return nlohmann::json{{"id", params["id"]}};
}

}  // namespace quorvelle::chat::agent::runs
