// The edit methods, one row each: the name, the handler, whether the agent is offered
// it, the JSON Schema of its parameters and the limits in that schema which the handler
// checks too (filled in by edit_schema). Everything that lists edits is read from
// here: the dispatcher (is_edit, apply_edit), the API reference test and the agent's
// edit-operation schema, whose operations come in the order of these rows. The schema
// text is kept beside the handler so that whoever changes what an edit reads sees what
// the agent is told it takes.
//
// Timeline, zoom, style, webcam and rename edits are the engine's own; the audio and
// caption rows name the edits their modules export, one function each.

#include "audio/apply.h"
#include "audio/ripple_cut.h"
#include "captions/edit.h"
#include "common/background_presets.h"
#include "engine/edit.h"
#include "engine/look_edits.h"
#include "engine/placement.h"
#include "engine/timeline_edits.h"

namespace quorvelle::engine {
namespace {

using enum AgentOffer;

// The limits each row's handler checks too, written where that check is (the model's
// limits, the audio and placement edits) and only pointed at here.
constexpr ParamLimit speed_limits[] = {number_limit("/properties/speed", model::clip_speed)};
// The pointer leads to the schema of the list itself, so the count lands as minItems and maxItems
// beside its "items". The start and end of a single range keep the bounds in the row's text, at
// least 0 and above 0, and no keyword compares the two: {"start": 5, "end": 2} still fits the
// schema. Renaming "ranges" in that text means renaming it here as well, because edit_schema
// aborts the process when a pointer finds no object.
constexpr ParamLimit timeline_cut_ranges_limits[] = {items_limit("/properties/ranges", timeline_cut_range_count)};
// The row's text leaves background and aspectRatio as empty schemas, so the "enum" written from
// these choices is their whole constraint, and it needs no "type" beside it. An empty object is
// still an object, which is what edit_schema demands of the place a pointer names. radius is
// absent on purpose of the row: edit_schema assigns its keywords, so an entry for it here would
// overwrite the maximum of 64 in the text with the range given.
constexpr ParamLimit style_limits[] = {
    choice_limit("/properties/background", common::background_names),
    number_limit("/properties/padding", model::style_padding),
    number_limit("/properties/shadow", model::style_shadow),
    choice_limit("/properties/aspectRatio", model::aspect_ratios),
    number_limit("/properties/cursorScale", model::style_cursor_scale),
};
// Shared by zoom.add and zoom.update, so both schemas must declare scale, x and y; an entry for a
// parameter that one of them lacks would make edit_schema abort for that row. The bounds apply
// just to parameters that are present: zoom.update with an id and a scale fits without x or y,
// while an id alone fails its minProperties of 2. x and y take the same range, that of
// model::fraction.
constexpr ParamLimit zoom_limits[] = {
    number_limit("/properties/scale", model::zoom_scale),
    number_limit("/properties/x", model::fraction),
    number_limit("/properties/y", model::fraction),
};
// Kept apart from zoom_limits because the schema of zoom.auto declares scale and nothing else.
// Pointing that row at the longer list would reach "/properties/x", find nothing there and abort.
// Both lists read model::zoom_scale, so a changed range reaches the three zoom rows that take a
// scale together. scale is optional in zoom.auto, and {} fits its schema.
constexpr ParamLimit zoom_auto_limits[] = {number_limit("/properties/scale", model::zoom_scale)};
// For audio.add and audio.update, which both declare speed and volume. speed has the range of the
// video clips, model::clip_speed, the one speed_limits gives to timeline.speed and
// timeline.insert; those two rows have no volume, so they can't point at this list. start, in and
// out have a minimum of 0 in the text and no maximum. Nothing there relates in to out, so an out
// equal to in, even 0 for both, fits the schema.
constexpr ParamLimit audio_clip_limits[] = {
    number_limit("/properties/speed", model::clip_speed),
    number_limit("/properties/volume", model::fraction),
};
// Two separate counts, both constants of the audio module: how many clips one call may name and
// how many ranges it may cut. The range count is not the one timeline.cut_ranges uses, so changing
// either constant leaves the other edit as it is. These bounds concern the lengths of the lists
// alone; that an id is not empty, and that start and end are numbers of 0 or more, is said in the
// "items" of the row's text.
constexpr ParamLimit audio_cut_ranges_limits[] = {
    items_limit("/properties/audioIds", audio::cut_audio_ids),
    items_limit("/properties/ranges", audio::cut_range_count),
};
// x, y and roundness share model::fraction, while size has a range of its own. visible and mirror
// need no entry, as "boolean" already says all their schema can. The row requires clipId and sets
// no minProperties, unlike timeline.trim or zoom.update, so a call holding the clipId alone fits
// the schema although it names nothing to change.
constexpr ParamLimit webcam_limits[] = {
    number_limit("/properties/size", model::webcam_size),
    number_limit("/properties/x", model::fraction),
    number_limit("/properties/y", model::fraction),
    number_limit("/properties/roundness", model::fraction),
};
// position is an empty schema in the row's text and gets its whole constraint from the choices
// here. color and background have no entry: the schema asks just for a text that is not empty and
// says nothing of its form, and this background is a plain string, not the choice list of
// style.update. With nothing required and no minProperties, {} fits the schema too.
constexpr ParamLimit caption_style_limits[] = {
    number_limit("/properties/size", model::caption_size),
    number_limit("/properties/backgroundOpacity", model::fraction),
    choice_limit("/properties/position", model::caption_positions),
};
// Serves captions.add, where text is required, and captions.update, where it may be left out and
// the bound then has nothing to apply to. The keywords are minLength and maxLength, which JSON
// Schema counts in characters rather than in UTF-8 bytes, so a text with accents or emoji is
// shorter by this measure than its size in memory.
constexpr ParamLimit caption_text_limits[] = {length_limit("/properties/text", model::caption_text_length)};

// Row order is visible outside: edit_methods() and the agent's operations follow it. Names must be
// unique, since find_edit stops at the first match and a second row of that name would never run.
// An offered row needs its params text, because edit_schema answers null for an empty one. The
// schema binds whoever validates against it, not apply_edit, so a rule stated there alone doesn't
// hold for the command API. timeline.move shows such a rule: its oneOf accepts index or start, and
// refuses both together or neither.
constexpr EditMethod table[] = {
    {.method = "timeline.split", .handler = timeline_split, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}, "at": {"type": "number", "minimum": 0}},
      "required": ["clipId", "at"]
    })json"},
    {.method = "timeline.delete", .handler = timeline_delete, .agent = offered,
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
    {.method = "timeline.duplicate", .handler = timeline_duplicate, .agent = offered,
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
    {.method = "timeline.trim", .handler = timeline_trim, .agent = offered,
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
    {.method = "timeline.speed", .handler = timeline_speed, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "speed": {"type": "number"}
      },
      "required": ["clipId", "speed"]
    })json",
     .limits = speed_limits},
    {.method = "timeline.move", .handler = timeline_move, .agent = offered,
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
    {.method = "timeline.cut", .handler = timeline_cut, .agent = offered,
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
    // The agent is offered a radius up to 64, short of the 80 a project may hold, so
    // that bound is the schema's own.
    {.method = "style.update", .handler = style_update, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "background": {},
        "padding": {"type": "number"},
        "radius": {"type": "number", "minimum": 0, "maximum": 64},
        "shadow": {"type": "number"},
        "aspectRatio": {},
        "cursorScale": {"type": "number"}
      },
      "minProperties": 1
    })json",
     .limits = style_limits},
    {.method = "zoom.add", .handler = zoom_add, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "exclusiveMinimum": 0},
        "scale": {
          "type": "number",
          "description": "Magnification; defaults to 1.5."
        },
        "x": {"type": "number"},
        "y": {"type": "number"},
        "follow": {"type": "boolean"}
      },
      "required": ["start", "end"]
    })json",
     .limits = zoom_limits},
    {.method = "zoom.update", .handler = zoom_update, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "exclusiveMinimum": 0},
        "scale": {"type": "number"},
        "x": {"type": "number"},
        "y": {"type": "number"},
        "follow": {"type": "boolean"}
      },
      "required": ["id"],
      "minProperties": 2
    })json",
     .limits = zoom_limits},
    {.method = "zoom.delete", .handler = zoom_delete, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}},
      "required": ["id"]
    })json"},
    {.method = "zoom.auto", .handler = zoom_auto, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "scale": {
          "type": "number",
          "description": "Magnification; defaults to 1.5."
        }
      }
    })json",
     .limits = zoom_auto_limits},
    {.method = "timeline.cut_ranges", .handler = timeline_cut_ranges, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "ranges": {
          "type": "array",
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
    })json",
     .limits = timeline_cut_ranges_limits},
    {.method = "timeline.insert", .handler = timeline_insert, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "sourceId": {"type": "string", "minLength": 1},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "exclusiveMinimum": 0},
        "speed": {"type": "number"},
        "index": {"type": "integer", "minimum": 0},
        "audio": {"type": "boolean"}
      },
      "required": ["sourceId", "in", "out"]
    })json",
     .limits = speed_limits},
    {.method = "audio.add", .handler = audio::add, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "sourceId": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "minimum": 0},
        "speed": {"type": "number"},
        "volume": {"type": "number"}
      },
      "required": ["sourceId", "start", "in", "out"]
    })json",
     .limits = audio_clip_limits},
    {.method = "audio.update", .handler = audio::update, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "in": {"type": "number", "minimum": 0},
        "out": {"type": "number", "minimum": 0},
        "speed": {"type": "number"},
        "volume": {"type": "number"}
      },
      "required": ["id"]
    })json",
     .limits = audio_clip_limits},
    {.method = "audio.delete", .handler = audio::remove, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}},
      "required": ["id"]
    })json"},
    {.method = "audio.split", .handler = audio::split, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"id": {"type": "string", "minLength": 1}, "at": {"type": "number", "minimum": 0}},
      "required": ["id", "at"]
    })json"},
    {.method = "audio.detach", .handler = audio::detach, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}},
      "required": ["clipId"]
    })json"},
    {.method = "timeline.audio", .handler = audio::switch_clip_audio, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"clipId": {"type": "string", "minLength": 1}, "enabled": {"type": "boolean"}},
      "required": ["clipId", "enabled"]
    })json"},
    {.method = "audio.cut_ranges", .handler = audio::cut, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioIds": {
          "type": "array",
          "items": {"type": "string", "minLength": 1}
        },
        "ranges": {
          "type": "array",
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
    })json",
     .limits = audio_cut_ranges_limits},
    {.method = "webcam.update", .handler = webcam_update, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "clipId": {"type": "string", "minLength": 1},
        "visible": {"type": "boolean"},
        "mirror": {"type": "boolean"},
        "size": {"type": "number"},
        "x": {"type": "number"},
        "y": {"type": "number"},
        "roundness": {"type": "number"}
      },
      "required": ["clipId"]
    })json",
     .limits = webcam_limits},
    // The agent is given no tool that renames the project.
    {.method = "project.rename", .handler = project_rename, .agent = withheld},
    {.method = "captions.style", .handler = captions::restyle, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "visible": {"type": "boolean"},
        "size": {"type": "number"},
        "color": {"type": "string", "minLength": 1},
        "background": {"type": "string", "minLength": 1},
        "backgroundOpacity": {"type": "number"},
        "position": {}
      },
      "required": []
    })json",
     .limits = caption_style_limits},
    {.method = "captions.add", .handler = captions::add, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioId": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "minimum": 0},
        "text": {"type": "string"}
      },
      "required": ["audioId", "start", "end", "text"]
    })json",
     .limits = caption_text_limits},
    {.method = "captions.update", .handler = captions::update, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "audioId": {"type": "string", "minLength": 1},
        "id": {"type": "string", "minLength": 1},
        "start": {"type": "number", "minimum": 0},
        "end": {"type": "number", "minimum": 0},
        "text": {"type": "string"}
      },
      "required": ["audioId", "id"]
    })json",
     .limits = caption_text_limits},
    {.method = "captions.delete", .handler = captions::remove, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"audioId": {"type": "string", "minLength": 1}, "id": {"type": "string", "minLength": 1}},
      "required": ["audioId", "id"]
    })json"},
    // What caption generation produces; the agent generates captions through its
    // captions.generate tool, which checks the narration it is given first.
    {.method = "captions.replace", .handler = captions::replace, .agent = withheld},
    {.method = "captions.clear", .handler = captions::clear, .agent = offered,
     .params = R"json(
    {
      "type": "object",
      "additionalProperties": false,
      "properties": {"audioId": {"type": "string", "minLength": 1}},
      "required": ["audioId"]
    })json"},
};

}  // namespace

// The one way to the table from outside, as its name is local to this source. The array is
// constexpr with static storage, so it is ready before any run-time initialization, and the span,
// the row pointers find_edit returns and the views inside the rows stay valid for the life of the
// program. The span takes its length from the array, so a new row needs no count changed anywhere.
std::span<const EditMethod> edit_table() { return table; }

}  // namespace quorvelle::engine
