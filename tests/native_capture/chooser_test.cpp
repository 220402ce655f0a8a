// Choosing on screen under Xvfb and openbox, driven with xdotool: the display, window and
// area chooser, the picker stand-in, the target outline and the countdown.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "chooser.h"
#include "harness.h"

using namespace qvtest;

namespace {

// Fractional seconds on the steady clock, so limits such as 0.9 can be compared directly and clock
// changes do not matter.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// All four values must match exactly, so callers work out the overlay's full frame, including any
// margin around its target.
bool has_overlay(Desktop& desktop, int x, int y, int width, int height) {
    for (const auto& o : desktop.overlays())
        if (o.frame.x == x && o.frame.y == y && o.frame.width == width && o.frame.height == height) return true;
    return false;
}

// The first frame of a movie as RGB bytes.
std::string first_frame(const fs::path& movie, const fs::path& folder) {
    // Raw rgb24 has no header, so the size must be width x height x 3. If ffmpeg writes nothing
    // the result is empty, which the caller's size check catches.
    auto raw = folder / "first.rgb";
    run({"ffmpeg", "-loglevel", "error", "-y", "-i", movie.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
         "rgb24", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compared as text with `dump()`, so the order of the keys counts as well as their values.
const char* cancelled_line = R"({"error":"Selection cancelled.","event":"error"})";

}  // namespace

TEST(Chooser, EscapeCancelsAndLeavesNoOverlay) {
    Desktop desktop;
    // The chooser needs something to offer: with no targets it ends at once, as the deadline test
    // at the end shows, and Escape would have nothing to close.
    desktop.open_window({"--class", "Notes", "--title", "Plan"});
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"prepare", movie.string(), "window"}, desktop.env());
    // Stops the test here if no chooser came up, since the key press below would reach nothing.
    ASSERT_TRUE(desktop.wait_for_chooser());
    desktop.xdotool({"key", "Escape"});
    EXPECT_EQ(take.next().dump(), cancelled_line);
    EXPECT_TRUE(desktop.overlays().empty());
    // Cancelling in the chooser counts as a failure, status 1; a cancel sent after a choice ends
    // with 0, as in the next test.
    EXPECT_EQ(take.recorder->wait(), 1);
    EXPECT_FALSE(fs::exists(movie));
}

TEST(Chooser, AClickSelectsTheWindowUnderItsOutlineStaysUnlistedUntilTheStart) {
    Desktop desktop;
    // Opened first and larger, so it lies behind and also contains the click point. Picking by
    // position alone, without stacking order, could return this one.
    desktop.open_window({"--class", "Big", "--title", "Behind", "--size", "900x700", "--at", "150,150"});
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "400x300", "--at", "300,200"});
    // The window manager may place the window other than asked, so positions below derive from the
    // measured geometry.
    auto g = desktop.geometry(window);
    TestFolder dir;
    Take take({"prepare", (dir.path() / "Take.mp4").string(), "window"}, desktop.env());
    ASSERT_TRUE(desktop.wait_for_chooser());
    // On the front window, which lies over the big one.
    desktop.xdotool({"mousemove", std::to_string(g.x + 40), std::to_string(g.y + 40), "click", "1"});
    auto selected = take.next();
    // The reported size is the window's own 400 x 300, without the outline, and the name joins
    // class and title with a dash.
    EXPECT_EQ(selected.dump(), R"({"event":"selected","height":300,"kind":"window","name":"Notes — Plan","width":400})");

    // The outline rings the window, 3 points out on every side, and is never a source.
    EXPECT_TRUE(wait_until([&] { return has_overlay(desktop, g.x - 3, g.y - 3, 406, 306); }));
    // Listed while the outline is on screen; if it counted as a window, a further name would
    // appear.
    auto listed = run_recorder({"sources"}, desktop.env());
    ASSERT_EQ(listed.lines.size(), 1u);
    std::vector<std::string> names;
    for (const auto& w : listed.lines[0]["windows"]) names.push_back(w["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Big — Behind", "Notes — Plan"}));

    // A start line that does not start ends the command quietly.
    take.recorder->send(R"({"action":"cancel"})" "\n");
    // A null value means that no further line came, so neither "ready" nor an error follows the
    // cancel.
    EXPECT_TRUE(take.next().is_null());
    EXPECT_EQ(take.recorder->wait(), 0);
}

