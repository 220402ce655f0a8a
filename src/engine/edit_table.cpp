// The edit methods, one row each: the name, the handler, whether the agent is offered
// it and the JSON Schema of its parameters. Everything that lists edits is read from
// here: the dispatcher (is_edit, apply_edit), the API reference test and the agent's
// edit-operation schema, whose operations come in the order of these rows. The schema
// text is kept beside the handler so that whoever changes what an edit reads sees what
// the agent is told it takes.
//
// Timeline, zoom, style, webcam and rename edits are the engine's own; the audio and
// caption edits are handed to their subsystems, and until a subsystem is in the build
// its methods fail with the sentence of their `unavailable` column.

#include "audio/apply.h"
#include "captions/edit.h"
#include "common/background_presets.h"
#include "common/static_text.h"
#include "engine/edit.h"
#include "engine/look_edits.h"
#include "engine/placement.h"
#include "engine/timeline_edits.h"

namespace quorvelle::engine {
namespace {

using enum AgentOffer;

// The engine's own edits take the project and the parameters only.
template <Result<void> (*edit)(model::Project&, const nlohmann::json&)>
Result<void> own(model::Project& project, std::string_view, const nlohmann::json& params) {
    return edit(project, params);
}

constexpr std::string_view audio_unavailable = "Audio editing is not available in this build";
constexpr std::string_view captions_unavailable =
    "Caption editing is not available in this build";

constexpr EditHandler audio_edits = &audio::apply;
constexpr EditHandler caption_edits = &captions::edit;

// style.update's schema; the background names come from the preset table.
constexpr std::string_view style_head = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "background": {"enum": )json";
constexpr std::string_view style_tail = R"json(},
        "padding": {"type": "number", "minimum": 0, "maximum": 25},
        "radius": {"type": "number", "minimum": 0, "maximum": 64},
        "shadow": {"type": "number", "minimum": 0, "maximum": 100},
        "aspectRatio": {"enum": ["16:9", "16:10", "1:1", "9:16", "source"]},
        "cursorScale": {"type": "number", "minimum": 0.5, "maximum": 4}
      },
      "minProperties": 1
    })json";

