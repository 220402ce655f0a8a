/*
 * Runs the programs a capture test needs as child processes and measures what they produce. Child
 * owns one process and its pipes; the desktop, the sound server, the recorder runs and the
 * one-shot tool calls are built on it. Desktop and Pulse hand out environment changes that point a
 * program at their display or sound server. The functions near the end read movies back through
 * ffprobe and ffmpeg and find tone bursts in them, while PipeSink stamps the same kind of burst as
 * it plays. Destroying an object stops its processes, so servers have to outlive their clients.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {

// Without the variable, a program at /x/build/bin/test yields /x/build; if the link cannot be
// read, the current directory is used.
fs::path build_dir() {
    const char* dir = std::getenv("QUORVELLE_BUILD_DIR");
    if (dir) return fs::path(dir);
    // Programs live in <build>/bin, this one included.
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path().parent_path();
}

fs::path recorder_path() { return build_dir() / "bin" / "quorvelle-capture"; }

// Where both name a variable, the value from b wins.
EnvChanges merge(EnvChanges a, const EnvChanges& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
}

namespace {

// The test's own environment with the changes laid over it. A change to an empty value removes the
// variable, which is how Pulse starts its server without a DISPLAY.
std::vector<std::string> make_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!changes.contains(key)) env.push_back(entry);
    }
    for (const auto& [k, v] : changes)
        if (!v.empty()) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

// Streams that are not piped go to /dev/null, and stderr goes there in every case, so a caller
// that needs a tool's messages has to redirect them itself. The pipes are close-on-exec so that
// children started later do not inherit them: a stray copy of a write end would keep the reader
// from ever seeing the end of the output. The copies made by dup2 for descriptors 0 and 1 do not
// carry that flag and survive the exec.
Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, Options options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (options.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto env_strings = make_environment(env);
    std::vector<char*> envp, args;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The spawn call takes pointers to writable characters, so they point into copies, which have
    // to live until the call returns.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.pipe_stdin) {
        // The parent gives up the child's ends. If it kept the write end of the output pipe,
        // read_line would never see the end of the file after the child exits.
        close(in[0]);
        stdin_fd_ = in[1];
    }
    if (options.pipe_stdout) {
        close(out[1]);
        stdout_fd_ = out[0];
    }
    // Checked after the pipes are tidied, so the ends meant for the child are closed on failure
    // too.
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

Child::~Child() {
    // A polite stop first, so servers remove their sockets and lock files.
    if (!status_) {
        kill_now(SIGTERM);
        // Two seconds to leave by itself, then SIGKILL; the second wait collects the exit status
        // so that no zombie stays behind.
        if (!wait(2s)) {
            kill_now(SIGKILL);
            wait(5s);
        }
    }
    close_stdin();
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

// A pipe may take just part of the text, so the rest is offered again until all is written. An
// error ends the loop silently, and after close_stdin the call does nothing.
void Child::send(const std::string& text) {
    std::size_t done = 0;
    while (stdin_fd_ >= 0 && done < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// The child sees the end of its input. Setting the descriptor to -1 makes a second call harmless
// and turns later sends into no-ops.
void Child::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// Returns the next line without its newline. The timeout covers the whole wait, however many
// pieces the line arrives in, and a line already buffered is returned even with a timeout of zero.
// Nothing comes back both on a timeout and at the end of the output; on a timeout the partial line
// stays buffered for the next call.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        // A timeout or an interrupting signal goes back to the top, where the deadline decides
        // whether to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
            // At the end of the output, text without a closing newline still counts as a last
            // line.
            if (!buffer_.empty()) {
                std::string rest = std::move(buffer_);
                buffer_.clear();
                return rest;
            }
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Polls until the child has ended or the time is up; a timeout of zero checks once. The result is
// remembered because a process can be collected just once. A child ended by a signal reports 128
// plus its number, so SIGKILL (9) gives 137.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t r = wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            // User and system time together, available from the moment the child is collected.
            cpu_seconds_ = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                           usage.ru_stime.tv_usec * 1e-6;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Child::kill_now(int signal) {
    // Once the child is collected its pid may belong to another process, so no signal is sent
    // after that.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Gives -1 if the program has not ended after 30 s; the Child's destructor then stops it.
int run(const std::vector<std::string>& argv, const EnvChanges& env) {
    Child child(argv, env, {});
    return child.wait(30s).value_or(-1);
}

// The 30 s limit applies to each line, not to the whole output. A newline is added after every
// line, including a last one that had none, so this suits text and not binary data; output_bytes
// is for that.
std::string capture_output(const std::vector<std::string>& argv, const EnvChanges& env) {
    Child child(argv, env, {.pipe_stdin = false, .pipe_stdout = true});
    std::string out;
    while (auto line = child.read_line(30s)) out += *line + "\n";
    child.wait(30s);
    return out;
}

// --- the desktop ---------------------------------------------------------------------

Desktop::Desktop(int width, int height) {
    // Each test takes its own display. Xvfb refuses a number that is taken (its lock file
    // is made atomically) and then closes the pipe without a word; -displayfd tells when
    // the server is ready. The start number comes from the pid so parallel tests rarely
    // collide at all.
    std::string number;
    for (int attempt = 0; attempt < 50 && number.empty(); ++attempt) {
        // Numbers run from 200 to 899. Pid 1234 starts at 200 + 8638 % 700 = 438 and the next
        // attempt takes 439.
        int candidate = 200 + (getpid() * 7 + attempt) % 700;
        if (fs::exists("/tmp/.X" + std::to_string(candidate) + "-lock")) continue;
        int fds[2];
        // Made without close-on-exec because Xvfb has to inherit the write end, whose number it
        // gets on its command line; the read end is marked on the next line since the server has
        // no use for it.
        if (pipe2(fds, 0) != 0) throw std::runtime_error("pipe");
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        auto server = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", ":" + std::to_string(candidate), "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp"},
            EnvChanges{}, Child::Options{});
        // With the test's copy closed, a server that exits ends the read at once instead of
        // leaving it to the 20 s poll.
        close(fds[1]);
        std::string got;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') got += c;
        close(fds[0]);
        // On any other answer the new Child is destroyed at the end of this pass, which stops that
        // server, and the next number is tried.
        if (got == std::to_string(candidate)) {
            number = got;
            xvfb_ = std::move(server);
        }
    }
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    auto start_openbox = [&] {
        openbox_ = std::make_unique<Child>(std::vector<std::string>{"openbox"},
                                           merge(env(), {{"HOME", home_.path().string()}}), Child::Options{});
    };
    start_openbox();
    // A window manager that gave up (it happens on a very busy machine) is started again;
    // the wait is bounded in time, whatever each check costs.
    int restarts = 0;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The window manager sets this root property when it has taken over the display, so the
        // check asks whether it manages windows and not just whether its process runs.
        if (capture_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env()).find("window id") !=
            std::string::npos)
            return;
        // A value from wait(0ms) means openbox has exited. It is replaced at most three times.
        if (openbox_->wait(0ms) && restarts++ < 3) start_openbox();
        std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("openbox did not start (" + std::to_string(restarts) + " restarts)");
}

// Clients go before the server they are connected to: first the windows, then the window manager,
// then Xvfb.
Desktop::~Desktop() {
    windows_.clear();
    openbox_.reset();
    xvfb_.reset();
}

EnvChanges Desktop::env() const { return {{"DISPLAY", display_}}; }

// The fixture's first line of output must be its window id in decimal. The child is kept in
// windows_, so the window stays open as long as the desktop does.
std::uint32_t Desktop::open_window(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(build_dir() / "bin" / "quorvelle_capture_fixture_window").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(argv, env(), Child::Options{.pipe_stdin = false, .pipe_stdout = true});
    auto line = child->read_line(30s);
    if (!line) {
        // Tells a fixture that died from one that hangs: the status goes into the message, or
        // "running" if it is still alive after a second.
        auto status = child->wait(1s);
        throw std::runtime_error("fixture window did not start on " + display_ + " (status " +
                                 (status ? std::to_string(*status) : std::string("running")) + ")");
    }
    windows_.push_back(std::move(child));
    // Give the window manager a moment to frame and place it.
    std::this_thread::sleep_for(150ms);
    return static_cast<std::uint32_t>(std::stoul(*line));
}

// Read from xwininfo's text. A field that is not found becomes -1; for x and y that is also a
// possible position, so width and height show better whether the window was there.
Desktop::Geometry Desktop::geometry(std::uint32_t window) {
    std::string info = capture_output({"xwininfo", "-id", std::to_string(window)}, env());
    auto field = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + ":\\s+(-?\\d+)");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

void Desktop::xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv, env());
}

// Cuts a 1920x1080 screen into two halves 960 pixels wide, the right one starting at x = 960. The
// figures after the slashes are sizes in millimetres.
void Desktop::split_into_two_monitors() {
    // The output's own monitor becomes the left one; the right one has no output.
    run({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"}, env());
    run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}, env());
}

// Returns bare RGB bytes, row by row from the top: 1920 * 1080 * 3 = 6220800 of them. The size is
// fixed, so the desktop has to be at least that large. The pointer is left out, and a failed grab
// gives an empty string.
std::string Desktop::screenshot() {
    TestFolder dir;
    auto raw = dir.path() / "screen.rgb";
    run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1920x1080", "-i",
         display_, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds the recorder's windows by their class among the root's children. xwininfo prints size
// before position, so a window listed as 400x300+10+20 is matched as 400, 300, 10, 20 and stored
// as x 10, y 20, width 400, height 300. A window without a name gets an empty one.
std::vector<Desktop::Overlay> Desktop::overlays() {
    std::string tree = capture_output({"xwininfo", "-root", "-children"}, env());
    std::vector<Overlay> found;
    std::regex re(R"re(0x[0-9a-f]+ (?:"([^"]*)"|\(has no name\)): \("app\.quorvelle\.capture" [^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        found.push_back({m[1].str(), {std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])}});
    }
    return found;
}

bool Desktop::wait_for_chooser(std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            for (const auto& o : overlays())
                if (o.name == "Quorvelle chooser") return true;
            return false;
        },
        timeout);
}

pid_t Desktop::server_pid() const { return xvfb_->pid(); }

// Returns once the server is collected, or after 5 s, so a test can go on knowing that the display
// is gone.
void Desktop::kill_server() {
    xvfb_->kill_now(SIGKILL);
    xvfb_->wait(5s);
}

// --- PulseAudio ------------------------------------------------------------------------

Pulse::Pulse() {
    // norewinds: a null sink that may rewind renders up to two seconds ahead of the clock,
    // so a record stream that joins its monitor later gets nothing until the clock catches
    // up (a short take then holds only silence). Without rewinds it renders at the
    // latency its streams ask for and a monitor carries the sound at once.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                 "--load=module-native-protocol-unix auth-anonymous=1",
                                 "--load=module-null-sink sink_name=qv_out norewinds=1",
                                 "--load=module-null-sink sink_name=qv_mic_sink norewinds=1",
                                 "--load=module-remap-source source_name=qv_mic master=qv_mic_sink.monitor "
                                 "source_properties=device.description=TestMicrophone"},
        merge(env(), {{"HOME", dir_.path().string()}, {"DISPLAY", ""}}), Child::Options{});
    // The server accepts clients some time after it starts, so pactl is tried until it gets an
    // answer. The defaults can be set only then.
    for (int i = 0; i < 200; ++i) {
        if (run({"pactl", "info"}, env()) == 0) {
            run({"pactl", "set-default-sink", "qv_out"}, env());
            run({"pactl", "set-default-source", "qv_mic"}, env());
            return;
        }
        std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("pulseaudio did not start");
}

Pulse::~Pulse() { server_.reset(); }

// Both variables name this object's own folder, so clients reach this server and not the one of
// the user's session.
EnvChanges Pulse::env() const {
    return {{"PULSE_RUNTIME_PATH", dir_.path().string()}, {"XDG_RUNTIME_DIR", dir_.path().string()}};
}

std::unique_ptr<Child> Pulse::play(const fs::path& wav, const std::string& sink) {
    auto child = std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=" + sink, wav.string()}, env(),
                                         Child::Options{});
    // Wait until the stream plays, so the sink carries the sound from here on; a test
    // that went on without it would only find silence later and blame the recorder.
    for (int i = 0; i < 500; ++i) {
        if (!capture_output({"pactl", "list", "short", "sink-inputs"}, env()).empty()) return child;
        // A player that has already ended will never show up as a stream, so its status is
        // reported now instead of after all the tries.
        if (auto status = child->wait(0ms))
            throw std::runtime_error("paplay could not play " + wav.string() + " into " + sink + " (status " +
                                     std::to_string(*status) + ").");
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("paplay started no stream on " + sink + " within 5 seconds.");
}

std::unique_ptr<Child> Pulse::play_tone(double seconds, const std::string& sink) {
    auto wav = dir_.path() / "tone.wav";
    run({"sox", "-n", "-r", "48000", "-c", "2", wav.string(), "synth", std::to_string(seconds), "sine", "440"});
    return play(wav, sink);
}

std::unique_ptr<Child> Pulse::play_bursts(const std::string& sink, double seconds) {
    const long rate = 48000, frames = long(seconds * rate), burst = rate / 20, cycle = 4 * rate;
    const long starts[] = {0, rate * 7 / 10, rate * 18 / 10, rate * 27 / 10};
    std::string pcm;
    pcm.reserve(std::size_t(frames) * 2);
    for (long n = 0; n < frames; ++n) {
        short v = 0;
        if (n >= rate) {
            long at = (n - rate) % cycle;
            for (long start : starts)
                if (at >= start && at - start < burst) v = short(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate));
        }
        pcm.push_back(char(v & 0xff));
        pcm.push_back(char((v >> 8) & 0xff));
    }
    // Writes a number low byte first, as WAV wants it: 48000 (0xBB80) in 4 bytes is 80 BB 00 00.
    auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
        return out;
    };
    const auto size = std::uint32_t(pcm.size());
    // The first size counts what follows it: 36 more header bytes and the samples. Then come
    // format 1 (PCM), one channel, the rate, bytes per second, bytes per frame and bits per
    // sample.
    std::string wav = "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                      le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) + pcm;
    auto path = dir_.path() / "bursts.wav";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before paplay opens it.
    std::ofstream(path, std::ios::binary) << wav;
    return play(path, sink);
}

// Speaks into the sink whose monitor is the source of the test microphone. The phrase is repeated
// to cover the time rather than cut to it: for 5 seconds sox is asked for int(2.5) + 1 = 3
// repeats.
std::unique_ptr<Child> Pulse::speak_into_microphone(double seconds) {
    auto speech = dir_.path() / "speech.wav";
    auto looped = dir_.path() / "speech-looped.wav";
    run({"espeak-ng", "-w", speech.string(), "Recording narration for the take, one two three."});
    run({"sox", speech.string(), "-r", "48000", looped.string(), "repeat", std::to_string(int(seconds / 2) + 1)});
    return play(looped, "qv_mic_sink");
}

void Pulse::unplug_microphone() { run({"pactl", "unload-module", "module-remap-source"}, env()); }

void Pulse::kill_server() {
    server_->kill_now(SIGKILL);
    server_->wait(5s);
}

pid_t Pulse::server_pid() const { return server_->pid(); }

// Plays the part of a sound device: PulseAudio writes into a FIFO and read_loop takes the frames
// out at the rate of a 48 kHz clock. The sink becomes the server's default, so programs that play
// to the default sink end up here.
PipeSink::PipeSink(const Pulse& pulse, const std::string& name, int capacity, double stall_every, double stall)
    : pulse_(pulse), name_(name), stall_every_(stall_every), stall_(stall) {
    const auto fifo = dir_.path() / (name + ".fifo");
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Opened (and sized) before the sink writes into it: a pipe that holds more than a
    // new size cannot shrink.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open fifo");
    // The kernel may round the size up, so anything at or above the request will do.
    if (fcntl(fd_, F_SETPIPE_SZ, capacity) < capacity) throw std::runtime_error("F_SETPIPE_SZ");
    // pactl prints the index of the loaded module, which the destructor needs to unload this sink.
    // Its trailing newline is trimmed below, and an empty answer means the load failed.
    module_ = capture_output({"pactl", "load-module", "module-pipe-sink", "file=" + fifo.string(), "sink_name=" + name,
                              "format=s16le", "rate=48000", "channels=2"},
                             pulse.env());
    while (!module_.empty() && std::isspace((unsigned char)module_.back())) module_.pop_back();
    if (module_.empty()) throw std::runtime_error("module-pipe-sink did not load");
    run({"pactl", "set-default-sink", name}, pulse.env());
    // Started last, when the FIFO is open and the sink exists.
    reader_ = std::thread([this] { read_loop(); });
}

// The reader is joined before the FIFO is closed because it reads from that descriptor. A stall in
// progress is slept out first. The default goes back to qv_out before the module is unloaded.
PipeSink::~PipeSink() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    run({"pactl", "set-default-sink", "qv_out"}, pulse_.env());
    run({"pactl", "unload-module", module_}, pulse_.env());
    ::close(fd_);
}

namespace {
double monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
}  // namespace

void PipeSink::read_loop() {
    // The device's clock: `played` frames have played by host time start + played / rate +
    // the stalls so far; each frame read is stamped with the time it plays by that clock.
    constexpr int rate = 48000, frame_bytes = 4;
    const double start = monotonic_now();
    // Taken off the elapsed time below: 0.5 s after the start with 0.1 s of stalls, 0.4 * 48000 =
    // 19200 frames are due.
    double stalled = 0;           // seconds of stalls so far
    double next_stall = start + stall_every_;
    long long played = 0;
    // Starts at a full second so that a burst at the very beginning counts as an onset.
    long long quiet = rate;  // frames of quiet before the frame read next
    std::vector<char> buffer;
    while (!stopping_) {
        std::this_thread::sleep_for(1ms);
        const double now = monotonic_now();
        // A stall starts well inside the quiet after a burst (the bursts are at least 0.7 s
        // apart) and soon enough that the next burst is already in the FIFO: the sink's
        // latency is answered in blocks of its own (about 21 ms), so the playing point the
        // recorder works out at a stall is that coarse, and a stall next to a burst's edge
        // would test the block, not the move.
        const double since_burst = onsets_.empty() ? 0 : now - onsets_.back();
        // A stall that starts by 0.62 s leaves at least 0.08 s before the next burst. The last 480
        // frames (10 ms) must have been quiet too. Before the first burst since_burst is 0, so no
        // scheduled stall happens then.
        const bool in_quiet_between_bursts = since_burst >= 0.45 && since_burst <= 0.62 && quiet >= rate / 100;
        double asked = 0;
        {
            std::lock_guard lock(mutex_);
            // Takes the request and clears it in one step, so each one is carried out once. A
            // requested stall does not wait for a quiet moment.
            std::swap(asked, stall_now_);
        }
        if (asked > 0 || (stall_every_ > 0 && now >= next_stall && in_quiet_between_bursts)) {
            // Nothing is read while this sleeps, so the FIFO fills up and the sink can no longer
            // write, as with a device that stands still.
            std::this_thread::sleep_for(std::chrono::duration<double>(asked > 0 ? asked : stall_));
            const double resumed = monotonic_now();
            // The device stood still from `now` to the resume.
            stalled += resumed - now;
            // Keeps the starts of the stalls stall_every_ apart. With 3 s and stalls of 0.5 s, one
            // that starts at 10 resumes at 10.5 and the next is due at 13.
            next_stall = resumed + stall_every_ - stall_;
            std::lock_guard lock(mutex_);
            ++stalls_;
            continue;
        }
        const long long due = static_cast<long long>((now - start - stalled) * rate);
        if (due <= played) continue;
        buffer.resize(std::size_t(due - played) * frame_bytes);
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // An empty FIFO makes the non-blocking read fail, which counts as no frames.
        const long long got = n > 0 ? n / frame_bytes : 0;
        for (long long i = 0; i < got; ++i) {
            // The first two bytes of a frame are the left sample, low byte first; the right
            // channel is ignored.
            short left = short((unsigned char)buffer[std::size_t(i) * frame_bytes] |
                               ((unsigned char)buffer[std::size_t(i) * frame_bytes + 1] << 8));
            if (std::abs(int(left)) > 3000) {
                // A tone passes near zero twice a period and looks quiet for a few samples, so a
                // new burst needs more than 4800 quiet frames (0.1 s) before it.
                if (quiet > rate / 10) {
                    std::lock_guard lock(mutex_);
                    onsets_.push_back(start + stalled + double(played + i) / rate);
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        // What the FIFO could not give in time plays as silence (an underrun): the device's
        // clock runs on.
        quiet += (due - played) - got;
        played = due;
    }
}

// Returns a copy, since the reader thread may add to the list at any time.
std::vector<double> PipeSink::onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
}

int PipeSink::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

// Leaves a request for the reader thread, which picks it up on its next pass. A second request
// made before that replaces the first.
void PipeSink::stall_now(double seconds) {
    std::lock_guard lock(mutex_);
    stall_now_ = seconds;
}

// The first latency line after this sink's name in pactl's list, cut at the end of the line, or
// "?" if there is none.
std::string PipeSink::stated_latency() const {
    const std::string sinks = capture_output({"pactl", "list", "sinks"}, pulse_.env());
    const auto named = sinks.find("Name: " + name_);
    const auto at = sinks.find("Latency: ", named == std::string::npos ? 0 : named);
    return at == std::string::npos ? "?" : sinks.substr(at, sinks.find('\n', at) - at);
}

// Sends all the input, closes stdin and collects the output until it ends or 30 s pass without a
// line. raw and lines have the same indices; a line that is not JSON becomes a discarded value in
// lines and can be read in raw. A status of -1 means the recorder did not end in time.
RecorderRun run_recorder(const std::vector<std::string>& args, const EnvChanges& env, const std::string& input) {
    std::vector<std::string> argv = {recorder_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, env, {.pipe_stdin = true, .pipe_stdout = true});
    child.send(input);
    child.close_stdin();
    RecorderRun result;
    while (auto line = child.read_line(30s)) {
        result.raw.push_back(*line);
        result.lines.push_back(nlohmann::json::parse(*line, nullptr, false));
    }
    result.status = child.wait(30s).value_or(-1);
    return result;
}

// Unlike run_recorder, this leaves stdin open and returns at once, so a test can send commands
// while the recorder runs and read its answers with next.
Take::Take(const std::vector<std::string>& args, const EnvChanges& env) {
    std::vector<std::string> argv = {recorder_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    recorder = std::make_unique<Child>(argv, env, Child::Options{.pipe_stdin = true, .pipe_stdout = true});
}

// A null result means no line came in time or the output ended. A line that is not JSON gives a
// discarded value instead, and is kept in lines.
nlohmann::json Take::next(std::chrono::milliseconds timeout) {
    auto line = recorder->read_line(timeout);
    if (!line) return nullptr;
    lines.push_back(nlohmann::json::parse(*line, nullptr, false));
    return lines.back();
}

// The condition is tried at least once, even with a timeout of zero, and once more after the last
// sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Gives a discarded value rather than an exception if ffprobe's output cannot be parsed.
nlohmann::json ffprobe(const fs::path& movie) {
    auto out = capture_output({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_type,codec_name,profile,width,height,pix_fmt,sample_rate,channels,avg_frame_rate,"
                               "color_space,color_primaries:format=duration",
                               "-of", "json", movie.string()});
    return nlohmann::json::parse(out, nullptr, false);
}

std::vector<double> video_packet_times(const fs::path& movie) {
    auto out = capture_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                               "-of", "csv=p=0", movie.string()});
    std::vector<double> times;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    // Packets come in decoding order, which differs from display order when a stream has B-frames.
    std::sort(times.begin(), times.end());
    return times;
}

// ffmpeg reports the volume on stderr, which Child discards, so a shell joins it to stdout. The
// path is passed as $0 and needs no escaping. -999 means no volume was reported, for example
// because the movie has no sound.
double mean_volume(const fs::path& movie) {
    Child child({"sh", "-c", "ffmpeg -nostats -i \"$0\" -af volumedetect -f null - 2>&1", movie.string()}, {},
                {.pipe_stdin = false, .pipe_stdout = true});
    std::string out;
    while (auto line = child.read_line(30s)) out += *line + "\n";
    child.wait(30s);
    std::smatch m;
    std::regex re("mean_volume: (-?[0-9.]+) dB");
    return std::regex_search(out, m, re) ? std::stod(m[1]) : -999;
}

// The output goes through a file because capture_output works in lines and may add a newline at
// the end. The shell gets the file as $0 and the command as "$@", so arguments with spaces stay
// whole.
std::string output_bytes(const std::vector<std::string>& argv) {
    TestFolder dir;
    auto file = dir.path() / "out.raw";
    std::vector<std::string> sh = {"sh", "-c", "\"$@\" > \"$0\" 2>/dev/null", file.string()};
    sh.insert(sh.end(), argv.begin(), argv.end());
    run(sh);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds the tone bursts by loudness in the sound decoded to 48 kHz mono. Times include the audio
// stream's own start time, which raw samples lose: with a start of 0.02 s, sample 48000 lies at
// 1.02 s.
std::vector<Burst> sound_bursts(const fs::path& file) {
    auto start_text = capture_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=start_time", "-of", "csv=p=0", file.string()});
    double audio_start = start_text.empty() ? 0 : std::atof(start_text.c_str());
    auto pcm = output_bytes({"ffmpeg", "-loglevel", "error", "-i", file.string(), "-map", "0:a", "-ac", "1", "-ar",
                             "48000", "-f", "s16le", "-"});
    std::vector<Burst> bursts;
    long quiet = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        short v = short((unsigned char)pcm[i] | ((unsigned char)pcm[i + 1] << 8));
        const double at = audio_start + double(i / 2) / 48000.0;
        if (std::abs(int(v)) > 3000) {
            // A burst that begins within the file's first 0.1 s after quiet is a burst
            // like any other; one the start cuts into sounds from (almost) the first
            // sample and is not.
            const bool quiet_since_start = quiet == static_cast<long>(i / 2) && quiet >= 48;
            // The usual rule asks for more than 4800 quiet samples (0.1 s). A burst at 0.05 s has
            // just 2400 before it but is accepted, because all of them were quiet and they are at
            // least 48 (1 ms).
            if (quiet > 4800 || quiet_since_start) bursts.push_back({at, 0});
            // Each loud sample moves the end along, so the last one sets the length and the quiet
            // samples at the tone's zero crossings do not split a burst.
            if (!bursts.empty()) bursts.back().length = at - bursts.back().onset;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return bursts;
}

std::vector<double> sound_onsets(const fs::path& file) {
    std::vector<double> onsets;
    for (const Burst& burst : sound_bursts(file)) onsets.push_back(burst.onset);
    return onsets;
}

// How far each burst of the side file lies from the nearest one in the movie, in seconds, positive
// when the side file is late. A side onset at 2.01 with an offset of 1 lands at 3.01; against a
// movie burst at 3.00 that gives 0.01. The result is empty if the movie has no bursts.
std::vector<double> side_sound_offsets(const fs::path& movie, const fs::path& side, double offset) {
    auto heard = sound_onsets(movie);
    std::vector<double> offsets;
    if (heard.empty()) return offsets;
    for (double onset : sound_onsets(side)) {
        // A side file runs a little before and after the movie: bursts outside the
        // movie's were not heard by it (bursts are at least 0.7 s apart).
        double at = onset + offset, best = at - heard.front();
        if (at < heard.front() - 0.3 || at > heard.back() + 0.3) continue;
        for (double h : heard)
            if (std::abs(at - h) < std::abs(best)) best = at - h;
        offsets.push_back(best);
    }
    return offsets;
}

bool bursts_in_place(const std::vector<double>& offsets, double bound) {
    // At least four bursts are required, since a check of all elements would also pass on an empty
    // list.
    return offsets.size() >= 4 &&
           std::all_of(offsets.begin(), offsets.end(), [bound](double o) { return std::abs(o) <= bound; });
}

// At rest means a one-minute load below the number of cores and, where the kernel reports CPU
// pressure, tasks that waited for a processor less than 5 percent of the last ten seconds. If the
// load or the core count is unknown, the answer is no.
bool machine_at_rest() {
    double load = 0;
    if (getloadavg(&load, 1) != 1) return false;
    const unsigned cores = std::thread::hardware_concurrency();
    if (!(cores > 0 && load < double(cores))) return false;
    std::ifstream pressure("/proc/pressure/cpu");
    std::string kind, waited;
    // Expects a line that begins "some avg10=1.23"; the number starts after the six characters of
    // "avg10=". Without such a line the load alone decides.
    if (!(pressure >> kind >> waited) || kind != "some" || waited.rfind("avg10=", 0) != 0) return true;
    return std::atof(waited.c_str() + 6) < 5.0;
}

// 20 ms on a machine at rest, otherwise two frames at 30 fps, about 67 ms.
double burst_bound(bool at_rest) { return at_rest ? 0.020 : 2.0 / 30.0; }

// For messages: 0.0125 and -0.003 become "12.500000 -3.000000".
std::string offsets_in_milliseconds(const std::vector<double>& offsets) {
    std::string text;
    for (double offset : offsets) text += (text.empty() ? "" : " ") + std::to_string(offset * 1000);
    return text;
}

}  // namespace qvtest
