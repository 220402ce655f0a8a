// What a hostile or careless document can put before the preview: extreme style values,
// times no tick count holds, nesting deeper than any stack. This program is built with
// AddressSanitizer and UndefinedBehaviorSanitizer (and the preview's core with it), so a
// write outside a buffer, a stack overflow or an overflowing conversion fails it even
// where the picture would look right.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvelle_playback.h"

#include "composition.h"
#include "cpu_compositor.h"
#include "document.h"

namespace quorvelle::playback {
namespace {

using Json = nlohmann::json;

// Used as row values below: JSON text cannot carry these, so they are set directly on the
// instruction.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Fills the picture with one opaque colour, four bytes per pixel in the order red, green, blue,
// alpha. A flat picture makes any pixel taken from it easy to recognise.
Image solid(int w, int h, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    Image image(w, h);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = red, image.rgba[i + 1] = green, image.rgba[i + 2] = blue, image.rgba[i + 3] = 255;
    }
    return image;
}

// The in-range drawing that every row of the extremes table starts from. It has both a screen and
// a webcam track and a zoom that lasts from 0 to 10, so an extreme value in any of these parts is
// really used when the tests draw at time 5. The webcam's own fields keep their defaults until a
// row sets one.
Instruction styled() {
    Instruction step;
    step.kind = Instruction::Kind::compositor;
    step.screen_track = 1;
    step.webcam_track = 3;
    step.style = {"ocean", 7, 16, 60, "16:9"};
    step.zooms = {{0, 10, 2, 0.5, 0.5, false}};
    step.source_out = 10;
    return step;
}

// One field of the drawing set to an extreme value, and the in-range value it must draw
// like (nullopt: only that it draws, inside its buffers).
struct Extreme {
    const char* field;
    std::function<void(Instruction&, double)> set;
    double value;
    std::optional<double> draws_as;
};

// Each setter writes a single field, so a row can apply its extreme value and its expected
// equivalent through the same function.
auto padding = [](Instruction& i, double v) { i.style.padding = v; };
auto radius = [](Instruction& i, double v) { i.style.radius = v; };
auto shadow = [](Instruction& i, double v) { i.style.shadow = v; };
auto bubble_size = [](Instruction& i, double v) { i.webcam.size = v; };
auto bubble_x = [](Instruction& i, double v) { i.webcam.x = v; };
auto bubble_y = [](Instruction& i, double v) { i.webcam.y = v; };
auto roundness = [](Instruction& i, double v) { i.webcam.roundness = v; };
auto zoom_scale = [](Instruction& i, double v) { i.zooms[0].scale = v; };
auto zoom_x = [](Instruction& i, double v) { i.zooms[0].x = v; };
auto zoom_y = [](Instruction& i, double v) { i.zooms[0].y = v; };
auto zoom_end = [](Instruction& i, double v) { i.zooms[0].end = v; };
auto speed = [](Instruction& i, double v) { i.speed = v; };
// The zoom in styled() does not follow the cursor, so following is turned on along with the path.
// The path holds the same point at 0 and at 10, which makes the cursor sit at v for the whole
// zoom, including the moment drawn.
auto cursor_x = [](Instruction& i, double v) {
    i.zooms[0].follow = true;
    i.path = CameraPath({{0, v, 0.5}, {10, v, 0.5}});
};

// Finite values are held to the nearest end of their range: padding 75 draws like 50 and padding
// -10 like 0. Values that are not finite do not go to the nearest end but to 0, which is why a
// radius of infinity draws like 0 while 1e300 draws like 1e6. When a range changes in the drawing
// code, the last column has to change with it.
const Extreme extremes[] = {
    {"padding", padding, -1, 0},
    {"padding", padding, -10, 0},
    {"padding", padding, -50, 0},
    {"padding", padding, -1e9, 0},
    {"padding", padding, 50, std::nullopt},
    {"padding", padding, 75, 50},
    {"padding", padding, 1e300, 50},
    {"padding", padding, -inf, 0},
    {"padding", padding, nan, 0},
    {"radius", radius, -1, 0},
    {"radius", radius, -1e9, 0},
    {"radius", radius, 1e300, 1e6},
    {"radius", radius, inf, 0},
    {"shadow", shadow, -50, 0},
    {"shadow", shadow, 1e300, 1000},
    {"shadow", shadow, nan, 0},
    {"webcam size", bubble_size, -1, 0},
    {"webcam size", bubble_size, 0, std::nullopt},
    {"webcam size", bubble_size, 1, std::nullopt},
    {"webcam size", bubble_size, 1e300, 1},
    {"webcam size", bubble_size, -inf, 0},
    {"webcam x", bubble_x, -1e9, 0},
    {"webcam x", bubble_x, 1e300, 1},
    {"webcam y", bubble_y, -1e300, 0},
    {"webcam y", bubble_y, 2, 1},
    {"webcam roundness", roundness, -3, 0},
    {"webcam roundness", roundness, 1e300, 1},
    {"zoom scale", zoom_scale, 0, std::nullopt},
    {"zoom scale", zoom_scale, -5, 0},
    {"zoom scale", zoom_scale, 1e300, 100},
    {"zoom scale", zoom_scale, 1e-300, 0},
    {"zoom x", zoom_x, -1e9, 0},
    {"zoom x", zoom_x, 1e300, 1},
    {"zoom y", zoom_y, -1e300, 0},
    {"zoom end", zoom_end, 1e300, std::nullopt},
    {"clip speed", speed, 1e300, std::nullopt},
    {"cursor x", cursor_x, 1e300, std::nullopt},
    {"cursor x", cursor_x, -1e300, std::nullopt},
};

// Runs every row on every canvas and checks it three ways: the render succeeds and leaves the
// buffer its size, the geometry functions stay in bounds, and the picture equals that of the
// in-range value where the row names one. The geometry is asked separately because a box that
// reaches past the canvas need not show in the pixels.
TEST(PreviewHostileInput, ExtremeStyleValuesDrawInsideTheCanvasOrAsTheirNearestDrawableValue) {
    const Image screen = solid(96, 54, 200, 40, 40);
    const Image camera = solid(32, 24, 40, 200, 40);
    Compositor compositor;
    // Landscape and portrait canvases, and one as small as a canvas gets.
    for (auto [w, h] : {std::pair{64, 36}, {36, 64}, {2, 2}}) {
        for (const Extreme& e : extremes) {
            SCOPED_TRACE(std::string(e.field) + " = " + std::to_string(e.value) + " on " + std::to_string(w) + "×" +
                         std::to_string(h));
            // Built anew for each row, so an extreme value never carries over into the next one.
            Instruction step = styled();
            e.set(step, e.value);
            Image out(w, h);
            // Time 5 is halfway through the zoom of styled(), so the zoom fields take part in the
            // drawing.
            auto drawn = compositor.render(step, 5, &screen, &camera, out);
            ASSERT_TRUE(drawn) << drawn.error();
            ASSERT_EQ(out.rgba.size(), static_cast<std::size_t>(w) * h * 4);

            // The box is computed from the same extreme style as the drawing. Left plus width is
            // tested, not width alone, since a box of legal size can still start too far to the
            // right.
            const FrameBox box = frame_box(w, h, screen.width, screen.height, step.style);
            EXPECT_GE(box.left, 0);
            EXPECT_GE(box.top, 0);
            EXPECT_LE(box.left + box.width, w);
            EXPECT_LE(box.top + box.height, h);
            EXPECT_GE(box.radius, 0);
            // The bubble's side may not exceed the shorter edge of the canvas, 36 on both the 64
            // by 36 and the 36 by 64 canvas. Its position is only required to be finite.
            const Bubble b = bubble_geometry(w, h, step.webcam);
            EXPECT_GE(b.side, 0);
            EXPECT_LE(b.side, std::min(w, h));
            EXPECT_TRUE(std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.radius));

            if (e.draws_as) {
                Instruction same = styled();
                // The second instruction differs from the first in the row's field alone, so any
                // difference in the bytes comes from how that value was brought into range.
                e.set(same, *e.draws_as);
                Image expected(w, h);
                ASSERT_TRUE(compositor.render(same, 5, &screen, &camera, expected));
                // Compared inside EXPECT_TRUE so that a failure prints the short message and not
                // two whole buffers.
                EXPECT_TRUE(out.rgba == expected.rgba) << "draws unlike " << *e.draws_as;
            }
        }
    }
}

