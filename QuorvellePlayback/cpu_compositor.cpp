#include "cpu_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace quorvelle::playback {
namespace {

// Splits rows [begin, end) among `threads` workers, the calling thread taking the first
// share.
template <class Work>
void parallel_rows(int threads, int begin, int end, const Work& work) {
    if (threads <= 1 || end - begin < 64) {
        work(begin, end);
        return;
    }
    const int chunk = (end - begin + threads - 1) / threads;
    std::vector<std::jthread> workers;
    for (int i = 1; i < threads; ++i) {
        const int b = begin + i * chunk, e = std::min(end, b + chunk);
        if (b < e) workers.emplace_back([&work, b, e] { work(b, e); });
    }
    work(begin, std::min(end, begin + chunk));
}

// Signed distance from (x, y), relative to the top-left corner of a width × height
// rectangle with corner radius r, to its edge: negative inside.
double rounded_distance(double x, double y, double width, double height, double r) {
    const double qx = std::abs(x - width / 2) - (width / 2 - r);
    const double qy = std::abs(y - height / 2) - (height / 2 - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

// How much of the pixel whose centre is (x, y) the rounded rectangle covers, 0..1.
double coverage(double x, double y, double left, double top, double width, double height, double radius) {
    return std::clamp(0.5 - rounded_distance(x - left, y - top, width, height, radius), 0.0, 1.0);
}

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

std::uint32_t weight256(double coverage) { return static_cast<std::uint32_t>(std::lround(coverage * 256)); }

std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Bilinear taps of one axis: the two source indices and the weight of the second, in
// 256ths.
struct Tap {
    int first = 0;
    int second = 0;
    std::uint32_t weight = 0;
};

Tap tap(double position, int size) {
    // Clamped before the conversion: a position far outside the picture (or not a
    // number, from a degenerate zoom) must not reach an int conversion it overflows.
    position = std::isnan(position) ? 0.0 : std::clamp(position, -1.0, static_cast<double>(size));
    const double base = std::floor(position);
    const int i = static_cast<int>(base);
    const auto weight = static_cast<std::uint32_t>(std::lround((position - base) * 256));
    return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), weight};
}

// a + (b - a) * w / 256 on all four bytes of two packed RGBA pixels at once: red and blue
// in one 32-bit word, green and alpha in another, each byte in a 16-bit lane.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
    const std::uint32_t v = 256 - w;
    const std::uint32_t rb = (((a & 0x00ff00ffu) * v + (b & 0x00ff00ffu) * w + 0x00800080u) >> 8) & 0x00ff00ffu;
    const std::uint32_t ga = (((a >> 8) & 0x00ff00ffu) * v + ((b >> 8) & 0x00ff00ffu) * w + 0x00800080u) & 0xff00ff00u;
    return rb | ga;
}

inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Lays `picture` sampled at (column taps, row tap) over `row` through `alpha` (0..256)
// per column.
void blend_row(std::uint8_t* row, const Image& picture, const Tap& v, const std::vector<Tap>& columns,
               const std::vector<std::uint32_t>& alpha, int first_column) {
    const std::uint8_t* top = picture.row(v.first);
    const std::uint8_t* bottom = picture.row(v.second);
    auto* out = reinterpret_cast<std::uint8_t*>(row) + first_column * 4;
    for (std::size_t i = 0; i < columns.size(); ++i, out += 4) {
        const std::uint32_t a = alpha[i];
        if (a == 0) continue;
        const Tap& u = columns[i];
        const std::uint32_t upper = mix(load(top + u.first * 4), load(top + u.second * 4), u.weight);
        const std::uint32_t lower = mix(load(bottom + u.first * 4), load(bottom + u.second * 4), u.weight);
        std::uint32_t value = mix(upper, lower, v.weight);
        if (a < 256) value = mix(load(out), value, a);
        value |= 0xff000000u;  // little-endian RGBA: the fourth byte is alpha
        std::memcpy(out, &value, 4);
    }
}

// Two picture rows interpolated across at the column taps, kept by picture row.
class HorizontalRows {
public:
    HorizontalRows(const Image& picture, const std::vector<Tap>& columns)
        : picture_(picture), columns_(columns), rows_{std::vector<std::uint32_t>(columns.size()),
                                                      std::vector<std::uint32_t>(columns.size())} {}

