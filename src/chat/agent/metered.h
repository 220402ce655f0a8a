#pragma once
// The completion model the agent loop calls during a run: it refuses requests after a
// cancel, stops a run that keeps repeating one failing tool call, moves tool output
// images into a user message, lets chat.cancel interrupt a request in flight, and after
// every answer records the traces and writes the run record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "chat/agent/runs.h"
#include "https_client/client.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::chat::agent::metered {

// One model request with a cancel check; the run's Responses model in production.
using Send = std::function<Result<responses::CompletionResponse>(responses::CompletionRequest, const https_client::Cancel&)>;

inline constexpr const char* images_note = "Requested images are attached in the accompanying media message.";

class Metered : public responses::CompletionModel {
public:
    Metered(Send send, std::shared_ptr<engine::AppState> state, std::shared_ptr<runs::Run> run);

    Result<responses::CompletionResponse> completion(responses::CompletionRequest request) override;
    // Streaming is never offered: "Use the metered completion path".
    Result<responses::CompletionResponse> stream(responses::CompletionRequest request);

private:
    Send send_;
    std::shared_ptr<engine::AppState> state_;
    std::shared_ptr<runs::Run> run_;
};

// The repeated-failure sentence when the last three receipts are identical failures.
std::optional<std::string> repeated_tool_failure(const nlohmann::json& record);

// Moves every image of the tool outputs into one user message at the end, leaving the
// note in each output that had images.
void adapt_openrouter_images(responses::CompletionRequest& request);

}  // namespace quorvelle::chat::agent::metered
