#pragma once
// Test harness for black-box runs of quorvelle-capture: an Xvfb display with openbox, an
// optional PulseAudio server with a null sink and a test microphone, fixture windows, and
// the recorder itself, every process started and stopped by its pid in a temp folder.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_folder.h"

namespace qvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir();
fs::path recorder_path();

using quorvelle::test_support::TestFolder;

// Variables to set ("" removes one) on top of this process's environment.
using EnvChanges = std::map<std::string, std::string>;

class Child {
public:
    struct Options {
        bool pipe_stdin = false;
        bool pipe_stdout = false;
    };
    Child(const std::vector<std::string>& argv, const EnvChanges& env, Options options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& text);
    void close_stdin();
    // The next stdout line, or none on end of output or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s);
    // Exit status (or 128 + signal), or none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
    void kill_now(int signal = 15);
    // User plus system CPU seconds of the finished child.
    double cpu_seconds() const { return cpu_seconds_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1, stdout_fd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
    double cpu_seconds_ = 0;
};

// Runs a short command to its end; its exit status.
int run(const std::vector<std::string>& argv, const EnvChanges& env = {});
// Runs a command and returns its standard output.
std::string capture_output(const std::vector<std::string>& argv, const EnvChanges& env = {});
// Runs a command and returns the bytes of its standard output (binary safe); its standard
// error is dropped.
std::string output_bytes(const std::vector<std::string>& argv);

class Desktop {
public:
    // Xvfb (1920x1080x24 unless said) on a free display, then openbox.
    explicit Desktop(int width = 1920, int height = 1080);
    ~Desktop();
    const std::string& display() const { return display_; }
    EnvChanges env() const;

    // Starts a fixture window (arguments of the fixture program) and returns its id.
    std::uint32_t open_window(const std::vector<std::string>& args);
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(std::uint32_t window);
    void xdotool(const std::vector<std::string>& args);
    // Makes the screen two monitors side by side, 960 x 1080 each.
    void split_into_two_monitors();
    // The screen's pixels as RGB bytes, 1920 x 1080.
    std::string screenshot();
    // The recorder's own windows on the display (class "app.quorvelle.capture").
    struct Overlay {
        std::string name;  // empty when it has none
        Geometry frame;
    };
    std::vector<Overlay> overlays();
    // Waits until the recorder's chooser takes input (its panels are named then).
    bool wait_for_chooser(std::chrono::milliseconds timeout = 30s);
    void kill_server();
    // The X server's process, for tests that hold it up.
    pid_t server_pid() const;

private:
    TestFolder home_;
    std::string display_;
    std::unique_ptr<Child> xvfb_, openbox_;
    std::vector<std::unique_ptr<Child>> windows_;
};

class Pulse {
public:
    Pulse();  // a server with sink "qv_out" (the default) and microphone "qv_mic"
    ~Pulse();
    EnvChanges env() const;
    // Plays a 440 Hz tone into `sink` for `seconds`.
    std::unique_ptr<Child> play_tone(double seconds, const std::string& sink = "qv_out");
    // Plays into `sink` for `seconds` through paplay (its default, large buffer) the
    // burst pattern of the flash fixture: 50 ms of 1 kHz after a second of silence, then
    // 0.7, 1.1, 0.9 and 1.3 s apart in turn.
    std::unique_ptr<Child> play_bursts(const std::string& sink, double seconds);
    // Speaks into the test microphone (espeak-ng, repeated) for about `seconds`.
    std::unique_ptr<Child> speak_into_microphone(double seconds);
    // Removes the test microphone from the server, as unplugging it would.
    void unplug_microphone();
    // Ends the sound server at once, as a crash would.
    void kill_server();
    // The sound server's process, for tests that hold it up.
    pid_t server_pid() const;

private:
    std::unique_ptr<Child> play(const fs::path& wav, const std::string& sink);
    TestFolder dir_;
    std::unique_ptr<Child> server_;
};

// A sink that plays into a FIFO which a thread of the test reads at real-time pace, as a
// device would: its latency is what the FIFO holds (`capacity` bytes of 48 kHz 16-bit
// stereo: 32 KiB about 170 ms, 64 KiB about 340 ms). It becomes the default sink. With
// `stall_every` the reader stops for `stall` seconds at most that often (a user-space
// speaker held up), and then plays on at its pace, so everything the FIFO held plays that
// much later; a stall begins only in the quiet between two bursts, well away from both,
// so a burst that plays is never cut by one. (pacat cannot be the reader: it stops reading once its own buffer
// fills, and the sink then falls silent.)
class PipeSink {
public:
    PipeSink(const Pulse& pulse, const std::string& name, int capacity, double stall_every = 0, double stall = 0);
    ~PipeSink();
    PipeSink(const PipeSink&) = delete;
    PipeSink& operator=(const PipeSink&) = delete;
    // Host times (CLOCK_MONOTONIC) at which a burst (after 0.1 s of quiet) began to play.
    std::vector<double> onsets() const;
    // Stalls so far.
    int stalls() const;
    // The reader stops for `seconds` once, at once (wherever the sound is).
    void stall_now(double seconds);
    // The sink's latency as the server states it ("Latency: ..." of pactl list sinks).
    std::string stated_latency() const;

private:
    void read_loop();
    const Pulse& pulse_;
    std::string name_;
    TestFolder dir_;
    int fd_ = -1;
    std::string module_;
    double stall_every_, stall_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<double> onsets_;
    int stalls_ = 0;
    double stall_now_ = 0;  // a stall asked for by the test, not yet begun
    std::thread reader_;
};

EnvChanges merge(EnvChanges a, const EnvChanges& b);

struct RecorderRun {
    std::vector<nlohmann::json> lines;
    std::vector<std::string> raw;
    int status = -1;
};
// Runs the recorder with `input` on standard input (then closed) and collects its lines.
RecorderRun run_recorder(const std::vector<std::string>& args, const EnvChanges& env, const std::string& input = "");

// A recorder running with piped standard input and output, read a line at a time.
struct Take {
    std::unique_ptr<Child> recorder;
    std::vector<nlohmann::json> lines;

