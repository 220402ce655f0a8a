// System audio on sinks that play late or stall: black-box takes whose default sink is a
// FIFO the test itself drains at real-time pace (harness.h, PipeSink), so the test knows
// when every sample played. A take holds the sound that plays from its first frame to its
// stop, and every burst once, where it played.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <atomic>
#include <csignal>
#include <thread>

#include "harness.h"

using namespace qvtest;

namespace {

// Where the loud part of a file's first audio track lies, and how far its sound runs, on
// the file's own time line (seconds).
struct Loudness {
    double first = -1;  // the first loud sample
    double last = -1;   // the last loud sample
    double end = 0;     // the end of the decoded sound
};

Loudness loudness(const fs::path& file) {
    auto start_text = capture_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=start_time", "-of", "csv=p=0", file.string()});
    const double audio_start = start_text.empty() ? 0 : std::atof(start_text.c_str());
    const auto pcm = output_bytes({"ffmpeg", "-loglevel", "error", "-i", file.string(), "-map", "0:a", "-ac", "1",
                                   "-ar", "48000", "-f", "s16le", "-"});
    Loudness found;
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const short v = short((unsigned char)pcm[2 * i] | ((unsigned char)pcm[2 * i + 1] << 8));
        if (std::abs(int(v)) < 3000) continue;
        const double at = audio_start + double(i) / 48000.0;
        if (found.first < 0) found.first = at;
        found.last = at;
    }
    found.end = audio_start + double(samples) / 48000.0;
    return found;
}

double host_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double load_average() {
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

struct Sink {
    const char* name;
    int fifo_bytes;               // 0: the harness's null sink
    double stall_at_start = 0;    // seconds the sink's reader stops just after the recorder starts listening
    double stall_at_stop = 0;     // seconds the sink's reader stops across the stop...
    double before_stop = 0;       // ...from this long before it
};

void PrintTo(const Sink& row, std::ostream* out) { *out << row.name; }

class SlowSink : public testing::TestWithParam<Sink> {};

}  // namespace

// A tone plays through the sink across the take's start and its stop. What plays at the
// first frame left the sink's mixer a latency earlier, so the start waits for that much of
// the monitor's sound; and sound that plays after the stop (already taken when the stop
// came, since the monitor hears it a latency ahead) stays out of the movie.
TEST_P(SlowSink, SystemAudioRunsFromTheFirstFrameToTheStop) {
    const Sink& c = GetParam();
    Desktop desktop(1280, 720);
    Pulse pulse;
    std::unique_ptr<PipeSink> pipe;
    if (c.fifo_bytes > 0) pipe = std::make_unique<PipeSink>(pulse, "qv_pipe", c.fifo_bytes);
    auto tone = pulse.play_tone(60, pipe ? "qv_pipe" : "qv_out");
    // The tone plays: the device heard its start, and a while later the FIFO is full.
    if (pipe) { ASSERT_TRUE(wait_until([&] { return !pipe->onsets().empty(); }, 60s)) << "the tone never played"; }
    std::this_thread::sleep_for(1s);
    const std::string latency = pipe ? pipe->stated_latency() : "";
    TestFolder dir;
    const auto movie = dir.path() / "Take.mp4";
    // The sound server names every new recording stream: the recorder's monitor.
    std::unique_ptr<Child> streams;
    if (c.stall_at_start > 0) streams = std::make_unique<Child>(std::vector<std::string>{"pactl", "subscribe"}, pulse.env(), Child::Options{.pipe_stdout = true});
    Take take({"record", movie.string(), "display", "default", "30", "audio"},
              merge(merge(desktop.env(), pulse.env()), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));
    if (streams) {
        // The sink stalls while the first sound the monitor took is still in it, so that
        // sound plays later than the sink's latency said when it was taken.
        bool listening = false;
        while (auto line = streams->read_line(60s))
            if ((listening = line->find("'new' on source-output") != std::string::npos)) break;
        ASSERT_TRUE(listening) << "the recorder never listened to the sink";
        std::this_thread::sleep_for(50ms);
        pipe->stall_now(c.stall_at_start);
    }
    ASSERT_EQ(take.next(60s)["event"], "ready");
    // The tone plays to the stop, or to where the sink stalled across it.
    std::optional<double> stalled_at;
    if (c.stall_at_stop > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(3.0 - c.before_stop));
        stalled_at = host_now();
        pipe->stall_now(c.stall_at_stop);
        std::this_thread::sleep_for(std::chrono::duration<double>(c.before_stop));
    } else {
        std::this_thread::sleep_for(3s);
    }
    take.recorder->send("stop\n");
    auto timing = take.next(120s);
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    auto finished = take.next(120s);
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    ASSERT_EQ(take.recorder->wait(), 0);

    const double duration = finished["duration"];
    // The reader's stall begins within a millisecond of being asked for (it looks every
    // millisecond), so nothing played from then until the stall ended; on a busy machine
    // the stop may come only after that, and the tone then plays to the stop. Within 5 ms
    // of the stop either may be the take's last sound.
    double picture = duration, earliest_end = duration;
    if (stalled_at) {
        const double stall_from = *stalled_at - double(timing["firstCompletePTS"]);
        const double stall_to = stall_from + c.stall_at_stop;
        if (stall_to > duration - 0.005) earliest_end = std::min(duration, stall_from);
        if (stall_to > duration) picture = earliest_end;
    }
    const Loudness sound = loudness(movie);
    std::printf("%s (%s, load %.1f): first sound sample %.1f ms; sound ends %+.1f ms and is loud to %+.1f ms "
                "against the picture's end (%.3f s)\n",
                c.name, latency.c_str(), load_average(), 1000 * sound.first, 1000 * (sound.end - picture),
                1000 * (sound.last - picture), picture);
    ASSERT_GE(sound.first, 0) << "the take holds no tone";
    EXPECT_LE(sound.first, 0.003) << "the take's first moment of sound is missing";
    // The tone runs to the stop and no further: its last loud sample lies in the take's
    // last period of the tone (440 Hz), or just after it where the encoder rings on after
    // the cut. The decoded track runs on by at most the rest of its last AAC frame (1024
    // samples), which ffmpeg's decoder gives whole.
    // Where a stall runs across the stop, the sound server's answer at the stop names the
    // frame the sink stood at; a busy server states its frame count a few milliseconds
    // late, so there the sound just before the stall may go a little early with it.
    const double lost_at_most = stalled_at && !machine_at_rest() ? 0.010 : 0.005;
    EXPECT_GE(sound.last, earliest_end - lost_at_most);
    EXPECT_LE(sound.last, picture + 0.005) << "the sound runs past the stop";
    EXPECT_LE(sound.end, duration + 1024.0 / 48000 + 0.001) << "the sound runs past the stop";
}

