#pragma once
// A serial worker: one thread runs posted work items one at a time, in the order they
// were posted. Destroying the worker runs what is still queued, then joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quorvelle {

class SerialWorker {
public:
    SerialWorker() : thread_([this] { run(); }) {}
    ~SerialWorker() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        changed_.notify_all();
    }

    // Runs `work` on the worker and waits for it; everything posted before has run by
    // then. Must not be called from a work item (it would wait for itself).
    template <class F>
    auto sync(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !work_.empty(); });
                if (work_.empty()) return;
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
        }
    }

    // Fields below the thread's start would be used before they exist: the thread is last.
    std::mutex mutex_;  // guards work_ and closing_
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace quorvelle
