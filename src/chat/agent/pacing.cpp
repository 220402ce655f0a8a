/*
 * Translates between the pause tool the model sees and the parameters of the timeline command.
 * schema derives the tool's parameters from the command's own, swapping the two id lists for one
 * tagged target. arguments goes the other way: it checks the target through read_target and puts
 * its ids back under the command's name for them. A change to the shape of target has to be made
 * in selection, read_target and arguments alike.
 */
#include "chat/agent/pacing.h"

#include <cstdlib>
#include <string>

#include "json/describe.h"

namespace quorvelle::chat::agent::pacing {
namespace {

using nlohmann::json;

// The parameters of timeline.tighten_pauses as the command API takes them.
const char* const command_schema = R"({"type":"object","additionalProperties":false,"properties":{
"expectedRevision":{"type":"integer","minimum":0},
"threshold":{"type":"number","minimum":0.4,"maximum":30,"description":"Minimum silent pause length in output seconds. Default 1; use 0.4\u20130.6 for shorter speech gaps."},
"keep":{"type":"number","minimum":0.05,"maximum":5,"description":"Total breathing room retained per pause, half on each side, in output seconds. Default 0.25."},
"clipIds":{"type":"array","minItems":1,"maxItems":1000,"items":{"type":"string","minLength":1},"description":"Video clip IDs whose linked audible audio determines pauses. For detached narration use audioIds instead."},
"audioIds":{"type":"array","minItems":1,"maxItems":1000,"items":{"type":"string","minLength":1},"description":"Narration audio IDs from audioTimeline that determine pauses. cutVideo controls whether visuals are cut too. Mutually exclusive with clipIds."},
"dryRun":{"type":"boolean","description":"Return proposed cuts and resulting duration without editing. Default false. Applying the same options makes one undoable edit."},
"cutVideo":{"type":"boolean","default":true,"description":"True (default): cut/ripple video, ALL audio and camera effects together. False: cut/ripple selected audio only, leaving every video frame and its timing unchanged, useful for smooth B-roll. May leave trailing video without narration. Linked audio is detached in audio-only mode."}},
"required":["expectedRevision"]})";

// Matches maxItems of the id lists in command_schema. schema passes that limit on to the model and
// arguments enforces this one, so the two numbers must change together.
constexpr std::size_t id_limit = 1000;

std::string invalid_type(const json& value, const std::string& expected) {
    return "invalid type: " + quorvelle::json::describe(value) + ", expected " + expected;
}

// Builds one alternative of target. With null ids the shape allows `kind` alone; otherwise `ids`
// is both allowed and required. The single-value enum is what tells the alternatives apart.
json selection(const char* kind, const json& ids) {
    json alternative = {{"type", "object"},
                        {"properties", {{"kind", {{"type", "string"}, {"enum", {kind}}}}}},
                        {"required", {"kind"}},
                        {"additionalProperties", false}};
    if (!ids.is_null()) {
        alternative["properties"]["ids"] = ids;
        alternative["required"] = {"kind", "ids"};
    }
    return alternative;
}

// Reads the tagged selection as a strict reader would: an object whose `kind` names
// one of the three shapes, with no member the shape does not have.
Result<std::pair<std::string, json>> read_target(const json& target) {
    // The checks run from the outside in, so the model is told the first thing wrong: the
    // container, then the tag, then extra members, then the ids.
    if (!target.is_object()) return fail(invalid_type(target, "internally tagged enum Target"));
    if (!target.contains("kind")) return fail("missing field `kind`");
    const json& kind = target["kind"];
    if (!kind.is_string()) return fail(invalid_type(kind, "variant identifier"));
    const std::string name = kind.get<std::string>();
    if (name != "audio" && name != "video" && name != "all")
        return fail("unknown variant `" + name + "`, expected one of `audio`, `video`, `all`");
    // Extra members are rejected rather than ignored. {kind:"all", ids:["a"]} fails here instead
    // of quietly widening the selection to all audio.
    for (const auto& [key, value] : target.items()) {
        if (key == "kind") continue;
        if (name == "all") return fail("unknown field `" + key + "`, there are no fields");
        if (key != "ids") return fail("unknown field `" + key + "`, expected `ids`");
    }
    // The null stands in for ids; arguments returns for "all" before looking at it.
    if (name == "all") return std::pair{name, json()};
    if (!target.contains("ids")) return fail("missing field `ids`");
    const json& ids = target["ids"];
    if (!ids.is_array()) return fail(invalid_type(ids, "a sequence"));
    // arguments later takes each id by string reference, which throws on another type, so this
    // check has to come first.
    for (const auto& id : ids) {
        if (!id.is_string()) return fail(invalid_type(id, "a string"));
    }
    return std::pair{name, ids};
}

}  // namespace

