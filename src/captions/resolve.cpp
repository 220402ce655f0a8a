/*
 * Puts the captions of audible clips on the output timeline. resolve() cuts each cue to its clip's
 * range, has resolved_text() pick the words of that part, then maps both cut times and sorts.
 * Times stay in source seconds until the ResolvedCue is built.
 */
#include "captions/resolve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/utf8.h"

namespace quorvelle::captions {

namespace {

// max and min that ignore a NaN operand, as the placement of a cue expects.
double larger(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

double smaller(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// IEEE 754 total order for the sort key: -0 before +0, NaNs at the ends.
bool total_less(double a, double b) {
    // Negative values get their lower 63 bits flipped, so a larger magnitude gives a smaller
    // integer; -0 becomes -1, just under +0 at 0.
    const auto key = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

}  // namespace

std::string resolved_text(const model::Cue& cue, double from, double to) {
    if (cue.words.empty()) return cue.text;
    std::string joined;
    for (const model::Word& word : cue.words) {
        const bool zero_length = word.start == word.end;
        // A zero-length word on a cut belongs to the later part: for a cue 0–2 cut at 1, a word at
        // 1–1 fails 1 < 1 in the first part and passes 1 <= 1 in the second.
        const bool begins_in_time =
            word.start < to || (to == cue.end && zero_length && word.start == cue.end);
        const bool ends_in_time = from < word.end || (zero_length && from <= word.start);
        if (begins_in_time && ends_in_time) joined += word.text;
    }
    return std::string(utf8::trim(joined));
}

std::vector<model::ResolvedCue> resolve(const model::Project& project) {
    std::vector<model::ResolvedCue> placed;
    for (const model::AudioClip& clip : project.audio_clips) {
        if (!(clip.volume > 0) || clip.captions.empty()) continue;
        for (const model::Cue& cue : clip.captions) {
            const double from = larger(cue.start, clip.in);
            const double to = smaller(cue.end, clip.out);
            // Negated so that a NaN or negative length is dropped too.
            if (!(to - from >= 0.005)) continue;
            std::string text = resolved_text(cue, from, to);
            if (text.empty()) continue;
            // With start 10, in 4 and speed 2, the part 4–8 lands at 10–12.
            placed.push_back(model::ResolvedCue{
                .audio_id = clip.id,
                .id = cue.id,
                .start = clip.start + (from - clip.in) / clip.speed,
                .end = clip.start + (to - clip.in) / clip.speed,
                .text = std::move(text),
            });
        }
    }
    // Plain < on a NaN start would break the strict weak ordering that std::stable_sort requires.
    std::stable_sort(placed.begin(), placed.end(), [](const model::ResolvedCue& a, const model::ResolvedCue& b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        if (a.audio_id != b.audio_id) return a.audio_id < b.audio_id;
        return a.id < b.id;
    });
    return placed;
}

}  // namespace quorvelle::captions
