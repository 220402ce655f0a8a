#include "pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "clock.h"
#include "resampler.h"
#include "stream_clock.h"

namespace quorvelle::capture {
namespace {

constexpr int connect_timeout_ms = 1500;

// Runs a private main loop until `done` or the time limit; false on time-out or failure.
bool iterate_until(pa_mainloop* loop, const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pa_mainloop_prepare(loop, 20) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

struct ListState {
    std::vector<AudioDevice> devices;
    std::string default_source;
    int pending = 0;
};

}  // namespace

std::vector<AudioDevice> list_microphones() {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return {};
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quorvelle");
    ListState state;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        auto ready = [&] {
            auto s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        };
        if (iterate_until(loop, ready, connect_timeout_ms) && pa_context_get_state(context) == PA_CONTEXT_READY) {
            state.pending = 2;
            pa_operation_unref(pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* s = static_cast<ListState*>(user);
                    if (info && info->default_source_name) s->default_source = info->default_source_name;
                    s->pending--;
                },
                &state));
            pa_operation_unref(pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    auto* s = static_cast<ListState*>(user);
                    if (eol) {
                        s->pending--;
                        return;
                    }
                    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
                    s->devices.push_back({info->name ? info->name : "",
                                          info->description ? info->description : (info->name ? info->name : ""),
                                          false});
                },
                &state));
            iterate_until(loop, [&] { return state.pending <= 0; }, connect_timeout_ms);
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    for (auto& d : state.devices) d.is_default = !state.default_source.empty() && d.id == state.default_source;
    return state.devices;
}

namespace {

// One record stream on its own threaded main loop: system audio (the default sink's
// monitor, stereo) or a microphone (a named non-monitor source, pinned to it).
class PulseRecording final : public SystemAudio, public Microphone {
public:
    // Why the recording ended early: the source or stream went away, or the server did.
    using OnLoss = Microphone::OnLost;

    PulseRecording(std::function<void(AudioBuffer)> on_buffer, OnLoss on_loss)
        : on_buffer_(std::move(on_buffer)), on_loss_(std::move(on_loss)) {}
    ~PulseRecording() override { stop(); }

    // `microphone`: none records the default sink's monitor; a name records that source,
    // which must exist and not be a monitor (else `missing`).
    Result<void> open(const std::optional<std::string>& microphone, std::string_view no_server,
                      std::string_view missing) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail(std::string(no_server));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvelle");
        if (!context_) return fail(std::string(no_server));
        pa_context_set_state_callback(context_, &PulseRecording::context_changed, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(std::string(no_server));
        if (pa_threaded_mainloop_start(loop_) < 0) return fail(std::string(no_server));
        running_ = true;

        pa_threaded_mainloop_lock(loop_);
        auto unlock_and_fail = [&](std::string_view sentence) -> Result<void> {
            pa_threaded_mainloop_unlock(loop_);
            return fail(std::string(sentence));
        };
        if (!wait_locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                         [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }))
            return unlock_and_fail(no_server);

