#pragma once
// The preview player of one host view: its two surfaces, the platform player, and the
// bookkeeping that turns the shell's requests into a steady playback state. A load builds
// the composition on a background thread under a 15-second watchdog; seeks are exact and
// followed by a preroll; the shell's play and time requests are remembered and replayed
// when the media becomes ready. Everything here runs on the serial thread; background
// results come back to it and are dropped when a newer load (the generation) or a newer
// seek (the command version) has happened since.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "cpu_compositor.h"
#include "player.h"
#include "surfaces.h"

namespace quorvelle::playback {

class NativePlayback : public std::enable_shared_from_this<NativePlayback> {
public:
    // A player whose surfaces are child windows of the X11 window `host`.
    static std::shared_ptr<NativePlayback> create(std::uint32_t host);
    ~NativePlayback();

    void load(std::string project_json);
    void seek(double time);
    void command(const nlohmann::json& params);
    void geometry(const nlohmann::json& params);
    // The 15-key status object; also shows or hides the caption for the current time
    // and may append a line to the status log.
    nlohmann::json status();
    void destroy();

    std::string session;

private:
    NativePlayback() = default;
    void build_finished(std::int64_t generation, Result<std::shared_ptr<const Composition>> result);
    void item_status_changed(ItemStatus status);
    void watchdog(std::int64_t generation);
    void tick();
    void schedule_tick();

    std::shared_ptr<Surfaces> surfaces_;
    std::string caption_key_;
    std::shared_ptr<const Image> caption_picture_;
    double caption_start_ = 0, caption_end_ = 0;
    bool caption_hidden_ = true;
    std::unique_ptr<MediaPlayer> player_;
    std::int64_t generation_ = 0;
    std::int64_t command_version_ = 0;
    double requested_time_ = 0;
    bool requested_play_ = false;
    bool preparing_ = false;
    bool seeking_ = false;
    std::string failure_;
    double duration_ = 0;
    bool ended_ = false;
    std::int64_t stalls_ = 0;
    std::int64_t seek_count_ = 0;
    bool output_ = false;  // frames are sampled for the diagnostics
    std::int64_t last_shown_ = 0;
    double last_frame_time_ = -1;
    double last_frame_host_ = 0;
    double max_frame_gap_ = 0;
    std::int64_t presented_frames_ = 0;
    bool frame_timer_ = false;
    double last_log_ = 0;
    std::stop_source build_;
    bool destroyed_ = false;
};

}  // namespace quorvelle::playback