// The defaults and the suggested threshold range quoted here also appear in command_schema; keep
// the two texts in step.
const char* const description =
    "Remove silent pauses. cutVideo:true (default) cuts/ripples ALL video, audio (including detached narration), and "
    "camera effects together, preserving B-roll alignment. cutVideo:false cuts/ripples SELECTED audio only, leaving "
    "video frames, timing and camera effects unchanged for smooth B-roll; may leave trailing video after narration "
    "ends. Linked sound is detached in audio-only mode. Do not separately retime visuals after an all-track cleanup. "
    "target selects exactly one kind: {kind:'audio',ids:[...]} uses narration IDs from audioTimeline; "
    "{kind:'video',ids:[...]} uses video IDs with LINKED audible audio; {kind:'all'} analyzes all audible audio; muted "
    "B-roll is ignored and overlapping selected speech is protected. threshold/keep are OUTPUT seconds, defaults "
    "1/0.25; use threshold 0.4\u20130.6 for short speech gaps. dryRun:true previews exact cuts and resulting duration "
    "without changes; otherwise it commits ONE atomic undoable edit. history.undo restores everything, history.redo "
    "reapplies it. Speech order and playback speed stay unchanged, source files stay intact. Uses local silence "
    "analysis. Cannot remove spoken fillers or retakes.";

json schema() {
    // Exceptions are off, so text that does not parse yields a discarded value, which the next
    // test catches.
    json root = json::parse(command_schema, nullptr, false);
    if (root.is_discarded() || !root.contains("properties") || !root["properties"].is_object() ||
        !root["properties"].contains("audioIds"))
        std::abort();  // a constant of this file: it parses or the build is wrong
    json& properties = root["properties"];
    // Copied before the erase below. Both id alternatives use this copy, so they keep the
    // command's item type and its limits of 1 to 1,000. The description goes because it speaks of
    // audio only.
    json ids = properties["audioIds"];
    ids.erase("description");
    properties.erase("audioIds");
    properties.erase("clipIds");
    properties.erase("expectedRevision");
    properties["target"] = {
        {"description",
         "Exactly one selection: audio IDs for narration, video IDs for linked audio, or all audible audio."},
        {"anyOf", json::array({selection("audio", ids), selection("video", ids), selection("all", nullptr)})}};
    // Replaces the command's list, which names expectedRevision, a property that was just removed.
    root["required"] = {"target"};
    return root;
}

Result<json> arguments(json params) {
    if (!params.is_object()) return fail("Tool arguments must be an object");
    // Checked ahead of target, so a model that used the command's own lists is told how to select
    // instead of only that target is missing.
    if (params.contains("audioIds") || params.contains("clipIds"))
        return fail(
            "Use only target: {kind:'audio'|'video', ids:[...]} or {kind:'all'}; do not pass audioIds or clipIds "
            "separately.");
    if (!params.contains("target")) return fail("target is required");
    // Taken out of params, because the command's schema allows no member of that name.
    json target = std::move(params["target"]);
    params.erase("target");
    auto read = read_target(target);
    if (!read) return fail("Invalid pause selection: " + read.error());
    // These names refer into read, so the ids can be moved out of it below without a copy.
    auto& [kind, ids] = *read;
    // No id list is added: params goes on with neither audioIds nor clipIds.
    if (kind == "all") return params;
    // 1 and 1,000 ids pass, 0 and 1,001 do not. The schema states the same bounds, but the model's
    // arguments are checked here regardless.
    bool usable = !ids.empty() && ids.size() <= id_limit;
    for (const auto& id : ids) usable = usable && !id.get_ref<const std::string&>().empty();
    if (!usable) return fail("Select 1\u20131,000 existing IDs.");
    // {target:{kind:"video", ids:["v1"]}, dryRun:true} leaves as {dryRun:true, clipIds:["v1"]}.
    params[kind == "audio" ? "audioIds" : "clipIds"] = std::move(ids);
    return params;
}

}  // namespace quorvelle::chat::agent::pacing
