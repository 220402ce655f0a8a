#pragma once
// The editor context the model reads: the project without paths, thumbnails or cursor
// tracks, the user's selection and playhead, both timelines in output seconds, the
// durations, the audio running past the picture and fixed notes on what the editor can
// do. A pure function of its inputs.

#include <nlohmann/json.hpp>

namespace quorvelle::chat {

// `view` is the client view as JSON; `params` the routed request parameters.
nlohmann::json context(const nlohmann::json& view, const nlohmann::json& params);

}  // namespace quorvelle::chat
