/*
 * Lays out a document's clips and sounds on a timeline of tracks, drawing instructions and audio
 * lanes. compose() first checks the length in floating point and decides on the compositor, then
 * runs the Builder steps in a fixed order: the canvas size feeds the picture transforms, and the
 * number of video tracks sets the first audio track id. Positions run along in seconds and become
 * ticks when a piece is placed. describe() writes the finished composition as JSON.
 */
#include "composition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace quorvelle::playback {
namespace {

// The largest canvas side the preview draws; wider canvases would come only from a
// mistyped aspect and cost gigabytes.
constexpr double widest_canvas = 8192;

std::string no_playable_track(MediaType type) {
    return std::string("The source has no playable ") + (type == MediaType::video ? "vide" : "soun") + " track.";
}

// Whether the timeline holds the gap before `clip`: drawn in the document's frame style,
// and at least as long as the timeline's resolution.
bool shows_gap(const Clip& clip, const Document& document) {
    return clip.gap_before >= timeline_resolution && document.style.has_value();
}

// Rounds to the nearest even width: aspect 4 / 3 at height 1000 gives 1333.3, halved and rounded
// to 667, so 1334. The cast needs a result that fits an int, which is why an aspect taken from the
// document goes through usable_aspect first.
int even_side(double aspect, double height) { return static_cast<int>(2 * std::round(aspect * height / 2)); }

// An aspect that gives a canvas of at least 2 and at most 8192 pixels across.
bool usable_aspect(double aspect, double height) {
    // Catches what aspect_from_text lets through: "16:0" divides to infinity, "0:0" to NaN and
    // "0:9" to 0.
    if (!std::isfinite(aspect) || !(aspect > 0)) return false;
    const double width = 2 * std::round(aspect * height / 2);
    return width >= 2 && width <= widest_canvas;
}

// "16:9" -> 16 / 9: the text split at ':' with empty pieces dropped, pieces that are not
// numbers dropped, and exactly two numbers left.
std::optional<double> aspect_from_text(const std::string& text) {
    std::vector<double> numbers;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(':', begin);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + begin, end - begin);
        // std::from_chars does not accept a leading plus sign, so one is taken off first.
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (!piece.empty()) {
            double value = 0;
            auto [stop, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // The number must fill the whole piece, so "9px" is dropped. "16:9:x" still reads as
            // 16 / 9, while "4:3:2" leaves three numbers and gives none.
            if (ec == std::errc() && stop == piece.data() + piece.size()) numbers.push_back(value);
        }
        begin = end + 1;
    }
    if (numbers.size() != 2) return std::nullopt;
    return numbers[0] / numbers[1];
}

// The state shared by the build steps. It refers to the document and points into its sources, so
// the document must outlive it; the result gathers in `out` and is moved away at the end.
struct Builder {
    const Document& document;
    MediaCatalog& media;
    std::stop_token stop;
    std::map<std::string, const Source*> assets;
    Composition out;

    // Each lookup is also the point where a stop request takes effect. An unknown source id and a
    // file without such a track fail with the same sentence; a catalog failure is passed on as it
    // is.
    Result<TrackInfo> track(const std::string& source_id, MediaType type) {
        if (stop.stop_requested()) return fail("The preview was cancelled.");
        auto asset = assets.find(source_id);
        if (asset == assets.end()) return fail(no_playable_track(type));
        auto info = TRY(media.first_track(asset->second->path, type, stop));
        if (!info) return fail(no_playable_track(type));
        return *info;
    }

    static void place(Track& track, const std::string& source_id, double source_start, double source_length,
                      double from, double to) {
        Segment s;
        s.source_id = source_id;
        s.at = ticks(from);
        // The length is the difference of two rounded ends, not a rounded length, so adjoining
        // pieces meet on the same tick. A piece from 0.4 to 1.6 ticks runs from 0 to 2, where its
        // length of 1.2 would round to 1 and leave a hole before the next piece.
        s.duration = ticks(to) - s.at;
        s.source_start = ticks(source_start);
        s.source_duration = ticks(source_length);
        if (s.duration > 0 && s.source_duration > 0) track.segments.push_back(std::move(s));
    }

