#pragma once
// The process-wide cache of per-source analysis results, keyed by the source file's
// identity and the speech model's. It starts empty; slots are filled as sources are
// analysed.
//
// Each key gets one slot and one run, however many callers ask at once; the slot is
// filled once (a record or a failure sentence) and kept while it is among the last
// analysis_kept made: past that, the finished slot made longest ago goes, and asking for
// its key again reads the stored record back (or, for a failure, tries again).
// Runs for different keys queue on one process-wide lock that admits a single analysis
// at a time, first come first served. A run is a detached thread that owns what it needs,
// so it finishes and stores its result even when every caller has gone away (or the
// cache object itself is dropped).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "analysis/analyze.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::analysis {

// How many slots the cache keeps at most, besides those still running: a long session
// meets a new take or a changed file every few minutes.
inline constexpr std::size_t analysis_kept = 64;

class AnalysisCache {
public:
    AnalysisCache();
    // Shorter time limits for the runs (tests).
    explicit AnalysisCache(AnalyzeLimits limits);
    AnalysisCache(const AnalysisCache&) = delete;
    AnalysisCache& operator=(const AnalysisCache&) = delete;

    // The analysis of `source`. Reads the source's identity first (its failure is the
    // answer, nothing is stored and nothing starts), then the speech model's metadata; the
    // key changes with the source's path, size or modification time and whenever the
    // model file appears, disappears or changes. The first call for a key starts its run.
    // Without `wait`, an unfinished run answers {"status": "analyzing"}; with it, the call
    // re-checks every 100 ms until the run ends. A record that was already there when the
    // call first looked comes back with "cacheHit" true; the answer is always a copy.
    // A failed run's sentence is the answer for that key while its slot is kept.
    Result<nlohmann::json> get(const std::filesystem::path& data_dir, const model::Source& source, bool wait);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvelle::analysis
