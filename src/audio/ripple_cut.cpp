/*
 * Cuts output-time ranges out of audio clips by mapping the range's edges into each clip's source
 * time and keeping what lies outside. The basic cut acts on a whole project and skips linked
 * clips. To limit a cut to chosen clips, cut_ranges therefore unlinks them first, cuts copies of
 * them in a scratch project, and then swaps the pieces in. Cue totals are checked after each cut,
 * because a split duplicates the clip's cues.
 */
#include "audio/ripple_cut.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "audio/apply.h"

namespace quorvelle::audio {

namespace {

// The most caption cues a project may hold (the project validation refuses more).
constexpr std::size_t max_project_cues = 20000;

std::size_t cue_count(const model::Project& project) {
    std::size_t count = 0;
    for (const model::AudioClip& audio : project.audio_clips) count += audio.captions.size();
    return count;
}

// IEEE 754 total order, so that -0 sorts before +0.
std::int64_t total_order_key(double value) {
    // For a negative value the shift gives all ones, so the XOR flips every bit but the sign and
    // larger magnitudes sort lower. -0 becomes -1 and +0 stays 0. NaN gets a fixed place too,
    // which keeps the sort's ordering valid until the finite check rejects it.
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

void ripple_cut(model::Project& project, double a, double b) {
    std::vector<model::AudioClip> result;
    result.reserve(project.audio_clips.size() + 1);
    for (model::AudioClip& clip : project.audio_clips) {
        if (clip.linked_clip_id) {
            result.push_back(std::move(clip));
            continue;
        }
        // Where the clip ends in output time; speed must be above zero for this and the mapping
        // below.
        const double end = clip.start + (clip.out - clip.in) / clip.speed;
        if (end <= a) {
            result.push_back(std::move(clip));
            continue;
        }
        if (clip.start >= b) {
            clip.start -= b - a;
            result.push_back(std::move(clip));
            continue;
        }
        // For example, a clip at 10 with in 0, out 20 and speed 2 plays until 20. Cutting 12 to 15
        // gives source_a 4 and source_b 10: the left piece keeps source 0 to 4 at output 10, and
        // the right piece keeps 10 to 20 at output 12.
        const double source_a = clip.in + (a - clip.start) * clip.speed;
        const double source_b = clip.in + (b - clip.start) * clip.speed;
        // When neither side is kept, no branch below runs and the clip drops out of the result.
        const bool keep_left = a > clip.start && source_a - clip.in > 0.01;
        const bool keep_right = end > b && clip.out - source_b > 0.01;
        if (keep_left && keep_right) {
            // Copied before clip.out is shortened, so the right piece keeps the original out
            // point.
            model::AudioClip right = clip;
            right.id = model::id();
            right.start = a;
            // The clamps here and below keep rounding in the mapping from widening a piece beyond
            // the clip's original source span.
            right.in = std::max(source_b, clip.in);
            clip.out = std::min(source_a, clip.out);
            result.push_back(std::move(clip));
            result.push_back(std::move(right));
        } else if (keep_left) {
            clip.out = std::min(source_a, clip.out);
            result.push_back(std::move(clip));
        } else if (keep_right) {
            clip.start = a;
            clip.in = std::max(source_b, clip.in);
            result.push_back(std::move(clip));
        }
    }
    project.audio_clips = std::move(result);
}

// The count comes after the cut, so on failure the project has already been changed.
Result<void> ripple_cut_within_caption_limit(model::Project& project, double start, double end) {
    ripple_cut(project, start, end);
    if (cue_count(project) > max_project_cues) return fail("Too many captions");
    return {};
}

Result<void> cut_ranges(model::Project& project, const std::vector<std::string>& audio_ids,
                        const std::vector<Range>& ranges) {
    // A repeated id counts towards the size limit below but selects its clip once.
    const std::unordered_set<std::string> chosen(audio_ids.begin(), audio_ids.end());
    // These views point into the project's own id strings, so they hold only while its audio list
    // is unchanged.
    std::unordered_set<std::string_view> existing;
    for (const model::AudioClip& audio : project.audio_clips) existing.insert(audio.id);
    const bool ids_valid =
        audio_ids.size() >= cut_audio_ids.min && audio_ids.size() <= cut_audio_ids.max && !project.audio_clips.empty() &&
        std::all_of(chosen.begin(), chosen.end(), [&](const std::string& id) { return existing.contains(id); });
    if (!ids_valid) return fail("Select existing audioIds from audioTimeline");
    if (ranges.size() < cut_range_count.min || ranges.size() > cut_range_count.max) {
        return fail("Supply " + std::to_string(cut_range_count.min) + "–" + std::to_string(cut_range_count.max) +
                    " audio cut ranges");
    }

    std::vector<Range> sorted = ranges;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Range& x, const Range& y) {
        return total_order_key(x.start) < total_order_key(y.start);
    });
    const double length = project.duration();
    // Once sorted, comparing each range with the one before is enough to find an overlap. Ranges 1
    // to 2 and 2 to 3 pass, as touching is allowed; 1 to 2.5 and 2 to 3 fail.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Range& range = sorted[i];
        const bool valid = std::isfinite(range.start) && std::isfinite(range.end) &&
                           range.start < range.end && range.start >= 0 &&
                           range.end <= length + 0.001 && (i == 0 || range.start >= sorted[i - 1].end);
        if (!valid) {
            return fail("Audio cut ranges must be nonoverlapping start < end intervals within the output timeline");
        }
    }

    // Work on a copy so that a failure part-way leaves the project as it was.
    model::Project edited = project;
    // Must come before the copying below, since ripple_cut would pass over a clip that is still
    // linked.
    for (std::size_t i = 0; i < edited.audio_clips.size(); ++i) {
        if (chosen.contains(edited.audio_clips[i].id)) unlink(edited, i);
    }
    // Holds the chosen clips alone, so that closing a gap does not shift the others.
    model::Project scratch = model::Project::make_default();
    std::size_t other_cues = 0;
    for (const model::AudioClip& audio : edited.audio_clips) {
        if (chosen.contains(audio.id)) {
            scratch.audio_clips.push_back(audio);
        } else {
            other_cues += audio.captions.size();
        }
    }
    // Later ranges first, so every range's times still refer to the uncut timeline.
    for (auto range = sorted.rbegin(); range != sorted.rend(); ++range) {
        ripple_cut(scratch, range->start, range->end);
        if (other_cues + cue_count(scratch) > max_project_cues) return fail("Too many captions");
    }
    // The originals go before the pieces are appended: a left piece keeps its clip's id and would
    // be erased along with them.
    std::erase_if(edited.audio_clips,
                  [&](const model::AudioClip& audio) { return chosen.contains(audio.id); });
    for (model::AudioClip& piece : scratch.audio_clips) edited.audio_clips.push_back(std::move(piece));
    // The caller's project is first written here, after the last check that can fail.
    project = std::move(edited);
    return {};
}

}  // namespace quorvelle::audio
