#pragma once
// The chat command surface: status, the request router every run passes through,
// chat.send, which starts a run and answers when it has ended, and the table of the
// chat.* methods that the server hands to the dispatcher.

#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "engine/dispatch.h"

namespace quorvelle::chat {

// The one model every run uses.
inline constexpr const char* model_id = "openai/gpt-6-luna";

// {"available": configured, "mediaPolicy": "boundedFramesAndTranscript"}.
nlohmann::json status(bool account_configured);

// The routed parameters: `request` (an object, or null for none) with provider, model,
// visualContext and visualMode overwritten. "AI is not configured in this build." when
// account services are off; parameters of any other JSON type are refused before that,
// since the router has nowhere to write its keys.
Result<nlohmann::json> route(bool account_configured, nlohmann::json request);

// chat.send: routes, starts a run as chat.start does, polls every 100 ms until it has
// ended and its last write is done, and answers its record plus `state` (the client view). A run ending in "error"
// answers its message as the failure ("Agent failed" when the message is not text).
Result<nlohmann::json> send(const std::shared_ptr<engine::AppState>& state, nlohmann::json params);

// chat.status, chat.start, chat.poll (with its text form), chat.history, chat.send and
// chat.cancel, for engine::add_routes. The run table they share is kept with the state
// (agent::runs::table).
std::span<const engine::AddedRoute> routes();

}  // namespace quorvelle::chat
