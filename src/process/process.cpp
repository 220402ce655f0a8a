#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvelle::process {
namespace {

Error system_failure(Failure kind, int error_number) {
    return Error{kind, os_error(error_number)};
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Exit exit_from_status(int status) {
    Exit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

// Milliseconds poll may sleep before the deadline; -1 without one.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Deadline deadline_after(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return std::nullopt;
    return Clock::now() + timeout;
}

// A pipe whose both ends are close-on-exec; the child's end loses the flag through the
// dup2 of the spawn's file actions.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available from fd into `into`. Returns false at end of stream.
// A read error other than "try again" is reported through `error_number`.
bool drain(int fd, std::string& into, std::size_t limit, bool& over_limit, int& error_number) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (into.size() + static_cast<std::size_t>(n) > limit) {
                over_limit = true;
                return true;
            }
            into.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        error_number = errno;
        return false;
    }
}

}  // namespace

// ---- Child ----

Outcome<Child> Child::spawn(const Command& command, const Streams& streams) {
    // A write into the pipe of a child that has gone must fail with EPIPE, not end the
    // core: ignore SIGPIPE once, unless the program installed its own handler.
    static const bool sigpipe_ignored = [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
        return true;
    }();
    (void)sigpipe_ignored;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fds : {in_pipe, out_pipe, err_pipe}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    };
    if ((streams.input == Stdio::pipe && !make_pipe(in_pipe)) ||
        (streams.output == Stdio::pipe && !make_pipe(out_pipe)) ||
        (streams.error == Stdio::pipe && !make_pipe(err_pipe))) {
        int e = errno;
        close_all();
        return std::unexpected(system_failure(Failure::io, e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto connect = [&](Stdio mode, int pipe_end, int target, int open_flags) {
        if (mode == Stdio::pipe) {
            posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        } else if (mode == Stdio::null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
        }
    };
    connect(streams.input, in_pipe[0], STDIN_FILENO, O_RDONLY);
    connect(streams.output, out_pipe[1], STDOUT_FILENO, O_WRONLY);
    connect(streams.error, err_pipe[1], STDERR_FILENO, O_WRONLY);

    // The core ignores SIGPIPE (writes to a dead child's pipe must fail, not kill it);
    // children get the default back, as if started from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (streams.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends belong to the child now.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_all();
        return std::unexpected(system_failure(Failure::start, rc));
    }

    Child child;
    child.pid_ = pid;
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    child.in_ = in_pipe[1];
    child.out_ = out_pipe[0];
    child.err_ = err_pipe[0];
    for (int fd : {child.in_, child.out_, child.err_}) {
        if (fd >= 0) set_nonblocking(fd);
    }
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::close_input() { close_fd(in_); }
void Child::close_output() { close_fd(out_); }
void Child::close_error() { close_fd(err_); }

void Child::kill() {
    // Until it is reaped the pid cannot be reused, so the signal reaches this child.
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void Child::release() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid_, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == 0) {
            // Not dead yet (a killed process still has to be torn down by the kernel):
            // finish reaping in the background rather than make the caller wait.
            pid_t pid = pid_;
            std::thread([pid] {
                int s = 0;
                while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }
    pid_ = -1;
    reaped_ = false;
}

Outcome<std::optional<Exit>> Child::wait(Deadline deadline) {
    if (pid_ <= 0 || reaped_) return std::unexpected(Error{Failure::io, os_error(ECHILD)});
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return std::optional<Exit>(exit_from_status(status));
        }
        if (done < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(Failure::io, errno));
        }
        if (expired(deadline)) return std::optional<Exit>();
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            int rc = ::poll(&p, 1, poll_timeout(deadline));
            if (rc < 0 && errno != EINTR) return std::unexpected(system_failure(Failure::io, errno));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// ---- run ----

Outcome<Collected> run(const Command& command, const RunOptions& options) {
    Deadline deadline = deadline_after(options.timeout);
    Child::Streams streams;
    streams.input = options.input ? Child::Stdio::pipe : Child::Stdio::inherit;
    auto child = Child::spawn(command, streams);
    if (!child) return std::unexpected(child.error());

    Collected collected;
    std::string_view pending = options.input.value_or(std::string_view{});
    if (options.input && pending.empty()) child->close_input();

    while (child->input_fd() >= 0 || child->output_fd() >= 0 || child->error_fd() >= 0) {
        if (expired(deadline)) return std::unexpected(Error{Failure::timeout, {}});
        pollfd fds[3];
        nfds_t count = 0;
        int in_index = -1, out_index = -1, err_index = -1;
        if (child->input_fd() >= 0) {
            in_index = static_cast<int>(count);
            fds[count++] = pollfd{child->input_fd(), POLLOUT, 0};
        }
        if (child->output_fd() >= 0) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{child->output_fd(), POLLIN, 0};
        }
        if (child->error_fd() >= 0) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{child->error_fd(), POLLIN, 0};
        }
        int rc = ::poll(fds, count, poll_timeout(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(Failure::io, errno));
        }
        if (rc == 0) continue;

        if (in_index >= 0 && fds[in_index].revents) {
            if (fds[in_index].revents & (POLLERR | POLLHUP)) {
                // The child closed its input before taking everything.
                return std::unexpected(system_failure(Failure::io, EPIPE));
            }
            ssize_t n = ::write(child->input_fd(), pending.data(), pending.size());
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                if (pending.empty()) child->close_input();
            } else if (n == 0) {
                return std::unexpected(system_failure(Failure::io, EPIPE));
            } else if (errno != EINTR && errno != EAGAIN) {
                return std::unexpected(system_failure(Failure::io, errno));
            }
        }
        auto pump = [&](int index, int fd, std::string& into, std::size_t limit, void (Child::*close)())
            -> std::optional<Error> {
            if (index < 0 || fds[index].revents == 0) return std::nullopt;
            bool over = false;
            int error_number = 0;
            bool open = drain(fd, into, limit, over, error_number);
            if (over) return Error{Failure::output_limit, {}};
            if (error_number != 0) return system_failure(Failure::io, error_number);
            if (!open) ((*child).*close)();
            return std::nullopt;
        };
        if (auto e = pump(out_index, child->output_fd(), collected.out, options.max_stdout, &Child::close_output))
            return std::unexpected(*e);
        if (auto e = pump(err_index, child->error_fd(), collected.err, options.max_stderr, &Child::close_error))
            return std::unexpected(*e);
    }

    auto exit = child->wait(deadline);
    if (!exit) return std::unexpected(exit.error());
    if (!*exit) return std::unexpected(Error{Failure::timeout, {}});
    collected.exit = **exit;
    return collected;
}

Outcome<Exit> stream(const Command& command, const StreamOptions& options, const Sink& sink) {
    Deadline deadline = deadline_after(options.timeout);
    auto child = Child::spawn(command, Child::Streams{Child::Stdio::inherit, Child::Stdio::pipe, Child::Stdio::null});
    if (!child) return std::unexpected(child.error());

    std::string buffer(options.chunk_size == 0 ? 16384 : options.chunk_size, '\0');
    while (child->output_fd() >= 0) {
        if (expired(deadline)) return std::unexpected(Error{Failure::timeout, {}});
        pollfd p{child->output_fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, poll_timeout(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(Failure::io, errno));
        }
        if (rc == 0) continue;
        for (;;) {
            ssize_t n = ::read(child->output_fd(), buffer.data(), buffer.size());
            if (n > 0) {
                if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                    return std::unexpected(Error{Failure::io, {}});
                continue;
            }
            if (n == 0) {
                child->close_output();
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::unexpected(system_failure(Failure::io, errno));
        }
    }
    auto exit = child->wait(deadline);
    if (!exit) return std::unexpected(exit.error());
    if (!*exit) return std::unexpected(Error{Failure::timeout, {}});
    return **exit;
}

}  // namespace quorvelle::process