    // One clip's picture: the first frame held while the clip starts before the track has
    // pictures, the clip's range at its speed, and the last frame held to the clip's end.
    static Result<void> insert_picture(const TrackInfo& info, Track& track, const std::string& source_id,
                                       double source_in, double source_out, double output_start, double speed,
                                       double output_duration) {
        const double f = info.start, l = info.end;
        if (!(f < l)) return fail("The source video track is empty.");
        // One frame's length, but no longer than the track itself. A missing or tiny frame rate
        // counts as 1 per second, which also avoids dividing by zero.
        const double hold = std::min(l - f, 1 / std::max(info.frame_rate, 1.0));
        // Timeline seconds before the first picture: a track starting at 0.5 s, a clip from 0 and
        // speed 2 hold the first frame for 0.25 s. A clip that ends before the track starts is
        // this hold throughout.
        const double a = std::min(std::max(f - source_in, 0.0) / speed, output_duration);
        if (a > 0) place(track, source_id, f, hold, output_start, output_start + a);
        const double s = std::max(f, source_in), e = std::min(source_out, l);
        const double b = std::max(e - s, 0.0) / speed;
        const double body_end = std::min(a + b, output_duration);
        if (b > 0 && body_end - a > 0) place(track, source_id, s, e - s, output_start + a, output_start + body_end);
        // Fills what the source cannot. With a track of 0 to 10 s and a clip from 8 to 12 at speed
        // 1, the body covers 2 s and the last frame the other 2. It also carries a last clip
        // lengthened to the end of the sound.
        if (output_start + output_duration > output_start + body_end) {
            place(track, source_id, l - hold, hold, output_start + body_end, output_start + output_duration);
        }
        return {};
    }

    // Sends the frame's four corners through the preferred matrix, takes the box around them and
    // maps that box onto the canvas. The canvas size must be set before this is called.
    Transform standard_transform(const TrackInfo& info) const {
        const Transform& p = info.preferred;
        const double xs[4] = {0, info.width, 0, info.width};
        const double ys[4] = {0, 0, info.height, info.height};
        double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
        for (int i = 0; i < 4; ++i) {
            const double x = p.a * xs[i] + p.c * ys[i] + p.tx, y = p.b * xs[i] + p.d * ys[i] + p.ty;
            min_x = std::min(min_x, x), max_x = std::max(max_x, x);
            min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        }
        const double shown_width = max_x - min_x, shown_height = max_y - min_y;
        double sx = out.width / shown_width, sy = out.height / shown_height, left = 0, top = 0;
        // Larger off-diagonal terms mean a quarter turn. A 1920 x 1080 frame turned this way has a
        // 1080 x 1920 box; on a 1920 x 1080 canvas the smaller scale, 0.5625, makes it 607.5 wide
        // with 656.25 free on the left.
        if (std::abs(p.b) + std::abs(p.c) > std::abs(p.a) + std::abs(p.d)) {
            // A take recorded on its side is shown whole and unsquashed, centred: stretched
            // over a landscape canvas, a square of it would come out three times as wide.
            sx = sy = std::min(sx, sy);
            left = (out.width - shown_width * sx) / 2;
            top = (out.height - shown_height * sy) / 2;
        }
        // The x scale applies to a, c and tx and the y scale to b, d and ty, because scaling
        // follows the preferred matrix. Subtracting the minimum moves the box to the origin before
        // the centring offset is added.
        return {p.a * sx, p.b * sy, p.c * sx, p.d * sy, (p.tx - min_x) * sx + left, (p.ty - min_y) * sy + top};
    }

    // The width over the height of a source as it is shown: its stored size is the
    // stream's own, which a take recorded on its side shows the other way round (earlier
    // builds stored it as shown; then it stands). A file that cannot be read fails as
    // placing its pictures would.
    Result<double> shown_aspect(const Source& source) {
        const double stored = source.width / source.height;
        const auto info = TRY(media.first_track(source.path, MediaType::video, stop));
        // A half turn keeps the aspect. A missing track is not reported here, since pictures()
        // looks it up again for the clip and fails there.
        if (!info || info->clockwise_turns % 2 == 0) return stored;
        // Compares orientation alone, so the sizes need not agree exactly. For a turned 1920 x
        // 1080 stream, a stored 1920 x 1080 becomes 0.5625, while a stored 1080 x 1920 is kept.
        const bool stored_as_coded = (stored > 1) == (info->width > info->height);
        return stored_as_coded ? 1 / stored : stored;
    }

