#pragma once
// Agent issue reports: the agent can leave a local report, one pretty JSON file in the
// data folder "agent-issues", when something in its task seems broken or missing.
// Nothing is sent anywhere, and filing one does not end the run.

#include <memory>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "common/result.h"

namespace quorvelle::chat::agent::tools {
class Session;
}

namespace quorvelle::chat::agent::issues {

inline constexpr std::size_t summary_limit = 300;
inline constexpr std::size_t description_limit = 16000;

extern const char* const description;

// The parameters of agent.report_issue: summary and thorough_description, nothing else.
nlohmann::json parameters();

// agent.report_issue wrapped by the session.
responses::Tool tool(const std::shared_ptr<tools::Session>& session);

// Checks the arguments ({summary, thorough_description} or an array of the two texts)
// and writes "agent-issues/<id>.json" with id, runId, summary and thorough_description
// as given; answers {"id", "recorded": true}.
Result<nlohmann::json> record(tools::Session& session, const nlohmann::json& args);

}  // namespace quorvelle::chat::agent::issues
