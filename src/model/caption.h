#pragma once
// The caption records that live inside a project: timed words, the cues of an audio
// clip and the caption look, with their checks and JSON forms. Cue and word times are
// SOURCE seconds of the audio clip's source; resolved cues are placed on the OUTPUT
// timeline. What captions do with them (placing, editing, generating, drawing) lives in
// captions/.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace quorvelle::model {

// One timed word as the speech recogniser gave it, surrounding white space included
// (rebuilt texts join words without a separator).
struct Word {
    double start = 0;
    double end = 0;
    std::string text;

    bool operator==(const Word&) const = default;
};

// One caption of an audio clip. `id` is unique within the clip's list; `words` is empty
// for cues typed or re-timed by the user.
struct Cue {
    std::string id;
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<Word> words;

    bool operator==(const Cue&) const = default;
};

// The look of every caption of a project (project key "captionStyle"). A
// default-constructed CaptionStyle is the default style.
struct CaptionStyle {
    bool visible = true;
    double size = 36;
    std::string color = "#ffffff";
    std::string background = "#111318";
    double background_opacity = 0.78;
    std::string position = "bottom";

    static CaptionStyle make_default() { return CaptionStyle{}; }

    // Succeeds when size is 20–64, opacity 0–1, position top/center/bottom and both
    // colours "#" plus six hexadecimal digits; otherwise fails with the one style
    // sentence. Defined in model/validate.cpp.
    Result<void> validate() const;

    bool operator==(const CaptionStyle&) const = default;
};

// A caption placed on the output timeline, for the client view and previews.
struct ResolvedCue {
    std::string audio_id;
    std::string id;
    double start = 0;
    double end = 0;
    std::string text;

    bool operator==(const ResolvedCue&) const = default;
};

// Red, green and blue of a colour text "#rrggbb" (either case of hexadecimal digit).
// Fails with "Use a six-digit hex color" when the text is not 7 ASCII bytes starting
// with "#", and with "Invalid color" for a character that is not hexadecimal.
Result<std::array<std::uint8_t, 3>> color(std::string_view text);

// Whether the caption font can show a text: success, or the sentence to report. The font
// and its coverage belong to the caption drawing above this module
// (captions::raster::validate_text), so the project's checks are handed it by the caller.
using CaptionTextCheck = Result<void> (*)(std::string_view text);

// Checks the cues of one audio clip against the duration of its source, in list order;
// the first fault is the failure. Each cue's text goes through `caption_text` after the
// cue's own checks and before its words'; its failure is returned unchanged. Changes
// nothing. Defined in model/validate.cpp.
Result<void> validate_cues(const std::vector<Cue>& cues, double source_duration, CaptionTextCheck caption_text);

// JSON values (object keys sorted, as every nlohmann object). Doubles stay doubles;
// a double that is not finite becomes null. They cannot fail. Defined in
// model/json_value.cpp beside the other records'.
nlohmann::json to_json(const Word& word);
nlohmann::json to_json(const Cue& cue);
nlohmann::json to_json(const CaptionStyle& style);
nlohmann::json to_json(const ResolvedCue& resolved);
nlohmann::json to_json(const std::vector<Cue>& cues);
nlohmann::json to_json(const std::vector<ResolvedCue>& resolved);

// Readers from JSON values, with the value reader's messages ("missing field `text`",
// "invalid type: null, expected f64", ...), never a position. The value is consumed.
// A style reads every missing key as the default's value; a cue's missing `words` is
// an empty list. Defined in model/read.cpp beside the project readers.
Result<Word> read_word(nlohmann::json value);
Result<Cue> read_cue(nlohmann::json value);
Result<std::vector<Cue>> read_cues(nlohmann::json value);
Result<CaptionStyle> read_caption_style(nlohmann::json value);

}  // namespace quorvelle::model
