/*
 * Turns cached silences into cuts in two passes. The first clamps each clip's silences to its in
 * and out points, maps them to output time and records what lies between them as audible. The
 * second merges the silent stretches of all clips and walks each merged pause past the sorted
 * audible stretches, which split it into the remainders that become cuts. Both lists must be
 * sorted before the second pass.
 */
#include "workflows/pause_ranges.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quorvelle::workflows {

namespace {

using audio::Range;

std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void sort_by_start(std::vector<Range>& ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return total_order_key(a.start) < total_order_key(b.start);
    });
}

}  // namespace

Result<std::vector<Range>> pause_ranges(double threshold, double keep,
                                        const std::vector<model::AudioClip>& clips,
                                        const SilenceTable& silences) {
    std::vector<Range> silent;
    std::vector<Range> audible;
    for (const model::AudioClip& clip : clips) {
        const auto output_time = [&](double source_time) {
            // With start 10, in 4 and speed 2, source second 8 lands at 10 + 4 / 2 = 12.
            return clip.start + (source_time - clip.in) / clip.speed;
        };
        double cursor = clip.start;
        double previous = 0;
        if (const auto list = silences.find(clip.source_id); list != silences.end()) {
            for (const Silence& silence : list->second) {
                if (!std::isfinite(silence.start) || !std::isfinite(silence.end) ||
                    !(silence.end > silence.start) || !(silence.start >= previous)) {
                    return fail("Invalid or overlapping cached silence intervals; no edits were made.");
                }
                previous = silence.end;
                const double from = std::max(silence.start, clip.in);
                const double to = std::min(silence.end, clip.out);
                // The cursor stays put, so the time around a silence outside the clip still counts
                // as audible.
                if (to <= from) continue;
                const double output_from = output_time(from);
                if (output_from > cursor) audible.push_back({cursor, output_from});
                const double output_to = output_time(to);
                silent.push_back({output_from, output_to});
                cursor = output_to;
            }
        }
        const double end = clip.start + (clip.out - clip.in) / clip.speed;
        if (cursor < end) audible.push_back({cursor, end});
    }

    sort_by_start(silent);
    std::vector<Range> merged;
    for (const Range& stretch : silent) {
        if (!merged.empty() && stretch.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, stretch.end);
        } else {
            merged.push_back(stretch);
        }
    }
    sort_by_start(audible);

    // The largest end among the first i audible stretches: a pause's walk can start past
    // every stretch that ends before the pause begins, which keeps many pauses over many
    // stretches from costing their product.
    std::vector<double> ends_so_far(audible.size());
    double latest = -INFINITY;
    for (std::size_t i = 0; i < audible.size(); ++i) ends_so_far[i] = latest = std::max(latest, audible[i].end);

    std::vector<Range> cuts;
    for (const Range& pause : merged) {
        double cursor = pause.start;
        // The running maximum never decreases, so a binary search is valid. Later stretches may
        // still end before the cursor, hence the check inside the loop.
        const auto first = std::upper_bound(ends_so_far.begin(), ends_so_far.end(), cursor);
        for (auto i = static_cast<std::size_t>(first - ends_so_far.begin()); i < audible.size(); ++i) {
            const Range& sound = audible[i];
            if (sound.end <= cursor) continue;
            if (sound.start >= pause.end) break;
            // For a pause 0–10 with sound at 4–5, threshold 1 and keep 0.5, this cuts 0.25–3.75
            // and the tail check below cuts 5.25–9.75.
            if (sound.start - cursor > threshold) cuts.push_back({cursor + keep / 2, sound.start - keep / 2});
            cursor = std::max(cursor, sound.end);
            if (cursor >= pause.end) break;
        }
        if (pause.end - cursor > threshold) cuts.push_back({cursor + keep / 2, pause.end - keep / 2});
    }
    return cuts;
}

}  // namespace quorvelle::workflows
