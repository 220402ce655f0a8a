#pragma once
// Small pieces shared by the files that hold the steps of one export (job_steps.cpp,
// ffmpeg_composition.cpp); not part of the module's face.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/failure.h"
#include "common/result.h"
#include "model/project.h"
#include "process/process.h"

namespace quorvelle::exports {

// Writes `text` as the whole content of `path`; the failure is the system's text.
Result<void> write_text(const std::filesystem::path& path, const std::string& text);

// The failure of an export whose clip (at `index` in the timeline) gave `shown` of its
// `frames` frames: "Could not read the recording of clip N (name): it gave S of its F frames".
std::string short_clip(std::size_t index, const model::Clip& clip, std::int64_t shown, std::int64_t frames);

// Runs `step` on a thread of its own and answers its result, or export_cancelled_sentence
// as soon as `cancel` is seen raised (looked at every 50 ms), whichever comes first. For a
// step that may block where no child can be killed: a file-system call on a drive that is
// spinning up or slow to take a copy, the making of a GPU device, a wait behind another
// caller's probe of the same file. A step left behind that way is told so by the flag it is
// handed, which is raised then; it runs under a process::CancelScope of that flag, so every
// child it starts stops at once, and it ends by itself. Its result then goes to `dropped`
// (on the step's thread), to undo what it made that nobody will use (a partial copy); the
// result of a step that ends as it is left behind goes there too, never to both. The step
// and `dropped` must own whatever they use (capture by value). A step that cannot get a
// thread runs here, handed `cancel` itself.
template <class T>
Result<T> unless_cancelled(const std::atomic<bool>& cancel,
                           std::function<Result<T>(const std::atomic<bool>& left_behind)> step,
                           std::function<void(Result<T>&)> dropped = {}) {
    struct Shared {
        std::function<Result<T>(const std::atomic<bool>&)> step;
        std::function<void(Result<T>&)> dropped;
        std::atomic<bool> left{false};
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result<T>> result;
    };
    auto shared = std::make_shared<Shared>();
    shared->step = std::move(step);
    shared->dropped = std::move(dropped);
    try {
        std::thread([shared] {
            Result<T> result = [&] {
                process::CancelScope scope(shared->left);
                return shared->step(shared->left);
            }();
            std::unique_lock lock(shared->mutex);
            // Whether the caller has gone is decided under the lock, so a result is taken
            // by exactly one of the two.
            if (shared->left.load()) {
                lock.unlock();
                if (shared->dropped) shared->dropped(result);
                return;
            }
            shared->result.emplace(std::move(result));
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        process::CancelScope scope(cancel);
        return shared->step(cancel);
    }
    std::unique_lock lock(shared->mutex);
    while (!shared->result) {
        if (cancel.load()) {
            shared->left.store(true);
            return fail(export_cancelled_sentence);
        }
        shared->ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(*shared->result);
}

}  // namespace quorvelle::exports