TEST(Chooser, AnAreaDragRecordsJustThatAreaAfterTheCountdownWithNoOverlayInIt) {
    Desktop desktop;
    auto window = desktop.open_window({"--class", "Paper", "--color", "33cc66", "--size", "500x600", "--at", "20,60"});
    // The drag below covers x 50 to 100 and y 100 to 400. The check asks for 10 points more on
    // every side: 40, 90, 110 and 410.
    auto g = desktop.geometry(window);
    // The dragged area must lie on the fixture for its colour to be the whole frame.
    ASSERT_TRUE(g.x <= 40 && g.y <= 90 && g.x + g.width >= 110 && g.y + g.height >= 410)
        << g.x << "," << g.y << " " << g.width << "x" << g.height;
    TestFolder dir;
    auto movie = dir.path() / "Area.mp4";
    Take take({"prepare", movie.string(), "area"}, desktop.env());
    ASSERT_TRUE(desktop.wait_for_chooser());
    // Dragged leftwards, from (100, 100) to (50, 400), so the corners must be put in order: origin
    // (50, 100), size 50 x 300.
    desktop.xdotool({"mousemove", "100", "100", "mousedown", "1", "mousemove", "80", "250", "mousemove", "50", "400",
                     "mouseup", "1"});
    auto selected = take.next();
    EXPECT_EQ(selected.dump(), R"({"event":"selected","height":300,"kind":"area","name":"Selected area","width":50})");
    // The outline stands 3 points out: 50 - 3 = 47, 100 - 3 = 97, 50 + 6 = 56 and 300 + 6 = 306.
    EXPECT_TRUE(wait_until([&] { return has_overlay(desktop, 47, 97, 56, 306); }));

    // The pointer goes elsewhere, so the recording shows only the fixture.
    desktop.xdotool({"mousemove", "1500", "900"});
    auto start = std::chrono::steady_clock::now();
    // Sent after the clock starts, so the measured time covers the whole countdown. The area's
    // centre is (75, 250), so a 96-point square around it begins at (27, 202).
    take.recorder->send(R"({"action":"start","fps":30})" "\n");
    // The countdown square sits in the middle of the area.
    EXPECT_TRUE(wait_until([&] { return has_overlay(desktop, 27, 202, 96, 96); }));
    auto ready = take.next();
    const double waited = seconds_since(start);
    ASSERT_EQ(ready["event"], "ready") << ready.dump();
    // A lower bound only: a busy machine may take longer, but recording must not begin before the
    // countdown is over.
    EXPECT_GE(waited, 3.1);
    EXPECT_EQ(ready["width"], 50);
    EXPECT_EQ(ready["height"], 300);
    // Outline and countdown must both be gone by "ready", or they could end up in the movie.
    EXPECT_TRUE(desktop.overlays().empty());
    std::this_thread::sleep_for(500ms);
    take.recorder->send("stop\n");
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    EXPECT_EQ(take.recorder->wait(), 0);

    auto probe = ffprobe(movie);
    EXPECT_EQ(probe["streams"][0]["width"], 50);
    EXPECT_EQ(probe["streams"][0]["height"], 300);
    auto rgb = first_frame(movie, dir.path());
    // 50 x 300 x 3 is 45,000 bytes. The loop below indexes up to `i + 2`, so a short frame must
    // stop the test here.
    ASSERT_EQ(rgb.size(), 50u * 300u * 3u);
    // Counting gives one message for the frame instead of up to 15,000, one per pixel.
    int off = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        // Where `char` is signed, 0xcc would read as -52; the cast keeps channels within 0 to 255.
        int r = static_cast<unsigned char>(rgb[i]), gr = static_cast<unsigned char>(rgb[i + 1]),
            b = static_cast<unsigned char>(rgb[i + 2]);
        // Video encoding shifts colours slightly, so each channel may differ by 24: red 0x33 is 51
        // and passes from 27 to 75.
        if (std::abs(r - 0x33) > 24 || std::abs(gr - 0xcc) > 24 || std::abs(b - 0x66) > 24) ++off;
    }
    EXPECT_EQ(off, 0) << "pixels of the first frame that are not the fixture's colour";
}