    const std::uint32_t* get(int row) {
        for (int i = 0; i < 2; ++i) {
            if (index_[i] == row) return rows_[i].data();
        }
        const int slot = next_;
        next_ = 1 - next_;
        index_[slot] = row;
        const std::uint8_t* source = picture_.row(row);
        std::uint32_t* out = rows_[slot].data();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const Tap& u = columns_[i];
            out[i] = mix(load(source + u.first * 4), load(source + u.second * 4), u.weight);
        }
        return out;
    }

private:
    const Image& picture_;
    const std::vector<Tap>& columns_;
    std::vector<std::uint32_t> rows_[2];
    int index_[2] = {-1, -1};
    int next_ = 0;
};

// target = target + (mix(upper, lower, weight) - target) * alpha / 256, opaque. Without
// branches, so the compiler can vectorise it; alpha 0 and 256 give target and the
// picture exactly.
void blend_rows(std::uint32_t* target, const std::uint32_t* upper, const std::uint32_t* lower, std::uint32_t weight,
                const std::uint32_t* alpha, int count) {
    for (int i = 0; i < count; ++i) {
        target[i] = mix(target[i], mix(upper[i], lower[i], weight), alpha[i]) | 0xff000000u;
    }
}

}  // namespace

FrameBox frame_box(int canvas_width, int canvas_height, int screen_width, int screen_height,
                   const PreviewStyle& style) {
    FrameBox box;
    if (canvas_width <= 0 || canvas_height <= 0 || screen_width <= 0 || screen_height <= 0) return box;
    const double w = canvas_width, h = canvas_height;
    const double s = std::min(w, h);
    // The box always lies within the canvas: padding below 0 would grow it past the
    // canvas edges and padding of half the short side or more leaves no room at all.
    const double padding = std::clamp(finite_or(style.padding, 0.0), 0.0, 50.0);
    const double p = 2 * std::trunc(s * padding / 100);
    const double fit = std::max(0.0, std::min((w - p) / screen_width, (h - p) / screen_height));
    const double width = std::min(w, 2 * std::trunc(std::trunc(screen_width * fit) / 2));
    const double height = std::min(h, 2 * std::trunc(std::trunc(screen_height * fit) / 2));
    box.width = static_cast<int>(width);
    box.height = static_cast<int>(height);
    box.left = static_cast<int>(std::trunc((w - box.width) / 2));
    // The vertical centring truncates from the bottom edge, as the picture's own
    // coordinates run upwards.
    const int bottom = static_cast<int>(std::trunc((h - box.height) / 2));
    box.top = canvas_height - bottom - box.height;
    box.radius = std::clamp(s / 1080 * finite_or(style.radius, 0.0), 0.0, std::min(box.width, box.height) / 2.0);
    return box;
}

Bubble bubble_geometry(int canvas_width, int canvas_height, const WebcamStyle& style) {
    const double w = canvas_width, h = canvas_height;
    const double s = std::min(w, h);
    Bubble b;
    // A bubble is at most the canvas's short side, placed within the free space, and
    // rounded at most to a circle: other values have no picture the canvas can hold.
    b.side = s * std::clamp(finite_or(style.size, 0.0), 0.0, 1.0);
    const double m = 0.035 * s;
    b.left = m + std::clamp(finite_or(style.x, 1.0), 0.0, 1.0) * (w - b.side - 2 * m);
    b.top = m + std::clamp(finite_or(style.y, 1.0), 0.0, 1.0) * (h - b.side - 2 * m);
    b.radius = b.side / 2 * std::clamp(finite_or(style.roundness, 1.0), 0.0, 1.0);
    return b;
}

struct Compositor::Cache {
    int width = 0, height = 0, screen_width = 0, screen_height = 0;
    PreviewStyle style;
    PixelOrder order = PixelOrder::rgba;
    bool valid = false;
    FrameBox box;
    Image background;  // gradient with the shadow already laid in

    bool matches(int w, int h, int sw, int sh, const PreviewStyle& s, PixelOrder o) const {
        return valid && w == width && h == height && sw == screen_width && sh == screen_height && o == order &&
               s.background == style.background && s.padding == style.padding && s.radius == style.radius &&
               s.shadow == style.shadow;
    }
};

Compositor::Compositor(int threads) : threads_(std::max(threads, 1)), cache_(std::make_unique<Cache>()) {}
Compositor::~Compositor() = default;

