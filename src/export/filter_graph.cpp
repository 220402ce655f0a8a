#include "export/filter_graph.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>

#include "common/utf8.h"
#include "model/timeline.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/scene.h"

namespace quorvelle::exports {
namespace {

std::string six(double value) { return process::fixed(value, 6); }
using process::whole;

constexpr const char* scale_flags = ":flags=lanczos+accurate_rnd+full_chroma_int";
// Scaling of every frame: the cheapest filter whose pictures hold against the reference
// exports (bilinear blurs edges past what they allow, a GIF's palette most of all), and
// none of the slow exact-rounding paths.
constexpr const char* content_flags = ":flags=bicubic";
constexpr const char* enlarging_flags = content_flags;

// The content's pixel format until it is laid on the canvas.
std::string content_format(const frame::Geometry& geometry) {
    return geometry.content_x % 2 || geometry.content_y % 2 ? "yuv444p" : "yuv420p";
}

std::uint8_t channel(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

// The zooms' fallback chains. The first zoom in project order wins where zooms overlap.
struct ZoomParts {
    std::string between;  // between(t,start,end)
    std::string z, x, y;  // the zoom's value where it applies
};

// if(b0,v0,if(b1,v1,…default)) with one if( per zoom.
std::string plain_chain(const std::vector<ZoomParts>& parts, std::string ZoomParts::*value, const std::string& fallback) {
    std::string expression = fallback;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        expression = "if(" + it->between + "," + (*it).*value + "," + expression + ")";
    }
    return expression;
}

// The same values with nesting that grows with the logarithm of the zoom count: the
// first half is chosen when any of its zooms applies, else the second half.
std::string balanced_chain(const std::vector<ZoomParts>& parts, std::size_t lo, std::size_t hi,
                           std::string ZoomParts::*value, const std::string& fallback) {
    if (hi - lo == 1) return "if(" + parts[lo].between + "," + parts[lo].*value + "," + fallback + ")";
    std::size_t mid = lo + (hi - lo) / 2;
    std::vector<std::string> any;
    for (std::size_t i = lo; i < mid; ++i) any.push_back(parts[i].between);
    return "if(gt(" + anchor_expr(any) + ",0)," + balanced_chain(parts, lo, mid, value, fallback) + "," +
           balanced_chain(parts, mid, hi, value, fallback) + ")";
}

std::string chain(const std::vector<ZoomParts>& parts, std::string ZoomParts::*value, const std::string& fallback) {
    if (parts.size() <= plain_zoom_limit) return plain_chain(parts, value, fallback);
    return balanced_chain(parts, 0, parts.size(), value, fallback);
}

Result<void> write_picture(const std::filesystem::path& path, const std::string& header,
                           const std::vector<std::uint8_t>& bytes) {
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(header.data(), static_cast<std::streamsize>(header.size()));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file.close();
    }
    if (!file) return fail(os_error(errno ? errno : EIO));
    return {};
}

}  // namespace

std::string anchor_expr(const std::vector<std::string>& terms) {
    if (terms.empty()) return "0";
    std::vector<std::string> level = terms;
    while (level.size() > 1) {
        std::vector<std::string> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back("(" + level[i] + "+" + level[i + 1] + ")");
        if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
        level = std::move(next);
    }
    return level.front();
}