TEST(PreviewHostileInput, NegativePaddingKeepsTheScreenInsideTheCanvas) {
    // The case that once wrote rows above the canvas: the picture fills the canvas edge
    // to edge at most, and the corners still show the background.
    const Image screen = solid(64, 36, 200, 40, 40);
    Compositor compositor;
    Instruction step = styled();
    // Without the webcam and the zoom, only the padding and the radius decide where the screen
    // lands.
    step.webcam_track.reset();
    step.zooms.clear();
    step.style.padding = -50;
    step.style.radius = 0;
    Image out(64, 36);
    ASSERT_TRUE(compositor.render(step, 5, &screen, nullptr, out));
    // Screen and canvas have the same size, so with the padding held at 0 the box is exactly the
    // canvas. A padding of -50 taken as it stands would push the left and top below 0.
    EXPECT_EQ(frame_box(64, 36, 64, 36, step.style), (FrameBox{0, 0, 64, 36, 0}));
    // The first byte is the red of the top left pixel. With a radius of 0 the corner is not
    // rounded off, so the screen's 200 reaches it.
    EXPECT_EQ(out.rgba[0], 200);
}

// Answers any path and media type with the same track, so composing needs no media files. The
// track ends at 1e9 seconds, ten times the limit on times, which leaves the document's own numbers
// to decide the outcome.
class FakeCatalog : public MediaCatalog {
public:
    Result<std::optional<TrackInfo>> first_track(const std::string&, MediaType, std::stop_token) override {
        TrackInfo t;
        t.end = 1e9;
        t.frame_rate = 30;
        t.width = 1920;
        t.height = 1080;
        return std::optional<TrackInfo>(t);
    }
};