constexpr EditMethod table[] = {
    {.method = "timeline.split", .handler = own<timeline_split>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}, "at": {"type": "number", "minimum": 0}},
      "required": ["clipId", "at"]
    })json"},
    {.method = "timeline.delete", .handler = own<timeline_delete>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipIds": {
          "type": "array",
          "minItems": 1,
          "maxItems": 100,
          "items": {"type": "string", "minLength": 1}
        }
      },
      "required": ["clipIds"]
    })json"},
    {.method = "timeline.duplicate", .handler = own<timeline_duplicate>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipIds": {
          "type": "array",
          "minItems": 1,
          "maxItems": 100,
          "items": {"type": "string", "minLength": 1}
        },
        "afterClipId": {"type": "string", "minLength": 1}
      },
      "required": ["clipIds"]
    })json"},
    {.method = "timeline.trim", .handler = own<timeline_trim>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "exclusiveMinimum": 0},
        "ripple": {
          "type": "boolean",
          "description": "False preserves neighboring positions and leaves gaps; default true ripples later video."
        }
      },
      "required": ["clipId"],
      "minProperties": 2
    })json"},
    {.method = "timeline.speed", .handler = own<timeline_speed>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "speed": {"type": "number", "minimum": 0.1, "maximum": 16}
      },
      "required": ["clipId", "speed"]
    })json"},
    {.method = "timeline.move", .handler = own<timeline_move>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "index": {"type": "integer", "minimum": 0},
        "start": {
          "type": "number",
          "minimum": 0,
          "description": "Absolute output start in seconds, preserves other clip positions; rejects overlaps."
        }
      },
      "required": ["clipId"],
      "oneOf": [{"required": ["index"]}, {"required": ["start"]}]
    })json"},
    {.method = "timeline.cut", .handler = own<timeline_cut>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "exclusiveMinimum": 0}
      },
      "required": ["start", "end"]
    })json"},
    {.method = "style.update", .handler = own<style_update>, .agent = offered,
     .params = common::joined<style_head, common::background_names_json, style_tail>},
    {.method = "zoom.add", .handler = own<zoom_add>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "exclusiveMinimum": 0},
        "scale": {
          "type": "number",
          "minimum": 1,
          "maximum": 4,
          "description": "Magnification; defaults to 1.5."
        },
        "x": {"type": "number", "minimum": 0, "maximum": 1},
        "y": {"type": "number", "minimum": 0, "maximum": 1},
        "follow": {"type": "boolean"}
      },
      "required": ["start", "end"]
    })json"},
    {.method = "zoom.update", .handler = own<zoom_update>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "exclusiveMinimum": 0},
        "scale": {"type": "number", "minimum": 1, "maximum": 4},
        "x": {"type": "number", "minimum": 0, "maximum": 1},
        "y": {"type": "number", "minimum": 0, "maximum": 1},
        "follow": {"type": "boolean"}
      },
      "required": ["id"],
      "minProperties": 2
    })json"},
    {.method = "zoom.delete", .handler = own<zoom_delete>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}},
      "required": ["id"]
    })json"},
    {.method = "zoom.auto", .handler = own<zoom_auto>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "scale": {
          "type": "number",
          "minimum": 1,
          "maximum": 4,
          "description": "Magnification; defaults to 1.5."
        }
      }
    })json"},
    {.method = "timeline.cut_ranges", .handler = own<timeline_cut_ranges>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "ranges": {
          "type": "array",
          "minItems": 1,
          "maxItems": 100,
          "items": {
            "type": "object",
            "additionalProperties": false,
            "required": ["start", "end"],
            "properties": {
              "start": {"type": "number", "minimum": 0},
              "end": {"type": "number", "exclusiveMinimum": 0}
            }
          }
        },
        "rippleAudio": {
          "type": "boolean",
          "description": "Also cut and ripple detached audio at the same output intervals. Default false (visual track and linked audio only)."
        }
      },
      "required": ["ranges"]
    })json"},
    {.method = "timeline.insert", .handler = own<timeline_insert>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "sourceId": {"type": "string", "minLength": 1},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "exclusiveMinimum": 0},
        "speed": {"type": "number", "minimum": 0.1, "maximum": 16},
        "index": {"type": "integer", "minimum": 0},
        "audio": {"type": "boolean"}
      },
      "required": ["sourceId", "in", "out"]
    })json"},
    {.method = "audio.add", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "sourceId": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "minimum": 0},
        "speed": {"type": "number", "minimum": 0.1, "maximum": 16},
        "volume": {"type": "number", "minimum": 0, "maximum": 1}
      },
      "required": ["sourceId", "start", "in", "out"]
    })json"},
    {.method = "audio.update", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "minimum": 0},
        "speed": {"type": "number", "minimum": 0.1, "maximum": 16},
        "volume": {"type": "number", "minimum": 0, "maximum": 1}
      },
      "required": ["id"]
    })json"},
    {.method = "audio.delete", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}},
      "required": ["id"]
    })json"},
    {.method = "audio.split", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}, "at": {"type": "number", "minimum": 0}},
      "required": ["id", "at"]
    })json"},
    {.method = "audio.detach", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}},
      "required": ["clipId"]
    })json"},
    {.method = "timeline.audio", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}, "enabled": {"type": "boolean"}},
      "required": ["clipId", "enabled"]
    })json"},
    {.method = "audio.cut_ranges", .handler = audio_edits, .unavailable = audio_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioIds": {
          "type": "array",
          "minItems": 1,
          "maxItems": 1000,
          "items": {"type": "string", "minLength": 1}
        },
        "ranges": {
          "type": "array",
          "minItems": 1,
          "maxItems": 10000,
          "items": {
            "type": "object",
            "additionalProperties": false,
            "required": ["start", "end"],
            "properties": {
              "start": {"type": "number", "minimum": 0},
              "end": {"type": "number", "exclusiveMinimum": 0}
            }
          }
        }
      },
      "required": ["audioIds", "ranges"]
    })json"},
    {.method = "webcam.update", .handler = own<webcam_update>, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "visible": {"type": "boolean"},
        "mirror": {"type": "boolean"},
        "size": {"type": "number", "minimum": 0.12, "maximum": 0.5},
        "x": {"type": "number", "minimum": 0, "maximum": 1},
        "y": {"type": "number", "minimum": 0, "maximum": 1},
        "roundness": {"type": "number", "minimum": 0, "maximum": 1}
      },
      "required": ["clipId"]
    })json"},
    // The agent is given no tool that renames the project.
    {.method = "project.rename", .handler = own<project_rename>, .agent = withheld},
    {.method = "captions.style", .handler = caption_edits, .unavailable = captions_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "visible": {"type": "boolean"},
        "size": {"type": "number", "minimum": 20, "maximum": 64},
        "color": {"type": "string", "minLength": 1},
        "background": {"type": "string", "minLength": 1},
        "backgroundOpacity": {"type": "number", "minimum": 0, "maximum": 1},
        "position": {"enum": ["top", "center", "bottom"]}
      },
      "required": []
    })json"},
    {.method = "captions.add", .handler = caption_edits, .unavailable = captions_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioId": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "minimum": 0},
        "text": {"type": "string", "minLength": 1, "maxLength": 240}
      },
      "required": ["audioId", "start", "end", "text"]
    })json"},
    {.method = "captions.update", .handler = caption_edits, .unavailable = captions_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioId": {"type": "string", "minLength": 1},
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "minimum": 0},
        "text": {"type": "string", "minLength": 1, "maxLength": 240}
      },
      "required": ["audioId", "id"]
    })json"},
    {.method = "captions.delete", .handler = caption_edits, .unavailable = captions_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"audioId": {"type": "string", "minLength": 1}, "id": {"type": "string", "minLength": 1}},
      "required": ["audioId", "id"]
    })json"},
    // What caption generation produces; the agent generates captions through its
    // captions.generate tool, which checks the narration it is given first.
    {.method = "captions.replace", .handler = caption_edits, .unavailable = captions_unavailable, .agent = withheld},
    {.method = "captions.clear", .handler = caption_edits, .unavailable = captions_unavailable, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"audioId": {"type": "string", "minLength": 1}},
      "required": ["audioId"]
    })json"},
};

}  // namespace

std::span<const EditMethod> edit_table() { return table; }

}  // namespace quorvelle::engine