std::string zoom_anchor(const model::Zoom& zoom, const model::Clip& clip, const model::Source& source,
                        std::uint32_t fps, double clip_start, int axis, double origin) {
    if (!zoom.follow) return six(axis == 0 ? zoom.x : zoom.y);
    const auto& recorded = *source.cursor;
    if (recorded.empty()) return six(0.5);

    const double d = (clip.out - clip.in) / clip.speed;
    const double a = std::max(zoom.start - clip_start, 0.0);
    const double length = std::min(zoom.end - clip_start, d) - a;
    const std::size_t steps =
        static_cast<std::size_t>(std::min(std::max(std::ceil(length * fps), 2.0), 3600.0));
    const auto smoothed = model::smooth_cursor(recorded, clip.speed);
    auto value_at = [&](double tau) {
        const double source_time = clip.in + tau * clip.speed;
        const double level = render::scene::zoom_level(zoom, tau + clip_start);
        auto c = model::cursor_at(smoothed, source_time);
        auto k = model::cursor_at(recorded, source_time);
        return axis == 0 ? render::scene::follow_centre(c.first, k.first, level)
                         : render::scene::follow_centre(c.second, k.second, level);
    };

    std::vector<std::string> terms{six(value_at(a))};
    const std::string frame_rate = whole(fps);
    double previous_tau = a;
    double previous = value_at(a);
    for (std::size_t i = 0; i < steps; ++i) {
        const double tau = a + length * static_cast<double>(i + 1) / static_cast<double>(steps);
        const double value = value_at(tau);
        if (std::abs(value - previous) > 0.000001) {
            terms.push_back("(" + six(value - previous) + ")*clip((on/" + frame_rate + "-" + six(previous_tau - origin) +
                            ")/" + six(tau - previous_tau) + ",0,1)");
        }
        previous_tau = tau;
        previous = value;
    }
    return anchor_expr(terms);
}

