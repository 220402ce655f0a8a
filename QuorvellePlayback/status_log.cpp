#include "status_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/unique_fd.h"

namespace quorvelle::playback {
namespace {

class LogWriter {
public:
    static LogWriter& shared() {
        static LogWriter* writer = new LogWriter();  // lives as long as the process
        return *writer;
    }

    void push(std::string path, std::string line) {
        {
            std::lock_guard lock(mutex_);
            // A log that cannot keep up loses lines rather than memory.
            if (queue_.size() >= 1000) return;
            queue_.emplace_back(std::move(path), std::move(line));
        }
        wake_.notify_one();
    }

private:
    LogWriter() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            auto [path, line] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            write_line(path, line + "\n");
            lock.lock();
        }
    }

    static void write_line(const std::string& path, const std::string& text) {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return;  // missing, or nobody reads the FIFO: nothing is written
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0) break;  // a full pipe or a failing disk drops the rest of the line
            done += static_cast<std::size_t>(n);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
};

}  // namespace

void append_status_line(std::string path, std::string line) {
    LogWriter::shared().push(std::move(path), std::move(line));
}

}  // namespace quorvelle::playback