TEST(Chooser, ADragUnder32PointsKeepsItOpenAndCancelCloses) {
    Desktop desktop;
    TestFolder dir;
    Take take({"prepare", (dir.path() / "Take.mp4").string(), "area"}, desktop.env());
    ASSERT_TRUE(desktop.wait_for_chooser());
    // 31 wide and 100 high: the height is enough, so a single short side must be what rejects the
    // drag.
    desktop.xdotool({"mousemove", "200", "200", "mousedown", "1", "mousemove", "231", "300", "mouseup", "1"});
    // Nothing is chosen: no line, and the chooser is still up.
    EXPECT_TRUE(take.next(1500ms).is_null());
    EXPECT_TRUE(desktop.wait_for_chooser(1s));
    // The Cancel button: 100 x 36, 24 points in from the right and bottom edges.
    desktop.xdotool({"mousemove", "1846", "1038", "click", "1"});
    EXPECT_EQ(take.next().dump(), cancelled_line);
    EXPECT_EQ(take.recorder->wait(), 1);
    EXPECT_TRUE(desktop.overlays().empty());
}

TEST(Chooser, EachMonitorGetsAPanelWithItsPartOfTheHoleAndDragsStayOnTheirMonitor) {
    Desktop desktop;
    desktop.split_into_two_monitors();
    // Gives the dimming check a known colour: placed as asked, it covers x 100 to 300 and y 700 to
    // 850, which includes the sampled point (200, 800).
    desktop.open_window({"--class", "Back", "--color", "cc3333", "--size", "200x150", "--at", "100,700"});
    // A window across the monitors' boundary at x = 960.
    auto window = desktop.open_window({"--class", "Wide", "--color", "33cc66", "--size", "500x300", "--at", "700,300"});
    auto g = desktop.geometry(window);
    // Leaves more than 20 points of the window on either side of 960, so the samples taken 20
    // points inside its edges fall on different panels.
    ASSERT_TRUE(g.x < 940 && g.x + g.width > 980) << g.x << " " << g.width;
    TestFolder dir;
    {
        Take take({"prepare", (dir.path() / "Take.mp4").string(), "window"}, desktop.env());
        ASSERT_TRUE(desktop.wait_for_chooser());
        // Only hovers, on the right monitor; the left panel must show its part of the window too.
        // The click comes later at the same spot.
        desktop.xdotool({"mousemove", std::to_string(g.x + g.width - 30), std::to_string(g.y + 100)});
        // Both panels show their part of the window as it is and dim the rest.
        auto pixel = [](const std::string& rgb, int x, int y) {
            // Rows follow each other without padding, three bytes per pixel: (200, 800) starts at
            // (800 x 1920 + 200) x 3 = 4,608,600. There is no bounds check, so callers test the
            // size first.
            std::size_t i = (std::size_t(y) * 1920 + std::size_t(x)) * 3;
            return std::array<int, 3>{static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                                      static_cast<unsigned char>(rgb[i + 2])};
        };
        const std::array<int, 3> fixture{0x33, 0xcc, 0x66};
        // The panels may need a moment to follow the pointer, so screenshots repeat until both
        // samples have the exact, undimmed colour.
        EXPECT_TRUE(wait_until([&] {
            auto shot = desktop.screenshot();
            return shot.size() == 1920u * 1080u * 3u && pixel(shot, g.x + 20, g.y + 150) == fixture &&
                   pixel(shot, g.x + g.width - 20, g.y + 150) == fixture;
        }));
        auto shot = desktop.screenshot();
        ASSERT_EQ(shot.size(), 1920u * 1080u * 3u);
        // Black at 0.38 over the other window.
        auto dimmed = pixel(shot, 200, 800);
        // Black at 0.38 leaves 0.62 of the colour: 204 becomes about 126.5 and 51 about 31.6. The
        // margin of 2 covers rounding.
        EXPECT_NEAR(dimmed[0], 0xcc * 0.62, 2);
        EXPECT_NEAR(dimmed[1], 0x33 * 0.62, 2);
        std::vector<Desktop::Geometry> panels;
        for (const auto& o : desktop.overlays()) panels.push_back(o.frame);
        ASSERT_EQ(panels.size(), 2u);
        // The smaller and larger x are compared because the order in which overlays are listed is
        // not assumed.
        EXPECT_EQ(std::min(panels[0].x, panels[1].x), 0);
        EXPECT_EQ(std::max(panels[0].x, panels[1].x), 960);
        EXPECT_EQ(panels[0].width, 960);

        desktop.xdotool({"click", "1"});
        EXPECT_EQ(take.next()["name"], "Wide — Fixture");
    }
    {
        // A drag from the left monitor into the right one ends at their boundary.
        Take take({"prepare", (dir.path() / "Area.mp4").string(), "area"}, desktop.env());
        ASSERT_TRUE(desktop.wait_for_chooser());
        // The drag runs from (900, 500) to (1300, 700). Cut off at x = 960 it is 960 - 900 = 60
        // wide, while the height stays 200.
        desktop.xdotool({"mousemove", "900", "500", "mousedown", "1", "mousemove", "1100", "600", "mousemove", "1300",
                         "700", "mouseup", "1"});
        EXPECT_EQ(take.next().dump(),
                  R"({"event":"selected","height":200,"kind":"area","name":"Selected area","width":60})");
    }
}

