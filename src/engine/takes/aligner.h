#pragma once
// Side recordings are aligned here, on a thread of its own and one take at a time,
// outside every lock a command takes: ffmpeg may run for minutes per track, and no
// command waits for it. A take whose alignment fails is tried again at most once per
// align_retry; the third failure of a side recording gives it up and the take enters its
// project without it (the side file stays on disk). An aligned take enters through the
// same import as any other (enter_probed), holding take_imports only for that.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_manager.h"
#include "common/result.h"
#include "engine/app_state.h"
#include "engine/takes/sentences.h"

namespace quorvelle::engine::takes {

// A stop that waits a moment for its own take's side recordings: what it answers, once
// the aligner knows. Guarded by the aligner's lock.
struct StopWaiter {
    bool listening = true;
    std::optional<Result<nlohmann::json>> answer;  // the take's outcome, once it entered (or could not)
    std::optional<std::string> kept;  // or: kept out while its side recordings are tried again, and why
};

class Aligner {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase {
        queued,    // waits for its turn
        running,   // ffmpeg runs for it
        retry,     // failed; runs again at next_run
        entering,  // aligned; the aligner imports it now
        aligned,   // aligned; its project was not current, a look brings it in
    };
    struct Seen {
        Phase phase;
        std::string failure;  // the last failure's reason
        SideNames sides;      // the side recordings it was handed with
    };
    // An aligned take taken out for a look to bring in.
    struct Ready {
        capture::CapturedMedia media;
        std::vector<GivenUp> given_up;
    };

    // The one aligner of the process; its thread starts with the first call.
    static Aligner& one();

    // Hands a take over with the side recordings still to align; `waiter`, when given,
    // hears the outcome while it listens.
    void add(const std::shared_ptr<AppState>& state, capture::CapturedMedia media,
             std::vector<capture::SideTrack> tracks, std::shared_ptr<StopWaiter> waiter);

    // Where the take of `movie` is; none when the aligner does not hold it.
    std::optional<Seen> seen(const AppState& state, const std::filesystem::path& movie);
    // The take, once aligned and waiting for a look to bring it in.
    std::optional<Ready> ready(const AppState& state, const std::filesystem::path& movie);
    void forget(const AppState& state, const std::filesystem::path& movie);

    // Whether the stop heard of its take by `until` (then `waiter` holds what); false when
    // it did not, or when another take aligns first (its answer would wait for that one).
    bool wait_for(const std::shared_ptr<StopWaiter>& waiter, const AppState& state, const std::filesystem::path& movie,
                  Clock::time_point until);

    // Whether, by `until`, no take a stop of `state` handed over is aligning, entering or
    // due to align: the shutdown waits for the takes whose stop it let finish. A left take
    // (its alignment runs again at the next start), one whose next attempt is due later,
    // or one that waits for its project, is not waited for.
    bool wait_settled(const AppState& state, Clock::time_point until);

private:
    using Key = std::pair<const AppState*, std::filesystem::path>;
    struct Job {
        std::weak_ptr<AppState> state;
        capture::CapturedMedia media;              // its aligned side files set as they come
        std::vector<capture::SideTrack> tracks;    // still to align, in order
        SideNames sides;                           // all it was handed with
        std::vector<GivenUp> given_up;
        int failures = 0;                          // of the first track still to align
        std::string failure;                       // the last failure's reason
        Clock::time_point next_run;
        Phase phase = Phase::queued;
        std::shared_ptr<StopWaiter> waiter;
        bool from_stop = false;                    // handed over by a capture.stop
    };

    Aligner();
    std::map<Key, Job>::iterator find(const AppState& state, const std::filesystem::path& movie);
    bool answer_stop(Job& job, Result<nlohmann::json> answer);
    bool tell_stop_kept(Job& job, std::string sentence);
    void run();
    void align(const std::shared_ptr<AppState>& state, const Key& key);

    std::mutex mutex_;  // guards jobs_ and the stop waiters; taken after take_imports
    std::condition_variable changed_;
    std::map<Key, Job> jobs_;
};

}  // namespace quorvelle::engine::takes