std::vector<Piece> clip_pieces(const model::Project& project, double clip_start, std::int64_t frames,
                               std::uint32_t fps) {
    // Frames whose output time lies within a zoom's span (a hair of rounding either side).
    struct Span {
        std::int64_t first, last;
    };
    std::vector<Span> spans;
    for (const auto& zoom : project.zooms) {
        const double first = std::ceil((zoom.start - clip_start) * fps - 1e-6);
        const double last = std::floor((zoom.end - clip_start) * fps + 1e-6);
        if (!(first <= last) || last < 0 || first > double(frames - 1)) continue;
        spans.push_back({std::max<std::int64_t>(static_cast<std::int64_t>(first), 0),
                         std::min<std::int64_t>(static_cast<std::int64_t>(last), frames - 1)});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<Span> merged;
    for (const Span& span : spans) {
        if (!merged.empty() && span.first <= merged.back().last + 1) {
            merged.back().last = std::max(merged.back().last, span.last);
        } else {
            merged.push_back(span);
        }
    }
    // Every piece is one more branch that each frame of the clip passes through, so many
    // short zooms would cost more than zooming the whole clip. Beyond a few zoomed pieces,
    // the two closest are joined (the frames between them go through the zoom at level 1).
    constexpr std::size_t most_zoomed_pieces = 4;
    while (merged.size() > most_zoomed_pieces) {
        std::size_t closest = 0;
        for (std::size_t i = 1; i + 1 < merged.size(); ++i) {
            if (merged[i + 1].first - merged[i].last < merged[closest + 1].first - merged[closest].last) closest = i;
        }
        merged[closest].last = merged[closest + 1].last;
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
    }

    std::vector<Piece> pieces;
    std::int64_t at = 0;
    for (const Span& span : merged) {
        if (span.first > at) pieces.push_back({at, span.first - at, {}});
        Piece zoomed{span.first, span.last - span.first + 1, {}};
        const double from = clip_start + double(span.first) / fps;
        const double to = clip_start + double(span.last) / fps;
        for (const auto& zoom : project.zooms) {
            if (zoom.start <= to + 1e-6 && from - 1e-6 <= zoom.end) zoomed.zooms.push_back(&zoom);
        }
        pieces.push_back(std::move(zoomed));
        at = span.last + 1;
    }
    if (at < frames) pieces.push_back({at, frames - at, {}});
    return pieces;
}

namespace {

// Content-size frames for one piece, from frames at the output rate.
std::string piece_chain(const Piece& piece, const model::Clip& clip, const model::Source& source,
                        std::uint32_t fps, const frame::Geometry& geometry, double clip_start, const std::string& matrix) {
    const std::string cw = whole(geometry.content_width), ch = whole(geometry.content_height);
    // The frames stay YUV throughout, in 4:2:0 unless the content sits on an odd pixel of
    // the canvas (it is then moved by whole chroma samples, which needs full-resolution
    // chroma until it is in place). One scaling step brings the source to the content
    // size and TV range; the source's matrix becomes BT.709 on the smaller of the two
    // pictures: after scaling down, before scaling up.
    const std::string format = content_format(geometry);
    // Only the matrix changes (primaries, transfer and range stay), which the colorspace
    // filter does in one fast step on every core.
    const std::string to_709 =
        matrix.empty() ? std::string()
                       : ",colorspace=ispace=" + matrix +
                             ":space=bt709:iprimaries=bt709:primaries=bt709:itrc=bt709:trc=bt709:irange=tv:range=tv";
    const bool smaller = std::uint64_t(geometry.content_width) * geometry.content_height <=
                         std::uint64_t(source.width) * source.height;
    // Before anything else reads a frame's size, frames of another size (a recording
    // whose size changes part-way) are brought to the source's own: the first step
    // scales, or a scale to the source size leads (it passes frames of that size as they are).
    // The matrix step reads TV range, so that scale brings a full-range source to TV range
    // too: left to itself it keeps a full-range format (yuvj) and its levels.
    // The matrix step takes even sides only; a source of an odd side has it after scaling,
    // on the content's (even) sides, as the encoder takes them.
    const bool odd = source.width % 2 || source.height % 2;
    const std::string to_709_first =
        to_709.empty() || odd ? std::string()
                              : "scale=" + whole(source.width) + ":" + whole(source.height) + content_flags +
                                    ":out_range=tv,format=yuv420p" + to_709 + ",";
    const std::string to_709_after = odd ? to_709 : std::string();
    if (piece.zooms.empty()) {
        const std::string scaled =
            "scale=" + cw + ":" + ch + (smaller ? content_flags : enlarging_flags) + ":out_range=tv,format=" + format;
        return (smaller || odd ? scaled + to_709 : to_709_first + scaled) + ",setsar=1";
    }

    const std::string frame_rate = whole(fps);
    const double origin = double(piece.first) / fps;
    const std::string t = "on/" + frame_rate + "+" + six(clip_start + origin);
    std::vector<ZoomParts> parts;
    for (const model::Zoom* zoom : piece.zooms) {
        // The GPU path's ramp (render::scene::zoom_level) written as an expression:
        // smootherstep over min(0.4 × length, 0.9) s at each end. The live preview eases
        // on purpose with a ramp of its own (smoothstep over min(length / 2, 0.45) s,
        // QuorvellePlayback/camera_path.cpp): preview and export are not meant to match
        // frame for frame while a zoom eases, and neither is to be brought in line.
        const double ramp = std::min((zoom->end - zoom->start) * 0.4, 0.9);
        const std::string u = "clip(((" + t + ")-" + six(zoom->start) + ")/" + six(ramp) + ",0,1)";
        const std::string v = "clip((" + six(zoom->end) + "-(" + t + "))/" + six(ramp) + ",0,1)";
        const std::string e = "(" + u + "*" + u + "*" + u + "*(" + u + "*(" + u + "*6-15)+10))*(" + v + "*" + v +
                              "*" + v + "*(" + v + "*(" + v + "*6-15)+10))";
        ZoomParts part;
        part.between = "between(" + t + "," + six(zoom->start) + "," + six(zoom->end) + ")";
        part.z = "1+(" + six(zoom->scale) + "-1)*(" + e + ")";
        part.x = zoom_anchor(*zoom, clip, source, fps, clip_start, 0, origin);
        part.y = zoom_anchor(*zoom, clip, source, fps, clip_start, 1, origin);
        parts.push_back(std::move(part));
    }
    const std::string z = chain(parts, &ZoomParts::z, "1");
    const std::string x = chain(parts, &ZoomParts::x, "0.5");
    const std::string y = chain(parts, &ZoomParts::y, "0.5");
    // The zoom crops from a picture of twice the content size, so that its view may move
    // by half a pixel of the output; it scales its view straight to the content size.
    const std::string cw2 = whole(2ull * geometry.content_width), ch2 = whole(2ull * geometry.content_height);
    return to_709_first + "scale=" + cw2 + ":" + ch2 + enlarging_flags +
           ":out_range=tv,format=" + format + to_709_after + ",zoompan=z='" + z + "':x='(iw-iw/zoom)*(" + x + ")':y='(ih-ih/zoom)*(" +
           y + ")':d=1:s=" + cw + "x" + ch + ":fps=" + frame_rate + ",setsar=1";
}

// The window's frames of the stream `from`, each the source frame on screen at its source
// time, exactly the window's count (the last one repeated when the source ends early).
// The padding is bounded: a stream that gives no frame at all ends the clip empty instead
// of waiting for ever for a frame to repeat. A window's frames are timed from its own
// first frame on the whole clip's timeline, so a window shows exactly the source frames
// the whole clip shows there.
std::string timed_head(const std::string& from, const SourceTiming& timing, double speed, std::uint32_t fps,
                       const FrameWindow& window) {
    const std::string count = whole(static_cast<std::uint64_t>(window.count));
    return "[" + from + "]" + frame::timing_filter(timing.frames, timing.origin, speed, fps) +
           ",tpad=stop_mode=clone:stop=" + count + ",trim=end_frame=" + count;
}

}  // namespace

std::string clip_chain(const model::Project& project, const model::Clip& clip, const model::Source& source,
                       std::uint32_t fps, const frame::Geometry& geometry, double clip_start,
                       const FrameWindow& window, const std::string& from, const std::string& label,
                       const std::string& matrix, const SourceTiming& timing) {
    const std::string head = timed_head(from, timing, clip.speed, fps, window);
    // The whole clip's pieces (where its zooms lie), cut to the window: the zoom of a frame
    // does not depend on where a window starts.
    std::vector<Piece> pieces;
    for (Piece piece : clip_pieces(project, clip_start, window.clip_frames, fps)) {
        const std::int64_t first = std::max(piece.first, window.skip);
        const std::int64_t last = std::min(piece.first + piece.count, window.skip + window.count);
        if (first >= last) continue;
        piece.first = first;
        piece.count = last - first;
        pieces.push_back(std::move(piece));
    }
    if (pieces.size() == 1) {
        return head + "," + piece_chain(pieces[0], clip, source, fps, geometry, clip_start, matrix) + "[" + label + "]";
    }
    // Each piece takes its frames from one copy of the clip's frames; the copies that
    // are not yet needed drop theirs as they pass.
    std::string text = head + ",split=" + whole(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) text += "[" + label + "s" + whole(i) + "]";
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        const std::string from = whole(static_cast<std::uint64_t>(piece.first - window.skip));
        const std::string to = whole(static_cast<std::uint64_t>(piece.first - window.skip + piece.count));
        text += ";[" + label + "s" + whole(i) + "]trim=start_frame=" + from + ":end_frame=" + to +
                ",setpts=PTS-STARTPTS," + piece_chain(piece, clip, source, fps, geometry, clip_start, matrix) + "[" + label +
                "p" + whole(i) + "]";
        joined += "[" + label + "p" + whole(i) + "]";
    }
    return text + ";" + joined + "concat=n=" + whole(pieces.size()) + ":v=1:a=0[" + label + "]";
}

