// Placing a record stream's samples on the host clock from the server's timing answers: a
// simulated source whose every frame has a known capture time, read in 10 ms buffers,
// each read followed by a timing request the server answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "stream_clock.h"

using quorvelle::capture::audio_rate;
using quorvelle::capture::AudioBuffer;
using quorvelle::capture::StreamClock;

namespace {

constexpr double start = 100.0;  // host time of frame 0
constexpr long long chunk = audio_rate / 100;

struct Source {
    long long pause_at = -1;  // the source pauses before this frame
    double pause = 0;
    // Host time at which frame `f` was captured.
    double captured(long long f) const {
        return start + double(f) / audio_rate + (pause_at >= 0 && f >= pause_at ? pause : 0);
    }
};

}  // namespace

TEST(StreamClock, PlacesEveryBufferWhereItsSoundWasCaptured) {
    struct Case {
        const char* name;
        Source source;
        bool stale_first = false;   // the first answers were taken before any sound arrived
        bool late_answers = false;  // every third answer is stamped 25 ms late (a busy server)
        bool answers = true;        // the server never answers
        double tolerance = 0.001;
    };
    const Case cases[] = {
        {"a steady source", {}},
        {"answers taken before the sound arrived", {}, true},
        {"some answers stamped late", {}, false, true},
        {"a source paused for 1.5 s", {300 * chunk, 1.5}},
        {"a pause, late answers and a stale start", {120 * chunk, 0.4}, true, true},
        // Without answers the read time places it: no later than the read's delay.
        {"a server that never answers", {}, false, false, false, 0.006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClock clock;
        std::vector<AudioBuffer> placed;
        const long long buffers = 600;
        for (long long i = 0; i < buffers; ++i) {
            const long long end = (i + 1) * chunk;
            AudioBuffer b;
            b.channels = 1;
            b.samples.assign(chunk, float(i));  // the buffer's number, to find it again
            const double read_at = c.source.captured(end - 1) + 1.0 / audio_rate + 0.005;
            clock.read(std::move(b), read_at);
            if (c.answers) {
                // The server has handed over what was read and maybe a little more, if
                // the source ran on (it answers at once: never from after a pause).
                const long long written = end + (end == c.source.pause_at ? 0 : (i % 2) * 48);
                double stamp = c.source.captured(written - 1) + 1.0 / audio_rate;
                if (c.late_answers && i % 3 == 1) stamp += 0.025;
                if (c.stale_first && i < 5) clock.answer(clock.frames_read(), 0, start - 0.3);
                clock.answer(clock.frames_read(), written, stamp);
            }
            for (auto& p : clock.take_placed(read_at)) placed.push_back(std::move(p));
        }
        for (auto& p : clock.take_placed(1e9)) placed.push_back(std::move(p));

        ASSERT_EQ(placed.size(), std::size_t(buffers));
        for (long long i = 0; i < buffers; ++i) {
            ASSERT_EQ(placed[i].samples.front(), float(i)) << "out of order";
            ASSERT_NEAR(placed[i].pts, c.source.captured(i * chunk), c.tolerance) << "buffer " << i;
        }
        if (c.answers) {
            EXPECT_EQ(clock.timed(), std::size_t(buffers));
        }
    }
}

// The source pauses while the server still holds the last few milliseconds captured before
// it: it hands them over only after the resume, and every answer then speaks of the time
// after the pause. Told of the pause, the clock keeps those frames where they were
// captured; the sound after the resume stays after it.
TEST(StreamClock, FramesCapturedBeforeAPauseStayBeforeIt) {
    constexpr double pause = 1.5;
    struct Case {
        const char* name;
        long long pause_at;  // the first frame captured after the pause
        bool alone;          // the held frames come over as a buffer of their own
        bool seen;           // the pause is seen (the stream is told its source suspended)
    };
    const Case cases[] = {
        {"6 ms held, handed over with the first sound after the resume", 300 * chunk + 288, false, true},
        {"6 ms held, handed over alone after the resume", 300 * chunk + 288, true, true},
        {"nothing held: the pause falls between two buffers", 300 * chunk, false, true},
        {"a pause at the very start of a buffer, not seen", 300 * chunk, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Source source{c.pause_at, pause};
        const double resumed = source.captured(c.pause_at);
        // How many frames were captured before host time `t`.
        auto captured_by = [&](double t) {
            if (t <= resumed) return std::min(c.pause_at, static_cast<long long>(std::ceil((t - start) * audio_rate)));
            return static_cast<long long>(std::ceil((t - start - pause) * audio_rate));
        };
        std::vector<long long> sizes;
        for (long long end = 0; end < 600 * chunk;) {
            long long size = chunk;
            if (c.alone && end < c.pause_at && end + chunk > c.pause_at) size = c.pause_at - end;
            sizes.push_back(size);
            end += size;
        }
        StreamClock clock;
        std::vector<AudioBuffer> placed;
        long long end = 0;
        bool told = false;
        for (long long size : sizes) {
            AudioBuffer b;
            b.channels = 1;
            for (long long f = end; f < end + size; ++f) b.samples.push_back(float(f));  // each frame's number
            end += size;
            // A buffer holding frames from before the pause arrives after the resume when
            // the server held them.
            double read_at = source.captured(end - 1) + 1.0 / audio_rate + 0.005;
            if (end > c.pause_at - 288 && end <= c.pause_at && c.pause_at % chunk != 0) read_at = resumed + 0.005;
            if (c.seen && !told && read_at > resumed) {
                clock.paused_after(c.pause_at);
                told = true;
            }
            clock.read(std::move(b), read_at);
            const long long written = std::max(end, captured_by(read_at));
            clock.answer(clock.frames_read(), written, source.captured(written - 1) + 1.0 / audio_rate);
            for (auto& p : clock.take_placed(read_at)) placed.push_back(std::move(p));
        }
        for (auto& p : clock.take_placed(1e9)) placed.push_back(std::move(p));

        long long next = 0;
        for (const auto& p : placed) {
            const long long first = static_cast<long long>(p.samples.front());
            ASSERT_EQ(first, next) << "a frame lost, repeated or out of order";
            next += p.frames();
            // No buffer runs across the pause, and each lies where its sound was captured.
            EXPECT_TRUE(next <= c.pause_at || first >= c.pause_at) << "frames " << first << " to " << next;
            EXPECT_NEAR(p.pts, source.captured(first), 0.001) << "frame " << first;
        }
        EXPECT_EQ(next, end);
    }
}

// The reader is held up (stopped, swapped out) while the server buffers what the source
// captures; a hold longer than the buffer lasts loses the sound captured once it was full,
// and the server's frame count skips that span. The buffered sound, read at once after the
// hold, stays where it was captured, the lost span is a gap, and what follows sits at its
// true time. The server may take sound again only a while after the reading resumed (its
// queue drains slowly on a busy machine): until then its answers, stamped when they are
// given, repeat the frame count of the loss while their time runs on, so they place the
// sound after the loss too early; none of the buffered sound may follow them into the gap.
TEST(StreamClock, AnOverflowedServerBufferIsAGapAtItsPlace) {
    struct Case {
        const char* name;
        double hold;    // seconds the reader reads nothing
        double buffer;  // seconds of sound the server holds for it
        double taking_again = 0;  // seconds after the reading resumed until the server takes sound again
        double answered = 0;      // seconds after a read that the server stamps its answer
    };
    const Case cases[] = {
        {"a 6 s hold over a 2 s buffer", 6.0, 2.0},
        {"a 6 s hold over a 2.0037 s buffer (cut inside a read)", 6.0, 2.0037},
        {"a 1.5 s hold the buffer outlasts", 1.5, 2.0},
        {"a 1.5 s hold the buffer outlasts, answers 50 ms after the reads", 1.5, 2.0, 0, 0.05},
        {"a 30 s hold over a full-size buffer", 30.0, 10.9},
        {"a 30 s hold, answers 50 ms after the reads", 30.0, 10.9, 0, 0.05},
        {"a 30 s hold, the server takes sound 0.54 s after the reading resumed", 30.0, 10.9, 0.54},
        {"a 30 s hold, the server takes sound 0.54 s later, answers 50 ms after the reads", 30.0, 10.9, 0.54, 0.05},
        {"a 6 s hold, the server takes sound 0.2 s later, answers 30 ms after the reads", 6.0, 2.0037, 0.2, 0.03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double held_at = start + 3.0, resumed = held_at + c.hold;
        const long long full = static_cast<long long>(std::llround(c.buffer * audio_rate)) + 3 * audio_rate;
        const bool overflows = c.hold > c.buffer;
        // The server takes sound again from then on; what the source captured between the
        // moment the buffer was full and then is lost.
        const double taking_again = resumed + c.taking_again;
        const double lost = overflows ? taking_again - (start + double(full) / audio_rate) : 0.0;
        // Stream frame `f` was captured at host time:
        auto captured = [&](long long f) { return start + double(f) / audio_rate + (f >= full ? lost : 0.0); };
        // Frames the server had taken by host time `t` (none while its buffer was full).
        auto pushed_by = [&](double t) {
            const long long plain = static_cast<long long>(std::ceil((t - start) * audio_rate));
            if (!overflows || plain <= full) return plain;
            if (t < taking_again) return full;
            return full + static_cast<long long>(std::ceil((t - taking_again) * audio_rate));
        };
        StreamClock clock;
        std::vector<AudioBuffer> placed;
        const long long total = full + 3 * audio_rate;
        long long end = 0;
        int backlog_reads = 0;
        while (end < total) {
            long long size = chunk;
            double read_at = captured(end + chunk - 1) + 1.0 / audio_rate + 0.005;
            if (read_at >= held_at && captured(end) < resumed) {
                // Held: what the server buffered comes over at once after the hold.
                read_at = resumed + 0.0001 * backlog_reads++;
                if (end < full && end + chunk > full) size = full - end;
            }
            AudioBuffer b;
            b.channels = 1;
            for (long long f = end; f < end + size; ++f) b.samples.push_back(float(f));
            end += size;
            clock.read(std::move(b), read_at);
            // The server's answer: what it had taken when it answered, and when the next
            // frame was captured; while it takes nothing, that is the answer's own time.
            const double answered_at = read_at + c.answered;
            const long long written = std::max(end, pushed_by(answered_at));
            const bool taking = !overflows || answered_at >= taking_again || written < full;
            clock.answer(clock.frames_read(), written, taking ? captured(written) : answered_at);
            for (auto& p : clock.take_placed(read_at)) placed.push_back(std::move(p));
        }
        for (auto& p : clock.take_placed(1e9)) placed.push_back(std::move(p));

        ASSERT_GT(backlog_reads, 100) << "the hold never buffered";
        // The lost span on the host clock: no placed sound may fall inside it.
        const double gap_from = start + double(full) / audio_rate, gap_to = gap_from + lost;
        long long next = 0;
        for (const auto& p : placed) {
            const long long first = static_cast<long long>(p.samples.front());
            ASSERT_EQ(first, next) << "a frame lost, repeated or out of order";
            next += p.frames();
            EXPECT_TRUE(!overflows || next <= full || first >= full) << "frames " << first << " to " << next;
            EXPECT_NEAR(p.pts, captured(first), 0.001) << "frame " << first;
            const double p_end = p.pts + double(p.frames()) / audio_rate;
            EXPECT_FALSE(overflows && p_end > gap_from + 0.001 && p.pts < gap_to - 0.001)
                << "frames " << first << " to " << next << " placed at " << p.pts - start << " s, inside the lost span "
                << gap_from - start << " s to " << gap_to - start << " s";
        }
        EXPECT_EQ(next, total);
    }
}

// A monitor hears what its sink mixes a sink latency before it plays. When the sink's
// playback stalls (its reader stops), its mixer waits too: nothing is captured for the
// stall's length, the sound the sink held then plays that much later, and the answers after
// it place the sound later by as much. Every frame lies where it played, once and in
// order, and none is handed out before it played.
TEST(StreamClock, SoundASinkHeldWhenItStalledMovesWithTheStall) {
    struct Case {
        const char* name;
        double latency;  // the sink's
        double stall;    // seconds, at 3 s
        // The server answers the request sent after the last read before the stall only
        // after it: that buffer is placed by answers from after the stall alone.
        bool answered_after = false;
    };
    const Case cases[] = {
        {"a 340 ms sink that never stalls", 0.34, 0},
        {"a 340 ms sink stalled 100 ms", 0.34, 0.1},
        {"a 340 ms sink stalled 100 ms, answered after the stall", 0.34, 0.1, true},
        {"a 170 ms sink stalled 100 ms", 0.17, 0.1},
        {"a 10 ms sink stalled 250 ms", 0.01, 0.25},
        {"a microphone that delivered nothing for 100 ms", 0, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first frame captured after the stall, and when playback stalled: the mixer
        // had just mixed the frame before.
        const long long stall_frame = static_cast<long long>(3.0 * audio_rate) + 123;
        const double stalled_at = start + double(stall_frame) / audio_rate;
        auto captured = [&](long long f) { return start + double(f) / audio_rate + (f >= stall_frame ? c.stall : 0.0); };
        auto played = [&](long long f) {
            const double plain = captured(f) + c.latency;
            return f < stall_frame && plain >= stalled_at ? plain + c.stall : plain;
        };
        StreamClock clock;
        std::vector<AudioBuffer> placed;
        const long long total = 600 * chunk;
        long long end = 0;
        while (end < total) {
            AudioBuffer b;
            b.channels = 1;
            const long long size = std::min(chunk, end < stall_frame ? stall_frame - end : chunk);
            for (long long f = end; f < end + size; ++f) b.samples.push_back(float(f));
            end += size;
            const double read_at = captured(end - 1) + 1.0 / audio_rate + 0.005;
            clock.read(std::move(b), read_at);
            // The server may have taken a little more than was read, never from after the
            // stall: nothing was mixed during it.
            const long long written = end + (end % 3 == 0 && end != stall_frame ? 48 : 0);
            if (!(c.answered_after && end == stall_frame))
                clock.answer(clock.frames_read(), written, captured(written - 1) + 1.0 / audio_rate + c.latency,
                             c.latency);
            for (auto& p : clock.take_placed(read_at)) {
                EXPECT_LE(p.pts + double(p.frames()) / audio_rate, read_at + 0.001) << "handed out before it played";
                placed.push_back(std::move(p));
            }
        }
        for (auto& p : clock.take_placed(1e9, 0)) placed.push_back(std::move(p));
        long long next = 0;
        for (const auto& p : placed) {
            const long long first = static_cast<long long>(p.samples.front());
            ASSERT_EQ(first, next) << "a frame lost, repeated or out of order";
            next += p.frames();
            // No buffer runs across the moment playback stalled.
            const double last_played = played(next - 1);
            EXPECT_NEAR(p.pts + double(p.frames() - 1) / audio_rate, last_played, 0.001) << "frames " << first << " to " << next;
            EXPECT_NEAR(p.pts, played(first), 0.001) << "frame " << first;
        }
        EXPECT_EQ(next, end);
    }
}

// A take starts once its system audio's first frame has played: what plays before it was
// mixed before the monitor existed. A sink that stalls while that frame is in it plays it
// the stall's length later than the answers before the stall said; the clock says it
// played only once an answer given at or after that moment shows it.
TEST(StreamClock, TheFirstFramePlayedOnlyOnceTheSinkPlayedIt) {
    struct Case {
        const char* name;
        double latency;
        double stall_at;  // seconds of capture before the sink stalls (none: no stall)
        double stall;
    };
    const Case cases[] = {
        {"a 340 ms sink that never stalls", 0.34, 10, 0},
        {"a 340 ms sink stalled 100 ms while the first frame is in it", 0.34, 0.06, 0.1},
        {"a 340 ms sink stalled 100 ms just before the first frame plays", 0.34, 0.3, 0.1},
        {"a 340 ms sink stalled 100 ms after the first frame played", 0.34, 0.5, 0.1},
        {"a 170 ms sink stalled 250 ms", 0.17, 0.02, 0.25},
        {"a microphone", 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long stall_frame = static_cast<long long>(c.stall_at * audio_rate);
        auto captured = [&](long long f) { return start + double(f) / audio_rate + (f >= stall_frame ? c.stall : 0.0); };
        const double stalled_at = start + double(stall_frame) / audio_rate;
        const double first_plays = start + c.latency + (stalled_at < start + c.latency ? c.stall : 0.0);
        StreamClock clock;
        std::optional<double> said_at;  // the first answer's time that said it played
        long long end = 0;
        while (end < audio_rate) {
            AudioBuffer b;
            b.channels = 1;
            const long long size = std::min(chunk, end < stall_frame ? stall_frame - end : chunk);
            b.samples.assign(std::size_t(size), 0.0f);
            end += size;
            const double answered_at = captured(end - 1) + 1.0 / audio_rate;
            clock.read(std::move(b), answered_at + 0.005);
            clock.answer(clock.frames_read(), end, answered_at + c.latency, c.latency, answered_at);
            (void)clock.take_placed(answered_at + 0.005);
            if (clock.first_played() && !said_at) said_at = answered_at;
        }
        ASSERT_TRUE(said_at) << "never said to have played";
        EXPECT_GE(*said_at, first_plays - 0.001) << "said to have played before it did";
        EXPECT_LE(*said_at, first_plays + double(chunk) / audio_rate + 0.001) << "said late";
    }
}

namespace {

// A sink the monitor records: the server mixes into it in blocks while it has room, its
// device plays at real-time pace from what it holds, and the monitor hands what was mixed
// to the recorder at once. The device may stand still (a stall: nothing is mixed while it
// is full) and the server may stand still (the device plays on what it holds and then runs
// dry). The recorder reads whatever arrived and asks for the timing after each read and
// every 10 ms (answers that only follow the sink); the server answers at once while it
// runs. The simulation knows when every frame played.
struct SinkRun {
    double latency = 0.14;     // seconds the sink holds when full
    double block = 0.005;      // seconds the server mixes at once
    double length = 6.0;       // seconds of the run
    double stall_every = 0;    // the device stands still this often...
    double stall = 0;          // ...for this long
    double stall_first = 1.0;  // the first time it does
    double unanswered = 0;     // seconds from the start of each stall the server answers nothing
    double server_every = 0;   // the server stands still this often...
    double server_stop = 0;    // ...for this long
    double server_first = 1.0;
    // The server mixes the next block only this long after the sink drained (a sink that
    // takes a block only once the last has played, and waits each time for the server to
    // wake): it plays that much slower than its nominal pace.
    double refill_after = 0;
};

struct SinkResult {
    std::vector<AudioBuffer> placed;   // each sample holds its frame number
    std::vector<double> played;        // host time each frame played (negative: not yet)
    double stopped_at = 0;             // the stop's answer
};

SinkResult run_sink(const SinkRun& run) {
    constexpr double step = 0.0005;
    constexpr long long step_frames = 24;  // audio_rate * step
    const long long full = std::llround(run.latency * audio_rate), block = std::llround(run.block * audio_rate);
    auto within = [](double t, double first, double every, double length) {
        if (length <= 0 || t < start + first) return false;
        return std::fmod(t - start - first, every) < length;
    };
    StreamClock clock;
    SinkResult result;
    long long mixed = 0;    // frames the server mixed (the monitor captured)
    long long playing = 0;  // the device's playing position, in frames
    long long delivered = 0;
    std::optional<double> drained_at;  // when the sink last ran out of sound
    double next_poll = start;
    auto answer = [&](double t, bool polled = false) {
        const double sink = double(mixed - playing) / audio_rate;
        clock.answer(clock.frames_read(), mixed, t + sink, sink, t, polled);
    };
    const long long steps = std::llround(run.length / step);
    for (long long i = 0; i < steps; ++i) {
        const double t = start + double(i) * step;
        const bool device = !within(t, run.stall_first, run.stall_every, run.stall);
        const bool server = !within(t, run.server_first, run.server_every, run.server_stop);
        if (device) {
            const long long to = std::min(mixed, playing + step_frames);
            for (long long f = playing; f < to; ++f) {
                if (result.played.size() <= std::size_t(f)) result.played.resize(std::size_t(f) + 1, -1);
                result.played[std::size_t(f)] = t + double(f - playing) / audio_rate;
            }
            playing = to;
        }
        if (!server) continue;
        const bool answering = !within(t, run.stall_first, run.stall_every, run.unanswered);
        if (run.refill_after > 0) {
            if (playing < mixed) {
                drained_at.reset();
            } else if (!drained_at) {
                drained_at = t;
            } else if (t - *drained_at >= run.refill_after - 1e-9) {
                mixed += block;
                drained_at.reset();
            }
        } else {
            while (mixed + block <= playing + full) mixed += block;
        }
        if (mixed > delivered) {
            AudioBuffer b;
            b.channels = 1;
            for (long long f = delivered; f < mixed; ++f) b.samples.push_back(float(f));
            delivered = mixed;
            clock.read(std::move(b), t);
            if (answering) answer(t);
        } else if (t >= next_poll && answering) {
            answer(t, true);
        }
        if (t >= next_poll) next_poll = t + 0.01;
        for (auto& p : clock.take_placed(t)) result.placed.push_back(std::move(p));
    }
    // The stop: the server's answer now, then everything goes out.
    result.stopped_at = start + run.length;
    answer(result.stopped_at);
    for (auto& p : clock.take_placed(result.stopped_at, 0)) result.placed.push_back(std::move(p));
    return result;
}

}  // namespace

// Only the sink's own playing position moves sound. A stall (the device stands still) plays
// late what the sink held from the frame it was playing; a sink run dry (the server stood
// still, or was starved) played all it held in time, and only what it was given after
// plays late. Every frame once, in order, where it played.
TEST(StreamClock, SoundLiesWhereTheSinkPlayedItThroughStallsAndRunsDry) {
    struct Case {
        const char* name;
        SinkRun run;
        double settle = 0;  // seconds of sound before the clock has learnt the sink's pace
    };
    const Case cases[] = {
        {"a 140 ms sink whose device stops 100 ms every 0.39 s", {.stall_every = 0.39, .stall = 0.1}},
        {"a 340 ms sink stalled 450 ms", {.latency = 0.34, .block = 0.021, .stall_every = 10, .stall = 0.45}},
        {"a 21 ms sink stalled 100 ms every 0.4 s", {.latency = 0.021, .stall_every = 0.4, .stall = 0.1}},
        // The buffer read last before each stall is placed by answers given 40 ms into it,
        // so the delay shows in two steps.
        {"a 170 ms sink stalled 100 ms every 0.4 s, answered from 40 ms into each stall",
         {.latency = 0.17, .block = 0.021, .stall_every = 0.4, .stall = 0.1, .unanswered = 0.04}},
        {"a 140 ms sink whose server stops 200 ms every 1.5 s",
         {.server_every = 1.5, .server_stop = 0.2}},
        {"a 21 ms sink whose server is starved 60 ms every 0.7 s",
         {.latency = 0.021, .server_every = 0.7, .server_stop = 0.06}},
        {"a 290 ms sink whose server stops 200 ms (it never runs dry)",
         {.latency = 0.29, .block = 0.021, .server_every = 1.5, .server_stop = 0.2}},
        // About 5 % slower than its nominal pace.
        {"a 21 ms sink refilled 1 ms after each block drained",
         {.latency = 0.021, .block = 0.021, .refill_after = 0.001}, 1.0},
        {"a 21 ms sink refilled 1 ms after it drained, whose server stops 60 ms every 0.7 s",
         {.latency = 0.021, .block = 0.021, .server_every = 0.7, .server_stop = 0.06, .refill_after = 0.001}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SinkResult r = run_sink(c.run);
        long long next = 0;
        for (const auto& p : r.placed) {
            const long long first = static_cast<long long>(p.samples.front());
            ASSERT_EQ(first, next) << "a frame lost, repeated or out of order";
            next += p.frames();
            const long long last = next - 1;
            if (std::size_t(last) >= r.played.size() || r.played[std::size_t(last)] < 0) continue;  // after the stop
            if (r.played[std::size_t(first)] < start + c.settle) continue;
            EXPECT_NEAR(p.pts, r.played[std::size_t(first)], 0.001) << "frame " << first;
            EXPECT_NEAR(p.pts + double(p.frames() - 1) / audio_rate, r.played[std::size_t(last)], 0.001)
                << "frames " << first << " to " << last;
        }
        EXPECT_GT(next, static_cast<long long>(c.run.length * 0.5 * audio_rate));
    }
}

// A stall under way at the stop: what the sink holds plays only after it, so none of it may
// lie before the stop; what played before it lies where it played.
TEST(StreamClock, WhatPlaysAfterTheStopIsPlacedAfterIt) {
    struct Case {
        const char* name;
        double stall;
        double before_stop;  // seconds the stall began before the stop
        double latency;
    };
    const Case cases[] = {
        {"450 ms from 200 ms before, 290 ms sink", 0.45, 0.2, 0.29},
        {"300 ms from 100 ms before, 290 ms sink", 0.3, 0.1, 0.29},
        {"100 ms from 49 ms before, 290 ms sink", 0.1, 0.049, 0.29},
        {"100 ms from the stop, 140 ms sink", 0.1, 0.0, 0.14},
        {"300 ms from 100 ms before, 21 ms sink", 0.3, 0.1, 0.021},
        {"a stall that ended 50 ms before the stop", 0.1, 0.15, 0.29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SinkRun run{.latency = c.latency, .length = 3.0, .stall_every = 100, .stall = c.stall};
        run.stall_first = run.length - c.before_stop;
        const SinkResult r = run_sink(run);
        long long next = 0, misplaced = 0, after_the_stop = 0;
        for (const auto& p : r.placed) {
            const long long first = static_cast<long long>(p.samples.front());
            ASSERT_EQ(first, next) << "a frame lost, repeated or out of order";
            next += p.frames();
            for (long long f = first; f < next; ++f) {
                const double at = p.pts + double(f - first) / audio_rate;
                const bool played = std::size_t(f) < r.played.size() && r.played[std::size_t(f)] >= 0;
                if (played && std::abs(at - r.played[std::size_t(f)]) > 0.001) ++misplaced;
                if (!played && at < r.stopped_at - 0.001) ++after_the_stop;
            }
        }
        EXPECT_EQ(misplaced, 0) << "frames placed away from where they played";
        EXPECT_EQ(after_the_stop, 0) << "frames that play after the stop placed before it";
    }
}