namespace {

// The gradient, darkened where the screen's shadow falls: the frame's rounded mask moved
// down by 12 units and blurred with a Gaussian of sigma 22 units, laid in as black at
// 0.58 × shadow / 100.
Image background_with_shadow(int w, int h, const FrameBox& box, const PreviewStyle& style, PixelOrder order,
                             int threads) {
    const double unit = std::min(w, h) / 1080.0;
    const Gradient g = background_preset(style.background);
    Image image(w, h);

    const double strength = std::clamp(0.58 * finite_or(style.shadow, 0.0) / 100, 0.0, 1.0);
    // The blurred mask is smooth on the scale of sigma, so it is blurred on a grid
    // `step` times coarser (each coarse cell the mean of its fine pixels) and read back
    // bilinearly: within a fraction of a level of the full-size blur at a tiny part of
    // its cost.
    const double sigma = 22 * unit;
    const int step = std::max(1, static_cast<int>(sigma / 4));
    const int cw = (w + step - 1) / step, ch = (h + step - 1) / step;
    std::vector<float> shadow;
    if (strength > 0 && box.width > 0 && box.height > 0) {
        const double shift = 12 * unit;
        std::vector<float> coarse(static_cast<std::size_t>(cw) * ch, 0.0f);
        const int y_first = std::max(0, static_cast<int>(std::floor(box.top + shift)));
        const int y_last = std::min(h, static_cast<int>(std::ceil(box.top + shift + box.height)));
        const double fine_area = 1.0 / (static_cast<double>(step) * step);
        for (int y = y_first; y < y_last; ++y) {
            const bool corner_row = y < box.top + shift + box.radius + 1 || y >= box.top + shift + box.height - box.radius - 1;
            const bool edge_row = y + 0.5 < box.top + shift || y + 0.5 > box.top + shift + box.height - 1;
            float* cells = coarse.data() + static_cast<std::size_t>(y / step) * cw;
            for (int x = box.left; x < box.left + box.width; ++x) {
                double value = 1;
                if (edge_row || (corner_row && (x < box.left + box.radius + 1 || x >= box.left + box.width - box.radius - 1))) {
                    value = coverage(x + 0.5, y + 0.5, box.left, box.top + shift, box.width, box.height, box.radius);
                }
                cells[x / step] += static_cast<float>(value * fine_area);
            }
        }
        const double coarse_sigma = sigma / step;
        const int reach = std::max(1, static_cast<int>(std::ceil(3 * coarse_sigma)));
        std::vector<float> kernel(2 * reach + 1);
        double total = 0;
        for (int k = -reach; k <= reach; ++k) {
            total += kernel[k + reach] = static_cast<float>(std::exp(-0.5 * k * k / (coarse_sigma * coarse_sigma)));
        }
        for (float& k : kernel) k = static_cast<float>(k / total);
        std::vector<float> across(coarse.size(), 0.0f);
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                float sum = 0;
                for (int k = std::max(-reach, -x); k <= std::min(reach, cw - 1 - x); ++k) {
                    sum += kernel[k + reach] * coarse[static_cast<std::size_t>(y) * cw + x + k];
                }
                across[static_cast<std::size_t>(y) * cw + x] = sum;
            }
        }
        shadow.assign(coarse.size(), 0.0f);
        for (int y = 0; y < ch; ++y) {
            for (int k = std::max(-reach, -y); k <= std::min(reach, ch - 1 - y); ++k) {
                const float weight = kernel[k + reach];
                const float* in = across.data() + static_cast<std::size_t>(y + k) * cw;
                float* out = shadow.data() + static_cast<std::size_t>(y) * cw;
                for (int x = 0; x < cw; ++x) out[x] += weight * in[x];
            }
        }
    }
    // The blurred mask at a fine pixel, read bilinearly from the coarse grid.
    auto shadow_at = [&](int x, int y) -> double {
        const double cx = std::clamp((x + 0.5) / step - 0.5, 0.0, cw - 1.0);
        const double cy = std::clamp((y + 0.5) / step - 0.5, 0.0, ch - 1.0);
        const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
        const int x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
        const double fx = cx - x0, fy = cy - y0;
        const float* r0 = shadow.data() + static_cast<std::size_t>(y0) * cw;
        const float* r1 = shadow.data() + static_cast<std::size_t>(y1) * cw;
        const double top = r0[x0] + (r0[x1] - r0[x0]) * fx, bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
        return top + (bottom - top) * fy;
    };

    double c0[3] = {double(g.top_left.red), double(g.top_left.green), double(g.top_left.blue)};
    double c1[3] = {double(g.bottom_right.red), double(g.bottom_right.green), double(g.bottom_right.blue)};
    if (order == PixelOrder::bgra) std::swap(c0[0], c0[2]), std::swap(c1[0], c1[2]);
    parallel_rows(threads, 0, h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = image.row(y);
            for (int x = 0; x < w; ++x) {
                // The gradient runs along the diagonal from the top-left to the point
                // ((w + h) / 2, (w + h) / 2), so t is the pixel's x + y over w + h.
                const double t = std::clamp((x + 0.5 + y + 0.5) / (w + h), 0.0, 1.0);
                const double shade = shadow.empty() ? 1.0 : 1 - strength * shadow_at(x, y);
                for (int c = 0; c < 3; ++c) row[x * 4 + c] = to_byte((c0[c] + (c1[c] - c0[c]) * t) * shade);
                row[x * 4 + 3] = 255;
            }
        }
    });
    return image;
}

}  // namespace