// A list of key and value pairs in braces becomes a JSON object, and the additional pair of braces
// around it makes a list with one object in it. Dropping that pair would turn sources, clips,
// audioClips or zooms into an object. The clip has a gap of 1 second and lasts 4, so the unedited
// timeline is far below any limit.
Json document() {
    return {{"sources", {{{"id", "s"}, {"path", "/s.mp4"}, {"fps", 30}, {"width", 1920}, {"height", 1080},
                          {"recording", {{"webcam", "s"}}}}}},
            {"clips", {{{"sourceId", "s"}, {"in", 0}, {"out", 4}, {"speed", 1}, {"gapBefore", 1}}}},
            {"audioClips", {{{"sourceId", "s"}, {"start", 0}, {"in", 0}, {"out", 4}, {"speed", 1}, {"volume", 1}}}},
            {"style", {{"background", "ocean"}, {"padding", 7}, {"radius", 16}, {"shadow", 60}, {"aspectRatio", "16:9"}}},
            {"zooms", {{{"start", 1}, {"end", 2}, {"scale", 2}, {"x", 0.5}, {"y", 0.5}, {"follow", false}}}}};
}

// Times, speeds and sizes: each document either composes or is refused with its
// sentence before a tick is counted.
struct Timing {
    const char* what;
    std::function<void(Json&)> edit;
    const char* refusal;  // empty: it composes
};

const char* const beyond_audio = "The times of audio clip 1 lie beyond 100,000,000 seconds, which the preview cannot play.";
const char* const beyond_clip = "The times of clip 1 lie beyond 100,000,000 seconds, which the preview cannot play.";
const char* const too_long = "The timeline would last longer than 100,000,000 seconds, which the preview cannot play.";
const char* const audio_speed = "The speed of audio clip 1 must be between 0.1 and 16.";
const char* const clip_speed = "The speed of clip 1 must be between 0.1 and 16.";

