#pragma once
// Pauses in the selected audio: the stretches of output time in which every selected clip
// that plays is silent, turned into the ranges that pause tightening cuts away.

#include <map>
#include <string>
#include <vector>

#include "audio/ripple_cut.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::workflows {

// One quiet stretch of a source, in source seconds.
struct Silence {
    double start = 0;
    double end = 0;
};

// The silences of each source by source id, in the order the analysis stored them. A source
// without an entry has no silences.
using SilenceTable = std::map<std::string, std::vector<Silence>, std::less<>>;

// Maps every silence onto the output timeline through each clip that plays it, merges the
// silent stretches of all clips, breaks them wherever any selected clip is audible, and
// for each remaining pause strictly longer than `threshold` gives the cut that leaves
// `keep` seconds of it (keep / 2 on each side). The cuts come sorted and not overlapping.
// A silence list that is unsorted, overlaps itself, holds an empty or reversed interval, a
// value that is not finite or a start below 0 fails with "Invalid or overlapping cached
// silence intervals; no edits were made." (checked for every clip, also outside its range).
Result<std::vector<audio::Range>> pause_ranges(double threshold, double keep,
                                               const std::vector<model::AudioClip>& clips,
                                               const SilenceTable& silences);

}  // namespace quorvelle::workflows