Bubble webcam_bubble(const model::WebcamStyle& style, std::uint32_t canvas_width, std::uint32_t canvas_height) {
    const double w = canvas_width, h = canvas_height;
    const double s = std::min(w, h);
    const double q = s * style.size;
    const double m = 0.035 * s;
    Bubble bubble;
    bubble.mask_side = static_cast<std::uint32_t>(std::max(std::round(q), 2.0));
    bubble.left = m + style.x * (w - q - 2 * m);
    bubble.top = m + style.y * (h - q - 2 * m);
    return bubble;
}

std::string webcam_chain(const model::Clip& clip, std::uint32_t fps, const Bubble& bubble,
                         const FrameWindow& window, const std::string& from, const std::string& label,
                         const SourceTiming& timing) {
    const std::string side = whole(bubble.mask_side);
    return timed_head(from, timing, clip.speed, fps, window) + ",scale=" + side + ":" + side +
           ":force_original_aspect_ratio=increase:flags=lanczos,crop=" + side + ":" + side + "," +
           (clip.webcam.mirror ? "hflip," : "") + "format=rgba,setsar=1[" + label + "]";
}

std::string run_filter(const RunGraph& graph) {
    const std::string rate = whole(graph.fps);
    // A still input is decoded once; its one frame is then repeated by reference at the
    // output rate instead of being read again for every frame.
    // Every stream that meets another (alphamerge, overlay) is stamped with the frame
    // number itself in the time base of one output frame: both sides of a pairing then
    // carry the same exact integer. A time computed in seconds and converted back
    // (N/30/TB) truncates below the integer now and then and pairs a frame with the
    // previous still or content frame.
    const std::string stamp = "settb=1/" + rate + ",setpts=N";
    auto still = [&](std::size_t input, const std::string& convert, const std::string& label) {
        return "[" + whole(input) + ":v]" + convert + "loop=loop=-1:size=1:start=0," + stamp + "[" + label + "];";
    };
    auto joined = [&](const std::vector<std::string>& chains, const std::string& prefix, const std::string& label) {
        std::string text;
        for (const auto& chain : chains) text += chain + ";";
        if (chains.size() == 1) return text + "[" + prefix + "0]" + stamp + "[" + label + "];";
        for (std::size_t i = 0; i < chains.size(); ++i) text += "[" + prefix + whole(i) + "]";
        return text + "concat=n=" + whole(chains.size()) + ":v=1:a=0," + stamp + "[" + label + "];";
    };

    std::string text;
    if (graph.blank) text += "[" + whole(*graph.blank) + ":v]nullsink;";
    for (const auto& split : graph.splits) text += split + ";";
    text += joined(graph.clips, "c", "content");
    if (frame::content_fills_canvas(graph.geometry)) {
        // Nothing of the background shows and the mask keeps every pixel: both go unread.
        text += "[content]format=yuv420p[screen];";
    } else {
        // The background is turned into BT.709 YUV once, before it is repeated.
        text += still(graph.background,
                      "scale=iw:ih" + std::string(scale_flags) + ":out_color_matrix=bt709:out_range=tv,format=yuv420p,",
                      "background");
        text += still(graph.mask, "", "mask");
        // A 4:2:0 overlay starts on even pixels only: content placed on an odd pixel gets a
        // transparent first column or row and starts one pixel earlier. Only the content is
        // brought to 4:2:0 here; the canvas never leaves it.
        const std::uint32_t dx = graph.geometry.content_x % 2, dy = graph.geometry.content_y % 2;
        std::string shift;
        if (dx || dy) {
            // Padded on both sides, so that the size stays even and chroma halves exactly.
            shift = ",pad=" + whole(graph.geometry.content_width + 2 * dx) + ":" +
                    whole(graph.geometry.content_height + 2 * dy) + ":" + whole(dx) + ":" + whole(dy) +
                    ":color=black@0,scale=iw:ih" + content_flags;
        }
        shift += ",format=yuva420p";
        text += "[content][mask]alphamerge" + shift + "[rounded];[background][rounded]overlay=x=" +
                whole(graph.geometry.content_x - dx) + ":y=" + whole(graph.geometry.content_y - dy) +
                ":shortest=1:format=yuv420[screen];";
    }
    std::string last = "screen";
    if (graph.bubble) {
        text += joined(graph.webcams, "w", "camera");
        text += still(graph.webcam_mask, "", "webcammask");
        // The bubble is turned into YUV with the screen's own BT.709 matrix and laid over
        // it in YUV.
        text += "[camera][webcammask]alphamerge,scale=out_color_matrix=bt709:out_range=tv,format=yuva420p[webcam];"
                "[screen][webcam]overlay=x=" +
                process::fixed(graph.bubble->left, 3) + ":y=" + process::fixed(graph.bubble->top, 3) +
                ":shortest=1:format=yuv420[framed];";
        last = "framed";
    }
    if (graph.captions) {
        // The caption pictures are brought to the output rate from the timeline's start,
        // then the run's own frames are taken; after the last picture the video passes.
        text += "[" + whole(*graph.captions) + ":v]fps=" + rate +
                ",trim=start_frame=" + whole(static_cast<std::uint64_t>(graph.first_frame)) + "," + stamp +
                ",format=rgba,scale=out_color_matrix=bt709:out_range=tv,format=yuva420p[caption];[" +
                last + "][caption]overlay=0:0:format=yuv420:eof_action=pass:repeatlast=0[captioned];";
        last = "captioned";
    }
    return text + "[" + last + "]format=yuv420p[video]";
}

