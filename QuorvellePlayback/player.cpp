#include "player.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "main_queue.h"
#include "renderer.h"
#include "sound_output.h"

namespace quorvelle::playback {
namespace {

using steady = std::chrono::steady_clock;

double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// The playback position. While the sound plays it follows the samples the server has
// played (the sound leads); a stream that runs dry holds it. Otherwise it runs on the
// monotonic clock. It never goes back while running.
class Clock {
public:
    explicit Clock(bool audio) : audio_(audio) {}

    double now() {
        std::lock_guard lock(mutex_);
        return now_locked();
    }
    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::uint64_t epoch() {
        std::lock_guard lock(mutex_);
        return epoch_;
    }
    // Where the current run started.
    double origin() {
        std::lock_guard lock(mutex_);
        return position_;
    }
    void set(double t) {
        std::lock_guard lock(mutex_);
        running_ = false;
        position_ = last_ = t;
        ++epoch_;
    }
    void start() {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        start_ = steady::now();
        have_sample_ = false;
        written_ = played_ = 0;
        last_ = position_;
        ++epoch_;
    }
    void pause() {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        position_ = last_ = now_locked();
        running_ = false;
        ++epoch_;
    }
    void pause_at(double t) {
        std::lock_guard lock(mutex_);
        position_ = last_ = t;
        running_ = false;
        ++epoch_;
    }
    // The sound of this run: `written` seconds queued, `played` of them heard by now.
    void sample(std::uint64_t epoch, double written, double played) {
        std::lock_guard lock(mutex_);
        if (epoch != epoch_ || !running_) return;
        written_ = written;
        played_ = std::clamp(played, 0.0, written);
        sampled_ = steady::now();
        if (!have_sample_) stepped_ = sampled_;
        have_sample_ = true;
    }
    // No sound server: the monotonic clock leads from here on.
    void without_sound() {
        std::lock_guard lock(mutex_);
        if (!audio_) return;
        if (running_) {
            position_ = now_locked();
            start_ = steady::now();
        }
        audio_ = false;
    }
    bool held() {
        std::lock_guard lock(mutex_);
        if (!running_ || !audio_) return false;
        return !have_sample_ || played_ + since(sampled_) >= written_;
    }

private:
    double now_locked() {
        if (!running_) return position_;
        double value;
        if (!audio_) {
            value = position_ + since(start_);
        } else if (!have_sample_) {
            value = position_;  // held until the sound starts
        } else {
            // Runs at the pace of the monotonic clock and follows the sound gently (at
            // most a tenth faster or slower), so a jittery latency reading never stops
            // the pictures; far off (a fresh start), it jumps. A dry stream holds it.
            const auto now = steady::now();
            const double step = std::chrono::duration<double>(now - stepped_).count();
            stepped_ = now;
            const double heard = position_ + std::min(written_, played_ + since(sampled_));
            double v = last_ + step;
            const double error = heard - v;
            v = std::abs(error) > 0.2 ? heard : v + std::clamp(error, -0.1 * step, 0.1 * step);
            value = std::min(v, position_ + written_);
        }
        last_ = std::max(last_, value);
        return last_;
    }

    std::mutex mutex_;
    bool audio_;
    bool running_ = false;
    double position_ = 0, last_ = 0;
    steady::time_point start_{}, sampled_{}, stepped_{};
    bool have_sample_ = false;
    double written_ = 0, played_ = 0;
    std::uint64_t epoch_ = 0;
};

}  // namespace

struct MediaPlayer::Item : std::enable_shared_from_this<MediaPlayer::Item> {
    Item(std::shared_ptr<const Composition> c, std::shared_ptr<Surfaces> s, ItemReports r)
        : composition(std::move(c)), surfaces(std::move(s)), reports(std::move(r)),
          clock(!composition->lanes.empty()) {}

    std::shared_ptr<const Composition> composition;
    std::shared_ptr<Surfaces> surfaces;
    ItemReports reports;
    Clock clock;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    ItemStatus status = ItemStatus::unknown;
    std::string error;
    struct Request {
        bool is_seek = true;
        double target = 0;
        std::uint64_t epoch = 0;  // of the cancel counter it belongs to
        std::function<void(bool)> done;
    };
    std::deque<Request> requests;
    std::uint64_t seek_epoch = 0, preroll_epoch = 0;

    std::atomic<bool> displayed{false};
    std::atomic<std::int64_t> shown_count{0};
    std::atomic<double> shown_time{-1};

    double duration() const { return composition->duration; }
    double frame_length() const { return 1.0 / std::max(composition->frame_rate, 1); }

    void post_done(const Request& r, bool finished) {
        if (!r.done) return;
        MainQueue::shared().post([done = r.done, finished] { done(finished); });
    }

