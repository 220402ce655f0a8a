/*
 * Runs child processes for the tests and builds on that a private D-Bus session with its own
 * keyring. `run` pipes input and output through a poll loop and leaves the exit status to `reap`;
 * both share one deadline. The `KeyringSession` constructor starts a long-lived script under
 * `dbus-run-session`, waits for the bus address it writes, and keeps the write end of the script's
 * input open, since closing it ends the session. Later calls on the session go through `run` with
 * `environment()`, which carries the bus address once the constructor has read it.
 */
#include "native_account/keyring_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvelle::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The fallbacks here and in `source_dir` are relative, so without the variables the tests depend
// on the directory they are started from.
std::string build_dir() {
    const char* dir = std::getenv("QUORVELLE_BUILD_DIR");
    return dir ? dir : ".";
}

std::string source_dir() {
    const char* dir = std::getenv("QUORVELLE_SOURCE_DIR");
    return dir ? dir : "..";
}

// The pointers borrow from `strings`, which must outlive them and stay unchanged until the exec.
// The closing null is how `execve` finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Forks and execs `argv` (looked up on the environment's PATH) with the three
// descriptors given; returns the pid. Every descriptor of ours is close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, const Environment& environment, int in, int out, int err) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    for (const auto& [key, value] : environment) env.push_back(key + "=" + value);
    auto arg_pointers = c_strings(args);
    auto env_pointers = c_strings(env);
    // The search uses the PATH of the child's environment, not the one of this process, so a test
    // decides by `environment` which programs are found.
    std::string path_list = environment.contains("PATH") ? environment.at("PATH") : "/usr/bin:/bin";
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Copies made by `dup2` do not inherit close-on-exec, so 0, 1 and 2 survive the exec while the
    // original pipe ends close by themselves.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // An ignored signal stays ignored across an exec. `run` ignores SIGPIPE in this process, so
    // the child needs the default back to behave as it would from a shell.
    signal(SIGPIPE, SIG_DFL);
    if (args[0].find('/') != std::string::npos) {
        execve(args[0].c_str(), arg_pointers.data(), env_pointers.data());
    } else {
        std::size_t start = 0;
        // `execve` returns only on failure, so the loop moves on to the next folder. With
        // "/usr/bin:/bin" (13 characters) `start` goes 0, 9, 14: two candidates, then the loop
        // ends.
        while (start <= path_list.size()) {
            std::size_t end = path_list.find(':', start);
            if (end == std::string::npos) end = path_list.size();
            std::string candidate = path_list.substr(start, end - start) + "/" + args[0];
            execve(candidate.c_str(), arg_pointers.data(), env_pointers.data());
            start = end + 1;
        }
    }
    // Reached when no exec succeeded; 127 is the shell's status for a command not found. `_exit`
    // skips the exit handlers and buffered output copied from the parent, which must not run
    // twice.
    _exit(127);
}

// Waits for `pid` until `deadline`; kills it by pid when the deadline passes.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        // WNOHANG gives 0 while the child still runs, which leads to the deadline check and a
        // short sleep instead of blocking past the deadline.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The wait after the kill collects the dead child, so no zombie stays behind. The
            // result is -1, the same as for a child ended by a signal.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty. The constructor's failure text counts on this, as a
// log may not exist yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> object_paths(const std::string& text) {
    std::vector<std::string> paths;
    // Matches quoted strings that start with a slash; group 1 leaves the quotes out, so `'/a/b'`
    // gives `/a/b`.
    static const std::regex quoted("'(/[^']*)'");
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) paths.push_back((*it)[1]);
    return paths;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const Environment& environment, const std::string& input,
            std::chrono::seconds limit) {
    // A child that stops reading early must show up as a short write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = spawn(argv, environment, in_pipe[0], out_pipe[1], err_pipe[1]);
    // These ends now belong to the child. Were the output ends kept open here, the reads below
    // would never see end of file and `run` would last until its limit.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A blocking write could hang on a full pipe while the child itself waits for its output to be
    // read. Non-blocking, the loop can serve both directions in turn.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    Outcome outcome;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, the child gets end of file at once instead of waiting for input.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto deadline = Clock::now() + limit;
    while ((out_fd >= 0 || err_fd >= 0) && Clock::now() < deadline) {
        // `poll` skips negative descriptors and reports no events for them, so a closed stream
        // keeps its slot. The loop below relies on slots 1 and 2 being output and error.
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // The 50 ms timeout brings the loop back to its deadline check even when the child is
        // silent.
        if (poll(fds, 3, 50) < 0 && errno != EINTR) break;
        if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in_fd, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the child stopped reading
            if (written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i : {1, 2}) {
            int& fd = i == 1 ? out_fd : err_fd;
            std::string& sink = i == 1 ? outcome.out : outcome.err;
            // A hangup can arrive with data still in the pipe, so the stream is read on until
            // `read` returns 0, and only then closed.
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[16384];
                ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    sink.append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(fd);
                    fd = -1;
                }
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) close(fd);
    }
    // A child that closed its outputs but still runs gets what is left of the limit, then is
    // killed.
    outcome.exit_status = reap(pid, deadline);
    return outcome;
}

