#include "chat/commands.h"

#include <chrono>
#include <thread>

#include "account/config.h"
#include "chat/agent/runs.h"
#include "engine/app_state.h"
#include "engine/history.h"

namespace quorvelle::chat {

nlohmann::json status(bool account_configured) {
    return nlohmann::json{{"available", account_configured}, {"mediaPolicy", "boundedFramesAndTranscript"}};
}

Result<nlohmann::json> route(bool account_configured, nlohmann::json request) {
    if (!request.is_object() && !request.is_null()) return fail("Chat request parameters must be an object.");
    if (!account_configured) return fail(std::string("AI is not configured in this build. ") + account::configure_advice);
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
    auto run = agent::runs::table(*state).find(started["id"].get<std::string>());
    if (!run) return fail("Unknown chat run");
    // The worker ends the record and writes it before it says it has ended; the run then
    // leaves the table, but this reference keeps its record to copy once.
    while (!run->worker_ended.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nlohmann::json record = run->copy();
    if (record["status"] == "error") {
        const auto& message = record["message"];
        return fail(message.is_string() ? message.get<std::string>() : std::string("Agent failed"));
    }
    record["state"] = TRY(engine::to_value(state->snapshot()));
    return record;
}

namespace {

using Params = nlohmann::json;

Result<nlohmann::json> chat_status(const std::shared_ptr<engine::AppState>& state, Params&) {
    return status(state->account->configured());
}

Result<nlohmann::json> chat_start(const std::shared_ptr<engine::AppState>& state, Params& params) {
    return agent::runs::start(state, std::move(params));
}

Result<nlohmann::json> chat_send(const std::shared_ptr<engine::AppState>& state, Params& params) {
    return send(state, std::move(params));
}

Result<nlohmann::json> chat_history(const std::shared_ptr<engine::AppState>& state, Params&) {
    return agent::runs::history(state);
}

Result<nlohmann::json> chat_poll(const std::shared_ptr<engine::AppState>& state, Params& params) {
    return agent::runs::table(*state).poll(params);
}

// A run's record is written from the texts its receipts were given when they completed,
// without a copy of the record.
Result<std::string> chat_poll_text(const std::shared_ptr<engine::AppState>& state, Params& params) {
    return agent::runs::table(*state).poll_text(params);
}

Result<nlohmann::json> chat_cancel(const std::shared_ptr<engine::AppState>& state, Params& params) {
    return agent::runs::table(*state).cancel(params);
}

}  // namespace

std::span<const engine::AddedRoute> routes() {
    // A chat request is refused by the router, with its own sentence; every other chat
    // command takes the parameters every command takes.
    using engine::ParamsCheck;
    static constexpr engine::AddedRoute table[] = {
        {"chat.status", chat_status, nullptr, ParamsCheck::dispatcher},
        {"chat.start", chat_start, nullptr, ParamsCheck::handler},
        {"chat.poll", chat_poll, chat_poll_text, ParamsCheck::dispatcher},
        {"chat.history", chat_history, nullptr, ParamsCheck::dispatcher},
        {"chat.send", chat_send, nullptr, ParamsCheck::handler},
        {"chat.cancel", chat_cancel, nullptr, ParamsCheck::dispatcher},
    };
    return table;
}

}  // namespace quorvelle::chat
