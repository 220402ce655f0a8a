#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "chooser.h"
#include "common/atomic_write.h"
#include "clock.h"
#include "stop_signals.h"

namespace quorvelle::capture {

namespace {

void sleep_until(double host_time) {
    double seconds = host_time - host_seconds();
    if (seconds <= 0) return;
    timespec ts{};
    double whole = std::floor(host_time);
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((host_time - whole) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// How far ahead of its grid time a grab starts, from how long the last sixty grabs took
// from the moment they were due to start to their picture's return. The first grab
// of a grid time starts a little more than the slowest of them ahead (at most half a
// frame: a grab that is slower than that, on a machine that gave the recorder no time,
// takes the next grid time anyway), so that it is almost never late. Its picture then
// mostly comes back well before its time, and shows the screen as it was then: the grab
// is taken again, `fresh()` ahead, about as long as grabs usually take, and that picture is
// the frame when it is back in time (else the first one is).
class GrabLead {
public:
    explicit GrabLead(double period) : period_(period) {}
    double seconds() const { return lead_; }
    double fresh() const { return fresh_; }
    void took(double seconds) {
        if (!std::isfinite(seconds) || seconds < 0) return;
        recent_[next_] = seconds;
        next_ = (next_ + 1) % recent_.size();
        count_ = std::min(count_ + 1, recent_.size());
        if (count_ < 10) return;
        std::array<double, 60> sorted = recent_;
        const auto end = sorted.begin() + std::ptrdiff_t(count_);
        const auto median = sorted.begin() + std::ptrdiff_t(count_ / 2);
        std::nth_element(sorted.begin(), median, end);
        const double slowest = *std::max_element(sorted.begin(), end);
        lead_ = std::clamp(1.5 * slowest + 0.001, 0.001, period_ / 2);
        fresh_ = std::clamp(2 * *median + 0.001, 0.001, lead_);
    }

private:
    double period_;
    double lead_ = period_ / 2;  // until grabs were timed
    double fresh_ = period_ / 2;
    std::array<double, 60> recent_{};
    std::size_t next_ = 0, count_ = 0;
};

// The median, 90th percentile and largest of `seconds`, in milliseconds, for the timing line.
nlohmann::json spread_ms(std::vector<double> seconds) {
    if (seconds.empty()) return nullptr;
    std::sort(seconds.begin(), seconds.end());
    auto at = [&](double q) { return std::round(1e4 * seconds[std::size_t(q * double(seconds.size() - 1))]) / 10; };
    return {{"median", at(0.5)}, {"p90", at(0.9)}, {"max", at(1.0)}};
}

nlohmann::json optional_number(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

bool clicked_since(int held_before, const std::vector<bool>& changes, int held_now) {
    // Without the changes (a server that cannot report them) the state alone tells.
    bool click = held_before == 0 && held_now > 0;
    int held = held_before;
    for (bool down : changes) {
        if (down) {
            if (held == 0) click = true;
            ++held;
        } else if (held > 0) {
            --held;
        }
    }
    return click;
}

std::string encode_cursor_points(const std::vector<CursorPoint>& points) {
    std::string out = "[";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (i) out += ',';
        out += "{\"t\":" + nlohmann::json(p.t).dump() + ",\"x\":" + nlohmann::json(p.x).dump() +
               ",\"y\":" + nlohmann::json(p.y).dump() + ",\"click\":" + (p.click ? "true" : "false") + "}";
    }
    out += ']';
    return out;
}

Result<void> write_file_atomically(const std::string& path, const std::string& text) {
    // A recorder can outlive a crashed core and finish its take while a new core starts
    // and clears the core's own temporary files: its name must not be one of them.
    auto written = atomic_write(path, text, TemporaryName::beside_target);
    if (written) return {};
    // The system's reason goes with the sentence, so a full disk is said to be full.
    return fail("Could not write the cursor file: " + written.error() + ".");
}

CaptureSession::CaptureSession(X11Screen* screen, Cameras& cameras)
    : screen_(screen),
      cameras_(cameras),
      sample_queue_(std::make_unique<SerialWorker>()),
      diagnostics_([] {
          const char* v = std::getenv("QUORVELLE_CAPTURE_DIAGNOSTICS");
          return v && std::string_view(v) == "1";
      }()),
      late_grab_ms_([] {
          const char* v = std::getenv("QUORVELLE_CAPTURE_TEST_LATE_GRABS");
          return v ? std::clamp(std::atoi(v), 0, 2000) : 0;
      }()),
      late_grab_every_([] {
          // "MS" or "MS:EVERY"
          const char* v = std::getenv("QUORVELLE_CAPTURE_TEST_LATE_GRABS");
          const char* every = v ? std::strchr(v, ':') : nullptr;
          return every ? std::clamp(std::atoi(every + 1), 1, 1000) : 8;
      }()) {}

CaptureSession::~CaptureSession() {
    StopSignals::on_stop({});
    halt_sources();
    {
        std::lock_guard lock(reader_guard_->mutex);
        reader_guard_->session_alive = false;
    }
    if (stdin_reader_.joinable()) stdin_reader_.detach();
}

Result<nlohmann::json> CaptureSession::prepare(const std::string& source_type, std::optional<std::uint32_t> source_id,
                                               bool interactive) {
    Result<CaptureTarget> chosen;
    if (source_type == "area") chosen = prepare_area();
    // Without a display the on-screen chooser cannot open; the picker says why.
    else if (source_type == "picker" || (interactive && !screen_)) chosen = prepare_picked(source_type);
    else chosen = prepare_listed(source_type, source_id, interactive);
    if (!chosen) return fail(chosen.error());
    const CaptureTarget& target = *chosen;

    target_ = target;
    window_id_ = target.window_id;
    bounds_ = target.bounds;
    auto size = target_pixel_size(target);
    if (interactive) {
        outline_ = std::make_unique<TargetOutline>();
        outline_->show(target.bounds);
    }
    return nlohmann::json{{"event", "selected"},
                          {"name", target.name},
                          {"kind", kind_name(target.kind)},
                          {"width", size.width},
                          {"height", size.height}};
}

Result<CaptureTarget> CaptureSession::prepare_listed(const std::string& source_type,
                                                     std::optional<std::uint32_t> source_id, bool interactive) {
    if (!screen_) return fail(std::string(permission_sentence));
    auto content = TRY(screen_->content());
    if (!interactive) return choose_target(content, source_type, source_id);
    auto targets = source_type == "window" ? window_targets(content) : display_targets(content);
    if (targets.empty()) return fail("No capture targets are available.");
    std::vector<SelectionSurface> surfaces;
    for (std::size_t i = 0; i < targets.size(); ++i)
        surfaces.push_back({static_cast<std::uint32_t>(i), targets[i].bounds, targets[i].name});
    auto selection = TRY(DesktopSelector::select(source_type, std::move(surfaces)));
    return targets.at(selection.surface.id);
}

Result<CaptureTarget> CaptureSession::prepare_picked(const std::string& mode) {
    picker_ = std::make_unique<ContentPicker>();
    auto picked = TRY(picker_->select(mode));
    CaptureTarget target;
    target.kind = picked.window ? CaptureTarget::Kind::window : CaptureTarget::Kind::display;
    target.source_id = picked.window ? picked.window_id.value_or(0) : picked.display_id.value_or(0);
    target.bounds = picked.bounds;
    target.window_id = picked.window_id;
    target.name = picked.window ? picked.name : "Selected display";
    return target;
}

Result<CaptureTarget> CaptureSession::prepare_area() {
    // The chooser needs the display; so does every later step.
    if (!screen_) return fail(std::string(permission_sentence));
    auto before = TRY(screen_->content());
    std::vector<SelectionSurface> surfaces;
    for (std::size_t i = 0; i < before.displays.size(); ++i)
        surfaces.push_back({before.displays[i].id, before.displays[i].frame, "Display " + std::to_string(i + 1)});
    auto selection = TRY(DesktopSelector::select("area", std::move(surfaces)));
    // The display may have gone while the user dragged.
    auto content = TRY(screen_->content());
    for (const auto& d : content.displays)
        if (d.id == selection.surface.id) {
            CaptureTarget target;
            target.kind = CaptureTarget::Kind::area;
            target.source_id = d.id;
            target.bounds = selection.bounds;
            target.crop = selection.crop;
            target.name = "Selected area";
            return target;
        }
    return fail("The selected display disconnected. Select the area again.");
}

Result<void> CaptureSession::record(const RecordingRequest& request, bool countdown, LineReader& input) {
    // A device that is not there is said before anything else, whatever the input holds.
    if (request.microphone || request.webcam) TRY(DeviceRecorder::check(cameras_, request.microphone, request.webcam));
    // From here a stop signal and the "stop" line (or the end of input) end the take; one
    // that comes before the first frame cancels it: nothing was recorded.
    StopSignals::on_stop([this] { request_stop(); });
    stdin_reader_ = std::thread([this, &input, guard = reader_guard_] {
        for (;;) {
            auto line = input.next();
            if (!line || (!line->too_long && is_stop_line(line->text))) break;
        }
        std::lock_guard lock(guard->mutex);
        if (guard->session_alive) request_stop();
    });
    auto cancelled = [this] {
        std::lock_guard lock(mutex_);
        return stop_requested_;
    };
    const auto no_frames = std::string(countdown_cancelled);
    {
        std::lock_guard lock(mutex_);
        movie_path_ = request.path;
    }
    if (!target_) {
        auto selected = prepare(request.source_type, request.source_id, false);
        if (!selected) return fail(selected.error());
    }
    if (!target_) return fail("Choose a capture target first.");
    if (countdown) {
        if (!outline_) outline_ = std::make_unique<TargetOutline>();
        TRY(outline_->countdown(target_->bounds, cancelled));
    }
    if (cancelled()) return fail(no_frames);
    // Neither the border nor the countdown may reach the recording.
    if (outline_) outline_->close();
    auto size = target_pixel_size(*target_);
    const int fps = static_cast<int>(request.fps);
    // The writer (its encoder warmed up) and the grab buffers are made first: they take a
    // moment, which would otherwise lie between the side recordings' start and the first
    // frame. A failure further on removes the movie again (abandon).
    if (!screen_) return fail(std::string(permission_sentence));
    movie_ = TRY(MovieWriter::create(request.path, size.width, size.height, fps, request.audio));
    // Held until the process ends (a kill included): while it is held the core knows the
    // take is still being written and leaves it alone.
    movie_lock_.reset(::open(request.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (movie_lock_) (void)::flock(movie_lock_.get(), LOCK_EX | LOCK_NB);
    // The grab buffers exist (and the server has touched them) before the first frame is
    // due: the queue's five frames, one being grabbed and one spare.
    frame_grabber_ = std::make_unique<FrameGrabber>(*screen_, *target_, size.width, size.height, 7);
    if (cancelled()) return fail(no_frames);

    // The side recordings start before the stream, so their files already run when the
    // first frame is written.
    if (request.microphone || request.webcam) {
        devices_ = std::make_unique<DeviceRecorder>(request.path, cameras_);
        TRY(devices_->start(request.microphone, request.webcam));
    }
    if (cancelled()) return fail(no_frames);

    if (request.audio) {
        auto audio = SystemAudio::start([this](AudioBuffer b) { on_audio(std::move(b)); },
                                        [this](const std::string& sentence) {
                                            if (note_failure(sentence)) emit({{"event", "error"}, {"error", sentence}});
                                        });
        if (!audio) {
            // Nothing was recorded yet: leave no empty movie behind.
            movie_->cancel();
            return fail(audio.error());
        }
        audio_ = std::move(*audio);
        // Sound from the take's first frame on: the stream runs and is placed in time
        // before the first frame is grabbed, and what the sink plays then was mixed a sink
        // latency earlier, which is waited for too (at most a second in all: a slower sink
        // loses the take's first moment of sound rather than holding up the start).
        audio_->wait_primed(1.0);
    }
    if (cancelled()) return fail(no_frames);
    // The sampler asks for the pointer on a connection of its own, so its answers never
    // wait behind a frame grab.
    // The display was open a moment ago: failing now means it went away.
    pointer_screen_ = X11Screen::open();
    if (!pointer_screen_) return fail(display_lost_sentence);
    // A display or area leaves out the desktop application's and the recorder's windows
    // from the first frame on; the cursor thread keeps the window list current.
    if (target_->kind != CaptureTarget::Kind::window)
        frame_grabber_->set_stacking(std::make_shared<const Stacking>(screen_->stacking()));
    grabber_ = std::thread([this, fps] { grab_loop(frame_grabber_.get(), fps); });

    const double deadline = host_seconds() + 15.0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (started_) break;
            if (failure_) return fail(*failure_);
            if (stop_requested_) return fail(no_frames);
        }
        if (host_seconds() >= deadline) return fail("Screen recording did not start in time.");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Button presses are reported by the server as they happen, from the first frame on:
    // a click shorter than a tick is still seen at the next one.
    pointer_screen_->watch_buttons();
    // The sampler runs on its own thread: a tick is taken where it falls and never queued
    // behind another, so at most one is ever pending and none waits for a frame.
    ticker_ = std::thread([this] {
        const double period = 1.0 / 60.0;
        double next = host_seconds();
        while (!halting_) {
            cursor_tick();
            double taken = host_seconds();
            next += period;
            // A late tick is never followed by a hurried one: the next comes at least half a
            // period later, on the grid.
            while (next < taken + period / 2) next += period;
            sleep_until(next);
        }
    });

    // Where each side recording starts against the first frame, beside the movie before
    // the take goes on: a recorder killed during the take leaves its side files with
    // their true offsets.
    if (devices_) {
        double origin = 0;
        {
            std::lock_guard lock(mutex_);
            origin = origin_time_.value_or(0);
        }
        (void)write_file_atomically(request.path + ".sides.json", encode_line(devices_->offsets(origin)));
    }
    emit({{"event", "ready"},
          {"path", request.path},
          {"width", size.width},
          {"height", size.height},
          {"fps", fps},
          {"audio", request.audio}});
    return {};
}

void CaptureSession::grab_loop(FrameGrabber* grabber, int fps) {
    // Frames are taken on a fixed grid of frame times, so the movie's frames are evenly
    // spaced and every grid time without a frame is a counted drop. A frame is stamped with
    // the first grid time at or after the moment its picture came back from the X server,
    // so it never claims a time before what it shows. A grab starts ahead of the grid time
    // it is meant for (GrabLead), so its picture comes back just before that time and shows
    // the screen about a grab before it; one that comes back later (the recorder got no
    // time, the server was busy) takes the next grid time, and the ones it passed over are
    // dropped.
    const double period = 1.0 / fps;
    grid_period_ = period;
    grid_origin_ = host_seconds() + period / 2;
    auto grid_time = [&](long long index) { return grid_origin_ + double(index) * period; };
    GrabLead lead(period);
    long long grabs = 0;
    while (!halting_) {
        const double start = grid_time(grid_next_) - lead.seconds();
        sleep_until(start);
        // The test hook: every eighth grab (or every so many) is taken that much after its
        // wake-up, as on a machine that gave the recorder no time just then.
        if (late_grab_ms_ > 0 && ++grabs % late_grab_every_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(late_grab_ms_));
        bool starved = false;
        auto frame = grabber->grab(&starved);
        if (!frame) {
            // The screen stream is gone (the X server went away): report it at once.
            if (note_failure(frame.error())) emit({{"event", "error"}, {"error", frame.error()}});
            return;
        }
        double back = *frame ? (*frame)->pts : host_seconds();
        lead.took(back - start);
        if (diagnostics_) grab_seconds_.push_back(back - start);
        const double due = grid_time(grid_next_);
        // Back well before its time: taken again as late as a usual grab allows, so the
        // frame shows the screen a grab before its time rather than a lead before it. The
        // second picture stands in only when it is back in time; one that is late, or no
        // buffer free for it, leaves the first, so no grid time is lost to it.
        const double again = due - lead.fresh();
        if (*frame && again > back + 0.0005) {
            sleep_until(again);
            bool none_free = false;
            auto retaken = grabber->grab(&none_free);
            if (!retaken) {
                if (note_failure(retaken.error())) emit({{"event", "error"}, {"error", retaken.error()}});
                return;
            }
            const double retaken_back = *retaken ? (*retaken)->pts : host_seconds();
            lead.took(retaken_back - again);
            if (*retaken && retaken_back <= due) {
                frame = std::move(retaken);
                back = retaken_back;
                ++retaken_frames_;
            }
        }
        long long index = std::max(grid_next_, static_cast<long long>(std::ceil((back - grid_origin_) / period)));
        while (grid_time(index) < back) ++index;
        const double pts = grid_time(index);
        if (diagnostics_ && *frame) picture_ages_.push_back(pts - back);
        if (*frame) {
            (*frame)->pts = pts;
            (*frame)->duration = period;
        }
        // The take decides on a frame only once its time has come: a stop that comes before
        // it leaves the frame out, so the movie never runs past the stop. A stop that comes
        // later lies after it (the stop time is the moment the request is seen).
        sleep_until(pts);
        bool in_take = true;
        {
            std::lock_guard lock(mutex_);
            count_drops_locked(late_drops_, grid_time(grid_next_), index - grid_next_, period);
            if (recording_stop_ && pts >= *recording_stop_) in_take = false;
        }
        grid_next_ = index + 1;
        if (!in_take) continue;
        if (starved) {
            count_drops(buffer_drops_, pts, 1, period);
        } else if (frames_in_flight_.load() < 5) {
            // At most five frames wait for the sample queue; a slower queue loses frames.
            frames_in_flight_++;
            int status = *frame ? 0 : 2;
            sample_queue_->post([this, status, f = std::move(*frame)]() mutable {
                frames_in_flight_--;
                on_frame(status, std::move(f));
            });
        } else if (*frame) {
            count_drops(queue_drops_, pts, 1, period);
        }
    }
}

void CaptureSession::count_tail_drops(double stop_time) {
    // The grid times from the last one the grabber dealt with to the stop have no frame:
    // the stop ended the loop before it woke for them (or while a grab waited on the
    // server). They are lost like any other.
    if (!(grid_period_ > 0)) return;
    const double first = grid_origin_ + double(grid_next_) * grid_period_;
    if (first >= stop_time) return;
    auto count = static_cast<long long>(std::ceil((stop_time - first) / grid_period_));
    while (count > 0 && first + double(count - 1) * grid_period_ >= stop_time) --count;
    count_drops(late_drops_, first, count, grid_period_);
}

namespace {

// How many of `count` grid times from `first`, a `period` apart, lie after `after` and
// before `until`: a take runs from its first frame to its stop, and a frame at the stop
// itself is no longer in it.
long long grid_times_within(double first, long long count, double period, double after, double until) {
    long long within = 0;
    for (long long i = 0; i < count; ++i) {
        const double at = first + double(i) * period;
        if (at > after && at < until) ++within;
    }
    return within;
}

}  // namespace

void CaptureSession::count_drops(std::atomic<long long>& counter, double first, long long count, double period) {
    if (count <= 0) return;
    std::lock_guard lock(mutex_);
    count_drops_locked(counter, first, count, period);
}

void CaptureSession::count_drops_locked(std::atomic<long long>& counter, double first, long long count,
                                        double period) {
    if (count <= 0) return;
    // Under the lock the first frame takes: a drop is either counted here or kept for it,
    // never neither.
    if (!began_) {
        pending_drops_.push_back({&counter, first, count, period});
        return;
    }
    counter += grid_times_within(first, count, period, -std::numeric_limits<double>::infinity(), counting_until_);
}

void CaptureSession::on_frame(int status, std::optional<Frame> frame) {
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        if (frame && recording_stop_ && frame->pts >= *recording_stop_) return;
        // Cancelled before it began: the take must not start after all.
        if (!started_ && stop_requested_) return;
    }
    if (diagnostics_) frame_statuses_[status]++;
    if (status != 0 || !frame || !std::isfinite(frame->pts) || !movie_) return;
    auto written = movie_->append_video(*frame);
    if (!written) {
        record_failure(written.error(), true);
        return;
    }
    if (!*written) {
        if (began_) encoder_drops_++;
        return;
    }
    std::lock_guard lock(mutex_);
    if (!origin_time_) {
        origin_time_ = frame->pts;
        started_ = true;
        began_ = true;
        // What the grabber lost while this frame waited in the queue lies in the take.
        for (const auto& drops : pending_drops_)
            *drops.counter += grid_times_within(drops.first, drops.count, drops.period, *origin_time_, counting_until_);
        pending_drops_.clear();
    }
    last_frame_time_ = frame->pts;
    if (std::isfinite(frame->duration)) last_frame_duration_ = frame->duration;
}

void CaptureSession::on_audio(AudioBuffer buffer) {
    sample_queue_->post([this, b = std::move(buffer)]() mutable {
        {
            std::lock_guard lock(mutex_);
            if (failure_) return;
            // Sound comes over only once it has played, so what plays after the stop comes
            // after it and stays out; the writer cuts the buffer that runs across it.
            if (recording_stop_ && b.pts > *recording_stop_) return;
        }
        if (!movie_) return;
        auto appended = movie_->append_audio(std::move(b));
        // Only a full sound queue fails here; the writer still works, and what it holds
        // is drained into the file at the finish rather than dropped.
        if (!appended) record_failure(appended.error(), !movie_->writing());
    });
}

void CaptureSession::record_failure(const std::string& sentence, bool cancel_writer) {
    // A writer that failed keeps what reached the disk; it only stops taking buffers.
    if (cancel_writer && movie_) movie_->cancel();
    if (note_failure(sentence)) emit({{"event", "error"}, {"error", sentence}});
}

bool CaptureSession::note_failure(const std::string& sentence) {
    std::lock_guard lock(mutex_);
    // The first failure is the take's, and the only one said: what failed after it
    // follows from it (a microphone stops when the sound server went away).
    if (failure_) return false;
    failure_ = sentence;
    // The take ends where the first failure happened; what came before it is kept.
    failure_time_ = host_seconds();
    return true;
}

void CaptureSession::cursor_tick() {
    if (window_id_ && sample_count_ % 15 == 0) {
        if (auto b = pointer_screen_->window_bounds(*window_id_)) bounds_ = *b;
    }
    // Four times a second the window list for display and area frames, so a window of
    // the application that appears or moves is left out within a quarter second.
    if (frame_grabber_ && target_ && target_->kind != CaptureTarget::Kind::window && sample_count_ % 15 == 7)
        frame_grabber_->set_stacking(std::make_shared<const Stacking>(pointer_screen_->stacking()));
    sample_count_++;
    auto pointer = pointer_screen_->pointer();
    if (!pointer) return;
    if (!(bounds_.width > 0) || !(bounds_.height > 0)) return;
    const int held = int{pointer->left} + int{pointer->right};
    const bool click = clicked_since(buttons_held_, pointer->button_changes, held);
    buttons_held_ = held;
    double now = host_seconds();
    std::lock_guard lock(mutex_);
    if (!origin_time_ || now < *origin_time_) return;
    points_.push_back({now - *origin_time_, unit_fraction(pointer->x, bounds_.x, bounds_.width),
                       unit_fraction(pointer->y, bounds_.y, bounds_.height), click});
}

Result<void> CaptureSession::wait_for_stop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_requested_) return {};
        }
        if (devices_)
            if (auto sentence = devices_->error()) note_failure(*sentence);
        {
            std::lock_guard lock(mutex_);
            if (failure_) return fail(*failure_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void CaptureSession::request_stop() {
    std::string movie;
    {
        std::lock_guard lock(mutex_);
        if (stop_requested_) return;
        // Whole nanoseconds, as the movie is finished at; rounded up, so a frame already
        // let into the take (its time had come) still lies before the stop.
        recording_stop_ = std::ceil(host_seconds() * 1e9) / 1e9;
        stop_requested_ = true;
        counting_until_ = *recording_stop_;
        if (started_) return;
        movie = movie_path_;
    }
    // Before the first frame the take is cancelled. The start notices that between its
    // steps, but one step (the encoder's warm-up on a busy machine) can take seconds: if
    // the recorder has not ended by then, it ends from here with the same outcome.
    std::thread([this, movie] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        {
            std::lock_guard lock(mutex_);
            if (started_) return;
        }
        if (!claim_ending()) return;
        emit({{"event", "error"}, {"error", std::string(countdown_cancelled)}});
        // Only files of this take, which hold no frame of it yet.
        if (!movie.empty())
            for (const char* suffix : {"", ".webcam-original.mp4", ".microphone-original.m4a"})
                ::unlink((movie + suffix).c_str());
        ::_exit(1);
    }).detach();
}

bool claim_ending() {
    static std::atomic<bool> claimed{false};
    return !claimed.exchange(true);
}

void CaptureSession::abandon() {
    halt_sources();
    sample_queue_->sync([this] {
        if (movie_) movie_->cancel();
    });
    if (devices_) devices_->abandon();
}

void CaptureSession::halt_sources() {
    halting_ = true;
    if (ticker_.joinable()) ticker_.join();
    if (grabber_.joinable()) grabber_.join();
    if (audio_) audio_->stop();
}

Result<void> CaptureSession::stop(const std::string& path, std::optional<std::string> failure) {
    double stop_time;
    {
        std::lock_guard lock(mutex_);
        // A failed take ends where it failed: everything recorded before that is kept.
        if (failure && failure_time_) recording_stop_ = *failure_time_;
        stop_time = recording_stop_ ? *recording_stop_ : host_seconds();
        stop_time = std::round(stop_time * 1e9) / 1e9;
        recording_stop_ = stop_time;
    }
    counting_until_ = stop_time;
    halt_sources();
    count_tail_drops(stop_time);
    // Drains the sample queue: every buffer taken before the stop has reached the writer.
    auto* movie = sample_queue_->sync([this] { return movie_.get(); });
    if (!movie) return fail(failure.value_or("Movie writer is unavailable."));
    std::optional<double> origin;
    {
        std::lock_guard lock(mutex_);
        origin = origin_time_;
    }

    // The movie: finished at the stop time when its writer still works; otherwise it
    // keeps the fragments that reached the disk.
    if (auto done = movie->finish(stop_time); !done && !failure) failure = done.error();
    // The newest frame the busy encoder refused was counted as lost; the finish may still
    // have written it at its own time, and then it is no hole in the movie. Every refused
    // frame was counted (the take had begun: the writer refuses nothing before its first
    // frame is in, and keeps none from before it).
    sample_queue_->sync([&] {
        std::lock_guard lock(mutex_);
        encoder_drops_ -= std::min(encoder_drops_, movie->refused_frames_written());
    });
    if (!failure) {
        std::lock_guard lock(mutex_);
        if (failure_) failure = *failure_;
    }
    auto facts = read_movie_facts(path);
    double capture_duration = stop_time - origin.value_or(0);
    // A take that failed is as long as what its file holds; a stopped one must hold
    // exactly the time from its first frame to the stop.
    if (failure && facts && facts->has_video) capture_duration = facts->video_duration;
    if (!facts || !facts->has_video || !std::isfinite(capture_duration) || capture_duration <= 0 ||
        std::fabs(facts->video_duration - capture_duration) >= 0.1) {
        // Nothing playable: a failure says what failed; a stop says the movie is empty.
        if (failure) return fail(*failure);
        return fail("Screen recording contains no video frames.");
    }

    std::vector<CursorPoint> kept;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : points_)
            if (p.t <= capture_duration) kept.push_back(p);
    }
    const std::string cursor_path = path + ".cursor.json";
    // Every frame time of the take that has no frame in the movie, whatever lost it.
    const long long dropped = sample_queue_->sync([&] {
        std::lock_guard lock(mutex_);
        return late_drops_ + queue_drops_ + buffer_drops_ + encoder_drops_;
    });
    nlohmann::json finished = {{"event", "finished"},
                               {"path", path},
                               {"duration", capture_duration},
                               {"cursorSamples", kept.size()},
                               {"droppedFrames", dropped}};
    if (auto written = write_file_atomically(cursor_path, encode_cursor_points(kept)); written) {
        finished["cursorPath"] = cursor_path;
    } else if (!failure) {
        return fail(written.error());
    } else {
        // The take is kept without its cursor track rather than lost with it.
        finished["cursorSamples"] = 0;
    }
    if (devices_) {
        // Every side file that still finishes is kept, whatever else failed.
        auto members = devices_->stop_keeping(origin.value_or(0), failure);
        for (auto& [name, value] : members.items()) finished[name] = value;
    }
    if (failure) finished["error"] = *failure;
    if (diagnostics_ && !failure) {
        auto timing = sample_queue_->sync([&] {
            std::lock_guard lock(mutex_);
            nlohmann::json statuses = nlohmann::json::object();
            for (auto [status, count] : frame_statuses_) statuses[std::to_string(status)] = count;
            // Every frame time of the take that has no frame in the movie, by where it was lost.
            nlohmann::json drops = {{"late", late_drops_.load()},
                                    {"queue", queue_drops_.load()},
                                    {"buffers", buffer_drops_.load()},
                                    {"encoder", encoder_drops_}};
            return nlohmann::json{{"event", "timing"},
                                  {"droppedFrames", dropped},
                                  {"frameDrops", drops},
                                  {"firstCompletePTS", optional_number(origin_time_)},
                                  {"lastCompletePTS", optional_number(last_frame_time_)},
                                  {"lastCompleteDuration", optional_number(last_frame_duration_)},
                                  {"writerStartHost", optional_number(origin_time_)},
                                  {"stopHost", optional_number(recording_stop_)},
                                  {"assetDuration", facts->duration},
                                  {"captureDuration", capture_duration},
                                  {"frameStatuses", statuses},
                                  {"grabMs", spread_ms(grab_seconds_)},
                                  {"pictureAgeMs", spread_ms(picture_ages_)},
                                  {"retakenFrames", retaken_frames_}};
        });
        emit(timing);
    }
    // The same object beside the movie: a core that is gone by now (it died, and its end
    // of the pipe with it) finds the take there when it starts again.
    (void)write_file_atomically(path + ".finished.json", encode_line(finished));
    emit(finished);
    if (picker_) picker_->close();
    if (failure) return fail(*failure);
    return {};
}

}  // namespace quorvelle::capture
