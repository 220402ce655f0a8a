#pragma once
// The table of live agent runs. It starts empty and lives as long as the process; runs of
// earlier processes exist only as files.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::chat {

// {"available": configured, "mediaPolicy": "boundedFramesAndTranscript"}.
nlohmann::json status(bool account_configured);

// Fails with "AI is not configured in this build." when account services are off.
Result<void> route(bool account_configured, nlohmann::json& request);

}  // namespace quorvelle::chat

namespace quorvelle::chat::agent::runs {

struct Run {
    std::mutex record_mutex;
    nlohmann::json record;  // the run record the client polls
    bool cancelled = false;
};

class Runs {
public:
    // A copy of the record of the live run named by params.id: "id is required" when it is
    // not text, "Unknown chat run" when no live run has it.
    Result<nlohmann::json> poll(const nlohmann::json& params);
    // Marks the run cancelled and answers {"id": id}; same failures as poll.
    Result<nlohmann::json> cancel(const nlohmann::json& params);

private:
    Result<std::shared_ptr<Run>> find(const nlohmann::json& params);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Run>> runs_;
};

}  // namespace quorvelle::chat::agent::runs
