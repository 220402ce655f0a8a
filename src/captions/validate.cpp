/*
 * Checks caption styles and cue lists, refusing the whole input at the first fault.
 * validate_cues() tests a cue's own fields before its text goes to the font check and its words
 * are compared with the cue's bounds.
 */
#include "captions/cue.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "captions/raster/font.h"
#include "common/utf8.h"

namespace quorvelle::captions {

namespace {

bool finite(double value) { return std::isfinite(value); }

// Inside Style::validate the name color means the member, so the free function color() is reached
// through this helper.
bool is_hex_colour(const std::string& text) {
    return color(text).has_value();
}

// Text a caption may hold: not blank, at most 240 characters, and no control character but
// the line feed (C0 and C1, tab and carriage return included).
bool text_allowed(std::string_view text) {
    if (utf8::trim(text).empty()) return false;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = utf8::next(text, pos);
        if (!c) {
            // Malformed bytes are left to the font's coverage check, which refuses them.
            ++pos;
        } else if ((*c < 0x20 && *c != '\n') || (*c >= 0x7F && *c <= 0x9F)) {
            return false;
        }
        // Counts decoded characters, not bytes, and each malformed byte as one; the 240th passes
        // and the 241st fails.
        if (++count > 240) return false;
    }
    return true;
}

}  // namespace

Result<void> Style::validate() const {
    if (!(finite(size) && size >= 20 && size <= 64) ||
        !(finite(background_opacity) && background_opacity >= 0 && background_opacity <= 1) ||
        (position != "top" && position != "center" && position != "bottom") ||
        !is_hex_colour(color) || !is_hex_colour(background)) {
        return fail("Invalid caption style: size 20–64, opacity 0–1, hex colors and top/center/bottom position required");
    }
    return {};
}

Result<void> validate_cues(const std::vector<Cue>& cues, double source_duration) {
    if (cues.size() > 5000) return fail("At most 5000 captions per audio clip");
    // The views borrow the ids in cues, which must stay unchanged while the set is in use.
    std::unordered_set<std::string_view> ids;
    ids.reserve(cues.size());
    for (const Cue& cue : cues) {
        // Order matters: an empty id is never inserted, and a repeated one makes insert().second
        // false. The 0.001 absorbs rounding, so an end of 10.0005 passes for a 10 second source.
        const bool valid = !cue.id.empty() && ids.insert(cue.id).second && finite(cue.start) &&
                           finite(cue.end) && cue.start >= 0 && cue.end > cue.start &&
                           cue.end <= source_duration + 0.001 && text_allowed(cue.text) &&
                           cue.words.size() <= 1000;
        if (!valid) {
            return fail("Invalid caption: unique ID, text (1–240 characters) and source bounds required");
        }
        if (auto r = raster::validate_text(cue.text); !r) return r;
        for (const Word& word : cue.words) {
            // Unlike a cue, a word may have start equal to end, the case resolved_text() treats
            // separately. The text limit here is in bytes.
            if (!finite(word.start) || !finite(word.end) || word.start < cue.start - 0.001 ||
                word.start > word.end || word.end > cue.end + 0.001 || word.text.size() > 1000) {
                return fail("Invalid caption token timing");
            }
        }
    }
    return {};
}

}  // namespace quorvelle::captions