INSTANTIATE_TEST_SUITE_P(TakeQuality, SlowSink,
                         testing::Values(Sink{"null_sink", 0}, Sink{"pipe_sink_170ms", 32768},
                                         Sink{"pipe_sink_340ms", 65536},
                                         Sink{"pipe_sink_340ms_stalling_as_the_take_starts", 65536, 0.1},
                                         Sink{"pipe_sink_340ms_stalled_450ms_from_200ms_before_the_stop", 65536, 0, 0.45, 0.2},
                                         Sink{"pipe_sink_340ms_stalled_300ms_from_100ms_before_the_stop", 65536, 0, 0.3, 0.1},
                                         Sink{"pipe_sink_340ms_stalled_100ms_from_49ms_before_the_stop", 65536, 0, 0.1, 0.049},
                                         Sink{"pipe_sink_340ms_stalled_100ms_at_the_stop", 65536, 0, 0.1, 0.0},
                                         Sink{"pipe_sink_21ms_stalled_100ms_from_50ms_before_the_stop", 4096, 0, 0.1, 0.05}),
                         [](const testing::TestParamInfo<Sink>& info) { return std::string(info.param.name); });

namespace {

// Holds the sound server still for `stop` seconds (at most 0.3) at most every `every`
// seconds (none with 0) until it goes. A hold begins 0.3 s after a burst began to play, so
// the sink, which plays on from what it holds and then runs dry, falls silent only in the
// quiet before the next burst (the bursts are at least 0.7 s apart): each burst still plays
// whole, and the one mixed after the hold plays late by as much as the sink ran dry.
class ServerHolds {
public:
    ServerHolds(const Pulse& pulse, const PipeSink& pipe, double every, double stop) : pid_(pulse.server_pid()) {
        if (every <= 0) return;
        thread_ = std::thread([this, &pipe, every, stop] {
            double next = host_now() + every;
            while (!done_) {
                std::this_thread::sleep_for(1ms);
                const auto onsets = pipe.onsets();
                const double now = host_now();
                if (now < next || onsets.empty() || now - onsets.back() < 0.3 || now - onsets.back() > 0.32) continue;
                kill(pid_, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::duration<double>(stop));
                kill(pid_, SIGCONT);
                next = now + every;
                ++holds_;
            }
        });
    }
    ~ServerHolds() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        kill(pid_, SIGCONT);
    }
    int holds() const { return holds_; }

private:
    pid_t pid_;
    std::atomic<bool> done_{false};
    std::atomic<int> holds_{0};
    std::thread thread_;
};

struct BurstSink {
    const char* name;
    int fifo_bytes;
    double stall_every = 0, stall = 0;       // the reader's stalls
    double server_every = 0, server_stop = 0;  // the sound server's
    double seconds = 8;
};

void PrintTo(const BurstSink& row, std::ostream* out) { *out << row.name; }

