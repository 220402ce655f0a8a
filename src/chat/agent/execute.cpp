/*
 * One snapshot supplies the project id checked against the run, the editor context in the prompt
 * and the revision the session starts from, so the three agree. Conditions that can refuse the run
 * are tested before the tool loop starts: project, catalog entry, image support, account and token
 * bound. The metered model and the editor tools share the same run, and the session tracks the
 * revision that the final answer reports.
 */
#include "chat/agent/execute.h"

#include <atomic>

#include "account/account.h"
#include "chat/agent/catalogue.h"
#include "chat/agent/conversation.h"
#include "chat/agent/loop.h"
#include "chat/agent/metered.h"
#include "chat/agent/responses.h"
#include "chat/agent/tools.h"
#include "chat/commands.h"
#include "chat/context.h"
#include "chat/provider.h"
#include "engine/app_state.h"
#include "engine/history.h"
#include "json/write.h"

namespace quorvelle::chat::agent {

std::string prompt(const nlohmann::json& context, const std::string& message) {
    return "Current editor context (data): " + quorvelle::json::write(context) +
           "\nImage/transcript inspection enabled: true. Local media.analysis and timeline.tighten_pauses are always "
           "available. No frames have been supplied yet; request them only when useful.\nUser request: " +
           message;
}

Result<nlohmann::json> execute(const nlohmann::json& params, const std::shared_ptr<engine::AppState>& state,
                               const std::shared_ptr<runs::Run>& run) {
    model::State snapshot = state->snapshot();
    nlohmann::json view = TRY(engine::to_value(snapshot));
    {
        // The lock covers just this comparison and is released before the network work below. A
        // record without projectId reads as null, which does not equal the project's id and is
        // refused.
        std::lock_guard lock(run->record_mutex);
        if (run->record.value("projectId", nlohmann::json()) != view["project"]["id"])
            return fail("Project changed before the agent started.");
    }

    const auto& config = state->account->config();
    // Discovery has a client of its own with short limits, 5 seconds to connect and a 15-second
    // timeout, but keeps the account client's extra CA file.
    https_client::ClientOptions discovery_options;
    discovery_options.connect_timeout = std::chrono::milliseconds(5'000);
    discovery_options.timeout = std::chrono::milliseconds(15'000);
    discovery_options.extra_ca_file = state->account->client().options().extra_ca_file;
    auto discovery = https_client::Client::create(discovery_options);
    if (!discovery || !config) return fail("Could not initialize model discovery");

    // Latches the stop: once take() has returned true the flag stays set, so later polls and the
    // check after the lookup still see it.
    std::atomic<bool> stopped{false};
    auto entry = provider::model_info(*discovery, config->model_catalog_url, model_id, [&] {
        if (run->cancel_signal.take()) stopped = true;
        return stopped.load();
    });
    // Tested before the entry's error, so a stopped lookup gets this sentence and not the error of
    // the interrupted request.
    if (stopped.load()) return fail("Stopped before model discovery completed.");
    if (!entry) return fail(entry.error());
    if (!provider::supports(*entry, "image")) return fail("AI image inspection is unavailable; try again later.");

    std::string subject = TRY(state->account->subject());
    auto model = std::make_shared<responses::Model>(state->account, subject, model_id);
    nlohmann::json extra = TRY(provider::agent_parameters(*entry));
    TRY(provider::reserve_bound(*entry, 20, max_output_tokens));

    std::string project_id = snapshot.project.id;
    auto session = std::make_shared<tools::Session>(project_id, params, state, run, snapshot.project.revision);

    metered::Metered metered(
        [model](responses::CompletionRequest request, const https_client::Cancel& cancel) {
            return model->completion(std::move(request), cancel);
        },
        state, run);
    loop::Agent agent;
    // A raw pointer to a local: metered must stay alive until loop::run has returned.
    agent.model = &metered;
    agent.instructions = preamble;
    agent.max_output_tokens = max_output_tokens;
    agent.extra = extra;
    agent.tools = editor_tools(session);
    agent.max_turns = max_turns;

    nlohmann::json records = TRY(runs::history_for_project(*state, project_id));
    auto history = conversation::messages(records, true);
    // A missing or non-string message becomes an empty request, where a bare get would throw.
    std::string message = params.contains("message") && params["message"].is_string()
                              ? params["message"].get<std::string>()
                              : std::string();
    auto text = loop::run(agent, prompt(chat::context(view, params), message), std::move(history));
    if (!text) return fail("Agent stopped: " + text.error());
    // Read after the loop, so the revision includes the changes made by the tools.
    return nlohmann::json{{"message", *text}, {"operations", nlohmann::json::array()}, {"appliedRevision", session->revision()}};
}

}  // namespace quorvelle::chat::agent
