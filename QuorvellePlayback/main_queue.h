#pragma once
// The library's one serial thread. It stands for the host's main thread: every C call is
// carried onto it and waited for, and every timer, watchdog, build result, seek and
// preroll completion runs on it, so player state needs no lock and the host needs no
// particular event loop.

#include <chrono>
#include <functional>

namespace quorvelle::playback {

class MainQueue {
public:
    using Task = std::function<void()>;

    // The process-wide queue, started at first use and never stopped (the library stays
    // loaded for the life of the process).
    static MainQueue& shared();

    // Runs `task` on the queue and waits for it; runs it at once when already there.
    void run(const Task& task);
    // Runs `task` on the queue later, in order with the other posts.
    void post(Task task);
    // Runs `task` on the queue once `delay` has passed.
    void post_after(std::chrono::steady_clock::duration delay, Task task);

    bool on_queue() const;

private:
    MainQueue();
    struct State;
    State* state_;
};

// Seconds of the monotonic clock: the host time of frame sampling and the status log.
double host_seconds();

}  // namespace quorvelle::playback