// Three rules are kept apart here: a speed outside its range, a single time beyond the limit, and
// a total that passes the limit although each time is within it. An audio clip starting at exactly
// 1e8 is the border case: its start is accepted, but its 4 seconds carry the timeline over, so it
// gets the sentence about the timeline.
const Timing timings[] = {
    {"audio clip at 1e300 s", [](Json& d) { d["audioClips"][0]["start"] = 1e300; }, beyond_audio},
    {"audio clip at -1e300 s", [](Json& d) { d["audioClips"][0]["start"] = -1e300; }, beyond_audio},
    {"audio clip at 5e7 s", [](Json& d) { d["audioClips"][0]["start"] = 5e7; }, ""},
    {"audio clip ending past the limit", [](Json& d) { d["audioClips"][0]["start"] = 1e8; }, too_long},
    {"audio clip at a speed of 1e-10", [](Json& d) { d["audioClips"][0]["speed"] = 1e-10; }, audio_speed},
    {"audio clip at a speed of 1e300", [](Json& d) { d["audioClips"][0]["speed"] = 1e300; }, audio_speed},
    {"audio clip slowed to end past the limit", [](Json& d) {
         d["audioClips"][0]["start"] = 99'999'990;
         // At speed 0.1 the 4 seconds last 40, so the clip ends at 100,000,030. At speed 1 it
         // would end at 99,999,994 and compose, so the limit has to be applied after the speed.
         d["audioClips"][0]["speed"] = 0.1;
     }, too_long},
    {"clip out at 1e300 s", [](Json& d) { d["clips"][0]["out"] = 1e300; }, beyond_clip},
    {"clip in at -1e9 s", [](Json& d) { d["clips"][0]["in"] = -1e9; }, beyond_clip},
    {"gap of 1e300 s", [](Json& d) { d["clips"][0]["gapBefore"] = 1e300; }, beyond_clip},
    {"clip at a speed of 1e-300", [](Json& d) { d["clips"][0]["speed"] = 1e-300; }, clip_speed},
    {"clip at a speed of 1e300", [](Json& d) { d["clips"][0]["speed"] = 1e300; }, clip_speed},
    {"two clips of 6e7 s", [](Json& d) {
         d["clips"][0]["out"] = 6e7;
         // The copy keeps the gap of 1 second, so the two clips come to 120,000,002 seconds while
         // each alone stays within the limit.
         d["clips"].push_back(d["clips"][0]);
     }, too_long},
    {"zoom from -1e300 to 1e300", [](Json& d) {
         // Zoom times are not held to the limit for clips: a zoom that spans far more than the
         // timeline still composes.
         d["zooms"][0]["start"] = -1e300;
         d["zooms"][0]["end"] = 1e300;
     }, ""},
    {"source of 1e300 fps and -1e9 height", [](Json& d) {
         // Absurd sizes and rates in a source do not refuse the document. What counts is that the
         // composed size below still lies within its bounds.
         d["sources"][0]["fps"] = 1e300;
         d["sources"][0]["height"] = -1e9;
         d["sources"][0]["width"] = 1e300;
     }, ""},
    {"aspect of 1e300:1", [](Json& d) { d["style"]["aspectRatio"] = "1e300:1"; }, ""},
};

TEST(PreviewHostileInput, TimesTheTickArithmeticCannotHoldAreRefusedWithOneSentence) {
    for (const Timing& row : timings) {
        SCOPED_TRACE(row.what);
        Json d = document();
        row.edit(d);
        // Reading and composing share one result, so the checks below need not know which of the
        // two steps refused the document.
        auto composition = [&]() -> Result<Composition> {
            auto read = TRY(read_document(d.dump()));
            FakeCatalog catalog;
            return compose(read, catalog);
        }();
        // The first character is zero exactly when the sentence is empty.
        if (*row.refusal) {
            ASSERT_FALSE(composition);
            EXPECT_EQ(composition.error(), row.refusal);
        } else {
            ASSERT_TRUE(composition) << composition.error();
            EXPECT_TRUE(std::isfinite(composition->duration));
            // Both bounds matter for the aspect of 1e300:1, whose width would otherwise not fit an
            // int.
            EXPECT_GE(composition->width, 2);
            EXPECT_LE(composition->width, 8192);
        }
    }
}

