#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <algorithm>
#include <map>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "common/file.h"

extern char** environ;

namespace quorvelle::process {
namespace {

Error system_failure(Failure kind, int error_number) {
    return Error{kind, os_error(error_number)};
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

// The flag of the thread's innermost CancelScope, or none.
thread_local const std::atomic<bool>* watched_flag = nullptr;

bool cancel_raised() { return watched_flag && watched_flag->load(std::memory_order_acquire); }

// How long a wait sleeps at most while a cancel flag is watched.
constexpr int cancel_check_ms = 50;

// Milliseconds poll may sleep before the deadline; -1 without one. Under a CancelScope
// at most cancel_check_ms, so that the flag is looked at that often.
int poll_timeout(const Deadline& deadline) {
    int limit = watched_flag ? cancel_check_ms : -1;
    if (!deadline) return limit;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    const int until_deadline = left > 60'000 ? 60'000 : static_cast<int>(left);
    return limit < 0 ? until_deadline : std::min(limit, until_deadline);
}

Error cancelled() { return Error{Failure::cancelled, {}}; }

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Deadline deadline_after(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return std::nullopt;
    return Clock::now() + timeout;
}

// A pipe whose both ends are close-on-exec; the child's end loses the flag through the
// dup2 of the spawn's file actions.
// A pipe's read and write ends, each owned.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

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


// ---- starting children ----

// The live children by pid, for the shutdown. A pid stays here until it is reaped, so a
// signal sent to one of these never reaches a recycled pid.
struct Registered {
    bool group;        // killed with its process group
    bool ends_itself;  // left to end by itself (Orphan::ends_itself): never killed by the shutdown
};
struct Registry {
    std::mutex mutex;
    std::map<pid_t, Registered> pids;
    bool closed = false;  // the core is shutting down: no new child
};

Registry& registry() {
    static Registry* shared = new Registry;  // never destroyed: threads may outlive main
    return *shared;
}

void forget(pid_t pid) {
    std::lock_guard lock(registry().mutex);
    registry().pids.erase(pid);
}

// waitpid without blocking, under the registry's lock, so that the shutdown never
// signals a pid between its reaping and its removal from the registry.
pid_t reap_if_done(pid_t pid, int& status) {
    std::lock_guard lock(registry().mutex);
    pid_t done;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != 0) registry().pids.erase(pid);
    return done;
}

// The kernel's death signal of a child follows the thread that started it, not the
// process: a child started from a connection thread would be killed when that request
// ends. So every child is started from one thread that never ends.
void on_spawner_thread(const std::function<void()>& work) {
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<const std::function<void()>*, std::promise<void>*>> jobs;
    };
    static Queue* queue = [] {
        auto* q = new Queue;
        std::thread([q] {
            for (;;) {
                std::unique_lock lock(q->mutex);
                q->wake.wait(lock, [q] { return !q->jobs.empty(); });
                auto job = q->jobs.front();
                q->jobs.pop_front();
                lock.unlock();
                (*job.first)();
                job.second->set_value();
            }
        }).detach();
        return q;
    }();
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(queue->mutex);
        queue->jobs.emplace_back(&work, &done);
    }
    queue->wake.notify_one();
    finished.wait();
}

// The paths to try for a program, as the shell's search would: the program itself when
// it names a folder, else each PATH entry (an empty entry is the working directory).
std::vector<std::string> candidates_for(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view entries = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    for (;;) {
        auto colon = entries.find(':');
        std::string_view entry = entries.substr(0, colon);
        out.push_back(entry.empty() ? program : std::string(entry) + "/" + program);
        if (colon == std::string_view::npos) break;
        entries.remove_prefix(colon + 1);
    }
    return out;
}

struct StdioPlan {
    Child::Stdio mode = Child::Stdio::inherit;
    int pipe_end = -1;
    int open_flags = O_RDONLY;
};

// Everything the child needs, built before it exists: between the fork and the exec it
// may only make system calls.
struct Launch {
    std::vector<std::string> candidates;
    std::vector<const char*> paths;
    std::vector<char*> argv;
    StdioPlan stdio[3];
    int death_signal = SIGKILL;
    bool new_session = false;
    int mask = -1;  // the child's file-creation mask; -1 keeps the core's
    pid_t parent = 0;
    volatile int error = 0;  // written by the child when it cannot exec
};

[[noreturn]] void child_fails(Launch& launch, int error) {
    launch.error = error;
    ::_exit(127);
}