std::vector<std::uint8_t> webcam_mask(std::uint32_t side, double roundness) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(side) * side);
    const double half = side / 2.0;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            double d = frame::rounded_distance(x + 0.5, y + 0.5, side, side, half * roundness);
            mask[static_cast<std::size_t>(y) * side + x] =
                static_cast<std::uint8_t>(std::min(std::round(255 * std::min(std::max(0.5 - d, 0.0), 1.0)), 255.0));
        }
    }
    return mask;
}

std::vector<std::uint8_t> background_pixels(const frame::Geometry& g, const model::Style& style) {
    const std::uint32_t w = g.canvas_width, h = g.canvas_height;
    const double unit = std::min(w, h) / 1080.0;
    const auto gradient = frame::background_preset(style.background);
    const double a[3] = {double(gradient.top_left.red), double(gradient.top_left.green), double(gradient.top_left.blue)};
    const double b[3] = {double(gradient.bottom_right.red), double(gradient.bottom_right.green),
                         double(gradient.bottom_right.blue)};
    const double diagonal = w * 0.7071067811865476 + h * 0.7071067811865475;
    const double strength = 0.58 * (style.shadow / 100.0);
    const double blur = 22 * unit;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double m = std::min((x * 0.7071067811865476 + y * 0.7071067811865475) / diagonal, 1.0);
            const double delta =
                std::max(frame::rounded_distance(double(x) - g.content_x, double(y) - g.content_y - 12 * unit,
                                          g.content_width, g.content_height, g.radius),
                         0.0);
            const double shade = 1 - strength * std::exp(-0.5 * (delta / blur) * (delta / blur));
            for (int c = 0; c < 3; ++c) pixels[i++] = channel(((1 - m) * a[c] + m * b[c]) * shade);
        }
    }
    return pixels;
}