KeyringSession::KeyringSession(Mode mode) {
    home_ = root_ / "home";
    for (const char* sub : {"config", "data", "cache", "state", "runtime"}) {
        std::filesystem::create_directories(home_ / sub);
    }
    // The XDG rules ask for a runtime folder open to its owner alone; `create_directories` would
    // leave the mode to the umask.
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);

    std::vector<std::string> argv = {"dbus-run-session"};
    if (mode == Mode::bare) {
        // A session bus with no service folders: nothing can be activated on it.
        std::ofstream config(root_ / "bare-bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:dir="
               << root_.string()
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                  "</policy></busconfig>\n";
        // Must come before the "--" added below, which ends the options of `dbus-run-session`. The
        // file is closed, and so written out, at the end of this block, before the bus starts.
        argv.push_back("--config-file=" + (root_ / "bare-bus.conf").string());
    }
    const char* mode_name = mode == Mode::unlocked ? "unlocked" : mode == Mode::no_login ? "no-login" : "bare";
    argv.insert(argv.end(), {"--", "bash", source_dir() + "/tests/native_account/keyring_session.sh", mode_name,
                             root_.string()});

    int in_pipe[2];
    // Close-on-exec matters here: if the session held a copy of the write end, closing ours would
    // not give it end of file and it would not stop.
    if (pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    int log = open((root_ / "session.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // `bus_address_` is still empty, so this environment names no bus; `dbus-run-session` provides
    // its own.
    session_pid_ = spawn(argv, environment(), in_pipe[0], log, log);
    close(in_pipe[0]);
    close(log);
    session_input_ = in_pipe[1];

    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (std::filesystem::exists(root_ / "bus")) {
            // The script's `bus` file appearing is the sign that the session is ready.
            std::string address = read_file(root_ / "bus");
            while (!address.empty() && address.back() == '\n') address.pop_back();
            bus_address_ = address;
            return;
        }
        int status = 0;
        if (waitpid(session_pid_, &status, WNOHANG) == session_pid_) {
            // The process has been collected, so the pid is dropped; the destructor must not wait
            // for it again. After a plain timeout the pid stays, and the destructor ends the
            // session.
            session_pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure_ = "the keyring session did not start: " + read_file(root_ / "session.log") +
               read_file(root_ / "keyring.log");
}

KeyringSession::~KeyringSession() {
    // Closing the session's input ends it: the script stops the keyring daemon by its
    // pid, and dbus-run-session then stops its bus.
    if (session_input_ >= 0) close(session_input_);
    // `folder_` is destroyed after this body, so the wait keeps the folder in place until the
    // session process is gone.
    if (session_pid_ > 0) {
        if (reap(session_pid_, Clock::now() + std::chrono::seconds(10)) < 0) {
            // reap() already killed the session process by its pid.
        }
    }
}

Environment KeyringSession::environment() const {
    const char* path = std::getenv("PATH");
    Environment env = {
        {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_STATE_HOME", (home_ / "state").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"LANG", "C.UTF-8"},
    };
    if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    return env;
}

Outcome KeyringSession::helper(const std::string& action, const std::string& input) const {
    // An empty action means no argument at all, which differs from passing one empty argument.
    if (action.empty()) return helper_args({}, input);
    return helper_args({action}, input);
}

Outcome KeyringSession::helper_args(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv = {helper_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment(), input);
}

Outcome KeyringSession::tool(const std::vector<std::string>& argv, const std::string& input) const {
    return run(argv, environment(), input);
}

KeyringSession::Items KeyringSession::session_items() const {
    Outcome found = tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                          "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                          "{'service': 'app.quorvelle.desktop.session', 'account': 'current'}"});
    // The reply reads "([unlocked paths], [locked paths])".
    Items items;
    // The first `]` closes the unlocked list. For `(['/a'], ['/b'])` the halves are `(['/a'` and
    // `], ['/b'])`. A failed call gives two empty lists, just like a search without matches.
    std::size_t split = found.out.find(']');
    if (found.exit_status != 0 || split == std::string::npos) return items;
    items.unlocked = object_paths(found.out.substr(0, split));
    items.locked = object_paths(found.out.substr(split));
    return items;
}

std::string KeyringSession::item_property(const std::string& item, const std::string& name) const {
    return tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", item, "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", name})
        .out;
}

bool KeyringSession::set_item_attributes(const std::string& item, const std::string& attributes) const {
    // `Properties.Set` takes its value as a variant, which GVariant text writes in angle brackets.
    return tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", item, "--method",
                 "org.freedesktop.DBus.Properties.Set", "org.freedesktop.Secret.Item", "Attributes",
                 "<" + attributes + ">"})
               .exit_status == 0;
}

void KeyringSession::lock_login() const {
    tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
          "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
          "[objectpath '/org/freedesktop/secrets/collection/login']"});
}

// Naming a socket that does not exist makes the connection fail. With the variable merely unset, a
// D-Bus library could look for a bus elsewhere.
Environment environment_without_bus(const std::filesystem::path& home) {
    const char* path = std::getenv("PATH");
    return {
        {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus-here").string()},
    };
}

std::string helper_path() { return build_dir() + "/bin/quorvelle-account"; }

std::vector<std::filesystem::path> files_containing(const std::filesystem::path& folder, const std::string& needle) {
    std::vector<std::filesystem::path> hits;
    std::error_code error;
    // With an error code instead of exceptions, a missing folder yields the end iterator and so no
    // hits. An error further on stops the walk and returns the hits so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!it->is_regular_file(error)) continue;
        if (read_file(it->path()).find(needle) != std::string::npos) hits.push_back(it->path());
    }
    return hits;
}

}  // namespace quorvelle::testing
