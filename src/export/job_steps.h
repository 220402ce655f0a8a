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
// spinning up, the making of a GPU device, a wait behind another caller's probe of the same
// file. A step left behind that way ends by itself and its result is dropped: it runs under
// a process::CancelScope of the flag, so every child it starts stops at once, and it must
// own whatever it uses (capture by value). A step that cannot get a thread runs here.
template <class T>
Result<T> unless_cancelled(const std::shared_ptr<std::atomic<bool>>& cancel, std::function<Result<T>()> step) {
    struct Shared {
        std::function<Result<T>()> step;
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result<T>> result;
    };
    auto shared = std::make_shared<Shared>();
    shared->step = std::move(step);
    try {
        std::thread([shared, cancel] {
            process::CancelScope scope(*cancel);
            Result<T> result = shared->step();
            std::lock_guard lock(shared->mutex);
            shared->result.emplace(std::move(result));
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        process::CancelScope scope(*cancel);
        return shared->step();
    }
    std::unique_lock lock(shared->mutex);
    while (!shared->result) {
        if (cancel->load()) return fail(export_cancelled_sentence);
        shared->ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(*shared->result);
}

}  // namespace quorvelle::exports