// Bursts play through the sink into a take; every burst is in the take once, unbroken,
// within 5 ms of when it played.
void every_burst_once_where_it_played(const BurstSink& c) {
    Desktop desktop(1280, 720);
    Pulse pulse;
    PipeSink pipe(pulse, "qv_pipe", c.fifo_bytes, c.stall_every, c.stall);
    auto bursts = pulse.play_bursts("qv_pipe", 60);
    ASSERT_TRUE(wait_until([&] { return !pipe.onsets().empty(); }, 60s)) << "no burst played";
    TestFolder dir;
    const auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30", "audio"},
              merge(merge(desktop.env(), pulse.env()), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));
    ASSERT_EQ(take.next(60s)["event"], "ready");
    const int stalls_before = pipe.stalls();
    {
        // The sound server stands still now and then: the sink plays on from what it
        // holds, and runs dry once that is shorter than the hold.
        ServerHolds holds(pulse, pipe, c.server_every, c.server_stop);
        std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
        if (c.server_every > 0) {
            EXPECT_GE(holds.holds(), int(c.seconds / 2.5)) << "the sound server was hardly held";
        }
    }
    take.recorder->send("stop\n");
    auto timing = take.next(120s);
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    auto finished = take.next(120s);
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    ASSERT_EQ(take.recorder->wait(), 0);
    const int stalls = pipe.stalls() - stalls_before;
    if (c.stall_every > 0) {
        EXPECT_GE(stalls, int(c.seconds / 1.6)) << "the reader hardly stalled";
    }

    const double origin = timing["firstCompletePTS"], duration = finished["duration"];
    // The bursts (50 ms) that played whole within the take. One that crosses its first
    // frame or its stop is in the take in part, and is neither counted nor looked for.
    std::vector<double> played, crossing;
    for (double at : pipe.onsets()) {
        const double from = at - origin;
        if (from >= 0 && from + 0.050 <= duration)
            played.push_back(from);
        else if (from + 0.050 > 0 && from < duration)
            crossing.push_back(from);
    }
    std::vector<Burst> taken;
    for (const auto& b : sound_bursts(movie))
        if (std::none_of(crossing.begin(), crossing.end(), [&](double c) { return std::abs(b.onset - c) < 0.1; }))
            taken.push_back(b);
    std::string figures;
    for (const auto& b : taken) {
        double nearest = 1e9;
        for (double p : played)
            if (std::abs(b.onset - p) < std::abs(nearest)) nearest = b.onset - p;
        figures += " " + std::to_string(1000 * nearest).substr(0, 6) + "/" + std::to_string(1000 * b.length).substr(0, 4);
    }
    std::printf("%s (%s, %d stalls, load %.1f): %zu bursts played, %zu in the take; each minus its "
                "playing time / its length (ms):%s\n",
                c.name, pipe.stated_latency().c_str(), stalls, load_average(), played.size(), taken.size(), figures.c_str());
    ASSERT_GE(played.size(), std::size_t(c.seconds * 0.75));
    // Once each, unbroken, in place: within 5 ms. On a crowded machine the reader may play
    // late now and then (the FIFO then holds more than its clock says), so there each
    // burst is held to two frames at 30 fps, which a burst left 100 ms off still exceeds,
    // and their median to 5 ms.
    const bool at_rest = machine_at_rest();
    const double bound = at_rest ? 0.005 : burst_bound(false);
    EXPECT_EQ(taken.size(), played.size()) << figures;
    std::vector<double> offsets;
    for (double p : played) {
        int near = 0;
        for (const auto& b : taken)
            if (std::abs(b.onset - p) <= bound) {
                offsets.push_back(std::abs(b.onset - p));
                ++near;
                EXPECT_GT(b.length, 0.040) << "the burst played at " << p << " s is cut";
                EXPECT_LT(b.length, 0.060) << "the burst played at " << p << " s is split";
            }
        EXPECT_EQ(near, 1) << "the burst played at " << p << " s (ms each minus its playing time:" << figures << ")";
    }
    if (!offsets.empty()) {
        std::sort(offsets.begin(), offsets.end());
        EXPECT_LE(offsets[offsets.size() / 2], 0.005) << figures;
    }
}

class SinksThatStall : public testing::TestWithParam<BurstSink> {};

}  // namespace

// The sink's reader stops for 100 ms in the quiet after each burst (at most every half
// second), as a user-space speaker held up does: what the FIFO held then (up to 340 ms of sound the monitor had already delivered)
// plays 100 ms later than the sink's latency said when it was taken. Every burst is in the
// take once, unbroken, within 5 ms of when it played.
TEST(TakeQuality, EveryBurstOnceWhereItPlayedOnAStallingSink) {
    every_burst_once_where_it_played({"stalling sink", 65536, 0.5, 0.1});
}

// Stalls more often than the sink's latency clears, and a sound server that stands still
// (the sink plays on from what it holds and then runs dry): only the sink's own stall moves
// sound, and only what it held back.
TEST_P(SinksThatStall, EveryBurstOnceWhereItPlayed) { every_burst_once_where_it_played(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    TakeQuality, SinksThatStall,
    testing::Values(BurstSink{"pipe_sink_170ms_stalled_100ms_every_0_4s", 32768, 0.4, 0.1},
                    BurstSink{"pipe_sink_170ms_server_stopped_200ms_every_1_5s", 32768, 0, 0, 1.5, 0.2},
                    BurstSink{"pipe_sink_21ms_running_dry_server_stopped_60ms_every_0_7s", 4096, 0, 0, 0.7, 0.06}),
    [](const testing::TestParamInfo<BurstSink>& info) { return std::string(info.param.name); });
