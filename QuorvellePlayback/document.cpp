/*
 * Turns the JSON text of a project into a Document, or into a failure whose message names what was
 * wrong. The raw text is first checked for depth, then parsed, then walked by one Reader that the
 * read functions share by reference. A failed read does not stop its caller: it records the
 * failure and hands back a placeholder such as 0 or an empty text. The values may therefore be
 * used only after the Reader has been asked whether it failed, and the timing checks on clips and
 * sounds come after that.
 */
#include "document.h"

#include <cmath>

#include "nesting.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

// Walks one JSON value with the key path of what it reads, so that a failure can say
// which key was wrong. The first failure is kept and ends the read.
class Reader {
public:
    // A text given here makes the reader count as failed from the start, as the message is itself
    // the failure state.
    explicit Reader(std::string failure_slot = {}) : failure_(std::move(failure_slot)) {}

    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // The member `key` of `object`, or null when it is absent or JSON null.
    const Json* member(const Json& object, const std::string& key) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return nullptr;
        // Points into the parsed tree, so it holds only while that tree lives unchanged.
        return &*it;
    }

    // An explicit null is reported as missing too, since member() treats it like an absent key.
    const Json* required(const Json& object, const std::string& path, const std::string& key) {
        const Json* value = member(object, key);
        if (!value) fail_with(join(path, key) + " is missing");
        return value;
    }

    double number(const Json& object, const std::string& path, const std::string& key) {
        const Json* value = required(object, path, key);
        if (!value) return 0;
        // True for whole numbers and fractions alike, so 30 and 30.0 both read as the double 30.
        if (!value->is_number()) {
            fail_with(join(path, key) + " must be a number");
            return 0;
        }
        return value->get<double>();
    }

    bool boolean(const Json& object, const std::string& path, const std::string& key) {
        const Json* value = required(object, path, key);
        if (!value) return false;
        if (!value->is_boolean()) {
            fail_with(join(path, key) + " must be true or false");
            return false;
        }
        return value->get<bool>();
    }

    std::string text(const Json& object, const std::string& path, const std::string& key) {
        const Json* value = required(object, path, key);
        if (!value) return {};
        if (!value->is_string()) {
            fail_with(join(path, key) + " must be text");
            return {};
        }
        return value->get<std::string>();
    }

    // Absent and wrongly typed both give nullopt; only the second records a failure, so failed()
    // tells them apart.
    std::optional<std::string> optional_text(const Json& object, const std::string& path, const std::string& key) {
        const Json* value = member(object, key);
        if (!value) return std::nullopt;
        if (!value->is_string()) {
            fail_with(join(path, key) + " must be text");
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    // An object member; null when absent (and then a failure when `needed`).
    const Json* object(const Json& parent, const std::string& path, const std::string& key, bool needed) {
        const Json* value = needed ? required(parent, path, key) : member(parent, key);
        if (value && !value->is_object()) {
            fail_with(join(path, key) + " must be an object");
            return nullptr;
        }
        return value;
    }

    // An absent list gives an empty one without a failure; a caller that needs the key has to ask
    // required() for it. `read_one` gets each item with its path, such as "clips[2]" for the third
    // clip.
    template <class T, class ReadOne>
    std::vector<T> list(const Json& parent, const std::string& path, const std::string& key, ReadOne read_one) {
        std::vector<T> items;
        const Json* value = member(parent, key);
        if (!value) return items;
        if (!value->is_array()) {
            fail_with(join(path, key) + " must be a list");
            return items;
        }
        // Testing failed() on each round ends the list at the first bad item. That item has been
        // added by then, partly filled with placeholders, so a list read in a failed state must be
        // dropped.
        for (std::size_t i = 0; i < value->size() && !failed(); ++i) {
            const std::string item_path = join(path, key) + "[" + std::to_string(i) + "]";
            const Json& item = (*value)[i];
            if (!item.is_object()) {
                fail_with(item_path + " must be an object");
                break;
            }
            items.push_back(read_one(item, item_path));
        }
        return items;
    }

    void fail_with(const std::string& what) {
        // Later failures are ignored, because reading goes on after the first one and the message
        // should name the key that went wrong first.
        if (failure_.empty()) failure_ = "The project could not be read: " + what + ".";
    }

private:
    static std::string join(const std::string& path, const std::string& key) {
        // "clips[2].webcam" and "size" give "clips[2].webcam.size"; at the top level the path is
        // empty and the key stands alone, without a leading dot.
        return path.empty() ? key : path + "." + key;
    }

    std::string failure_;
};

PreviewPoint read_point(Reader& r, const Json& j, const std::string& path) {
    // The values go in by position, so their order has to match PreviewPoint. Braces evaluate from
    // left to right, so a point lacking both t and x is reported for t.
    return {r.number(j, path, "t"), r.number(j, path, "x"), r.number(j, path, "y")};
}

Source read_source(Reader& r, const Json& j, const std::string& path) {
    Source s;
    s.id = r.text(j, path, "id");
    s.path = r.text(j, path, "path");
    s.fps = r.number(j, path, "fps");
    s.width = r.number(j, path, "width");
    s.height = r.number(j, path, "height");
    // The object may be absent, and so may both of its keys: an empty recording object still sets
    // the tracks, with neither named.
    if (const Json* recording = r.object(j, path, "recording", false)) {
        const std::string sub = path + ".recording";
        s.recording = CaptureTracks{r.optional_text(*recording, sub, "microphone"),
                                    r.optional_text(*recording, sub, "webcam")};
    }
    // Without this test an absent key would assign an empty list; with it the field keeps its
    // initial value.
    if (r.member(j, "cursor")) {
        s.cursor = r.list<PreviewPoint>(j, path, "cursor",
                                        [&](const Json& p, const std::string& at) { return read_point(r, p, at); });
    }
    return s;
}

WebcamStyle read_webcam(Reader& r, const Json& j, const std::string& path) {
    WebcamStyle w;
    w.visible = r.boolean(j, path, "visible");
    w.mirror = r.boolean(j, path, "mirror");
    w.size = r.number(j, path, "size");
    w.x = r.number(j, path, "x");
    w.y = r.number(j, path, "y");
    w.roundness = r.number(j, path, "roundness");
    return w;
}

Clip read_clip(Reader& r, const Json& j, const std::string& path) {
    Clip c;
    // A clip may leave out its webcam style, but once the object is there all of its keys are
    // required.
    if (const Json* webcam = r.object(j, path, "webcam", false)) c.webcam = read_webcam(r, *webcam, path + ".webcam");
    if (r.member(j, "gapBefore")) c.gap_before = r.number(j, path, "gapBefore");
    c.source_id = r.text(j, path, "sourceId");
    c.in = r.number(j, path, "in");
    c.out = r.number(j, path, "out");
    c.speed = r.number(j, path, "speed");
    return c;
}

Sound read_sound(Reader& r, const Json& j, const std::string& path) {
    Sound s;
    s.source_id = r.text(j, path, "sourceId");
    s.start = r.number(j, path, "start");
    s.in = r.number(j, path, "in");
    s.out = r.number(j, path, "out");
    s.speed = r.number(j, path, "speed");
    s.volume = static_cast<float>(r.number(j, path, "volume"));
    return s;
}

PreviewZoom read_zoom(Reader& r, const Json& j, const std::string& path) {
    PreviewZoom z;
    z.start = r.number(j, path, "start");
    z.end = r.number(j, path, "end");
    z.scale = r.number(j, path, "scale");
    z.x = r.number(j, path, "x");
    z.y = r.number(j, path, "y");
    z.follow = r.boolean(j, path, "follow");
    return z;
}

// The path is fixed, since a project has a single style at its top level.
PreviewStyle read_style(Reader& r, const Json& j) {
    PreviewStyle s;
    s.background = r.text(j, "style", "background");
    s.padding = r.number(j, "style", "padding");
    s.radius = r.number(j, "style", "radius");
    s.shadow = r.number(j, "style", "shadow");
    s.aspect_ratio = r.text(j, "style", "aspectRatio");
    return s;
}

bool finite(std::initializer_list<double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// A clip or sound that would give an endless or backwards range on the timeline. The
// durations (out - in) / speed must stay finite and non-negative.
Result<void> check_timing(const char* what, std::size_t index, std::initializer_list<double> times, double in,
                          double out, double speed) {
    // Messages count from 1, so index 0 is "clip 1" here, while the Reader's paths call the same
    // item "clips[0]".
    const std::size_t number = index + 1;
    // Has to come before the range test below: a NaN compares false with everything and would pass
    // it.
    if (!finite(times) || !std::isfinite(speed)) {
        return fail(fmt::format("The times of {} {} must be finite numbers.", what, number));
    }
    for (double t : times) {
        // The magnitude is tested, so times far before 0 are refused as well.
        if (std::abs(t) > latest_time) {
            return fail(fmt::format("The times of {} {} lie beyond {}, which the preview cannot play.", what,
                                    number, latest_timeline_time_text));
        }
    }
    // The edits' bounds: beyond them a sound's stretch costs more time than it plays.
    if (!(speed >= slowest_speed && speed <= fastest_speed)) {
        return fail(fmt::format("The speed of {} {} must be between {} and {}.", what, number, slowest_speed,
                                fastest_speed));
    }
    // Finite ends can still give an endless length: 1e308 - (-1e308) overflows.
    if (!std::isfinite((out - in) / speed)) {
        return fail(fmt::format("The times of {} {} must be finite numbers.", what, number));
    }
    // Equal points pass: in 2 and out 2 is an empty range, while in 5 and out 3 is refused.
    if (out < in) return fail(fmt::format("The out point of {} {} lies before its in point.", what, number));
    return {};
}

}  // namespace

Result<Document> read_document(std::string_view json_text) {
    // Measured on the text itself, so a project nested too deeply is refused before a tree is
    // built from it.
    if (nests_deeper_than(json_text, project_depth_limit)) {
        return fail(fmt::format("The project could not be read: it nests deeper than {} levels.", project_depth_limit));
    }
    // The last argument turns exceptions off; malformed text then comes back as a discarded value,
    // tested next.
    Json root = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (root.is_discarded()) return fail("The project could not be read: it is not valid JSON.");
    Reader r;
    if (!root.is_object()) return fail("The project could not be read: it is not a JSON object.");

    Document d;
    // list() accepts an absent key, so presence is settled here. With both clips and audioClips
    // missing, the message names clips, the earlier in this order.
    for (const char* key : {"sources", "clips", "audioClips"}) r.required(root, "", key);
    d.sources = r.list<Source>(root, "", "sources", [&](const Json& j, const std::string& at) { return read_source(r, j, at); });
    d.clips = r.list<Clip>(root, "", "clips", [&](const Json& j, const std::string& at) { return read_clip(r, j, at); });
    d.audio_clips =
        r.list<Sound>(root, "", "audioClips", [&](const Json& j, const std::string& at) { return read_sound(r, j, at); });
    if (const Json* style = r.object(root, "", "style", false)) d.style = read_style(r, *style);
    if (r.member(root, "zooms")) {
        d.zooms = r.list<PreviewZoom>(root, "", "zooms", [&](const Json& j, const std::string& at) { return read_zoom(r, j, at); });
    }
    // Must precede the timing checks, which would otherwise judge placeholder zeros as real times
    // and hide the key that was at fault.
    if (r.failed()) return fail(r.failure());

    for (std::size_t i = 0; i < d.clips.size(); ++i) {
        const Clip& c = d.clips[i];
        // The gap has to be finite and within the time limit like the ends, but plays no part in
        // the length. TRY returns the first failure, so the earliest bad clip is the one reported.
        TRY(check_timing("clip", i, {c.in, c.out, c.gap_before}, c.in, c.out, c.speed));
    }
    for (std::size_t i = 0; i < d.audio_clips.size(); ++i) {
        const Sound& s = d.audio_clips[i];
        // The start is bounded in the same way, separately from the length; sounds are reached
        // only when every clip has passed.
        TRY(check_timing("audio clip", i, {s.start, s.in, s.out}, s.in, s.out, s.speed));
    }
    return d;
}

}  // namespace quorvelle::playback
