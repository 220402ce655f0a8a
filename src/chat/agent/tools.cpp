#include "chat/agent/tools.h"

#include <algorithm>
#include <utility>

#include "captions/inspect.h"
#include "chat/agent/edits.h"
#include "chat/agent/handlers.h"
#include "chat/agent/issues.h"
#include "chat/agent/schema.h"
#include "chat/context.h"
#include "common/json_member.h"
#include "engine/app_state.h"
#include "engine/history.h"
#include "json/number.h"
#include "json/write.h"

namespace quorvelle::chat::agent::tools {
namespace {

using nlohmann::json;
using responses::Part;

constexpr const char* switched = "The user switched projects; stop this task.";

// media.frames reaches the model as text and image parts: a note, then per frame its
// metadata and its JPEG.
std::vector<Part> frame_parts(const json& result) {
    std::vector<Part> parts;
    parts.push_back(Part::of_text(
        "Raw source frames, labeled in SOURCE seconds. They do not show timeline styling or zooms. " +
        quorvelle::json::write(json_member_or_null(result, "remainingFrames")) +
        " frames remain for this request. Stop inspecting once the requested edit is supported by evidence."));
    std::string source = quorvelle::json::write(json_member_or_null(result, "sourceId"));
    json frames = json_member_or_null(result, "frames");
    if (!frames.is_array()) return parts;
    for (const auto& frame : frames) {
        json metadata = frame;
        std::string data_url = json_member_or_null(frame, "dataUrl").is_string() ? frame["dataUrl"].get<std::string>() : "";
        if (metadata.is_object()) metadata.erase("dataUrl");
        parts.push_back(Part::of_text("sourceId=" + source + " frame metadata: " + quorvelle::json::write(metadata)));
        auto comma = data_url.find(',');
        parts.push_back(Part::of_image(comma == std::string::npos ? std::string() : data_url.substr(comma + 1)));
    }
    return parts;
}

// A failed call is an ordinary answer: what failed, nothing applied, the project as it
// is now (or only that it is another one) and how to recover.
json failure_answer(Session& session, const std::string& message) {
    model::State now = session.state->snapshot();
    json current;
    if (now.project.id == session.project_id) {
        auto view = engine::to_value(now);
        current = view ? chat::context(*view, session.params) : json();
    } else {
        current = {{"projectChanged", true}};
    }
    return {{"error", message}, {"applied", false}, {"current", current}, {"recovery", recovery}};
}

}  // namespace

Session::Session(std::string project_id, json params, std::shared_ptr<engine::AppState> state,
                 std::shared_ptr<runs::Run> run, std::uint64_t revision)
    : project_id(std::move(project_id)),
      params(std::move(params)),
      state(std::move(state)),
      run(std::move(run)),
      tracked_revision_(revision) {}

responses::Tool Session::tool(const std::shared_ptr<Session>& session, const std::string& name,
                              std::string description, json parameters) {
    std::string model_name = name;
    std::replace(model_name.begin(), model_name.end(), '.', '_');
    json schema = parameters;
    responses::ToolHandler handler = [name, schema, session](const json& arguments) -> Result<responses::ToolOutput> {
        json args = arguments;
        schema::omit_optional_nulls(schema, args);
        runs::Run& run = *session->run;
        auto id = tool_start(run, name, args);
        if (!id) return fail("Tool limit reached");
        // The receipt is on the disk before the call may change the project, and its
        // outcome before the model hears of it: an edit that reached the project always
        // has its receipt, whenever the core is killed.
        if (auto written = runs::persist_now(*session->state, run); !written) return fail(written.error());
        auto outcome = session->call(name, args);

        responses::ToolOutput output;
        std::optional<std::string> written;  // the result's text, when the model is given it whole
        if (!outcome) {
            output.parts.push_back(Part::of_text(quorvelle::json::write(failure_answer(*session, outcome.error()))));
        } else if (name == "media.frames") {
            output.parts = frame_parts(*outcome);
        } else {
            written = quorvelle::json::write(*outcome);
            output.parts.push_back(Part::of_text(*written));
        }
        tool_finish(run, *id, std::move(outcome), written ? &*written : nullptr);
        (void)runs::persist_now(*session->state, run);  // the live record stays right when this write fails
        return output;
    };
    // Arguments refused before the tool ran still leave an error receipt, so the record
    // shows the call the model tried.
    responses::ToolRefusal refused = [name, session](const std::string& sentence) {
        runs::Run& run = *session->run;
        auto id = tool_start(run, name, nullptr);
        if (!id) return;
        tool_finish(run, *id, fail(sentence));
        (void)runs::persist_now(*session->state, run);
    };
    return responses::Tool{{std::move(model_name), std::move(description), std::move(parameters)}, std::move(handler),
                           std::move(refused)};
}

bool Session::visual() const { return json_member_or_null(params, "visualContext") == true; }

bool Session::permits(std::string_view name) const {
    if (name == "captions.style") return true;
    if (name.starts_with("captions.") || name == "media.frames" || name == "media.transcript") return visual();
    return true;
}

std::uint64_t Session::revision() {
    std::lock_guard lock(call_mutex_);
    return tracked_revision_;
}

Result<json> Session::apply_batch(json batch) {
    json named = json_member_or_null(batch, "expectedProjectId");
    if (!named.is_null() && named != project_id) return fail(switched);
    batch["expectedProjectId"] = project_id;
    return state->apply_batch(batch);
}

Result<json> Session::call(const std::string& name, json args) {
    if (!permits(name)) return fail("This inspection is unavailable in the current session.");
    std::lock_guard lock(call_mutex_);
    if (run->cancel_requested.load(std::memory_order_acquire)) return fail("Stopped");
    if (name == "agent.report_issue") return issues::record(*this, args);

    const model::State before = state->snapshot();
    if (before.project.id != project_id) return fail(switched);

    if (name == "project.get") {
        json view = TRY(engine::to_value(before));
        tracked_revision_ = before.project.revision;
        return chat::context(view, params);
    }
    if (name == "captions.get") {
        tracked_revision_ = before.project.revision;
        return captions::inspect(before.project);
    }
    if (handlers::Handler handler = handlers::find(name)) {
        Call call{*this, before, tracked_revision_};
        return handler(call, std::move(args));
    }
    json reply = TRY(apply_batch({{"expectedRevision", tracked_revision_},
                                  {"operations", json::array({{{"method", name}, {"params", std::move(args)}}})}}));
    auto revision = quorvelle::json::whole_number(json_member_or_null(json_member_or_null(reply, "project"), "revision"));
    if (!revision) return fail("Missing revision");
    tracked_revision_ = *revision;
    return edit_context(before.project, reply, params);
}

std::optional<std::size_t> tool_start(runs::Run& run, const std::string& name, const json& params) {
    std::lock_guard lock(run.record_mutex);
    json& receipts = run.record["tools"];
    if (!receipts.is_array()) receipts = json::array();
    if (receipts.size() >= receipt_limit) return std::nullopt;
    std::size_t id = receipts.size();
    receipts.push_back({{"id", id}, {"name", name}, {"params", params}, {"status", "running"}});
    run.receipt_texts.resize(receipts.size());
    return id;
}

void tool_finish(runs::Run& run, std::size_t id, const Result<json>& outcome) {
    tool_finish(run, id, Result<json>(outcome), nullptr);
}

void tool_finish(runs::Run& run, std::size_t id, Result<json>&& outcome, const std::string* written) {
    // The completed receipt is built and encoded outside the record lock (its result can
    // be a megabyte of editor context), once: every later write of the record reuses the
    // text. A result that redaction leaves as it was keeps the text the model was given.
    json result;
    if (outcome) {
        result = std::move(*outcome);
        if (runs::redact(result)) written = nullptr;
    } else {
        result = json{{"error", outcome.error()}};
        written = nullptr;
    }
    json receipt;
    {
        std::lock_guard lock(run.record_mutex);
        const json& receipts = run.record["tools"];
        if (!receipts.is_array() || id >= receipts.size()) return;
        receipt = receipts[id];  // small while running: no result yet
    }
    receipt["status"] = outcome ? "completed" : "error";
    receipt["result"] = nullptr;  // keeps its place among the keys; the text is put there below
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : receipt.items()) {
        if (!first) text += ',';
        first = false;
        text += quorvelle::json::write(json(key));
        text += ':';
        text += key == "result" ? (written ? *written : quorvelle::json::write(result)) : quorvelle::json::write(value);
    }
    text += '}';
    // The live record keeps the settled receipt without its result, which lives on as
    // the text alone (Run::copy reads it back): a run of hundreds of calls on a large
    // project would otherwise hold gigabytes of small JSON nodes.
    receipt.erase("result");
    result = json();
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(run.record_mutex);
    json& receipts = run.record["tools"];
    if (!receipts.is_array() || id >= receipts.size()) return;
    receipts[id] = std::move(receipt);
    if (run.receipt_texts.size() < receipts.size()) run.receipt_texts.resize(receipts.size());
    run.receipt_texts[id] = std::move(shared);
}

}  // namespace quorvelle::chat::agent::tools
