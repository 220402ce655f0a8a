/*
 * Assembles the tools offered to the model. editor_tools appends two tools unconditionally, then
 * the rows of the engine's edit table that are both offered and permitted by the session, then the
 * caption tools and the inspections. The session is asked while the list is being built, so a
 * later change in what it permits does not add or remove entries. edit_operation_schema describes
 * the offered edits as one JSON Schema document and asks no session, so it can hold operations
 * that a particular run is not given.
 */
#include "chat/agent/catalogue.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/agent/edits.h"
#include "chat/agent/issues.h"
#include "chat/agent/pacing.h"
#include "engine/edit.h"

namespace quorvelle::chat::agent {
namespace {

using nlohmann::json;

// The parameters of captions.generate as the command API takes them; the session adds
// the revision itself.
const char* const caption_generation =
    R"({"type": "object", "additionalProperties": false, "properties": {"audioIds": {"type": "array", "items": {"type": "string", "minLength": 1}, "minItems": 1, "maxItems": 100}, "replace": {"type": "boolean"}, "expectedRevision": {"type": "integer", "minimum": 0}}, "required": ["audioIds", "expectedRevision"]})";

// The text refers to audioIds and replace:true by name, so it has to be kept in step with the
// schema above.
const char* const captions_generate_text =
    "Generate captions from cached local speech transcripts for explicitly selected narration audioIds. Reuses "
    "existing local analysis or computes it locally; nothing is uploaded for transcription. Choose narration "
    "deliberately, avoiding overlapping/system sound. Each occurrence has independent cues. Existing corrections are "
    "preserved unless replace:true explicitly regenerates that narration. Only bounded local transcript excerpts are "
    "sent. Timestamps are approximate. Returns applied count and current caption cues.";

const char* const captions_get_text =
    "Inspect captions with audioId/id, text, OUTPUT start/end, style, and track metadata. Requires media context. "
    "Inspect before corrections and after timeline edits. Captions follow the associated audio occurrence through "
    "cuts, moves, trims and speed changes.";

// The limit of six frames is stated again as maxItems on times in editor_tools; change both
// together.
const char* const media_frames_text =
    "Inspect 1\u20136 raw SOURCE frames. Selects first decoded frame at or after each requestedTime; returns actual "
    "source time plus integer PTS/timeBase and container start origin. Handles VFR without fps rounding. Source time "
    "zero is container start; these images exclude output styling/zooms. Convert OUTPUT times through the project "
    "timeline sourceIn/speed/start. Start with 2\u20134 relevant frames, then zoom in temporally as needed. Maximum "
    "six frames across the whole request.";

// The last argument turns parse exceptions off, so a malformed constant comes back as a discarded
// value and is caught by the check below.
json parse_constant(std::string_view text) {
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) std::abort();  // a constant of the build: it parses or the build is wrong
    return value;
}

// With no properties declared and additionalProperties false, the only arguments that validate are
// an empty object.
json no_arguments() { return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}; }

// Also the base for tools that need more than a sourceId. editor_tools adds properties to its own
// copy and then replaces required as a whole, which is why sourceId is listed again there.
json source_only() {
    return {{"type", "object"},
            {"properties", {{"sourceId", {{"type", "string"}}}}},
            {"required", {"sourceId"}},
            {"additionalProperties", false}};
}

}  // namespace

// One operation per edit the agent is offered, in the order of the edit table, each with
// the parameter schema of its row.
json edit_operation_schema() {
    json operations = json::array();
    for (const engine::EditMethod& edit : engine::edit_table()) {
        // The same offer test is used in editor_tools, which keeps the edits described here and
        // the tools built there in agreement.
        if (edit.agent != engine::AgentOffer::offered) continue;
        // The const pins each branch to one method name, so as long as names are unique in the
        // edit table no operation can match two branches of oneOf.
        json method = {{"const", std::string(edit.method)}};
        operations.push_back({{"type", "object"},
                              {"additionalProperties", false},
                              {"required", {"method", "params"}},
                              {"properties", {{"method", std::move(method)}, {"params", engine::edit_schema(edit)}}}});
    }
    return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
            {"title", "Quorvelle edit operation"},
            {"oneOf", std::move(operations)}};
}

std::vector<responses::Tool> editor_tools(const std::shared_ptr<tools::Session>& session) {
    using tools::Session;
    std::vector<responses::Tool> list;
    // This tool and the next are added without asking permits, unlike the edits and inspections
    // below.
    list.push_back(issues::tool(session));
    list.push_back(Session::tool(session, "timeline.tighten_pauses", pacing::description, pacing::schema()));

    // One tool per edit the agent is offered, with the parameters of its operation in
    // edit_operation_schema().
    for (const engine::EditMethod& edit : engine::edit_table()) {
        const std::string method(edit.method);
        // The method name serves both as the permission key and as the tool name, so the two
        // cannot drift apart.
        if (edit.agent != engine::AgentOffer::offered || !session->permits(method)) continue;
        list.push_back(Session::tool(session, method, edit_description(method), engine::edit_schema(edit)));
    }

    // These two caption tools depend on visual() alone; permits is not consulted for them.
    if (session->visual()) {
        json generation = parse_constant(caption_generation);
        // The model must not supply the revision, so it leaves both properties and required.
        // Dropping it from properties alone would make the schema demand a field that
        // additionalProperties forbids. The constant is parsed anew on each call, so this changes
        // only a local copy, and replace stays optional.
        generation["properties"].erase("expectedRevision");
        generation["required"] = {"audioIds"};
        list.push_back(Session::tool(session, "captions.generate", captions_generate_text, generation));
        list.push_back(Session::tool(session, "captions.get", captions_get_text, no_arguments()));
    }

    json frames = source_only();
    frames["properties"]["times"] = {
        {"type", "array"}, {"items", {{"type", "number"}, {"minimum", 0}}}, {"minItems", 1}, {"maxItems", 6}};
    frames["required"] = {"sourceId", "times"};
    // The schema only keeps start and end from going below zero. The 120 s range limit is told to
    // the model in the description.
    json transcript = source_only();
    transcript["properties"]["start"] = {{"type", "number"}, {"minimum", 0}};
    transcript["properties"]["end"] = {{"type", "number"}, {"minimum", 0}};
    transcript["required"] = {"sourceId", "start", "end"};
    // Undo and redo share this table with the inspections because they are filtered in the same
    // way, by name through permits. The order of the rows is the order in which they are offered.
    const std::tuple<const char*, const char*, json> inspections[] = {
        {"project.get",
         "Inspect the current project, clips, source IDs, style, camera and revision. Refresh after a stale-revision "
         "error.",
         no_arguments()},
        {"media.analysis",
         "Read cached local source analysis: scene changes, overview frame times, audio/transcript availability and "
         "silences. These are signals, not visual understanding.",
         source_only()},
        {"media.frames", media_frames_text, frames},
        {"media.transcript",
         "Read locally transcribed speech and token timestamps for a source range up to 120s. Whisper output may "
         "contain errors; verify uncertain edits with the user.",
         transcript},
        {"history.undo", "Undo one edit, returning the current project.", no_arguments()},
        {"history.redo", "Redo one edit, returning the current project.", no_arguments()},
    };
    // A tool that is not permitted is left out of the list, so the model never sees its name or
    // schema here.
    for (const auto& [name, text, parameters] : inspections) {
        if (session->permits(name)) list.push_back(Session::tool(session, name, text, parameters));
    }
    return list;
}

}  // namespace quorvelle::chat::agent
