#pragma once
// A drive that stops answering (a network share that dropped, a FUSE server that hangs)
// keeps whatever thread touches it in the kernel for as long as it stays silent, and no
// signal ends that wait. Work on a user's drive that a command or the start waits for
// therefore runs on a thread of its own and is waited for only so long: past the bound
// the caller answers without it, and the thread is left to finish on its own. Such work
// owns everything it touches (copies, shared pointers) and holds no lock a command takes.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvelle::engine {

// How long a command or the start waits for a user's drive: a few seconds, which a drive
// that answers at all (a USB stick, a slow share) keeps well within.
std::chrono::milliseconds drive_bound();

// Starts `work` on a thread of its own and gives its future, which a caller waits for
// within a bound; past it `work` goes on alone. Without a thread to spare, `work` runs
// here.
template <class T>
std::future<T> on_own_thread(std::function<T()> work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    std::future<T> done = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        (*task)();
    }
    return done;
}

// `work`'s value when it is done within `bound`; none when it is not, and `work` then goes
// on alone.
template <class T>
std::optional<T> within_bound(std::function<T()> work, std::chrono::milliseconds bound = drive_bound()) {
    std::future<T> done = on_own_thread(std::move(work));
    if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return done.get();
}

}  // namespace quorvelle::engine
