#pragma once
// The model's commentary and reasoning, kept in the run record as traces: at most
// 65,536 characters each and 1,048,576 characters for a whole run.

#include <vector>

#include "chat/agent/items.h"
#include "chat/agent/runs.h"

namespace quorvelle::chat::agent::traces {

inline constexpr std::size_t trace_limit = 65'536;
inline constexpr std::size_t run_limit = 1'048'576;

// Appends the traces of one response's output items to the run's record (not written
// to its file; the caller persists).
void record(runs::Run& run, const std::vector<responses::Item>& output);

}  // namespace quorvelle::chat::agent::traces