TEST(Picker, TimesOutAfterOneSecondWhenAskedForHalfOfOne) {
    Desktop desktop;
    TestFolder dir;
    Take take({"record", (dir.path() / "Take.mp4").string(), "picker"},
              merge(desktop.env(), {{"QUORVELLE_PICKER_TIMEOUT_SECONDS", "0.5"}}));
    EXPECT_EQ(take.next().dump(), R"({"event":"selecting"})");
    auto start = std::chrono::steady_clock::now();
    auto line = take.next();
    // Half a second would fail this, so the setting must have been raised to one second. The clock
    // starts only after "selecting" was read, hence 0.9 and not 1.
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_EQ(line.dump(), R"({"error":"Window selection timed out. Choose a window to try again.","event":"error"})");
    EXPECT_EQ(take.recorder->wait(), 1);
    EXPECT_TRUE(desktop.overlays().empty());
}

TEST(Picker, OffersTheWindowUnderThePointerElseTheDisplay) {
    Desktop desktop;
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "400x300", "--at", "300,200"});
    auto g = desktop.geometry(window);
    struct Case {
        int x, y;
        int width, height;
    };
    // The first point lies in the window and must record 400 x 300. The second is clear of it, so
    // the whole 1920 x 1080 display is taken.
    const Case cases[] = {{g.x + 30, g.y + 30, 400, 300}, {1700, 900, 1920, 1080}};
    for (const auto& c : cases) {
        TestFolder dir;
        Take take({"record", (dir.path() / "Take.mp4").string(), "picker", "default", "30"}, desktop.env());
        EXPECT_EQ(take.next().dump(), R"({"event":"selecting"})");
        ASSERT_TRUE(desktop.wait_for_chooser());
        desktop.xdotool({"mousemove", std::to_string(c.x), std::to_string(c.y), "click", "1"});
        // A record command writes no "selected" line and has no countdown.
        auto ready = take.next();
        ASSERT_EQ(ready["event"], "ready") << ready.dump();
        EXPECT_EQ(ready["width"], c.width);
        EXPECT_EQ(ready["height"], c.height);
        take.recorder->send("stop\n");
        EXPECT_EQ(take.next()["event"], "finished");
        EXPECT_EQ(take.recorder->wait(), 0);
    }
}

