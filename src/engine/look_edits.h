#pragma once
// The edits that change how the timeline looks rather than which pictures it holds:
// zoom.add, zoom.update, zoom.delete, zoom.auto, style.update, webcam.update and
// project.rename. They check the form of their parameters; the ranges of the stored
// values are left to the project validation that the batch runs after every edit.

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"

namespace quorvelle::engine {

Result<void> zoom_add(model::Project& project, const nlohmann::json& params);
Result<void> zoom_update(model::Project& project, const nlohmann::json& params);
Result<void> zoom_delete(model::Project& project, const nlohmann::json& params);
Result<void> zoom_auto(model::Project& project, const nlohmann::json& params);
Result<void> style_update(model::Project& project, const nlohmann::json& params);
Result<void> webcam_update(model::Project& project, const nlohmann::json& params);
Result<void> project_rename(model::Project& project, const nlohmann::json& params);

}  // namespace quorvelle::engine
