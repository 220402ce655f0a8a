#include "chat/agent/catalogue.h"

#include <cstdlib>

#include "chat/agent/edits.h"
#include "chat/agent/issues.h"
#include "chat/agent/pacing.h"

namespace quorvelle::chat::agent {
namespace {

using nlohmann::json;

// Every edit operation the agent may make, one entry per operation with its method and
// the schema of its parameters; adding an entry here adds a tool.
const char* const edit_operations = R"schema(
{
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "Quorvelle edit operation",
  "oneOf": [
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.split"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "at": {
              "type": "number",
              "minimum": 0
            }
          },
          "required": [
            "clipId",
            "at"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.delete"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipIds": {
              "type": "array",
              "minItems": 1,
              "maxItems": 100,
              "items": {
                "type": "string",
                "minLength": 1
              }
            }
          },
          "required": [
            "clipIds"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.duplicate"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipIds": {
              "type": "array",
              "minItems": 1,
              "maxItems": 100,
              "items": {
                "type": "string",
                "minLength": 1
              }
            },
            "afterClipId": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "clipIds"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.trim"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "in": {
              "type": "number",
              "minimum": 0
            },
            "out": {
              "type": "number",
              "exclusiveMinimum": 0
            },
            "ripple": {
              "type": "boolean",
              "description": "False preserves neighboring positions and leaves gaps; default true ripples later video."
            }
          },
          "required": [
            "clipId"
          ],
          "minProperties": 2
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.speed"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "speed": {
              "type": "number",
              "minimum": 0.1,
              "maximum": 16
            }
          },
          "required": [
            "clipId",
            "speed"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.move"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "index": {
              "type": "integer",
              "minimum": 0
            },
            "start": {
              "type": "number",
              "minimum": 0,
              "description": "Absolute output start in seconds, preserves other clip positions; rejects overlaps."
            }
          },
          "required": [
            "clipId"
          ],
          "oneOf": [
            {
              "required": [
                "index"
              ]
            },
            {
              "required": [
                "start"
              ]
            }
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.cut"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "start": {
              "type": "number",
              "minimum": 0
            },
            "end": {
              "type": "number",
              "exclusiveMinimum": 0
            }
          },
          "required": [
            "start",
            "end"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "style.update"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "background": {
              "enum": [
                "dusk",
                "ocean",
                "sand",
                "midnight",
                "rose",
                "forest"
              ]
            },
            "padding": {
              "type": "number",
              "minimum": 0,
              "maximum": 25
            },
            "radius": {
              "type": "number",
              "minimum": 0,
              "maximum": 64
            },
            "shadow": {
              "type": "number",
              "minimum": 0,
              "maximum": 100
            },
            "aspectRatio": {
              "enum": [
                "16:9",
                "16:10",
                "1:1",
                "9:16",
                "source"
              ]
            },
            "cursorScale": {
              "type": "number",
              "minimum": 0.5,
              "maximum": 4
            }
          },
          "minProperties": 1
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "zoom.add"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "start": {
              "type": "number",
              "minimum": 0
            },
            "end": {
              "type": "number",
              "exclusiveMinimum": 0
            },
            "scale": {
              "type": "number",
              "minimum": 1,
              "maximum": 4,
              "description": "Magnification; defaults to 1.5."
            },
            "x": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "y": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "follow": {
              "type": "boolean"
            }
          },
          "required": [
            "start",
            "end"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "zoom.update"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "id": {
              "type": "string",
              "minLength": 1
            },
            "start": {
              "type": "number",
              "minimum": 0
            },
            "end": {
              "type": "number",
              "exclusiveMinimum": 0
            },
            "scale": {
              "type": "number",
              "minimum": 1,
              "maximum": 4
            },
            "x": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "y": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "follow": {
              "type": "boolean"
            }
          },
          "required": [
            "id"
          ],
          "minProperties": 2
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "zoom.delete"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "id": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "id"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "zoom.auto"
        },
        "params": {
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
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.cut_ranges"
        },
        "params": {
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
                "required": [
                  "start",
                  "end"
                ],
                "properties": {
                  "start": {
                    "type": "number",
                    "minimum": 0
                  },
                  "end": {
                    "type": "number",
                    "exclusiveMinimum": 0
                  }
                }
              }
            },
            "rippleAudio": {
              "type": "boolean",
              "description": "Also cut and ripple detached audio at the same output intervals. Default false (visual track and linked audio only)."
            }
          },
          "required": [
            "ranges"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.insert"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "sourceId": {
              "type": "string",
              "minLength": 1
            },
            "in": {
              "type": "number",
              "minimum": 0
            },
            "out": {
              "type": "number",
              "exclusiveMinimum": 0
            },
            "speed": {
              "type": "number",
              "minimum": 0.1,
              "maximum": 16
            },
            "index": {
              "type": "integer",
              "minimum": 0
            },
            "audio": {
              "type": "boolean"
            }
          },
          "required": [
            "sourceId",
            "in",
            "out"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.add"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "sourceId": {
              "type": "string",
              "minLength": 1
            },
            "start": {
              "type": "number",
              "minimum": 0
            },
            "in": {
              "type": "number",
              "minimum": 0
            },
            "out": {
              "type": "number",
              "minimum": 0
            },
            "speed": {
              "type": "number",
              "minimum": 0.1,
              "maximum": 16
            },
            "volume": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            }
          },
          "required": [
            "sourceId",
            "start",
            "in",
            "out"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.update"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "id": {
              "type": "string",
              "minLength": 1
            },
            "start": {
              "type": "number",
              "minimum": 0
            },
            "in": {
              "type": "number",
              "minimum": 0
            },
            "out": {
              "type": "number",
              "minimum": 0
            },
            "speed": {
              "type": "number",
              "minimum": 0.1,
              "maximum": 16
            },
            "volume": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            }
          },
          "required": [
            "id"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.delete"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "id": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "id"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.split"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "id": {
              "type": "string",
              "minLength": 1
            },
            "at": {
              "type": "number",
              "minimum": 0
            }
          },
          "required": [
            "id",
            "at"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.detach"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "clipId"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "timeline.audio"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "enabled": {
              "type": "boolean"
            }
          },
          "required": [
            "clipId",
            "enabled"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "audio.cut_ranges"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "audioIds": {
              "type": "array",
              "minItems": 1,
              "maxItems": 1000,
              "items": {
                "type": "string",
                "minLength": 1
              }
            },
            "ranges": {
              "type": "array",
              "minItems": 1,
              "maxItems": 10000,
              "items": {
                "type": "object",
                "additionalProperties": false,
                "required": [
                  "start",
                  "end"
                ],
                "properties": {
                  "start": {
                    "type": "number",
                    "minimum": 0
                  },
                  "end": {
                    "type": "number",
                    "exclusiveMinimum": 0
                  }
                }
              }
            }
          },
          "required": [
            "audioIds",
            "ranges"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "webcam.update"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "clipId": {
              "type": "string",
              "minLength": 1
            },
            "visible": {
              "type": "boolean"
            },
            "mirror": {
              "type": "boolean"
            },
            "size": {
              "type": "number",
              "minimum": 0.12,
              "maximum": 0.5
            },
            "x": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "y": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "roundness": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            }
          },
          "required": [
            "clipId"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "captions.style"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "visible": {
              "type": "boolean"
            },
            "size": {
              "type": "number",
              "minimum": 20,
              "maximum": 64
            },
            "color": {
              "type": "string",
              "minLength": 1
            },
            "background": {
              "type": "string",
              "minLength": 1
            },
            "backgroundOpacity": {
              "type": "number",
              "minimum": 0,
              "maximum": 1
            },
            "position": {
              "enum": [
                "top",
                "center",
                "bottom"
              ]
            }
          },
          "required": []
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "captions.add"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "audioId": {
              "type": "string",
              "minLength": 1
            },
            "start": {
              "type": "number",
              "minimum": 0
            },
            "end": {
              "type": "number",
              "minimum": 0
            },
            "text": {
              "type": "string",
              "minLength": 1,
              "maxLength": 240
            }
          },
          "required": [
            "audioId",
            "start",
            "end",
            "text"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "captions.update"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "audioId": {
              "type": "string",
              "minLength": 1
            },
            "id": {
              "type": "string",
              "minLength": 1
            },
            "start": {
              "type": "number",
              "minimum": 0
            },
            "end": {
              "type": "number",
              "minimum": 0
            },
            "text": {
              "type": "string",
              "minLength": 1,
              "maxLength": 240
            }
          },
          "required": [
            "audioId",
            "id"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "captions.delete"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "audioId": {
              "type": "string",
              "minLength": 1
            },
            "id": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "audioId",
            "id"
          ]
        }
      }
    },
    {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "method",
        "params"
      ],
      "properties": {
        "method": {
          "const": "captions.clear"
        },
        "params": {
          "type": "object",
          "additionalProperties": false,
          "properties": {
            "audioId": {
              "type": "string",
              "minLength": 1
            }
          },
          "required": [
            "audioId"
          ]
        }
      }
    }
  ]
})schema";