namespace {

// Where the screen picture lands at time `t`: its box and the map from canvas pixels to
// source pixels, canvas pixel (X, Y) showing source position ((X - ox) / kx, (Y - oy) / ky).
struct Placement {
    FrameBox box;
    double kx = 1, ky = 1, ox = 0, oy = 0;
};

Placement place_screen(const Instruction& instruction, double t, const FrameBox& box, int sw, int sh) {
    const double ts = std::min(instruction.source_in + std::max(t - instruction.start, 0.0) * instruction.speed,
                               instruction.source_out);
    Camera camera = instruction.path.camera(t, instruction.zooms, ts);
    // The anchor is a point of the picture and the magnification stays within what the
    // box can show: a zoom's scale of 1e300 or its point far outside the picture would
    // otherwise give positions no pixel index holds.
    camera.x = std::clamp(finite_or(camera.x, 0.5), 0.0, 1.0);
    camera.y = std::clamp(finite_or(camera.y, 0.5), 0.0, 1.0);
    const double z = std::clamp(finite_or(camera.factor, 1.0), 0.01, 100.0);
    // The screen picture scaled by z into the box, moved so that the anchor keeps its place.
    Placement p;
    p.box = box;
    p.kx = z * box.width / sw;
    p.ky = z * box.height / sh;
    p.ox = box.left - camera.x * (z - 1) * box.width;
    p.oy = box.top - camera.y * (z - 1) * box.height;
    return p;
}

}  // namespace

ScreenView Compositor::screen_view(const Instruction& instruction, double t, int w, int h, int sw, int sh) {
    ScreenView view;
    if (instruction.kind != Instruction::Kind::compositor || instruction.screen_track == 0 || sw <= 0 || sh <= 0) {
        return view;
    }
    const Placement p = place_screen(instruction, t, frame_box(w, h, sw, sh, instruction.style), sw, sh);
    if (p.box.width <= 0 || p.box.height <= 0 || !(p.kx > 0) || !(p.ky > 0)) return view;
    const double x0 = (p.box.left - p.ox) / p.kx, x1 = (p.box.left + p.box.width - p.ox) / p.kx;
    const double y0 = (p.box.top - p.oy) / p.ky, y1 = (p.box.top + p.box.height - p.oy) / p.ky;
    const double left = std::clamp(x0, 0.0, static_cast<double>(sw));
    const double right = std::clamp(x1, 0.0, static_cast<double>(sw));
    const double top = std::clamp(y0, 0.0, static_cast<double>(sh));
    const double bottom = std::clamp(y1, 0.0, static_cast<double>(sh));
    if (!(right > left) || !(bottom > top)) return view;
    const double slack = 1e-6;
    const bool covers = x0 >= -slack && y0 >= -slack && x1 <= sw + slack && y1 <= sh + slack;
    return {left, top, right - left, bottom - top, p.kx, p.ky, p.box.width, p.box.height, covers};
}

Result<void> Compositor::render(const Instruction& instruction, double t, const Image* screen, const Image* webcam,
                                Image& out) {
    ScreenPicture picture;
    if (screen) picture = {screen, screen->width, screen->height, 0, 0, 1, 1};
    return render(instruction, t, picture, webcam, out, PixelOrder::rgba);
}