    Result<void> canvas() {
        const auto& sources = document.sources;
        double height = 1080;
        if (!sources.empty()) {
            double largest = 0;
            for (const Source& s : sources) largest = std::max(largest, std::isnan(s.height) ? 0.0 : s.height);
            // The tallest source sets the height within these bounds: 240 becomes 360 and 4320
            // becomes 2160. Without sources it stays 1080.
            height = std::clamp(largest, 360.0, 2160.0);
        }
        double aspect = 16.0 / 9.0;
        if (out.uses_compositor && document.style) {
            std::optional<double> chosen = aspect_from_text(document.style->aspect_ratio);
            if (!chosen || !usable_aspect(*chosen, height)) {
                // An unusable choice falls back to the shape of the first clip's source, and if
                // that is unusable too, to 16:9.
                chosen.reset();
                if (!document.clips.empty()) {
                    auto first = std::find_if(sources.begin(), sources.end(), [&](const Source& s) {
                        return s.id == document.clips.front().source_id;
                    });
                    if (first != sources.end()) {
                        const double shown = TRY(shown_aspect(*first));
                        if (usable_aspect(shown, height)) chosen = shown;
                    }
                }
            }
            if (chosen) aspect = *chosen;
        }
        out.width = even_side(aspect, height);
        out.height = static_cast<int>(2 * std::round(height / 2));

        double fps = 0;
        for (const Source& s : sources) fps = std::max(fps, std::isnan(s.fps) ? 0.0 : s.fps);
        // The fastest source decides, held between 30 and 60: 24 gives 30, 59.94 gives 60 and 120
        // gives 60.
        out.frame_rate = sources.empty() || fps < 30 ? 30 : static_cast<int>(std::round(std::min(fps, 60.0)));
        return {};
    }

    Result<void> pictures(double audio_end) {
        const int screen[2] = {1, 2};
        for (int id : screen) out.video_tracks.push_back({id, MediaType::video, {}});
        if (out.uses_compositor) {
            for (int id : {3, 4}) out.video_tracks.push_back({id, MediaType::video, {}});
        }
        // A webcam can turn the compositor on in a document without a style; the clips then still
        // get standard instructions.
        const bool drawn = out.uses_compositor && document.style.has_value();
        const std::vector<PreviewZoom> no_zooms;
        double cursor = 0;
        for (std::size_t i = 0; i < document.clips.size(); ++i) {
            const Clip& clip = document.clips[i];
            if (shows_gap(clip, document)) {
                Instruction gap;
                // The gap keeps screen_track at 0, which is how describe() tells it from a clip,
                // since track ids start at 1.
                gap.kind = Instruction::Kind::compositor;
                gap.at = ticks(cursor);
                gap.duration = ticks(cursor + clip.gap_before) - gap.at;
                gap.style = *document.style;
                gap.start = cursor;
                gap.source_in = gap.source_out = 0;
                out.instructions.push_back(std::move(gap));
                cursor += clip.gap_before;
            }
            const TrackInfo info = TRY(track(clip.source_id, MediaType::video));
            out.turns[clip.source_id] = info.clockwise_turns;
            // Neighbouring clips alternate between the two screen tracks, and their webcam
            // pictures between tracks 3 and 4 in step with them.
            Track& screen_track = out.video_tracks[i % 2];
            double d = (clip.out - clip.in) / clip.speed;
            // The last clip is stretched to cover sound that outlasts it: a 5 s clip under 8 s of
            // sound gets d = 8, and insert_picture holds its last frame for 3 s.
            if (i + 1 == document.clips.size() && d <= audio_end - cursor) d = audio_end - cursor;
            TRY(insert_picture(info, screen_track, clip.source_id, clip.in, clip.out, cursor, clip.speed, d));

            Instruction step;
            step.at = ticks(cursor);
            step.duration = ticks(cursor + d) - step.at;
            step.track = screen_track.id;
            step.transform = standard_transform(info);
            if (drawn) {
                // This lookup cannot miss, because track() has already found the same id above.
                const Source* source = assets.at(clip.source_id);
                std::optional<std::int32_t> webcam_track;
                // A clip without webcam settings counts as showing its webcam.
                const bool wanted = !clip.webcam || clip.webcam->visible;
                if (wanted && source->recording && source->recording->webcam) {
                    const std::string& webcam_id = *source->recording->webcam;
                    const TrackInfo camera = TRY(track(webcam_id, MediaType::video));
                    Track& target = out.video_tracks[2 + i % 2];
                    // The webcam is cut with the screen's own in and out points, so both
                    // recordings must share one time origin.
                    TRY(insert_picture(camera, target, webcam_id, clip.in, clip.out, cursor, clip.speed, d));
                    webcam_track = target.id;
                }
                step.kind = Instruction::Kind::compositor;
                step.screen_track = screen_track.id;
                step.webcam_track = webcam_track;
                step.webcam = clip.webcam.value_or(WebcamStyle{});
                step.style = *document.style;
                step.zooms = document.zooms.value_or(no_zooms);
                step.path = CameraPath(source->cursor.value_or(std::vector<PreviewPoint>{}));
                step.start = cursor;
                step.source_in = clip.in;
                step.source_out = clip.out;
                step.speed = clip.speed;
            }
            if (step.duration > 0) out.instructions.push_back(std::move(step));
            // Advances by the clip's own length, not by the stretched d; the duration below takes
            // the sound's end into account separately.
            cursor += (clip.out - clip.in) / clip.speed;
        }
        out.duration = std::max(cursor, audio_end);
        return {};
    }