TEST(Picker, WithoutADisplayItSaysWhyItCouldNotOpen) {
    TestFolder dir;
    for (const char* mode : {"window", "display", "picker"}) {
        // An interactive choice goes to the picker when the screen cannot be captured.
        auto run = run_recorder({"prepare", (dir.path() / "Take.mp4").string(), mode}, {{"DISPLAY", ""}});
        // Checked before the lines are indexed; the count also rules out any output beyond
        // "selecting" and the error.
        ASSERT_EQ(run.raw.size(), 2u) << mode;
        EXPECT_EQ(run.raw[0], R"({"event":"selecting"})");
        EXPECT_EQ(run.raw[1], R"({"error":"The window picker could not open: DISPLAY is not set.","event":"error"})");
        EXPECT_EQ(run.status, 1);
    }
    // An area does not fall back to the picker: the error is the single line, with no "selecting"
    // before it.
    auto area = run_recorder({"prepare", (dir.path() / "Take.mp4").string(), "area"}, {{"DISPLAY", ""}});
    ASSERT_EQ(area.lines.size(), 1u);
    EXPECT_EQ(area.lines[0]["error"],
              "Quorvelle cannot open the X display. Start it inside your desktop session (DISPLAY must be set), then "
              "reopen the app.");
}

// In-process: the chooser's own time limit (three minutes in use) and a target list
// that no screen shows.
TEST(Chooser, GivesUpAtItsDeadlineAndAtOnceWithNothingToShow) {
    Desktop desktop;
    // This process's own display for the chooser, given back when the test ends.
    struct DisplayFor {
        // Empty when the variable was not set, so the destructor can unset it again rather than
        // leave it behind.
        std::optional<std::string> before;
        explicit DisplayFor(const std::string& display) {
            if (const char* v = std::getenv("DISPLAY")) before = v;
            ::setenv("DISPLAY", display.c_str(), 1);
        }
        // A failed ASSERT returns from the test early; restoring in a destructor covers that path
        // too, so later tests keep their display.
        ~DisplayFor() {
            if (before) ::setenv("DISPLAY", before->c_str(), 1);
            else ::unsetenv("DISPLAY");
        }
    } display_for(desktop.display());
    using quorvelle::capture::DesktopSelector;
    EXPECT_EQ(DesktopSelector::deadline_seconds, 180);

    auto start = std::chrono::steady_clock::now();
    // The target fills the screen, so a panel can show, but nobody chooses. Running out of time
    // gives the same text as a cancel.
    auto timed_out = DesktopSelector::select("display", {{0, {0, 0, 1920, 1080}, "Display 1"}}, 0.5);
    EXPECT_GE(seconds_since(start), 0.5);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Selection cancelled.");
    EXPECT_TRUE(desktop.overlays().empty());

    start = std::chrono::steady_clock::now();
    // At (5000, 5000) the target lies outside the 1920 x 1080 screen. No limit is passed, so a
    // chooser that waited would run for the default time, which the next check would notice.
    auto off_screen = DesktopSelector::select("window", {{0, {5000, 5000, 300, 200}, "Far"}});
    EXPECT_LT(seconds_since(start), 60);  // far short of the selector's deadline
    ASSERT_FALSE(off_screen);
    EXPECT_EQ(off_screen.error(), "Selection cancelled.");
    // An empty list must end the same way, with an error instead of an empty choice.
    auto nothing = DesktopSelector::select("window", {});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "Selection cancelled.");
}