Result<void> Compositor::render(const Instruction& instruction, double t, const ScreenPicture& screen,
                                const Image* webcam, Image& out, PixelOrder order) {
    const int w = out.width, h = out.height;
    if (instruction.kind != Instruction::Kind::compositor) return fail("A video frame could not be composited.");
    if (instruction.screen_track == 0) {
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
            out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = 0;
            out.rgba[i + 3] = 255;
        }
        return {};
    }
    const Image* picture = screen.image;
    if (!picture || picture->width <= 0 || picture->height <= 0 || screen.source_width <= 0 ||
        screen.source_height <= 0 || !(screen.step_x > 0) || !(screen.step_y > 0)) {
        return fail("A video frame could not be decoded.");
    }
    const int sw = screen.source_width, sh = screen.source_height;

    if (!cache_->matches(w, h, sw, sh, instruction.style, order)) {
        cache_->valid = false;
        cache_->box = frame_box(w, h, sw, sh, instruction.style);
        cache_->background = background_with_shadow(w, h, cache_->box, instruction.style, order, threads_);
        cache_->width = w, cache_->height = h, cache_->screen_width = sw, cache_->screen_height = sh;
        cache_->style = instruction.style;
        cache_->order = order;
        cache_->valid = true;
    }
    const FrameBox& box = cache_->box;
    std::memcpy(out.rgba.data(), cache_->background.rgba.data(), out.rgba.size());

    const Placement place = place_screen(instruction, t, box, sw, sh);
    const double kx = place.kx, ky = place.ky, ox = place.ox, oy = place.oy;
    if (screen.fills_box && picture->width == box.width && picture->height == box.height && box.width > 0) {
        // Converted to the box already: rows are copied, and only the rows within the
        // corner radius are blended through the rounded mask.
        parallel_rows(threads_, box.top, box.top + box.height, [&](int y0, int y1) {
            std::vector<std::uint32_t> alpha(box.width);
            for (int y = y0; y < y1; ++y) {
                const auto* from = reinterpret_cast<const std::uint32_t*>(picture->row(y - box.top));
                auto* target = reinterpret_cast<std::uint32_t*>(out.row(y)) + box.left;
                const bool corner_row = y < box.top + box.radius + 1 || y >= box.top + box.height - box.radius - 1;
                if (!corner_row) {
                    std::memcpy(target, from, static_cast<std::size_t>(box.width) * 4);
                    continue;
                }
                for (int i = 0; i < box.width; ++i) {
                    alpha[i] = i < box.radius + 1 || i >= box.width - box.radius - 1
                                   ? weight256(coverage(box.left + i + 0.5, y + 0.5, box.left, box.top, box.width,
                                                        box.height, box.radius))
                                   : 256;
                }
                blend_rows(target, from, from, 0, alpha.data(), box.width);
            }
        });
    } else if (box.width > 0 && box.height > 0) {
        std::vector<Tap> columns(box.width);
        std::vector<std::uint32_t> inside(box.width);
        for (int i = 0; i < box.width; ++i) {
            const double u = (box.left + i + 0.5 - ox) / kx;
            inside[i] = u >= 0 && u <= sw ? 256 : 0;
            columns[i] = tap((u - screen.left) / screen.step_x - 0.5, picture->width);
        }
        parallel_rows(threads_, box.top, box.top + box.height, [&](int y0, int y1) {
            std::vector<std::uint32_t> alpha(box.width);
            // Picture rows already interpolated across, by picture row: neighbouring
            // canvas rows read the same picture rows when the picture is enlarged.
            HorizontalRows rows(*picture, columns);
            for (int y = y0; y < y1; ++y) {
                const double v = (y + 0.5 - oy) / ky;
                if (v < 0 || v > sh) continue;
                // Only the rows and columns within the corner radius are partly covered.
                const bool corner_row = y < box.top + box.radius + 1 || y >= box.top + box.height - box.radius - 1;
                std::copy(inside.begin(), inside.end(), alpha.begin());
                if (corner_row) {
                    for (int i = 0; i < box.width; ++i) {
                        if (alpha[i] > 0 && (i < box.radius + 1 || i >= box.width - box.radius - 1)) {
                            alpha[i] = weight256(coverage(box.left + i + 0.5, y + 0.5, box.left, box.top, box.width,
                                                          box.height, box.radius));
                        }
                    }
                }
                const Tap tv = tap((v - screen.top) / screen.step_y - 0.5, picture->height);
                const std::uint32_t* upper = rows.get(tv.first);
                const std::uint32_t* lower = rows.get(tv.second);
                auto* target = reinterpret_cast<std::uint32_t*>(out.row(y)) + box.left;
                blend_rows(target, upper, lower, tv.weight, alpha.data(), box.width);
            }
        });
    }

    const WebcamStyle& style = instruction.webcam;
    if (style.visible && instruction.webcam_track && webcam && webcam->width > 0 && webcam->height > 0) {
        const Bubble b = bubble_geometry(w, h, style);
        const int x0 = std::max(0, static_cast<int>(std::floor(b.left)));
        const int x1 = std::min(w, static_cast<int>(std::ceil(b.left + b.side)));
        const int y0 = std::max(0, static_cast<int>(std::floor(b.top)));
        const int y1 = std::min(h, static_cast<int>(std::ceil(b.top + b.side)));
        if (x0 < x1 && y0 < y1 && b.side > 0) {
            // The camera picture fills the square, centred, cut to it; mirrored about the
            // square's vertical centre line.
            const double k = std::max(b.side / webcam->width, b.side / webcam->height);
            const double cx = b.left + b.side / 2, cy = b.top + b.side / 2;
            std::vector<Tap> columns(x1 - x0);
            for (int x = x0; x < x1; ++x) {
                double dx = x + 0.5 - cx;
                if (style.mirror) dx = -dx;
                columns[x - x0] = tap(webcam->width / 2.0 + dx / k - 0.5, webcam->width);
            }
            parallel_rows(threads_, y0, y1, [&](int r0, int r1) {
                std::vector<std::uint32_t> alpha(x1 - x0);
                for (int y = r0; y < r1; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        alpha[x - x0] = weight256(coverage(x + 0.5, y + 0.5, b.left, b.top, b.side, b.side, b.radius));
                    }
                    const double v = webcam->height / 2.0 + (y + 0.5 - cy) / k;
                    blend_row(out.row(y), *webcam, tap(v - 0.5, webcam->height), columns, alpha, x0);
                }
            });
        }
    }
    return {};
}