    Result<void> sounds() {
        std::vector<const Sound*> order;
        for (const Sound& s : document.audio_clips) order.push_back(&s);
        // Filling lanes in one pass needs the sounds in order of start. Sorting pointers leaves
        // the document untouched, and the stable sort keeps its order for equal starts.
        std::stable_sort(order.begin(), order.end(), [](const Sound* a, const Sound* b) { return a->start < b->start; });
        // Audio ids continue after the video tracks: from 3 without the compositor, from 5 with
        // it.
        std::int32_t next_id = static_cast<std::int32_t>(out.video_tracks.size()) + 1;
        for (const Sound* sound : order) {
            // Silent sounds, and a NaN volume, get no lane and no lookup, though their ends still
            // count towards the timeline's length in compose().
            if (!(sound->volume > 0)) continue;
            TRY(track(sound->source_id, MediaType::audio));
            // Takes the first lane that is free again: sounds at 0-3, 2-5 and 3-4 s go to lanes
            // one, two and one. The microsecond of tolerance lets sounds that touch share a lane
            // despite rounding errors.
            auto lane = std::find_if(out.lanes.begin(), out.lanes.end(),
                                     [&](const AudioLane& l) { return l.end <= sound->start + 0.000001; });
            if (lane == out.lanes.end()) {
                out.lanes.push_back({{next_id++, MediaType::audio, {}}, 0, {}});
                // push_back may move the lanes in memory, so the iterator is taken afresh.
                lane = out.lanes.end() - 1;
            }
            const double length = (sound->out - sound->in) / sound->speed;
            place(lane->track, sound->source_id, sound->in, sound->out - sound->in, sound->start, sound->start + length);
            lane->volumes.push_back({ticks(sound->start), sound->volume});
            lane->end = sound->start + length;
        }
        return {};
    }
};

nlohmann::json segments_json(const Track& track) {
    auto list = nlohmann::json::array();
    for (const Segment& s : track.segments) {
        list.push_back({{"sourceId", s.source_id},
                        {"at", s.at},
                        {"duration", s.duration},
                        {"sourceStart", s.source_start},
                        {"sourceDuration", s.source_duration}});
    }
    return list;
}

// Where the timeline ends, worked out in floating point before anything is counted in
// ticks: a stretch of slow clips or a sound placed far out could otherwise give tick
// counts whose sums no 64-bit integer holds.
Result<void> check_extent(const Document& document) {
    const auto too_long = [] {
        return fail(std::string("The timeline would last longer than ") + latest_timeline_time_text +
                    ", which the preview cannot play.");
    };
    double cursor = 0;
    for (const Clip& c : document.clips) {
        // Uses the same gap rule as pictures(), so the length checked is the length built.
        if (shows_gap(c, document)) cursor += c.gap_before;
        cursor += (c.out - c.in) / c.speed;
        // Written as a negated comparison so that a NaN position fails as well.
        if (!(cursor <= latest_time)) return too_long();
    }
    for (const Sound& s : document.audio_clips) {
        if (!(s.start + (s.out - s.in) / s.speed <= latest_time)) return too_long();
    }
    return {};
}

}  // namespace

// Common frame lengths come out whole: 1/60 s is 1000 ticks and 1/25 s is 2400. Halves round away
// from zero.
Ticks ticks(double seconds) { return static_cast<Ticks>(std::llround(seconds * timescale)); }