        // The stream runs at the source's own rate, converted here (see PlacedResampler);
        // a source that cannot be looked up is asked for 48 kHz stereo, converted by the
        // server.
        int channels = 2;
        int rate = audio_rate;
        std::string device = "@DEFAULT_MONITOR@";
        // The stream's timing is asked for after each read (see readable), never
        // interpolated: an interpolated time runs on from a reading taken before any
        // sound arrived.
        int flags = PA_STREAM_ADJUST_LATENCY;
        struct Lookup {
            bool done = false, found = false, monitor = false;
            int channels = 0;
            std::uint32_t rate = 0;
            std::string name;
        } lookup;
        pa_operation* op = pa_context_get_source_info_by_name(
            context_, microphone ? microphone->c_str() : device.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* l = static_cast<Lookup*>(user);
                if (eol) {
                    l->done = true;
                    return;
                }
                if (!info) return;
                l->found = true;
                l->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                l->channels = info->sample_spec.channels;
                l->rate = info->sample_spec.rate;
                l->name = info->description ? info->description : (info->name ? info->name : "");
            },
            &lookup);
        if (op) pa_operation_unref(op);
        const bool looked_up = op && wait_locked([&] { return lookup.done; }, [] { return false; }) && lookup.found;
        if (microphone) {
            // Only a source the device list shows may be opened: never a monitor.
            if (!looked_up || lookup.monitor) return unlock_and_fail(missing);
            channels = lookup.channels >= 2 ? 2 : 1;
            name_ = lookup.name;
            device = *microphone;
            // Never follow the stream to another source: a recording that silently
            // switched microphones would be worse than one that stops.
            flags |= PA_STREAM_DONT_MOVE;
        }
        if (looked_up && lookup.rate >= 8000 && lookup.rate <= 384000) rate = static_cast<int>(lookup.rate);
        // System audio is always a sink's monitor; a microphone never is.
        monitor_ = !microphone;
        clock_ = StreamClock(rate);
        resampler_ = std::make_unique<PlacedResampler>(rate, channels);
        channels_ = channels;
        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                                     static_cast<std::uint8_t>(channels)};
        stream_ = pa_stream_new(context_, microphone ? "Quorvelle microphone" : "Quorvelle system audio",
                                &sample_format, nullptr);
        if (!stream_) return unlock_and_fail(missing);
        pa_stream_set_read_callback(stream_, &PulseRecording::readable, this);
        pa_stream_set_state_callback(stream_, &PulseRecording::stream_changed, this);
        pa_stream_set_suspended_callback(stream_, &PulseRecording::suspended_changed, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);  // the server's largest: 4 MiB
        // Tests make the server's buffer short, so a brief hold of the recorder overflows it.
        if (const char* ms = std::getenv("QUORVELLE_CAPTURE_TEST_SOUND_BUFFER_MS"); ms && std::atoi(ms) > 0)
            attr.maxlength = static_cast<std::uint32_t>(std::int64_t(rate) * 4 * channels * std::atoi(ms) / 1000);
        attr.fragsize = static_cast<std::uint32_t>(rate / 100 * 4 * channels);  // 10 ms
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
            return unlock_and_fail(missing);
        if (!wait_locked([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                         [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }))
            return unlock_and_fail(missing);
        opened_ = true;
        // A monitor's sink may stop playing while nothing reaches the recorder: its timing
        // is asked for on a clock too, so the answers follow the sink through a stall.
        if (monitor_) poll_ = pa_context_rttime_new(context_, pa_rtclock_now() + poll_usec, &PulseRecording::poll, this);
        pa_threaded_mainloop_unlock(loop_);
        return {};
    }

    void stop() override {
        if (!loop_) return;
        if (running_) {
            stopping_ = true;
            pa_threaded_mainloop_lock(loop_);
            read_what_was_captured();
            if (poll_) {
                pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
                api->time_free(poll_);
                poll_ = nullptr;
            }
            answer_at_stop();
            for (pa_operation** request : {&timing_request_, &poll_request_, &pause_request_}) {
                if (!*request) continue;
                pa_operation_cancel(*request);
                pa_operation_unref(*request);
                *request = nullptr;
            }
            // What was read but still waited for its timing goes out placed by what is
            // known: the end of the take keeps its sound, and what the sink had not played
            // at the stop's answer lies after it.
            hand_over(host_seconds(), 0.0);
            for (auto& buffer : resampler_->drain()) on_buffer_(std::move(buffer));
            if (stream_) {
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (context_) pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
            running_ = false;
        }
        if (context_) pa_context_unref(context_);
        context_ = nullptr;
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    const std::string& name() const override { return name_; }

private:
    // With the loop locked: waits until `done` (true) or `failed`/the time limit (false).
    template <class Done, class Failed>
    bool wait_locked(Done done, Failed failed, int timeout_ms = connect_timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (failed() || std::chrono::steady_clock::now() >= deadline) return false;
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    // With the loop locked, before the stream goes: reads what the server captured up to
    // now. A recorder that was held up (stopped, starved, swapped out) while the stop came
    // finds the sound of the whole hold still in the server's buffer, and disconnecting
    // would throw it away: the take would fall silent where the hold began. The server is
    // asked how much it has captured; the stream is read until that much has arrived, as
    // long as it keeps arriving.
    void read_what_was_captured() {
        if (!opened_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        struct Asked {
            bool answered = false;
            long long captured = -1;  // frames
            double frame_bytes = 0;
        } asked{false, -1, double(sizeof(float) * static_cast<std::size_t>(channels_))};
        pa_operation* op = pa_stream_update_timing_info(
            stream_,
            [](pa_stream* s, int success, void* user) {
                auto* a = static_cast<Asked*>(user);
                const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
                if (info && !info->write_index_corrupt)
                    a->captured = static_cast<long long>(double(info->write_index) / a->frame_bytes);
                a->answered = true;
            },
            &asked);
        if (!op) return;
        auto stream_failed = [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); };
        const bool answered = wait_locked([&] { return asked.answered; }, stream_failed);
        if (!answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!answered || asked.captured <= clock_.frames_read()) return;
        // The server sends what it holds as fast as the connection takes it; a second
        // without any of it arriving means the rest will not come.
        for (;;) {
            const long long before = clock_.frames_read();
            if (wait_locked([&] { return clock_.frames_read() >= asked.captured; }, stream_failed, 1000)) return;
            if (clock_.frames_read() == before || stream_failed()) return;
        }
    }

    // With the loop locked, once the rest was read: where the sink stands at the stop. A
    // sink stalled across the stop plays what it holds after it, and only an answer given
    // now says how far it got.
    void answer_at_stop() {
        if (!opened_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        struct Asked {
            bool answered = false, success = false;
        } asked;
        const long long asked_after = clock_.frames_read();
        pa_operation* op = pa_stream_update_timing_info(
            stream_,
            [](pa_stream*, int success, void* user) {
                auto* a = static_cast<Asked*>(user);
                a->success = success != 0;
                a->answered = true;
            },
            &asked);
        if (!op) return;
        const bool answered = wait_locked([&] { return asked.answered; },
                                          [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
        if (!answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (answered && asked.success) take_answer(pa_stream_get_timing_info(stream_), asked_after);
    }

    static void poll(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->stopping_ || !self->stream_ || pa_stream_get_state(self->stream_) != PA_STREAM_READY) return;
        if (!self->poll_request_)
            self->poll_request_ = pa_stream_update_timing_info(self->stream_, &PulseRecording::poll_answered, self);
        pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + poll_usec);
    }

    static void context_changed(pa_context* c, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->opened_ && !self->stopping_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->report(false);
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    static void stream_changed(pa_stream* s, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->opened_ && !self->stopping_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            // A stream ended by the server while the connection holds: its source is gone.
            bool server_alive = PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(s)));
            self->report(server_alive);
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
    void report(bool device_gone) {
        bool expected = false;
        if (reported_.compare_exchange_strong(expected, true)) on_loss_(device_gone, name_);
    }

    static void readable(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        const int channels = self->channels_;
        const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(channels);
        const void* data = nullptr;
        std::size_t bytes = 0;
        const double now = host_seconds();
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            std::size_t frames = bytes / frame_bytes;
            AudioBuffer buffer;
            buffer.channels = channels;
            if (data) {
                const auto* f = static_cast<const float*>(data);
                buffer.samples.assign(f, f + frames * channels);
            } else {
                buffer.samples.assign(frames * channels, 0.0f);  // a hole: silence keeps the count right
            }
            pa_stream_drop(s);
            self->clock_.read(std::move(buffer), now);
        }
        self->ask_timing(s);
        self->hand_over(now);
    }

    // Asks the server where the stream stands now, once what was read so far is known;
    // one request at a time, the next after the next read.
    void ask_timing(pa_stream* s) {
        if (timing_request_) return;
        asked_after_ = clock_.frames_read();
        timing_request_ = pa_stream_update_timing_info(s, &PulseRecording::timing_answered, this);
    }

    // The server's timing: frame `written` (what the server had handed over, in frames)
    // was captured the source's latency before the answer's time stamp. A monitor captures
    // what its sink renders, which plays only the sink's latency later: its sound is
    // placed at the time it plays, as the server's own stream time places it. The stamp is
    // on the wall clock; the host clock is monotonic, so it is moved by their difference
    // now.
    static void timing_answered(pa_stream* s, int success, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->timing_request_) pa_operation_unref(self->timing_request_);
        self->timing_request_ = nullptr;
        if (success) self->take_answer(pa_stream_get_timing_info(s), self->asked_after_);
        self->hand_over(host_seconds());
    }

    // An answer asked for on the clock rather than after a read: on a busy server its
    // count of frames handed over may lag the sink's latency it states, so it only follows
    // the sink's playing position (StreamClock::answer, `polled`).
    static void poll_answered(pa_stream* s, int success, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->poll_request_) pa_operation_unref(self->poll_request_);
        self->poll_request_ = nullptr;
        if (success) self->take_answer(pa_stream_get_timing_info(s), self->clock_.frames_read(), true);
        self->hand_over(host_seconds());
    }

    void take_answer(const pa_timing_info* info, long long asked_after, bool polled = false) {
        if (!info || info->write_index_corrupt || !info->playing) return;
        timespec wall{}, mono{};
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const double wall_minus_host = double(wall.tv_sec - mono.tv_sec) + double(wall.tv_nsec - mono.tv_nsec) * 1e-9;
        const double stamp = double(info->timestamp.tv_sec) + double(info->timestamp.tv_usec) * 1e-6;
        const double frame_bytes = double(sizeof(float) * static_cast<std::size_t>(channels_));
        const double plays_after = monitor_ ? double(info->sink_usec) * 1e-6 : 0.0;
        clock_.answer(asked_after, static_cast<long long>(double(info->write_index) / frame_bytes),
                      stamp - wall_minus_host - double(info->source_usec) * 1e-6 + plays_after, plays_after,
                      stamp - wall_minus_host, polled);
    }

    // The source paused: the server is asked how much it had captured. What it holds then
    // and hands over only after the resume was captured before the pause (see
    // StreamClock::paused_after).
    static void suspended_changed(pa_stream* s, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (pa_stream_is_suspended(s) != 1 || self->pause_request_) return;
        self->pause_request_ = pa_stream_update_timing_info(s, &PulseRecording::pause_answered, self);
    }
    static void pause_answered(pa_stream* s, int success, void* user) {
        auto* self = static_cast<PulseRecording*>(user);
        if (self->pause_request_) pa_operation_unref(self->pause_request_);
        self->pause_request_ = nullptr;
        const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
        if (!info || info->write_index_corrupt) return;
        const double frame_bytes = double(sizeof(float) * static_cast<std::size_t>(self->channels_));
        self->clock_.paused_after(static_cast<long long>(double(info->write_index) / frame_bytes));
    }

    void hand_over(double now, double give_up = 0.5) {
        for (auto& placed : clock_.take_placed(now, give_up))
            for (auto& buffer : resampler_->push(std::move(placed))) on_buffer_(std::move(buffer));
        timed_ = clock_.timed();
        if (auto first = clock_.first_placed()) first_placed_ = *first;
        first_played_ = clock_.first_played();
    }

public:
    // Waits (at most `seconds`) until the stream delivers sound placed by the server's
    // timing and the first of it plays: a monitor hears what its sink mixes a sink latency
    // before it plays, so what plays before then was mixed before the stream existed. The
    // server's word that it played is waited for as well: a sink that stalls meanwhile
    // plays it later than it was placed.
    void wait_primed(double seconds) override {
        const double deadline = host_seconds() + seconds;
        auto primed = [&] {
            return timed_.load() >= 4 && host_seconds() >= first_placed_.load() && first_played_.load();
        };
        while (!primed() && host_seconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    StreamClock clock_;
    std::unique_ptr<PlacedResampler> resampler_ = std::make_unique<PlacedResampler>(audio_rate, 2);
    pa_operation* timing_request_ = nullptr;
    pa_operation* poll_request_ = nullptr;
    pa_operation* pause_request_ = nullptr;
    static constexpr pa_usec_t poll_usec = 10000;
    pa_time_event* poll_ = nullptr;
    long long asked_after_ = 0;
    std::atomic<std::size_t> timed_{0};
    // The playing time of the first sound placed (infinity until then).
    std::atomic<double> first_placed_{std::numeric_limits<double>::infinity()};
    std::atomic<bool> first_played_{false};
    std::function<void(AudioBuffer)> on_buffer_;
    OnLoss on_loss_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    int channels_ = 2;
    bool monitor_ = false;  // the stream records a sink's monitor (system audio)
    std::string name_;
    std::atomic<bool> opened_{false}, stopping_{false}, reported_{false};
};

}  // namespace

Result<std::unique_ptr<SystemAudio>> SystemAudio::start(OnBuffer on_buffer, OnError on_error) {
    auto audio = std::make_unique<PulseRecording>(std::move(on_buffer), [on_error](bool device_gone, const std::string&) {
        on_error(device_gone ? "System audio stopped unexpectedly."
                             : "System audio stopped: the PulseAudio server went away.");
    });
    TRY(audio->open(std::nullopt, "System audio is unavailable: no PulseAudio server is running.",
                    "System audio could not be opened."));
    return std::unique_ptr<SystemAudio>(std::move(audio));
}

Result<std::unique_ptr<Microphone>> Microphone::start(const std::string& id, OnBuffer on_buffer, OnLost on_lost) {
    auto microphone = std::make_unique<PulseRecording>(std::move(on_buffer), std::move(on_lost));
    // Without a server there is no such source either.
    TRY(microphone->open(id, microphone_missing_sentence, microphone_missing_sentence));
    return std::unique_ptr<Microphone>(std::move(microphone));
}

}  // namespace quorvelle::capture