    Take(const std::vector<std::string>& args, const EnvChanges& env);
    // The next line as JSON (null on end of output or time-out).
    nlohmann::json next(std::chrono::milliseconds timeout = 30s);
};

// True once `condition` holds, checking every 20 ms for at most `timeout`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// The member names of a JSON object, in its (sorted) order.
std::vector<std::string> keys_of(const nlohmann::json& object);

nlohmann::json ffprobe(const fs::path& movie);
// Presentation times of the movie's video packets in seconds, in order; as far as the file
// can be read when it is still being written.
std::vector<double> video_packet_times(const fs::path& movie);
// Mean volume in dB of the movie's audio.
double mean_volume(const fs::path& movie);

// The times at which a tone burst begins in a file's first audio track (after at least a
// tenth of a second of quiet), on the file's own time line.
std::vector<double> sound_onsets(const fs::path& file);
// The same bursts with how long each sounds (from its onset to its last loud sample): a
// burst shorter than it was played was cut, by the take's end or a span of lost sound.
struct Burst {
    double onset = 0;
    double length = 0;
};
std::vector<Burst> sound_bursts(const fs::path& file);
// For each burst of the side file `side`, placed on the movie's time line by `offset` (its
// start minus the movie's): its onset minus the nearest burst's onset in the movie's
// audio. Bursts more than 0.3 s before the movie's first or after its last are left out
// (the side file runs a little longer than the movie). Empty when the movie has no burst.
std::vector<double> side_sound_offsets(const fs::path& movie, const fs::path& side, double offset);
// Whether a take heard enough bursts (four) and every one within `bound` seconds of its
// place; and the offsets in milliseconds, for a take that missed.
bool bursts_in_place(const std::vector<double>& offsets, double bound);
std::string offsets_in_milliseconds(const std::vector<double>& offsets);

// True while the machine is at rest: the last minute's load average below the core count,
// and (where the kernel reports pressure) tasks kept waiting for a core less than 5 % of
// the last ten seconds; the load average lags by a minute, so builds that just started
// would otherwise pass for rest.
// How fast the recorder keeps up (frames in the first second, frames dropped, cursor
// samples a second) is judged only then; on a crowded machine a test still checks that
// the recorder's account of what it lost is true, and prints the figures. The goals
// themselves are the capture benchmark's.
bool machine_at_rest();

// How far a burst may lie from its place in a take recorded while the machine stayed
// `at_rest`: 20 ms, under a frame. On a crowded machine the sound server answers its
// timing requests late, and the sound just after a resume is placed by those answers (34 ms
// off beside six busy processes per core, in place again within a second), so there the
// tests hold to what a viewer would see as out of step, two frames at 30 fps; the capture
// benchmark keeps the goal.
double burst_bound(bool at_rest);

}  // namespace qvtest
