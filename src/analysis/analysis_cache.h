#pragma once
// The process-wide cache of per-source analysis results, keyed by the source file's
// identity and the speech model's. It starts empty; slots are filled as sources are
// analysed.

#include <mutex>

namespace quorvelle::analysis {

class AnalysisCache {
public:
    AnalysisCache() = default;
    AnalysisCache(const AnalysisCache&) = delete;
    AnalysisCache& operator=(const AnalysisCache&) = delete;

private:
    std::mutex slots_mutex_;
    std::mutex run_mutex_;  // one analysis at a time in the whole process
};

}  // namespace quorvelle::analysis