    void fail(const std::string& message) {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            status = ItemStatus::failed;
            error = message;
        }
        clock.pause();
        if (reports.status) MainQueue::shared().post([report = reports.status] { report(ItemStatus::failed); });
    }

    // Pictures in flight: the render thread draws frames ahead of the clock into `ahead`,
    // the present thread shows each when its time comes. A few frames ahead, a frame that
    // takes longer than its 1/30 s now and then is still ready before its time, and
    // decoding, drawing and showing overlap on separate cores.
    static constexpr std::size_t frames_ahead = 6;
    struct Drawn {
        std::int64_t index = 0;
        std::shared_ptr<Image> picture;
    };
    std::deque<Drawn> ahead;                    // in index order; guarded by `mutex`
    std::uint64_t ahead_generation = 0;         // bumped whenever `ahead` is thrown away
    std::int64_t next_index = 0;                // the next frame the render thread draws
    std::vector<std::shared_ptr<Image>> spare;  // pictures no surface holds any more
    std::mutex present_mutex;                   // one picture reaches the surfaces at a time

    std::int64_t index_of(double t) const {
        return static_cast<std::int64_t>(std::floor(std::max(t, 0.0) * composition->frame_rate + 1e-9));
    }
    std::int64_t last_index() const {
        return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(
                                             (duration() - 0.000001) * composition->frame_rate)));
    }

    // Drops the frames drawn ahead (a seek, a preroll): they belong to another position.
    void forget_ahead_locked() {
        for (Drawn& d : ahead) spare.push_back(std::move(d.picture));
        ahead.clear();
        ++ahead_generation;
    }

    // A picture to draw into, at the size the surfaces show it; at the canvas's size
    // when the picture's rectangle has another shape or is larger than the canvas (the
    // surfaces then scale it), so the frames in flight never take more memory than
    // canvas-sized ones.
    std::shared_ptr<Image> blank_picture() {
        int width = composition->width, height = composition->height;
        if (auto shown = surfaces->shown_size()) {
            const double canvas = static_cast<double>(composition->width) / composition->height;
            const double aspect = static_cast<double>(shown->first) / shown->second;
            const bool smaller = static_cast<std::int64_t>(shown->first) * shown->second <=
                                 static_cast<std::int64_t>(width) * height;
            if (std::abs(aspect / canvas - 1) < 0.01 && smaller) width = shown->first, height = shown->second;
        }
        std::lock_guard lock(mutex);
        for (auto it = spare.begin(); it != spare.end(); ++it) {
            // Only a picture the surfaces no longer hold may be drawn over.
            if (it->use_count() == 1 && (*it)->width == width && (*it)->height == height) {
                auto picture = std::move(*it);
                spare.erase(it);
                return picture;
            }
        }
        if (spare.size() > 2 * frames_ahead) spare.erase(spare.begin());
        return std::make_shared<Image>(width, height);
    }

    void present(const std::shared_ptr<Image>& picture) {
        surfaces->present(picture, PixelOrder::bgra);
        displayed = true;
    }

    // The render thread: gets the item ready, shows the frame of each seek and preroll at
    // once, and while the clock runs draws the frames ahead of it.
    void video() {
        ReadLimits limits;
        limits.time_limit = std::chrono::milliseconds(15000);
        FrameRenderer renderer(*composition, limits, 2);
        auto draw = [&](double t) -> std::shared_ptr<Image> {
            auto picture = blank_picture();
            if (auto drawn = renderer.render(t, *picture, PixelOrder::bgra); !drawn) {
                fail(drawn.error());
                return nullptr;
            }
            return picture;
        };
        if (auto first = renderer.frame_at(0); !first) {
            fail(first.error());
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            status = ItemStatus::ready;
        }
        if (reports.status) MainQueue::shared().post([report = reports.status] { report(ItemStatus::ready); });

        for (;;) {
            std::optional<Request> request;
            std::int64_t index = 0;
            {
                std::unique_lock lock(mutex);
                auto has_work = [&] {
                    return stopped || !requests.empty() ||
                           (clock.running() && ahead.size() < frames_ahead && next_index <= last_index());
                };
                if (!has_work()) wake.wait(lock, has_work);
                if (stopped) return;
                while (!requests.empty()) {
                    request = std::move(requests.front());
                    requests.pop_front();
                    // A request cancelled while it waited is answered without work.
                    if (request->epoch == (request->is_seek ? seek_epoch : preroll_epoch)) break;
                    post_done(*request, false);
                    request.reset();
                }
                if (request) {
                    forget_ahead_locked();
                } else if (clock.running()) {
                    // A frame whose time has passed is not drawn at all.
                    index = std::max(next_index, index_of(clock.now()));
                    if (index > last_index()) {
                        next_index = index;  // nothing left to draw until a seek
                        continue;
                    }
                } else {
                    continue;
                }
            }
            if (request) {
                // A seek shows its frame; a preroll shows the frame at the clock and
                // draws the frames that follow, so that playing starts with them ready.
                const double shown_at = request->is_seek ? request->target : clock.now();
                auto picture = draw(shown_at);
                if (!picture) return;
                {
                    std::lock_guard hold(present_mutex);
                    present(picture);
                }
                std::int64_t next = index_of(std::min(shown_at, duration())) + 1;
                if (!request->is_seek) {
                    for (std::size_t i = 0; i < frames_ahead && next <= last_index(); ++i, ++next) {
                        auto drawn = draw(static_cast<double>(next) / composition->frame_rate);
                        if (!drawn) return;
                        std::lock_guard lock(mutex);
                        ahead.push_back({next, std::move(drawn)});
                    }
                }
                std::lock_guard lock(mutex);
                // Playing on from here shows the next frame, not this one again.
                next_index = next;
                spare.push_back(std::move(picture));
                const bool current = request->epoch == (request->is_seek ? seek_epoch : preroll_epoch);
                post_done(*request, current && !stopped);
                wake.notify_all();
                continue;
            }
            const std::uint64_t generation = [&] {
                std::lock_guard lock(mutex);
                return ahead_generation;
            }();
            auto picture = draw(static_cast<double>(index) / composition->frame_rate);
            if (!picture) return;
            renderer.preroll_idle(static_cast<double>(index) / composition->frame_rate);
            std::lock_guard lock(mutex);
            if (generation != ahead_generation) {
                spare.push_back(std::move(picture));  // a seek came meanwhile
                continue;
            }
            ahead.push_back({index, std::move(picture)});
            next_index = index + 1;
            wake.notify_all();
        }
    }

    // The present thread: shows each frame drawn ahead when the clock reaches it, drops
    // the ones whose time has passed, and reports the end.
    void show() {
        for (;;) {
            Drawn due;
            std::uint64_t generation = 0;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopped || clock.running(); });
                if (stopped) return;
                const double t = clock.now();
                if (t >= duration()) {
                    clock.pause_at(duration());
                    forget_ahead_locked();
                    if (reports.end) MainQueue::shared().post([report = reports.end] { report(); });
                    continue;
                }
                const std::int64_t now = index_of(t);
                while (!ahead.empty() && ahead.front().index < now &&
                       (ahead.size() > 1 || ahead.front().index < now - 1)) {
                    spare.push_back(std::move(ahead.front().picture));
                    ahead.pop_front();
                }
                if (ahead.empty() || ahead.front().index > now) {
                    // Sleep until the next frame is due (or a frame arrives, or the
                    // clock stops or jumps).
                    double wait = 0.005;
                    if (!ahead.empty()) {
                        wait = static_cast<double>(ahead.front().index) / composition->frame_rate - t;
                    }
                    wake.wait_for(lock, std::chrono::duration<double>(std::clamp(wait, 0.0005, 0.01)));
                    continue;
                }
                due = std::move(ahead.front());
                ahead.pop_front();
                generation = ahead_generation;
            }
            std::lock_guard hold(present_mutex);
            {
                std::lock_guard lock(mutex);
                if (stopped) return;
                if (generation != ahead_generation || !clock.running()) {
                    spare.push_back(std::move(due.picture));
                    continue;
                }
            }
            present(due.picture);
            shown_time = static_cast<double>(due.index) / composition->frame_rate;
            ++shown_count;
            std::lock_guard lock(mutex);
            spare.push_back(std::move(due.picture));
            wake.notify_all();  // room ahead for the render thread
        }
    }

    // The audio thread: mixes the lanes a quarter of a second at a time into the sound
    // stream while the clock runs. A run starts with 0.3 s queued and the stream holds up
    // to half a second, so a mix that is slow now and then does not leave it dry.
    void audio() {
        std::unique_ptr<SoundOutput> output;
        while (true) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopped || clock.running(); });
                if (stopped) return;
            }
            if (!output) {
                output = SoundOutput::connect();
                if (!output) {
                    clock.without_sound();
                    return;
                }
            }
            const std::uint64_t epoch = clock.epoch();
            const double origin = clock.origin();
            double position = origin, written = 0;
            bool drained = false;
            // One mixer for the run, so that a retimed clip's sound has no seam between pieces.
            SoundMixer mixer(*composition, sound_rate);
            output->flush();
            while (clock.running() && clock.epoch() == epoch) {
                {
                    std::lock_guard lock(mutex);
                    if (stopped) return;
                }
                if (position >= duration() - 1e-9) {
                    if (!drained) {
                        output->drain();
                        clock.sample(epoch, written, written);
                        drained = true;
                    }
                    std::unique_lock lock(mutex);
                    wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopped; });
                    continue;
                }
                const double end = std::min(position + (written > 0 ? 0.25 : 0.3), duration());
                auto mixed = mixer.mix(position, end);
                std::vector<float> samples = mixed ? std::move(*mixed) : std::vector<float>();
                const std::size_t frames = static_cast<std::size_t>(std::llround((end - position) * sound_rate));
                samples.resize(frames * 2, 0.0f);
                if (written > 0 && output->latency() < 0.005 && reports.stall) {
                    MainQueue::shared().post([report = reports.stall] { report(); });
                }
                constexpr std::size_t piece = sound_rate / 50;
                for (std::size_t at = 0; at < frames; at += piece) {
                    const std::size_t n = std::min(piece, frames - at);
                    if (!output->write(samples.data() + at * 2, n)) {
                        clock.without_sound();
                        return;
                    }
                    written += static_cast<double>(n) / sound_rate;
                    clock.sample(epoch, written, written - output->latency());
                    if (!clock.running() || clock.epoch() != epoch) break;
                }
                position = end;
            }
            output->flush();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
            for (auto& r : requests) post_done(r, false);
            requests.clear();
        }
        clock.pause();
        wake.notify_all();
    }
};

