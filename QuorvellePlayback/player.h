#pragma once
// The platform player the preview drives: one item at a time (a composition being made
// ready, then played), a clock, exact seeks with their completions, prerolls, and the
// item's status, end and stall reports. Pictures are rendered and shown on the item's
// video thread; sound is mixed and played on its audio thread, whose stream leads the
// clock (without a sound server the clock is the monotonic clock).
//
// Every method is called on the serial thread; every report (status, end, stall, seek
// and preroll completions) is posted back to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "composition.h"
#include "surfaces.h"

namespace quorvelle::playback {

enum class ItemStatus { none = -1, unknown = 0, ready = 1, failed = 2 };

struct ItemReports {
    std::function<void(ItemStatus)> status;  // the item became ready or failed
    std::function<void()> end;              // played to its end
    std::function<void()> stall;            // the sound ran dry
};

class MediaPlayer {
public:
    explicit MediaPlayer(std::shared_ptr<Surfaces> surfaces);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Makes `composition` the current item and starts getting it ready.
    void replace_item(std::shared_ptr<const Composition> composition, ItemReports reports);
    void remove_item();

    ItemStatus item_status() const;
    std::string item_error() const;
    bool has_item() const;
    bool ready_for_display() const;
    double current_time() const;  // seconds; 0 without an item
    float rate() const;           // 1 while playing, else 0
    bool waiting() const;         // asked to play but the clock is held (buffering or stalled)
    double frame_duration() const;

    void play();
    void pause();
    // Shows the frame at `seconds` exactly; `done(true)` once it shows, `done(false)`
    // when the seek was cancelled.
    void seek(double seconds, std::function<void(bool)> done);
    // Readies decoding from the current time on; `done` as for seek.
    void preroll(std::function<void(bool)> done);
    void cancel_pending_prerolls();
    void cancel_pending_seeks();

    // Pictures shown while playing, for the diagnostics: how many, and the item time of
    // the last one.
    struct Shown {
        std::int64_t count = 0;
        double time = -1;
    };
    Shown shown() const;

private:
    struct Item;
    std::shared_ptr<Surfaces> surfaces_;
    std::shared_ptr<Item> item_;
};

}  // namespace quorvelle::playback
