/*
 * Turns a job record into the JSON clients read, and maps a stage's own fraction onto the range
 * from base to base + span. The fraction only rises and nothing here resets it, so each stage
 * needs a fresh tracker.
 */
#include "export/job.h"

#include <algorithm>
#include <cmath>

namespace quorvelle::exports {

std::string_view to_string(JobStatus status) {
    switch (status) {
        case JobStatus::running: return "running";
        case JobStatus::completed: return "completed";
        case JobStatus::failed: return "failed";
        case JobStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

nlohmann::json to_json(const Job& job) {
    nlohmann::json value = nlohmann::json::object();
    value["id"] = job.id;
    value["status"] = std::string(to_string(job.status));
    value["progress"] = job.progress;
    value["path"] = job.path;
    value["stage"] = job.stage;
    value["remainingSeconds"] = job.remaining_seconds ? nlohmann::json(*job.remaining_seconds) : nlohmann::json();
    if (job.error) value["error"] = *job.error;
    return value;
}

}  // namespace quorvelle::exports

namespace quorvelle::exports::progress {

Progress::Progress(bool estimate, double span, Clock::time_point now) : Progress(estimate, 0, span, now) {}

Progress::Progress(bool estimate, double base, double span, Clock::time_point now)
    : started_(now), updated_(now), base_(base), span_(span), estimate_(estimate) {}

double Progress::update(double value, Clock::time_point now) {
    // A repeated or lower value leaves updated_ alone too, so a stalled stage loses its estimate.
    if (std::isfinite(value) && value > fraction_) {
        fraction_ = std::min(value, 1.0);
        updated_ = now;
    }
    // With base 0.25 and span 0.74, a fraction of 0.5 answers 0.62.
    return base_ + fraction_ * span_;
}

std::optional<double> Progress::remaining(Clock::time_point now) const {
    using seconds = std::chrono::duration<double>;
    if (!estimate_) return std::nullopt;
    double elapsed = seconds(now - started_).count();
    if (elapsed < 3.0) return std::nullopt;
    // Also keeps the division below from meeting zero.
    if (fraction_ < 0.02) return std::nullopt;
    if (seconds(now - updated_).count() > 3.0) return std::nullopt;
    // Assumes a steady pace: 30 s elapsed at 0.25 leaves 30 × 0.75 / 0.25 = 90 s.
    return elapsed * (1.0 - fraction_) / fraction_;
}

}  // namespace quorvelle::exports::progress