// Binary search for the last segment starting at or before `t`, so segments must be sorted by
// start. The end is exclusive: a segment at 0 lasting 2000 holds tick 1999 but not 2000. The
// pointer is good until the segments change.
const Segment* Track::at(Ticks t) const {
    auto it = std::upper_bound(segments.begin(), segments.end(), t,
                               [](Ticks time, const Segment& s) { return time < s.at; });
    if (it == segments.begin()) return nullptr;
    --it;
    return t < it->at + it->duration ? &*it : nullptr;
}

const Track* Composition::video_track(std::int32_t id) const {
    for (const Track& t : video_tracks) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

// Searching from the back matches compose(), whose id map lets a later source overwrite an earlier
// one.
const Source* Composition::source(const std::string& id) const {
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

Result<Composition> compose(const Document& document, MediaCatalog& media, std::stop_token stop) {
    TRY(check_extent(document));
    Builder b{document, media, stop, {}, {}};
    for (const Source& s : document.sources) b.assets[s.id] = &s;
    b.out.sources = document.sources;
    for (const Source& s : document.sources) {
        // One source naming a webcam is enough, even if no clip uses that source.
        if (s.recording && s.recording->webcam) b.out.uses_compositor = true;
    }
    // A gap is drawn in the frame style; without one the clips follow each other as if
    // it were not there, and a gap below the timeline's resolution (a remainder of the
    // arithmetic that placed the clips) is none either.
    for (const Clip& c : document.clips) {
        if (shows_gap(c, document)) b.out.uses_compositor = true;
    }
    TRY(b.canvas());

    double audio_end = 0;
    if (!document.audio_clips.empty()) {
        // Starting from minus infinity keeps the true latest end even when it is negative; without
        // sounds the value stays 0.
        audio_end = -std::numeric_limits<double>::infinity();
        for (const Sound& s : document.audio_clips) audio_end = std::max(audio_end, s.start + (s.out - s.in) / s.speed);
    }
    TRY(b.pictures(audio_end));
    TRY(b.sounds());
    // `out` is a member, not a local variable, so without the move it would be copied.
    return std::move(b.out);
}

nlohmann::json describe(const Composition& c) {
    nlohmann::json tracks = nlohmann::json::array();
    // These names go by position and match the order in which pictures() adds its two or four
    // tracks.
    const char* names[4] = {"screen A", "screen B", "webcam A", "webcam B"};
    for (std::size_t i = 0; i < c.video_tracks.size(); ++i) {
        tracks.push_back({{"id", c.video_tracks[i].id}, {"name", names[i]}, {"segments", segments_json(c.video_tracks[i])}});
    }
    nlohmann::json instructions = nlohmann::json::array();
    for (const Instruction& step : c.instructions) {
        nlohmann::json j{{"at", step.at}, {"duration", step.duration}};
        if (step.kind == Instruction::Kind::standard) {
            j["kind"] = "standard";
            j["track"] = step.track;
        } else {
            j["kind"] = step.screen_track == 0 ? "gap" : "compositor";
            j["screenTrack"] = step.screen_track;
            j["webcamTrack"] = step.webcam_track ? nlohmann::json(*step.webcam_track) : nlohmann::json();
            // These times and the speed come straight from the instruction in seconds, unlike `at`
            // and `duration` above, which are ticks. The lane ends and the overall duration below
            // are in seconds too.
            j["start"] = step.start;
            j["sourceIn"] = step.source_in;
            j["sourceOut"] = step.source_out;
            j["speed"] = step.speed;
            j["zooms"] = step.zooms.size();
            j["webcam"] = {{"visible", step.webcam.visible}, {"mirror", step.webcam.mirror},
                           {"size", step.webcam.size},       {"x", step.webcam.x},
                           {"y", step.webcam.y},             {"roundness", step.webcam.roundness}};
        }
        instructions.push_back(std::move(j));
    }
    nlohmann::json lanes = nlohmann::json::array();
    for (const AudioLane& lane : c.lanes) {
        nlohmann::json volumes = nlohmann::json::array();
        for (const VolumeChange& v : lane.volumes) volumes.push_back({{"at", v.at}, {"volume", v.volume}});
        lanes.push_back({{"track", lane.track.id}, {"end", lane.end}, {"segments", segments_json(lane.track)},
                         {"volumes", volumes}});
    }
    return {{"width", c.width},
            {"height", c.height},
            {"frameRate", c.frame_rate},
            {"compositor", c.uses_compositor},
            {"duration", c.duration},
            {"timescale", timescale},
            {"videoTracks", tracks},
            {"instructions", instructions},
            {"audioLanes", lanes}};
}

}  // namespace quorvelle::playback