MediaPlayer::MediaPlayer(std::shared_ptr<Surfaces> surfaces) : surfaces_(std::move(surfaces)) {}

MediaPlayer::~MediaPlayer() { remove_item(); }

void MediaPlayer::replace_item(std::shared_ptr<const Composition> composition, ItemReports reports) {
    remove_item();
    item_ = std::make_shared<Item>(std::move(composition), surfaces_, std::move(reports));
    // The threads hold the item, so a removed item winds down on its own without making
    // the serial thread wait for a picture or a sound write in progress.
    std::thread([item = item_] { item->video(); }).detach();
    std::thread([item = item_] { item->show(); }).detach();
    if (!item_->composition->lanes.empty()) std::thread([item = item_] { item->audio(); }).detach();
}

void MediaPlayer::remove_item() {
    if (!item_) return;
    item_->stop();
    item_.reset();
}

ItemStatus MediaPlayer::item_status() const {
    if (!item_) return ItemStatus::none;
    std::lock_guard lock(item_->mutex);
    return item_->status;
}

std::string MediaPlayer::item_error() const {
    if (!item_) return {};
    std::lock_guard lock(item_->mutex);
    return item_->error;
}

bool MediaPlayer::has_item() const { return item_ != nullptr; }
bool MediaPlayer::ready_for_display() const { return item_ && item_->displayed; }
double MediaPlayer::current_time() const { return item_ ? item_->clock.now() : 0.0; }
float MediaPlayer::rate() const { return item_ && item_->clock.running() ? 1.0f : 0.0f; }
bool MediaPlayer::waiting() const { return item_ && item_->clock.held(); }
double MediaPlayer::frame_duration() const { return item_ ? item_->frame_length() : 1.0 / 30; }

