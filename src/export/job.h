#pragma once
// The records of one export: what clients see of it (Job) and the progress tracker of its
// current stage.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelle::exports {

enum class JobStatus { running, completed, failed, cancelled };

std::string_view to_string(JobStatus status);

// What a client sees of one export (the answer of export.start, export.status and
// export.cancel).
struct Job {
    std::string id;
    JobStatus status = JobStatus::running;
    double progress = 0;
    std::string path;  // the target as UTF-8 text, invalid bytes replaced
    std::string stage = "rendering";
    std::optional<double> remaining_seconds;
    std::optional<std::string> error;
};

// Keys in sorted order; `remainingSeconds` is null when absent, `error` left out.
nlohmann::json to_json(const Job& job);

}  // namespace quorvelle::exports

namespace quorvelle::exports::progress {

using Clock = std::chrono::steady_clock;

// Progress within one stage of a job and the remaining-time estimate made from it. Not
// synchronised: the job table's lock guards it.
class Progress {
public:
    Progress(bool estimate, double span, Clock::time_point now = Clock::now());
    Progress(bool estimate, double base, double span, Clock::time_point now = Clock::now());

    // Accepts a finite value above the current fraction (capped at 1) and stamps the
    // time; anything else changes nothing. Answers base + fraction × span.
    double update(double value, Clock::time_point now = Clock::now());

    // Seconds left in this stage: elapsed × (1 − fraction) / fraction, or nothing when
    // estimates are off, the stage is younger than 3 s, the fraction is below 0.02 or the
    // last accepted update is more than 3 s old.
    std::optional<double> remaining(Clock::time_point now = Clock::now()) const;

    double fraction() const { return fraction_; }
    double base() const { return base_; }
    double span() const { return span_; }

private:
    Clock::time_point started_;
    Clock::time_point updated_;
    double fraction_ = 0;
    double base_ = 0;
    double span_ = 0;
    bool estimate_ = false;
};

}  // namespace quorvelle::exports::progress
