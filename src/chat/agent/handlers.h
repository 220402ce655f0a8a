#pragma once
// The tool-specific work behind captions.generate, timeline.tighten_pauses,
// media.frames, media.analysis, media.transcript, history.undo and history.redo. Each
// runs inside Session::call, after its shared checks and under its call lock; each
// answers a JSON value or one sentence. Long steps are raced against the run's stop:
// when the stop comes first the step is abandoned and nothing is applied.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/agent/tools.h"
#include "common/result.h"

namespace quorvelle::chat::agent::handlers {

// The handler of `name`, or nothing when the name has none (edits, inspections).
using Handler = Result<nlohmann::json> (*)(tools::Session::Call& call, nlohmann::json args);
Handler find(const std::string& name);

// Runs `work` on a thread of its own and waits for it or for the run's stop, whichever
// comes first; nothing when the stop won (the work then ends unobserved). `work` must
// own everything it uses.
template <class T>
std::optional<Result<T>> raced(runs::Run& run, std::function<Result<T>()> work) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<T>> value;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([outcome, work = std::move(work)] {
        Result<T> value = fail("Stopped");
        try {
            value = work();
        } catch (...) {
            value = fail("The tool stopped unexpectedly");
        }
        std::lock_guard lock(outcome->mutex);
        outcome->value = std::move(value);
        outcome->done.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    for (;;) {
        // chat.cancel sets the flag before it wakes the run, so the flag is the stop.
        if (outcome->done.wait_for(lock, std::chrono::milliseconds(20), [&] { return outcome->value.has_value(); }))
            return std::move(outcome->value);
        if (run.cancel_requested.load(std::memory_order_acquire)) return std::nullopt;
    }
}

// The frame-budget sentence for a request of `asked` frames with `used` already used.
std::string budget_sentence(std::uint64_t asked, std::uint64_t used);

}  // namespace quorvelle::chat::agent::handlers
