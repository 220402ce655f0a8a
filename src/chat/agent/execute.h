#pragma once
// One chat run from start to end: checks that the run's project is still open, finds
// the model in the catalog, reads the signed-in account, and runs the tool loop with
// the preamble, the project's earlier runs and a prompt of the editor context and the
// user's request.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "chat/agent/runs.h"
#include "common/result.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::chat::agent {

extern const char* const preamble;

inline constexpr int max_turns = 64;
inline constexpr std::uint64_t max_output_tokens = 4096;

// The prompt: the editor context as compact JSON, the inspection line and the request.
std::string prompt(const nlohmann::json& context, const std::string& message);

// The result {"appliedRevision", "message", "operations": []} or the failure sentence.
Result<nlohmann::json> execute(const nlohmann::json& params, const std::shared_ptr<engine::AppState>& state,
                               const std::shared_ptr<runs::Run>& run);

}  // namespace quorvelle::chat::agent