// The parameters of captions.generate as the command API takes them; the session adds
// the revision itself.
const char* const caption_generation =
    R"({"type": "object", "additionalProperties": false, "properties": {"audioIds": {"type": "array", "items": {"type": "string", "minLength": 1}, "minItems": 1, "maxItems": 100}, "replace": {"type": "boolean"}, "expectedRevision": {"type": "integer", "minimum": 0}}, "required": ["audioIds", "expectedRevision"]})";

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

const char* const media_frames_text =
    "Inspect 1\u20136 raw SOURCE frames. Selects first decoded frame at or after each requestedTime; returns actual "
    "source time plus integer PTS/timeBase and container start origin. Handles VFR without fps rounding. Source time "
    "zero is container start; these images exclude output styling/zooms. Convert OUTPUT times through the project "
    "timeline sourceIn/speed/start. Start with 2\u20134 relevant frames, then zoom in temporally as needed. Maximum "
    "six frames across the whole request.";

json parse_constant(const char* text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) std::abort();  // a constant of this file: it parses or the build is wrong
    return value;
}

json no_arguments() { return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}; }

json source_only() {
    return {{"type", "object"},
            {"properties", {{"sourceId", {{"type", "string"}}}}},
            {"required", {"sourceId"}},
            {"additionalProperties", false}};
}

}  // namespace

