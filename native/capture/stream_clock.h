#pragma once
// StreamClock: places a record stream's samples on the host clock from the server's timing
// answers. Every answer says at which host time the sample the server was about to hand
// over was captured; a buffer is stamped only once answers asked for after it was read
// have come back, so an answer given before any sound arrived (or before a pause of the
// source) never places it, and a pause shows as a later placement instead of moving every
// later sample early. Single-threaded: the stream's own thread calls everything.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "pulse.h"

namespace quorvelle::capture {

class StreamClock {
public:
    // `rate`: the stream's frames per second (the source's own rate).
    explicit StreamClock(int rate = audio_rate) : rate_(rate) {}

    // A run of samples read from the stream at host time `read_at`; held until it is placed.
    void read(AudioBuffer buffer, double read_at);

    // Frames read so far: what a timing request sent now is asked after.
    long long frames_read() const { return frames_read_; }

    // The server's answer to a request sent once `asked_after` frames had been read: frame
    // `written` of the stream was captured at host time `captured_at`. An answer that does
    // not yet cover what was read (one taken before the sound arrived) is ignored.
    // A reader held up longer than the server's buffer lasts loses what the source captured
    // once the buffer was full: the server keeps the oldest sound and drops the newest, and
    // its frame count skips the lost span. An answer that shows such a loss keeps what was
    // buffered on the time line from before the hold and places what came after the loss by
    // the answers, so the lost span is a gap at its true place and nothing after it moves.
    // A full server may take sound again only a while after the reading resumed; its
    // answers meanwhile repeat the frame count of the loss, which is then where the loss
    // lies, and they say nothing of when the sound after it was captured.
    // `plays_after` is how long after its capture the sound plays (a monitor's sink latency;
    // 0 for a microphone): placed sound is held until sound captured after it played has
    // been placed (see take_placed).
    // `answered_at`, the host time the answer speaks of, tells whether the stream's first
    // frame had played by then (see first_played), and which frame the sink was playing
    // then: where a stall of the sink began (see take_placed). Without it the answer is
    // taken to speak of the moment its frame was captured.
    // A `polled` answer (asked for on a clock, not after a read) only tells where the sink
    // was playing: the server may state its frame count later than its sink latency, so it
    // never places a buffer.
    void answer(long long asked_after, long long written, double captured_at, double plays_after = 0,
                std::optional<double> answered_at = std::nullopt, bool polled = false);

    // The source was seen paused (suspended) once frame `written` had been captured: the
    // frames before it belong before the pause. The server may hand the last of them over
    // only after the source resumes, when every answer speaks of the time after the pause;
    // they are placed on the time line from before it, never at the resume.
    void paused_after(long long written);

    // The buffers placed so far, in order, each with its pts. A buffer that waited
    // `give_up` seconds of host time for answers is placed with what is known by then.
    // A monitor's sound is captured a sink latency before it plays, and a sink whose
    // playback stalls (its reader stops) plays what it already holds that much later: the
    // answers after the stall place the sound later by its length, and the sound that was
    // in the sink when it stalled (the last sink latency of it before the stall) moves
    // with it, so nothing plays twice and nothing sits where it no longer played. Placed
    // sound is therefore handed out only once sound captured after it played has been
    // placed (or `give_up` seconds after its playing time; with `give_up` 0, at once).
    // Only the sink's own playing position moves sound, never a wait between reads alone:
    // the answers say which frame the sink was playing when they were given, and a sink
    // whose playing stopped (a stall) plays late what it held from that frame on, while a
    // sink that ran dry (the server or the machine starved, so nothing new reached it)
    // played all it held in time and only what reached it afterwards plays late.
    // With `give_up` 0 (the stop) what the newest answer shows not yet played when it was
    // given is placed no earlier than then: a sink stalled across the stop plays it after
    // the stop.
    std::vector<AudioBuffer> take_placed(double now, double give_up = 0.5);

    // How many buffers were placed from the server's answers.
    std::size_t timed() const { return timed_; }
    // The playing time of the first sound placed: sound playing from then on is taken.
    std::optional<double> first_placed() const { return first_placed_; }
    // Whether an answer has shown the stream's first frame played. A sink that stalls
    // while that frame is in it plays it later than its placement said when it was
    // placed, and until the stall is over nothing tells; only an answer given once it
    // played says so, whatever the sink did before.
    bool first_played() const { return first_played_; }

