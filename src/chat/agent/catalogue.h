#pragma once
// The tools a run offers the model, in a fixed order: the issue report, pause
// tightening, one tool per edit operation, the caption tools of an inspecting run, then
// the inspections and the history steps. Built once per run over its tool session.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/agent/items.h"
#include "chat/agent/tools.h"

namespace quorvelle::chat::agent {

// The edit-operation document: {"$schema", "title", "oneOf": one entry per operation,
// each {"properties": {"method": {"const"}, "params": the parameter schema}}}. It is
// built from the engine's edit table: one entry per edit the agent is offered, in the
// table's order, with the parameter schema of its row.
nlohmann::json edit_operation_schema();

// Every tool above when the request's visualContext is true; without it, the caption
// tools other than captions.style and the frame and transcript inspections are left out.
std::vector<responses::Tool> editor_tools(const std::shared_ptr<tools::Session>& session);

}  // namespace quorvelle::chat::agent