void MediaPlayer::play() {
    if (!item_ || item_status() != ItemStatus::ready) return;
    if (item_->clock.now() >= item_->duration()) return;  // paused at the end, as the platform player is
    item_->clock.start();
    { std::lock_guard lock(item_->mutex); }  // the threads test the clock under this lock
    item_->wake.notify_all();
}

void MediaPlayer::pause() {
    if (!item_) return;
    item_->clock.pause();
    { std::lock_guard lock(item_->mutex); }
    item_->wake.notify_all();
}

void MediaPlayer::seek(double seconds, std::function<void(bool)> done) {
    if (!item_) {
        if (done) MainQueue::shared().post([done] { done(false); });
        return;
    }
    item_->clock.set(std::clamp(seconds, 0.0, item_->duration()));
    {
        std::lock_guard lock(item_->mutex);
        item_->requests.push_back({true, seconds, item_->seek_epoch, std::move(done)});
    }
    item_->wake.notify_all();
}

void MediaPlayer::preroll(std::function<void(bool)> done) {
    if (!item_) {
        if (done) MainQueue::shared().post([done] { done(false); });
        return;
    }
    {
        std::lock_guard lock(item_->mutex);
        item_->requests.push_back({false, 0, item_->preroll_epoch, std::move(done)});
    }
    item_->wake.notify_all();
}

void MediaPlayer::cancel_pending_prerolls() {
    if (!item_) return;
    std::lock_guard lock(item_->mutex);
    ++item_->preroll_epoch;
}

void MediaPlayer::cancel_pending_seeks() {
    if (!item_) return;
    std::lock_guard lock(item_->mutex);
    ++item_->seek_epoch;
}

MediaPlayer::Shown MediaPlayer::shown() const {
    if (!item_) return {};
    return {item_->shown_count.load(), item_->shown_time.load()};
}

}  // namespace quorvelle::playback