    // Answers that place a buffer; the earliest of them wins, since a late answer can only
    // make the estimate later.
    static constexpr int answers_per_buffer = 3;
    // A change of the estimate larger than this is a pause or a correction, taken at once;
    // smaller ones are followed gradually so consecutive buffers join without clicks.
    static constexpr double jump_seconds = 0.015;
    // How much of each smaller change is followed at once (the rest in later buffers).
    static constexpr double anchor_gain = 0.1;
    // A sink may play at another pace than its nominal rate: one that takes each block only
    // once the last has drained plays a few percent slow. Following its answers gradually
    // alone would trail such a sink by its drift over the following's time constant (a
    // few milliseconds early), so the pace is followed too: each residual left over a span
    // of sound moves it by this share, within max_drift, and only over spans long enough
    // that an answer's jitter says little of the pace.
    static constexpr double drift_gain = 0.01;
    static constexpr double max_drift = 0.1;
    static constexpr double shortest_drift_span_seconds = 0.005;
    // Less sound than this read at once after a hold, that the answers would place just
    // before the read, is a source that resumed, not a server's buffer that overflowed.
    static constexpr double shortest_backlog_seconds = 0.25;
    // At the stop, unplayed sound placed earlier than this before the time it plays moves.
    static constexpr double unplayed_seconds = 0.002;

private:
    struct Held {
        AudioBuffer buffer;
        long long first = 0;
        double read_at = 0;
        int answers = 0;
        std::optional<double> earliest;  // host time of frame 0, from the answers so far
        double idle_before = 0;  // host seconds without any read before this buffer's
    };
    struct Placed {
        AudioBuffer buffer;
        long long first = 0;  // the stream's frame number of its first frame
    };
    double end_of(const Placed& placed) const { return placed.buffer.pts + double(placed.buffer.frames()) / rate_; }
    void find_overflow(double estimate, long long written, bool took_nothing);
    void place(Held& held, std::optional<double> estimate);
    void push_placed(AudioBuffer buffer, long long first);
    // Moves the anchor along the sink's pace up to `frame`.
    void advance_anchor(long long frame);
    // Frames from `from` on of the sound placed but not handed out move `by` seconds.
    void move_placed(long long from, double by);
    // The first frame the latest stall (or a sink run dry) held back.
    long long stall_start(double later) const;
    // With `give_up` 0: moves what the newest answer shows unplayed to no earlier than it.
    void place_unplayed();

    int rate_;
    std::deque<Held> held_;
    std::deque<Placed> placed_;  // placed, not handed out yet
    double plays_after_ = 0;     // the newest answer's sink latency
    std::optional<double> first_placed_;
    bool first_played_ = false;
    std::optional<double> anchor_;  // host time of frame 0, as the sound at anchor_frame_ places it
    long long anchor_frame_ = 0;
    double drift_ = 0;              // seconds the sink's playing runs late per second of sound
    long long last_followed_ = 0;   // the first frame of the buffer an answer last placed
    std::optional<long long> paused_at_;  // the first frame captured after a pause
    std::optional<double> after_loss_;    // host time of frame 0 after a lost span
    bool loss_timed_ = false;  // after_loss_ comes from an answer that counted frames after the loss
    long long loss_written_ = 0;      // the frame count of the answer that showed the loss
    long long same_written_ = -1;     // the frame count of the last answer
    double same_written_since_ = 0;   // the host time of the first answer that gave it
    long long frames_read_ = 0;
    std::optional<double> last_read_at_;
    // The longest recent wait between reads longer than a jitter (within near_frames of
    // the frames read since): the first frame read after it, and how long it was.
    struct Gap {
        long long first = 0;
        double idle = 0;
        double usual = 0;  // the usual short wait before it: how the sink's sound arrives
    };
    // What an answer says of the sink: at host time `at`, frame `played` of the stream was
    // playing (its sound plays `plays_after` after it is captured).
    struct Answer {
        double at = 0;
        double estimate = 0;  // host time of frame 0 by this answer
        long long played = 0;
        double plays_after = 0;
        long long written = 0;  // frames the server had captured
    };
    std::deque<Answer> answers_;  // the recent ones, oldest first
    std::optional<Gap> last_gap_;
    double usual_idle_ = 0;
    // The latest wait that moved sound, and the first frame it held back.
    struct Moved {
        long long gap = 0;
        long long from = 0;
    };
    std::optional<Moved> moved_;
    // How far from a wait a jump of the answers still belongs to it: a sink latency and a
    // tenth of a second.
    long long near_frames() const { return static_cast<long long>((plays_after_ + 0.1) * rate_); }
    std::size_t timed_ = 0;
};

}  // namespace quorvelle::capture
