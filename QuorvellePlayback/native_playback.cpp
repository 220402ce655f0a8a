/*
 * Turns load, seek, play and caption requests into calls on one player, and reports the result as
 * a JSON status that the caller asks for. A load passes through build, build_finished, the item's
 * ready report, seek and preroll before playback can start. Requests made on the way only change
 * requested_time_ and requested_play_, which the later steps read. Callbacks hold weak pointers
 * and compare the generation or command version they captured with the present one, so raising a
 * counter is what disowns work already under way.
 */
#include "native_playback.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "caption_picture.h"
#include "document.h"
#include "main_queue.h"
#include "media.h"
#include "status_log.h"
#include "surface_geometry.h"

namespace quorvelle::playback {
namespace {

constexpr auto watchdog_delay = std::chrono::milliseconds(15000);
constexpr auto tick_interval = std::chrono::microseconds(1'000'000 / 120);
const char* const watchdog_text = "Could not prepare the source media. Check file access, then press Play to retry.";

// Only the exact value "1" turns the diagnostics on; the null test comes first because a
// std::string cannot be built from a null pointer.
bool diagnostics_on() {
    const char* value = std::getenv("QUORVELLE_PREVIEW_DIAGNOSTICS");
    return value && std::string(value) == "1";
}

// The composition of a project, read on a background thread. Reads of the sources may
// take longer than the watchdog allows, so that the watchdog, not a read limit, decides
// when a slow load gives up; the watchdog's stop request ends the reads.
Result<std::shared_ptr<const Composition>> build(const std::string& project, std::stop_token stop) {
    auto document = TRY(read_document(project));
    ReadLimits limits;
    // Must stay above watchdog_delay: 20 s against 15 s. ReadLimits' own default equals the
    // watchdog's delay, which would leave it open which of the two ends a stalled read.
    limits.time_limit = std::chrono::milliseconds(20000);
    LibavCatalog catalog(limits);
    auto composition = TRY(compose(document, catalog, stop));
    return std::make_shared<const Composition>(std::move(composition));
}

}  // namespace

std::shared_ptr<NativePlayback> NativePlayback::create(std::uint32_t host) {
    // The constructor is private, so make_shared cannot reach it. The shared owner must exist
    // before schedule_tick, whose weak_from_this would otherwise be empty and end the ticks at the
    // first one.
    std::shared_ptr<NativePlayback> p(new NativePlayback());
    p->surfaces_ = Surfaces::create(host);
    p->player_ = std::make_unique<MediaPlayer>(p->surfaces_);
    if (diagnostics_on()) {
        p->frame_timer_ = true;
        p->schedule_tick();
    }
    return p;
}

NativePlayback::~NativePlayback() { destroy(); }

void NativePlayback::load(std::string project_json) {
    // Raising both counters first makes the previous load's results and any unfinished seek stale.
    // requested_time_ and requested_play_ are left alone, so the new project resumes at the old
    // position and play state.
    ++generation_;
    ++command_version_;
    player_->pause();
    player_->cancel_pending_prerolls();
    player_->cancel_pending_seeks();
    preparing_ = true;
    seeking_ = false;
    ended_ = false;
    failure_.clear();
    stalls_ = seek_count_ = presented_frames_ = 0;
    max_frame_gap_ = last_frame_host_ = 0;

    build_.request_stop();
    // A stop request cannot be withdrawn, so each load needs a fresh source; the old thread keeps
    // its own token and still sees the stop.
    build_ = std::stop_source();
    const std::int64_t generation = generation_;
    std::weak_ptr<NativePlayback> weak = shared_from_this();
    // The thread is detached and carries only values and a weak pointer, which is locked on the
    // main queue. The worker therefore never owns the player and cannot be the one to destroy it.
    std::thread([weak, generation, project = std::move(project_json), stop = build_.get_token()] {
        auto result = build(project, stop);
        MainQueue::shared().post([weak, generation, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->build_finished(generation, std::move(result));
        });
    }).detach();
    MainQueue::shared().post_after(watchdog_delay, [weak, generation] {
        if (auto self = weak.lock()) self->watchdog(generation);
    });
}

void NativePlayback::build_finished(std::int64_t generation, Result<std::shared_ptr<const Composition>> result) {
    if (destroyed_ || generation != generation_) return;
    if (!result) {
        failure_ = result.error();
        requested_play_ = false;
        preparing_ = false;
        return;
    }
    // Set before replace_item, because the item's ready report leads to a seek that clamps to
    // duration_. preparing_ stays true here, so the watchdog also covers the wait for the item to
    // become ready.
    duration_ = (*result)->duration;
    std::weak_ptr<NativePlayback> weak = shared_from_this();
    // Checked at each report rather than once, so an item replaced by a newer load can no longer
    // change the state.
    auto current = [weak, generation]() -> std::shared_ptr<NativePlayback> {
        auto self = weak.lock();
        return self && !self->destroyed_ && self->generation_ == generation ? self : nullptr;
    };
    ItemReports reports;
    reports.status = [current](ItemStatus status) {
        if (auto self = current()) self->item_status_changed(status);
    };
    reports.end = [current] {
        if (auto self = current()) {
            self->requested_play_ = false;
            self->ended_ = true;
        }
    };
    reports.stall = [current] {
        if (auto self = current()) ++self->stalls_;
    };
    output_ = frame_timer_;
    last_shown_ = 0;
    player_->replace_item(std::move(*result), std::move(reports));
}

void NativePlayback::item_status_changed(ItemStatus status) {
    if (status == ItemStatus::ready) {
        // Cleared before the call, since seek returns early while preparing_ is set and the
        // remembered position would never be applied.
        preparing_ = false;
        seek(requested_time_);
    } else if (status == ItemStatus::failed) {
        const std::string error = player_->item_error();
        failure_ = error.empty() ? "Native playback failed." : error;
        requested_play_ = false;
        preparing_ = false;
    }
}

void NativePlayback::watchdog(std::int64_t generation) {
    if (destroyed_ || generation != generation_ || !preparing_) return;
    // Makes a build result or item report that arrives after the timeout count as stale, so it
    // cannot overwrite the failure.
    ++generation_;
    build_.request_stop();
    requested_play_ = false;
    preparing_ = false;
    failure_ = watchdog_text;
}

void NativePlayback::seek(double time) {
    // NaN and infinities become 0, then the time is held within 0 and duration_. The result is
    // remembered even when the player cannot seek yet.
    double t = std::isfinite(time) ? time : 0;
    t = std::min(std::max(t, 0.0), duration_);
    requested_time_ = t;
    ended_ = t >= duration_ - 0.000001 && duration_ > 0;
    if (preparing_ || !player_->has_item() || player_->item_status() != ItemStatus::ready) return;

    // Taken before the older seeks are cancelled, so their callbacks find another version and
    // stop.
    const std::int64_t version = ++command_version_;
    seeking_ = true;
    player_->pause();
    player_->cancel_pending_prerolls();
    last_frame_host_ = 0;
    ++seek_count_;
    player_->cancel_pending_seeks();
    const double frame = player_->frame_duration();
    // At the end, the target is the start of the last frame, as no picture starts at duration_
    // itself. With 10 s at 30 frames a second, floor(299.99997) gives frame 299, about 9.967 s;
    // without the small subtraction it would be frame 300, at 10 s.
    const double target = ended_ ? std::max(frame * std::floor((duration_ - 0.000001) / frame), 0.0) : requested_time_;
    std::weak_ptr<NativePlayback> weak = shared_from_this();
    player_->seek(target, [weak, version](bool finished) {
        auto self = weak.lock();
        if (!self || self->destroyed_ || !finished || version != self->command_version_) return;
        self->player_->preroll([weak, version](bool finished) {
            auto self = weak.lock();
            if (!self || self->destroyed_ || !finished || version != self->command_version_) return;
            self->seeking_ = false;
            // Read only now, so a play or pause request made during the seek or preroll decides
            // the outcome.
            if (self->requested_play_) self->player_->play();
        });
    });
}

void NativePlayback::command(const nlohmann::json& params) {
    if (auto it = params.find("playing"); it != params.end() && it->is_boolean()) requested_play_ = it->get<bool>();
    if (auto it = params.find("time"); it != params.end() && it->is_number()) {
        // Kept unclamped while preparing, because the new duration is not known yet; the seek made
        // on readiness clamps it.
        requested_time_ = it->get<double>();
        if (!preparing_) seek(requested_time_);
        if (!requested_play_) player_->pause();
        return;
    }
    // Play at the end starts over from 0. During a load or seek, play is only remembered and the
    // seek's last callback acts on it, whereas pause is applied at once.
    if (requested_play_ && ended_) {
        seek(0);
    } else if (!preparing_ && !seeking_) {
        requested_play_ ? player_->play() : player_->pause();
    }
    if (!requested_play_) player_->pause();
}

void NativePlayback::geometry(const nlohmann::json& params) {
    const GeometryRequest g = read_geometry(params);
    if (g.caption) {
        // The picture is decoded again only when its data changes. The key is stored even if
        // decoding gives nothing, so the same bad data is not retried on each geometry request.
        if (g.caption->data_url != caption_key_) {
            caption_key_ = g.caption->data_url;
            auto picture = caption_picture(caption_key_);
            caption_picture_ = picture ? std::make_shared<const Image>(std::move(*picture)) : nullptr;
        }
        caption_start_ = g.caption->start;
        caption_end_ = g.caption->end;
        caption_hidden_ = caption_blocked(g);
    } else {
        caption_hidden_ = true;
        caption_key_.clear();
        caption_picture_.reset();
    }
    surfaces_->apply(g, caption_picture_);
}

nlohmann::json NativePlayback::status() {
    // After the end the player rests on the last frame's start, so duration_ is reported instead.
    double time = ended_ ? duration_ : player_->current_time();
    const bool finite = std::isfinite(time);
    // The caption's range is half-open: one from 2 to 4 s shows at 2 and is gone at 4. Visibility
    // changes only when status is called.
    surfaces_->set_caption_visible(!(caption_hidden_ || !finite || time < caption_start_ || time >= caption_end_));

    const ItemStatus item = player_->item_status();
    nlohmann::json s = {
        {"itemStatus", static_cast<int>(item)},
        {"readyForDisplay", player_->ready_for_display()},
        {"playerError", player_->item_error()},
        {"playing", requested_play_},
        {"preparing", preparing_ || seeking_},
        {"rate", player_->rate()},
        {"duration", duration_},
        {"error", failure_},
        {"waiting", player_->rate() > 0 && player_->waiting()},
        {"stalls", stalls_},
        {"seeks", seek_count_},
        {"frames", presented_frames_},
        {"frameTime", last_frame_time_},
        {"maxFrameGap", max_frame_gap_},
    };
    // JSON has no NaN or infinity, so a time that is not finite is sent as 0.
    if (finite) s["time"] = time;
    else s["time"] = 0;

    if (const char* path = std::getenv("QUORVELLE_PREVIEW_LOG")) {
        const double now = host_seconds();
        // Limits the log to about four lines a second however often status is polled.
        if (now - last_log_ > 0.25) {
            last_log_ = now;
            nlohmann::json line = s;
            line["hostTime"] = now;
            // Invalid UTF-8, perhaps in an error text, is replaced; the default handler would
            // throw.
            append_status_line(path, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    return s;
}

// May run twice, once by request and again from the destructor; the flag makes the second call do
// nothing.
void NativePlayback::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    ++generation_;
    ++command_version_;
    build_.request_stop();
    player_->cancel_pending_prerolls();
    player_->pause();
    player_->remove_item();
    frame_timer_ = false;
    surfaces_->remove();
}

void NativePlayback::schedule_tick() {
    std::weak_ptr<NativePlayback> weak = weak_from_this();
    MainQueue::shared().post_after(tick_interval, [weak] {
        auto self = weak.lock();
        // Each tick books the next, so clearing frame_timer_ ends the chain.
        if (!self || !self->frame_timer_) return;
        self->tick();
        self->schedule_tick();
    });
}

void NativePlayback::tick() {
    if (player_->rate() == 0 || seeking_ || !output_) {
        // Zero means no earlier picture to measure from, so a pause or seek does not count as a
        // frame gap.
        last_frame_host_ = 0;
        return;
    }
    const auto shown = player_->shown();
    // Ticks come about every 8.3 ms, so a picture at 30 frames a second is met some four times but
    // counted once. Several pictures shown between two ticks also count as one.
    if (shown.count == last_shown_) return;
    last_shown_ = shown.count;
    const double now = host_seconds();
    if (last_frame_host_ > 0) max_frame_gap_ = std::max(max_frame_gap_, now - last_frame_host_);
    last_frame_host_ = now;
    last_frame_time_ = shown.time;
    ++presented_frames_;
}

}  // namespace quorvelle::playback