// Runs in the child, in the parent's memory until it execs (vfork): system calls only.
[[noreturn]] void become_child(Launch& launch) {
    if (launch.new_session) {
        ::setsid();
    } else {
        ::setpgid(0, 0);
    }
    if (launch.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, launch.death_signal) != 0) child_fails(launch, errno);
        // The core may have died before the line above took effect.
        if (::getppid() != launch.parent) child_fails(launch, ESRCH);
    }
    for (int target = 0; target < 3; ++target) {
        const StdioPlan& plan = launch.stdio[target];
        if (plan.mode == Child::Stdio::pipe) {
            if (plan.pipe_end == target) {
                ::fcntl(target, F_SETFD, 0);
            } else if (::dup2(plan.pipe_end, target) < 0) {
                child_fails(launch, errno);
            }
        } else if (plan.mode == Child::Stdio::null) {
            int fd = ::open("/dev/null", plan.open_flags);
            if (fd < 0) child_fails(launch, errno);
            if (fd != target) {
                if (::dup2(fd, target) < 0) child_fails(launch, errno);
                ::close(fd);
            }
        }
    }
    // A vfork child has its own file-system context, so this leaves the core's mask alone.
    if (launch.mask >= 0) ::umask(static_cast<mode_t>(launch.mask));
    // Whatever the core holds (sockets, files, other children's pipes) stays with it.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    // The core ignores SIGPIPE (writes to a dead child's pipe must fail, not kill it);
    // children get the default back, as if started from a shell, and no blocked signal.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = ENOENT;
    for (const char* path : launch.paths) {
        ::execve(path, launch.argv.data(), environ);
        // Like the shell: a file found but not runnable is the answer unless a later entry runs.
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
    }
    child_fails(launch, error);
}

// A child in a session of its own was started to outlive its request, like an opener:
// what it starts is never killed with it.
bool stopped_with_group(const Child::Streams& streams) {
    return streams.stop == Child::Stop::with_its_group && !streams.new_session;
}

// Starts the child on the calling thread; gives its pid, or -1 with the error number.
pid_t start_child(Launch& launch, int& error) {
    launch.parent = ::getpid();
    // No signal handler of the core may run in the child while it shares our memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::vfork();
    if (pid == 0) become_child(launch);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        error = fork_error;
        return -1;
    }
    if (launch.error != 0) {
        error = launch.error;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

}  // namespace

// ---- cancel scope ----

CancelScope::CancelScope(const std::atomic<bool>& flag) : outer_(watched_flag) { watched_flag = &flag; }

CancelScope::~CancelScope() { watched_flag = outer_; }

// ---- Child ----

Outcome<Child> Child::spawn(const Command& command, const Streams& streams) {
    // A child started after the cancel would only be killed again at once.
    if (cancel_raised()) return std::unexpected(cancelled());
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
    // Every end not handed on is closed on the way out, whichever way that is.
    Pipe in_pipe, out_pipe, err_pipe;
    if ((streams.input == Stdio::pipe && !make_pipe(in_pipe)) ||
        (streams.output == Stdio::pipe && !make_pipe(out_pipe)) ||
        (streams.error == Stdio::pipe && !make_pipe(err_pipe))) {
        return std::unexpected(system_failure(Failure::io, errno));
    }

    Launch launch;
    launch.candidates = candidates_for(command.program);
    launch.argv.reserve(command.args.size() + 2);
    launch.argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) launch.argv.push_back(const_cast<char*>(arg.c_str()));
    launch.argv.push_back(nullptr);
    for (const auto& candidate : launch.candidates) launch.paths.push_back(candidate.c_str());
    launch.stdio[0] = {streams.input, in_pipe.read.get(), O_RDONLY};
    launch.stdio[1] = {streams.output, out_pipe.write.get(), O_WRONLY};
    launch.stdio[2] = {streams.error, err_pipe.write.get(), O_WRONLY};
    launch.death_signal = streams.orphan == Orphan::killed ? SIGKILL : 0;
    launch.new_session = streams.new_session;
    if (streams.for_user) launch.mask = static_cast<int>(umask_at_start());

    pid_t pid = -1;
    int start_error = 0;
    {
        // Registered before the pid exists anywhere else, so a shutdown that runs at the
        // same time either sees the child or has already stopped new ones being missed.
        std::lock_guard lock(registry().mutex);
        if (registry().closed) return std::unexpected(Error{Failure::start, "The core is shutting down"});
        on_spawner_thread([&] { pid = start_child(launch, start_error); });
        if (pid > 0)
            registry().pids.emplace(pid, Registered{stopped_with_group(streams), streams.orphan == Orphan::ends_itself});
    }
    // The child's ends belong to the child now.
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();
    if (pid <= 0) return std::unexpected(system_failure(Failure::start, start_error));

    Child child;
    child.pid_ = pid;
    child.group_ = stopped_with_group(streams);
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (child.pidfd_) ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
    child.in_ = std::move(in_pipe.write);
    child.out_ = std::move(out_pipe.read);
    child.err_ = std::move(err_pipe.read);
    for (const UniqueFd* fd : {&child.in_, &child.out_, &child.err_}) {
        if (*fd) set_nonblocking(fd->get());
    }
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        reaped_ = std::exchange(other.reaped_, false);
        group_ = other.group_;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::close_input() { in_.reset(); }
