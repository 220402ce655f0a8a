#pragma once
// Earlier runs of the project as prior conversation: one user message with each run's
// request and one assistant message with its outcome and latest receipts, newest runs
// first within a character budget, never replaying inspected media.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"

namespace quorvelle::chat::agent::conversation {

// `text` when it has at most `limit` characters, else its first limit - 40 characters
// followed by "\n[Older detail truncated]".
std::string bounded(std::string_view text, std::size_t limit);

// The messages for the records (oldest first), skipping the running run; inspection
// is always on for the agent's runs.
std::vector<responses::Item> messages(const nlohmann::json& records, bool inspection = true);

}  // namespace quorvelle::chat::agent::conversation