std::vector<std::uint8_t> content_mask(const frame::Geometry& g) {
    const std::uint32_t w = g.content_width, h = g.content_height;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double d = frame::rounded_distance(x + 0.5, y + 0.5, w, h, g.radius);
            std::uint8_t value;
            if (d < -0.75) {
                value = 255;
            } else if (d > 0.75) {
                value = 0;
            } else {
                int inside = 0;
                for (int sa = 0; sa < 8; ++sa) {
                    for (int sb = 0; sb < 8; ++sb) {
                        if (frame::rounded_distance(x + (2 * sa + 1) / 16.0, y + (2 * sb + 1) / 16.0, w, h, g.radius) <= 0) {
                            ++inside;
                        }
                    }
                }
                value = channel(255.0 * inside / 64.0);
            }
            mask[static_cast<std::size_t>(y) * w + x] = value;
        }
    }
    return mask;
}

Result<void> write_ppm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& rgb) {
    return write_picture(path, "P6\n" + whole(width) + " " + whole(height) + "\n255\n", rgb);
}

Result<void> write_pgm(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& gray) {
    return write_picture(path, "P5\n" + whole(width) + " " + whole(height) + "\n255\n", gray);
}

Result<void> write_frame_assets(const std::filesystem::path& background, const std::filesystem::path& mask,
                                const frame::Geometry& geometry, const model::Style& style) {
    auto written = write_ppm(background, geometry.canvas_width, geometry.canvas_height,
                             background_pixels(geometry, style));
    if (!written) return written;
    return write_pgm(mask, geometry.content_width, geometry.content_height, content_mask(geometry));
}

std::string join_list(const std::vector<std::filesystem::path>& segments) {
    std::string list;
    for (const auto& segment : segments) {
        std::string text = utf8::lossy(segment.string());
        std::string quoted;
        for (char c : text) {
            if (c == '\'') {
                quoted += "'\\''";
            } else {
                quoted += c;
            }
        }
        list += "file '" + quoted + "'\n";
    }
    return list;
}

}  // namespace quorvelle::exports