void Child::close_output() { out_.reset(); }
void Child::close_error() { err_.reset(); }

void Child::kill() {
    // Until it is reaped the pid (and so its group id) cannot be reused, so the signal
    // reaches this child and whatever it started.
    if (pid_ > 0 && !reaped_) {
        if (group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

void Child::release() {
    in_.reset();
    out_.reset();
    err_.reset();
    pidfd_.reset();
    if (pid_ > 0 && !reaped_) {
        kill();
        int status = 0;
        pid_t done = reap_if_done(pid_, status);
        if (done == 0) {
            forget(pid_);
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
        errno = 0;
        pid_t done = reap_if_done(pid_, status);
        if (done == pid_) {
            reaped_ = true;
            return std::optional<Exit>(exit_from_status(status));
        }
        if (done < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_failure(Failure::io, errno));
        }
        if (expired(deadline)) return std::optional<Exit>();
        // Killed, it is still waited for: the caller gets its exit, and no zombie stays.
        if (cancel_raised()) kill();
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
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
        if (cancel_raised()) return std::unexpected(cancelled());
        if (expired(deadline)) {
            if (options.timed_out) *options.timed_out = std::move(collected);
            return std::unexpected(Error{Failure::timeout, {}});
        }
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
    // A child killed by the cancel is no answer of the program's.
    if (cancel_raised()) return std::unexpected(cancelled());
    if (!*exit) {
        if (options.timed_out) *options.timed_out = std::move(collected);
        return std::unexpected(Error{Failure::timeout, {}});
    }
    collected.exit = **exit;
    return collected;
}

Outcome<Exit> stream(const Command& command, const StreamOptions& options, const Sink& sink) {
    Deadline deadline = deadline_after(options.timeout);
    auto child = Child::spawn(command, Child::Streams{Child::Stdio::inherit, Child::Stdio::pipe, Child::Stdio::null});
    if (!child) return std::unexpected(child.error());

    std::string buffer(options.chunk_size == 0 ? 16384 : options.chunk_size, '\0');
    while (child->output_fd() >= 0) {
        if (cancel_raised()) return std::unexpected(cancelled());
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
    if (cancel_raised()) return std::unexpected(cancelled());
    if (!*exit) return std::unexpected(Error{Failure::timeout, {}});
    return **exit;
}

std::optional<IoCounters> io_counters(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/io";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[512];
    std::size_t length = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - 1 - length);
        if (n > 0) {
            length += static_cast<std::size_t>(n);
            if (length == sizeof buffer - 1) break;
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return std::nullopt;
    }
    const std::string_view text(buffer, length);
    auto field = [&](std::string_view name) -> std::optional<std::uint64_t> {
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(at, end - at);
            at = end + 1;
            if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
            line.remove_prefix(name.size() + 1);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            std::uint64_t value = 0;
            auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (ec != std::errc() || stop != line.data() + line.size()) return std::nullopt;
            return value;
        }
        return std::nullopt;
    };
    const auto read = field("rchar");
    const auto written = field("wchar");
    if (!read || !written) return std::nullopt;
    return IoCounters{*read, *written};
}

std::size_t stop_all_children() {
    std::lock_guard lock(registry().mutex);
    registry().closed = true;
    std::size_t signalled = 0;
    for (const auto& [pid, child] : registry().pids) {
        // A recorder finishing its take after its stop ends by itself; killed, it would
        // lose the end of the movie.
        if (child.ends_itself) continue;
        if (child.group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ++signalled;
    }
    return signalled;
}

bool shutting_down() {
    std::lock_guard lock(registry().mutex);
    return registry().closed;
}

std::size_t live_children() {
    std::lock_guard lock(registry().mutex);
    return static_cast<std::size_t>(std::count_if(registry().pids.begin(), registry().pids.end(),
                                                  [](const auto& entry) { return !entry.second.ends_itself; }));
}

}  // namespace quorvelle::process