// nested(2) gives [[0]]. The brackets always balance, so the depth is the only thing wrong with
// the text.
std::string nested(std::size_t levels, const std::string& inner = "0") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(PreviewHostileInput, DocumentsNestedPastTheLimitAreRefusedBeforeTheyAreParsed) {
    const std::string deep_refusal = "The project could not be read: it nests deeper than 128 levels.";
    // The document object is level 1, so `extra` may hold 127 levels of lists.
    for (auto [levels, accepted] : {std::pair<std::size_t, bool>{127, true}, {128, false}, {60'000, false},
                                    {1'000'000, false}}) {
        SCOPED_TRACE(levels);
        // With empty lists the project is valid at any depth of `extra`, a key the reader does not
        // use. The limit therefore has to cover the whole text and not just the parts that are
        // read.
        const std::string text =
            R"({"sources": [], "clips": [], "audioClips": [], "extra": )" + nested(levels) + "}";
        auto d = read_document(text);
        if (accepted) {
            EXPECT_TRUE(d) << d.error();
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error(), deep_refusal);
        }
    }
    // Brackets inside strings are text, not nesting.
    const std::string brackets = R"({"sources": [], "clips": [], "audioClips": [], "name": ")" +
                                 std::string(1000, '[') + R"("})";
    // A count that ignored quotes would see 1000 levels here and refuse a valid project.
    EXPECT_TRUE(read_document(brackets));
}

// The C interface as a host calls it. No X server is named, so players exist without
// surfaces; what matters is that every request is answered.
class PreviewHostileCInterface : public ::testing::Test {
protected:
    // Runs before each test. DISPLAY is cleared before the library is loaded, so neither the
    // loading nor a later call can find a server. The asserts end the test before its body runs,
    // so the bodies may use the function pointers without checking them.
    void SetUp() override {
        unsetenv("DISPLAY");
        const char* build = std::getenv("QUORVELLE_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        const std::string path = (std::filesystem::path(build) / "lib" / "libQuorvellePlayback.so").string();
        // RTLD_NOW resolves the library's functions while loading, so a missing one fails here
        // with a message and not in the middle of a request.
        library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        preview_ = reinterpret_cast<quorvelle_preview_fn>(dlsym(library_, "quorvelle_preview"));
        free_ = reinterpret_cast<quorvelle_preview_free_fn>(dlsym(library_, "quorvelle_preview_free"));
        ASSERT_TRUE(preview_ && free_);
    }

    // The view is an arbitrary number and does not point to an object. The reply belongs to the
    // library: its text is copied first and then handed back to the library's own free function.
    std::string call(const std::string& request) {
        char* reply = preview_(reinterpret_cast<void*>(std::uintptr_t{0x5a5a}), request.c_str());
        std::string text = reply ? reply : "";
        free_(reply);
        return text;
    }

    void* library_ = nullptr;
    quorvelle_preview_fn preview_ = nullptr;
    quorvelle_preview_free_fn free_ = nullptr;
};

TEST_F(PreviewHostileCInterface, LoadsNestedPastTheLimitGetTheFailureReplyAndTheHostLivesOn) {
    const std::string invalid = R"({"error":"Invalid native preview request"})";
    // The request object is level 1 and the project level 3, so the project's `extra`
    // may hold 127 levels of lists.
    for (auto [levels, accepted] : {std::pair<std::size_t, bool>{127, true}, {128, false}, {60'000, false},
                                    {1'000'000, false}}) {
        SCOPED_TRACE(levels);
        // In the accepted row the request is 130 levels deep as a whole, while the project inside
        // it has 128, the same limit read_document keeps. A flat limit of 128 on the request would
        // refuse projects the reader accepts.
        const std::string request =
            R"({"action": "load", "params": {"session": "deep", "project": {"sources": [], "clips": [],)"
            R"( "audioClips": [], "extra": )" + nested(levels) + "}}}";
        const std::string reply = call(request);
        if (accepted) {
            const Json status = Json::parse(reply);
            // A load that got through answers with a status, even though the project has no clips
            // and there is no server to show it on.
            EXPECT_TRUE(status.contains("itemStatus")) << reply;
        } else {
            EXPECT_EQ(reply, invalid);
        }
    }
    // Deep text in any action, and in no action at all, is refused the same way.
    EXPECT_EQ(call(R"({"action": "status", "params": {"session": "deep", "x": )" + nested(200'000) + "}}"), invalid);
    // A bare list has no action to look up, so the depth must be dealt with before the request is
    // interpreted.
    EXPECT_EQ(call(nested(2'000'000)), invalid);
    // Comes last because it removes the session that the accepted load created, and because an
    // ordinary answer here shows that the library still works after all the refusals.
    EXPECT_EQ(call(R"({"action": "destroy", "params": {"session": "deep"}})"), "{}");
}

}  // namespace
}  // namespace quorvelle::playback