json edit_operation_schema() { return parse_constant(edit_operations); }

std::vector<responses::Tool> editor_tools(const std::shared_ptr<tools::Session>& session) {
    using tools::Session;
    std::vector<responses::Tool> list;
    list.push_back(issues::tool(session));
    list.push_back(Session::tool(session, "timeline.tighten_pauses", pacing::description, pacing::schema()));

    json operations = edit_operation_schema();
    for (const auto& entry : operations["oneOf"]) {
        std::string method = entry["properties"]["method"]["const"].get<std::string>();
        if (!session->permits(method)) continue;
        list.push_back(Session::tool(session, method, edit_description(method), entry["properties"]["params"]));
    }

    if (session->visual()) {
        json generation = parse_constant(caption_generation);
        generation["properties"].erase("expectedRevision");
        generation["required"] = {"audioIds"};
        list.push_back(Session::tool(session, "captions.generate", captions_generate_text, generation));
        list.push_back(Session::tool(session, "captions.get", captions_get_text, no_arguments()));
    }

    json frames = source_only();
    frames["properties"]["times"] = {
        {"type", "array"}, {"items", {{"type", "number"}, {"minimum", 0}}}, {"minItems", 1}, {"maxItems", 6}};
    frames["required"] = {"sourceId", "times"};
    json transcript = source_only();
    transcript["properties"]["start"] = {{"type", "number"}, {"minimum", 0}};
    transcript["properties"]["end"] = {{"type", "number"}, {"minimum", 0}};
    transcript["required"] = {"sourceId", "start", "end"};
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
    for (const auto& [name, text, parameters] : inspections) {
        if (session->permits(name)) list.push_back(Session::tool(session, name, text, parameters));
    }
    return list;
}

}  // namespace quorvelle::chat::agent
