#pragma once
// The owner of a file descriptor: whoever holds the UniqueFd closes it, once, whatever
// way the function leaves. Moving hands the descriptor on; release() gives it up.

#include <unistd.h>

#include <utility>

namespace quorvelle {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives up ownership: the caller closes the descriptor returned (a close whose outcome
    // matters, such as the last step of a durable write, is done this way).
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace quorvelle
