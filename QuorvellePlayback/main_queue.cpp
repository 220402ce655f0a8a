/*
 * Runs tasks one at a time on a detached thread, fed by a first-in first-out list of ready tasks
 * and a map of delayed ones sorted by due time. Posting adds a task under the mutex and wakes the
 * worker, which moves due timers behind the tasks already ready, then takes the front one. A
 * blocking run is a post plus a wait on a future.
 */
#include "main_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace quorvelle::playback {

using steady = std::chrono::steady_clock;

struct MainQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    std::multimap<steady::time_point, Task> timers;  // equal times keep their order
    std::thread::id id;
};

MainQueue::MainQueue() : state_(new State) {
    std::thread worker([s = state_] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            const auto now = steady::now();
            while (!s->timers.empty() && s->timers.begin()->first <= now) {
                s->ready.push_back(std::move(s->timers.begin()->second));
                s->timers.erase(s->timers.begin());
            }
            if (s->ready.empty()) {
                if (s->timers.empty()) s->wake.wait(lock);
                else s->wake.wait_until(lock, s->timers.begin()->first);
                // Starting over rereads the clock and both containers, so a spurious wake or a
                // newly added earlier timer needs no special case.
                continue;
            }
            Task task = std::move(s->ready.front());
            s->ready.pop_front();
            // Tasks run unlocked so that they can post more work without deadlocking on the mutex.
            lock.unlock();
            task();
            task = nullptr;  // whatever it holds is released off the lock as well
            lock.lock();
        }
    });
    state_->id = worker.get_id();
    worker.detach();
}

MainQueue& MainQueue::shared() {
    // Never destroyed: a task may still run while the process exits.
    static MainQueue* queue = new MainQueue();
    return *queue;
}

bool MainQueue::on_queue() const { return std::this_thread::get_id() == state_->id; }

void MainQueue::run(const Task& task) {
    // Posting and waiting from the worker itself would block the only thread able to finish the
    // task.
    if (on_queue()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

void MainQueue::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void MainQueue::post_after(steady::duration delay, Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->timers.emplace(steady::now() + delay, std::move(task));
    }
    // The worker may be asleep until a later timer, so it must wake to recompute its wait.
    state_->wake.notify_one();
}

double host_seconds() {
    return std::chrono::duration<double>(steady::now().time_since_epoch()).count();
}

}  // namespace quorvelle::playback