void Compositor::render_standard(const Transform& m, const Image& frame, Image& out) {
    // The common case of a picture already at the canvas size: every canvas pixel centre
    // lands on a picture pixel centre, so sampling is a copy.
    if (m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.tx == 0 && m.ty == 0 && frame.width == out.width &&
        frame.height == out.height) {
        parallel_rows(threads_, 0, out.height, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* from = frame.row(y);
                std::uint8_t* row = out.row(y);
                std::memcpy(row, from, static_cast<std::size_t>(out.width) * 4);
                for (int x = 0; x < out.width; ++x) row[x * 4 + 3] = 255;
            }
        });
        return;
    }
    const double det = m.a * m.d - m.b * m.c;
    std::fill(out.rgba.begin(), out.rgba.end(), 0);
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
    if (det == 0 || !std::isfinite(det) || frame.width <= 0 || frame.height <= 0) return;
    // The inverse map from canvas to picture positions.
    const double ia = m.d / det, ib = -m.b / det, ic = -m.c / det, id = m.a / det;
    const double itx = -(ia * m.tx + ic * m.ty), ity = -(ib * m.tx + id * m.ty);
    parallel_rows(threads_, 0, out.height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = out.row(y);
            for (int x = 0; x < out.width; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const double u = ia * px + ic * py + itx, v = ib * px + id * py + ity;
                if (u < 0 || v < 0 || u > frame.width || v > frame.height) continue;
                const Tap tu = tap(u - 0.5, frame.width), tv = tap(v - 0.5, frame.height);
                const std::uint8_t* top = frame.row(tv.first);
                const std::uint8_t* bottom = frame.row(tv.second);
                const std::uint32_t upper = mix(load(top + tu.first * 4), load(top + tu.second * 4), tu.weight);
                const std::uint32_t lower = mix(load(bottom + tu.first * 4), load(bottom + tu.second * 4), tu.weight);
                const std::uint32_t value = mix(upper, lower, tv.weight) | 0xff000000u;
                std::memcpy(row + x * 4, &value, 4);
            }
        }
    });
}

}  // namespace quorvelle::playback
