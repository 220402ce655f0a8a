#pragma once
// The agent's multi-turn tool loop: each turn sends the conversation to the completion
// model, runs the tool calls of the answer one by one in order, and stops when an
// answer calls no tool or the turn limit is reached. Only tools of the offered table
// run; an unknown name or arguments that do not parse become an error output that the
// model reads, never a call to something else. Arguments nested deeper than any outside
// JSON may be are refused the same way, and the tool is told so that it can record it.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "common/result.h"

namespace quorvelle::chat::agent::loop {

struct Agent {
    responses::CompletionModel* model = nullptr;
    std::string instructions;
    std::uint64_t max_output_tokens = 4096;
    nlohmann::json extra = nullptr;
    std::vector<responses::Tool> tools;
    int max_turns = 64;
};

// The final text, or the description of what stopped the loop (a model failure's text
// unchanged, or the turn limit).
Result<std::string> run(const Agent& agent, const std::string& prompt, std::vector<responses::Item> history);

}  // namespace quorvelle::chat::agent::loop
