// Black-box takes that check what a take is worth: every frame from the first one, drops
// that are counted where they happen, a cursor track that keeps its pace, takes that
// survive a stop signal, and write failures that say why.
//
// The machine that runs these tests may be heavily loaded, so rates are not judged by the
// wall clock alone: the recorder's own account of every lost frame (the diagnostics
// "timing" line) is checked against the movie itself.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/stopped_process.h"

using namespace qvtest;

namespace {

nlohmann::json read_json_file(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

double probed_duration(const fs::path& movie) {
    auto probe = ffprobe(movie);
    if (!probe.contains("format") || !probe["format"].contains("duration")) return -1;
    return std::stod(probe["format"]["duration"].get<std::string>());
}

}  // namespace

TEST(TakeQuality, EveryFrameFromTheFirstAndACursorAtItsPace) {
    Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "960x540", "--at", "200,200", "--animate"});
    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"},
              merge(desktop.env(), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));
    ASSERT_EQ(take.next()["event"], "ready");
    const bool rested_before = machine_at_rest();
    std::this_thread::sleep_for(4s);
    take.recorder->send("stop\n");
    auto timing = take.next();
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    auto finished = take.next();
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    ASSERT_EQ(take.recorder->wait(), 0);
    // How fast the recorder kept up is judged only on a machine at rest (see the harness).
    const bool at_rest = rested_before && machine_at_rest();

    // The account of lost frames: where each was lost, and the total.
    ASSERT_TRUE(timing.contains("frameDrops")) << timing.dump();
    const auto& drops = timing["frameDrops"];
    EXPECT_EQ(keys_of(drops), (std::vector<std::string>{"buffers", "encoder", "late", "queue"}));
    long long counted = 0;
    for (const auto& [reason, n] : drops.items()) counted += n.get<long long>();
    EXPECT_EQ(timing["droppedFrames"].get<long long>(), counted);
    // The same total in "finished", which the core logs with the take.
    EXPECT_EQ(finished["droppedFrames"], timing["droppedFrames"]);

    const double duration = finished["duration"];
    auto times = video_packet_times(movie);
    ASSERT_FALSE(times.empty());
    // Every frame time of the take is either in the movie or counted as dropped (one frame
    // of slack at each end, where the first frame and the stop fall between frame times).
    const double expected = duration * 30;
    EXPECT_NEAR(double(times.size() + counted), expected, 2.0)
        << times.size() << " frames in the movie, " << counted << " counted as dropped";
    // Each hole in the movie's frame times is a counted drop.
    long long holes = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        double gap = times[i] - times[i - 1];
        if (gap > 1.5 / 30) holes += std::lround(gap * 30) - 1;
    }
    EXPECT_LE(holes, counted) << "the movie misses frames the recorder did not count";
    // ...and each counted drop is a hole (the last frame time of the take, and a newest
    // frame that the finish still writes, may be counted without one).
    EXPECT_LE(counted, holes + 2) << "the recorder counted drops the movie does not show";
    // The first second is whole: the grab buffers and the encoder are ready before "ready"
    // (they used to cost the first second up to 25 of its 30 frames). One frame of slack
    // for a loaded machine.
    long long first_second = std::count_if(times.begin(), times.end(), [](double t) { return t < 1.0; });
    if (at_rest) { EXPECT_GE(first_second, 29) << "frames in the first second"; }
    // Frames are stamped on their grid: no two closer than a frame time.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 1], 0.9 / 30) << i;
    // The rate over the whole take depends on what else the machine runs (these tests run
    // beside builds), so the 1 % goal is judged by the benchmark on reserved cores; here the
    // recorder's own account (checked against the movie above) must stay plausible.
    if (at_rest) { EXPECT_LE(double(counted), 0.1 * expected) << timing.dump(); }
    std::printf("frames %zu, dropped %lld of %.1f frame times, first second %lld%s\n%s\n", times.size(), counted,
                expected, first_second, at_rest ? "" : " (a busy machine: the pace was not judged)",
                timing.dump().c_str());

    // The cursor: 60 samples a second from the first frame on.
    auto cursor = read_json_file(movie.string() + ".cursor.json");
    ASSERT_TRUE(cursor.is_array());
    ASSERT_GT(cursor.size(), 10u);
    double span = cursor.back()["t"].get<double>() - cursor.front()["t"].get<double>();
    double rate = double(cursor.size() - 1) / span;
    if (at_rest) {
        EXPECT_LT(cursor.front()["t"].get<double>(), 0.1);
        EXPECT_NEAR(rate, 60.0, 3.0);  // a late tick is skipped, never made up
    }
    EXPECT_LE(rate, 63.0);  // ...on any machine
    std::printf("cursor: %zu samples, %.2f Hz, first at %.4f s\n", cursor.size(), rate, cursor.front()["t"].get<double>());
    int bunched = 0;  // samples less than 2 ms apart: ticks that queued up
    for (std::size_t i = 1; i < cursor.size(); ++i)
        if (cursor[i]["t"].get<double>() - cursor[i - 1]["t"].get<double>() < 0.002) ++bunched;
    EXPECT_EQ(bunched, 0);
}

// A frame carries the time its picture was taken, on the take's grid: a grab taken late
// (the recorder got no time after its wake-up) or a screen that answered late is never
// stamped before what it shows, and every grid time the take lost is counted, those
// between the last frame and the stop included. The stimulus is the flash
// window, which logs when it asked for each white paint; a frame that shows white cannot
// have been taken before that. Its flashes last 0.3 s here, so a grab taken late still
// finds one it was due before (a short flash would be over by then).
struct LateFrames {
    const char* name;
    const char* late_grab_ms;  // the recorder's test hook: every eighth grab ("MS") or every Nth ("MS:N") that late
    bool screen_held_at_stop;  // the X server stopped for the second before the stop
};

void PrintTo(const LateFrames& row, std::ostream* out) { *out << row.name; }

class FrameStamps : public testing::TestWithParam<LateFrames> {};

TEST_P(FrameStamps, NoFrameIsStampedBeforeItsPictureAndEveryLostOneIsCounted) {
    const LateFrames& c = GetParam();
    Desktop desktop(1280, 720);
    Pulse pulse;
    const auto env = merge(desktop.env(), pulse.env());
    Child flash({(build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280", "720", "paints", "long"},
                env, {.pipe_stdout = true});
    ASSERT_TRUE(flash.read_line(60s)) << "the flash window did not start";
    TestFolder dir;
    const auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"},
              merge(env, {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}, {"QUORVELLE_CAPTURE_TEST_LATE_GRABS", c.late_grab_ms}}));
    ASSERT_EQ(take.next(60s)["event"], "ready");
    std::this_thread::sleep_for(8s);
    if (c.screen_held_at_stop) {
        ASSERT_EQ(::kill(desktop.server_pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(1s);
        take.recorder->send("stop\n");
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::kill(desktop.server_pid(), SIGCONT), 0);
    } else {
        take.recorder->send("stop\n");
    }
    auto timing = take.next(120s);
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    auto finished = take.next(120s);
    ASSERT_EQ(finished["event"], "finished") << finished.dump();
    ASSERT_EQ(take.recorder->wait(), 0);

    // Every grid time of the take is a frame of the movie or a counted drop.
    const double duration = finished["duration"];
    const long long counted = finished["droppedFrames"];
    const auto times = video_packet_times(movie);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(double(times.size() + counted), duration * 30, 2.0)
        << times.size() << " frames in the movie, " << counted << " counted as dropped, " << timing.dump();

    // Each turn to white in the movie, on the host clock, against the paint it shows.
    std::vector<double> paints;
    while (auto line = flash.read_line(200ms)) {
        double at = 0, late = 0;
        if (std::sscanf(line->c_str(), "white %lf %lf", &at, &late) == 2) paints.push_back(at);
    }
    ASSERT_FALSE(paints.empty());
    const double origin = timing["firstCompletePTS"];
    // One byte per frame of the movie: none repeated to fill a gap, as a constant-rate
    // output would.
    const auto light = output_bytes({"ffmpeg", "-loglevel", "error", "-i", movie.string(), "-vf",
                                     "crop=64:64:iw/2:ih/2,scale=1:1,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    ASSERT_EQ(light.size(), times.size());
    int turns = 0;
    for (std::size_t i = 1; i < light.size() && i < times.size(); ++i) {
        if ((unsigned char)light[i] < 128 || (unsigned char)light[i - 1] >= 128) continue;
        ++turns;
        const double stamped = origin + times[i];
        // Its paint is the nearest: paints are at least 0.7 s apart.
        double paint = paints.front();
        for (double p : paints)
            if (std::abs(p - stamped) < std::abs(paint - stamped)) paint = p;
        // The paint was asked for at `paint`: no picture that shows it came back before.
        std::printf("white frame stamped %+.1f ms after its paint\n", 1000 * (stamped - paint));
        EXPECT_GE(stamped, paint) << "the white frame at " << times[i] << " s is stamped "
                                  << 1000 * (paint - stamped) << " ms before its paint";
    }
    // Flashes come at most 1.3 s apart: eight seconds hold several, and each lasts long
    // enough for some frame to show it however the late grabs fall.
    EXPECT_GE(turns, 3);
}

INSTANTIATE_TEST_SUITE_P(TakeQuality, FrameStamps,
                         testing::Values(LateFrames{"late_grabs", "250", false},
                                         // Every picture taken 8 ms, a quarter of a frame,
                                         // after the grab woke for its grid time.
                                         LateFrames{"every_grab_late", "8:1", false},
                                         LateFrames{"screen_held_before_the_stop", "", true}),
                         [](const testing::TestParamInfo<LateFrames>& info) { return std::string(info.param.name); });

// A recorder held up (stopped, starved) while its stop request waits: when it runs again,
// the grab it was about to take and the stop are seen in either order, and a frame whose
// time falls at or after the stop is left out. The movie never runs past the take, which
// the core checks to the hundredth of a second before it adds the take.
// A disk slower than the picture makes the busy encoder refuse frames, the newest one now and
// then (which the finish still writes at its own time): what the take reports as dropped is
// exactly the frame times from its first frame to its stop that hold no frame in the movie,
// the ones after the last frame that came included.
TEST(TakeQuality, DroppedFramesAreTheFrameTimesWithoutAFrame) {
    Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "960x540", "--at", "100,100", "--animate"});
    const char* disks[] = {"16384", "65536"};  // bytes a second
    long long encoder_drops = 0;
    for (const char* disk : disks) {
        SCOPED_TRACE(std::string(disk) + " B/s disk");
        TestFolder dir;
        auto movie = dir.path() / "Take.mp4";
        std::vector<std::string> argv = {(build_dir() / "bin" / "quorvelle-capture-test-camera").string(), "record",
                                         movie.string(), "display", "default", "30"};
        Child recorder(argv,
                       merge(desktop.env(), {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"},
                                             {"QV_TEST_WRITE_BYTES_PER_SECOND", disk}}),
                       {.pipe_stdin = true, .pipe_stdout = true});
        auto next = [&] {
            auto line = recorder.read_line(60s);
            return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
        };
        auto ready = next();
        ASSERT_EQ(ready["event"], "ready") << ready.dump();
        std::this_thread::sleep_for(3s);
        recorder.send("stop\n");
        auto timing = next();
        ASSERT_EQ(timing["event"], "timing") << timing.dump();
        auto finished = next();
        ASSERT_EQ(finished["event"], "finished") << finished.dump();
        ASSERT_EQ(recorder.wait(60s).value_or(-1), 0);

        const double duration = finished["duration"];
        const auto times = video_packet_times(movie);
        ASSERT_FALSE(times.empty());
        long long missing = 0;
        for (long long k = 0; k / 30.0 < duration - 1e-6; ++k) {
            const bool filled =
                std::any_of(times.begin(), times.end(), [&](double t) { return std::fabs(t - k / 30.0) < 0.001; });
            missing += filled ? 0 : 1;
        }
        EXPECT_EQ(finished["droppedFrames"].get<long long>(), missing) << timing.dump();
        encoder_drops += timing["frameDrops"].value("encoder", 0LL);
        std::printf("%s B/s: %lld dropped, %lld frame times without a frame, %zu packets\n%s\n", disk,
                    finished["droppedFrames"].get<long long>(), missing, times.size(), timing.dump().c_str());
    }
    EXPECT_GT(encoder_drops, 0) << "the slow disk never held the encoder up: nothing here was tried";
}

TEST(TakeQuality, ATakeHeldAtItsStopNeverRunsPastIt) {
    Desktop desktop(1280, 720);
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--at", "100,100", "--animate"});
    TestFolder dir;
    for (int take_number = 1; take_number <= 6; ++take_number) {
        SCOPED_TRACE(take_number);
        const auto movie = dir.path() / ("Take-" + std::to_string(take_number) + ".mp4");
        Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
        ASSERT_EQ(take.next(60s)["event"], "ready");
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(quorvelle::test_support::stop_whole(take.recorder->pid(), std::chrono::seconds(60)), "");
        take.recorder->send("stop\n");
        // Longer than a frame, so the grabber's next grid time has passed when it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 40 * take_number));
        ASSERT_EQ(::kill(take.recorder->pid(), SIGCONT), 0);
        auto finished = take.next(120s);
        ASSERT_EQ(finished["event"], "finished") << finished.dump();
        ASSERT_EQ(take.recorder->wait(), 0);
        const double duration = finished["duration"];
        const auto times = video_packet_times(movie);
        ASSERT_FALSE(times.empty());
        EXPECT_LT(times.back(), duration) << "a frame at or after the stop";
        auto probe = capture_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=duration", "-of", "csv=p=0", movie.string()});
        ASSERT_FALSE(probe.empty());
        EXPECT_NEAR(std::stod(probe), duration, 0.001) << "the picture's length against the take's";
    }
}

TEST(TakeQuality, StopSignalsFinishTheTake) {
    Desktop desktop;
    TestFolder dir;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        auto movie = dir.path() / ("Take-" + std::to_string(signal_number) + ".mp4");
        Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
        ASSERT_EQ(take.next()["event"], "ready");
        std::this_thread::sleep_for(1s);
        auto sent = std::chrono::steady_clock::now();
        take.recorder->kill_now(signal_number);
        auto finished = take.next();
        ASSERT_EQ(finished["event"], "finished") << finished.dump();
        EXPECT_EQ(take.recorder->wait(), 0);
        // The request is seen at once and finishing takes at most 2 s at rest; the bound is
        // generous for a loaded machine (a signal not seen would never finish the take).
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
        EXPECT_GT(finished["duration"].get<double>(), 0.9);
        EXPECT_NEAR(probed_duration(movie), finished["duration"].get<double>(), 0.1);
        EXPECT_FALSE(video_packet_times(movie).empty());
        EXPECT_TRUE(fs::exists(movie.string() + ".cursor.json"));
    }
}

TEST(TakeQuality, ASecondSignalEndsTheProcessAtOnce) {
    Desktop desktop;
    TestFolder dir;
    Take take({"record", (dir.path() / "Take.mp4").string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    std::this_thread::sleep_for(500ms);
    // Two different signals, so neither merges into the other while pending.
    take.recorder->kill_now(SIGTERM);
    take.recorder->kill_now(SIGINT);
    auto status = take.recorder->wait(5s);
    ASSERT_TRUE(status.has_value());
    // The second signal (whichever of the two is taken second) ends the process, unless
    // finishing was already done by then.
    if (*status != 0) { EXPECT_TRUE(*status == 128 + SIGINT || *status == 128 + SIGTERM) << *status; }
}

TEST(TakeQuality, AFullDiskIsNamedAsTheCause) {
    Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "1280x720", "--at", "0,0", "--animate"});
    TestFolder dir;
    auto small = dir.path() / "small";
    fs::create_directories(small);
    // A 300 KB file system fills within seconds of an animated 1080p take.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=300k"), 0)
        << "the test needs to mount a small tmpfs (run as root): " << std::strerror(errno);
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};

    auto movie = small / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    auto started = std::chrono::steady_clock::now();
    auto first = take.next(40s);
    std::printf("disk full reported after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(first["event"], "error") << first.dump();
    // What failed is the file, whichever stage happened to write when it filled.
    EXPECT_EQ(first["error"], "The movie file could not be written: No space left on device.");
    // The part that reached the disk is kept and named, then the failure is said again.
    auto kept = take.next();
    EXPECT_EQ(kept["event"], "finished") << kept.dump();
    EXPECT_EQ(kept["error"], first["error"]);
    auto second = take.next();
    EXPECT_EQ(second, first);
    EXPECT_EQ(take.recorder->wait(), 1);
}

namespace {

// RGB bytes of one decoded picture (a movie's frame at `at` seconds, or an image file).
std::string decoded_rgb(const fs::path& media, double at = -1) {
    TestFolder dir;
    auto raw = dir.path() / "frame.rgb";
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y"};
    if (at >= 0) argv.insert(argv.end(), {"-ss", std::to_string(at)});
    argv.insert(argv.end(), {"-i", media.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    run(argv);
    std::ifstream in(raw, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Colour {
    int r, g, b;
};

// Pixels within `tolerance` of `colour` inside the rectangle of a `width`-wide RGB picture.
int pixels_like(const std::string& rgb, int width, Colour colour, int x, int y, int w, int h, int tolerance = 40) {
    int found = 0;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) {
            std::size_t i = (std::size_t(row) * width + col) * 3;
            if (i + 2 >= rgb.size()) continue;
            auto near = [&](int a, int b) { return std::abs(a - b) <= tolerance; };
            if (near((unsigned char)rgb[i], colour.r) && near((unsigned char)rgb[i + 1], colour.g) &&
                near((unsigned char)rgb[i + 2], colour.b))
                ++found;
        }
    return found;
}

}  // namespace

TEST(TakeQuality, TheApplicationsOwnWindowsStayOutOfDisplays) {
    Desktop desktop;
    // A still blue window under the application's windows: what must show where they are.
    desktop.open_window({"--class", "Below", "--title", "below", "--size", "900x600", "--at", "100,100", "--color",
                         "2050e0"});
    desktop.open_window({"--class", "app.quorvelle.desktop", "--instance", "quorvelle", "--title", "Quorvelle",
                         "--size", "300x200", "--at", "300,300", "--color", "ff00ff"});
    desktop.open_window({"--class", "app.quorvelle.capture", "--title", "Quorvelle recorder", "--size", "200x150",
                         "--at", "1400,700", "--color", "ffff00"});
    const Colour pink{255, 0, 255}, yellow{255, 255, 0}, blue{0x20, 0x50, 0xe0};
    // The screen itself shows them (the test would prove nothing otherwise).
    auto screen = desktop.screenshot();
    ASSERT_GT(pixels_like(screen, 1920, pink, 300, 300, 300, 200), 1000);
    ASSERT_GT(pixels_like(screen, 1920, yellow, 1400, 700, 200, 150), 1000);

    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    std::this_thread::sleep_for(1500ms);
    take.recorder->send("stop\n");
    ASSERT_EQ(take.next()["event"], "finished");
    ASSERT_EQ(take.recorder->wait(), 0);
    for (double at : {0.0, 1.0}) {
        SCOPED_TRACE(at);
        auto frame = decoded_rgb(movie, at);
        ASSERT_EQ(frame.size(), 1920u * 1080 * 3);
        EXPECT_EQ(pixels_like(frame, 1920, pink, 280, 280, 340, 240), 0);
        EXPECT_EQ(pixels_like(frame, 1920, yellow, 1380, 680, 240, 190), 0);
        // Where the application's window was, the window below it shows.
        EXPECT_GT(pixels_like(frame, 1920, blue, 320, 320, 260, 160), 260 * 160 * 9 / 10);
        // The rest of the screen is the plain grab.
        EXPECT_GT(pixels_like(frame, 1920, blue, 120, 120, 150, 150), 150 * 150 * 9 / 10);
    }

    // The display's preview shows the same.
    auto sources = run_recorder({"sources"}, desktop.env());
    ASSERT_EQ(sources.status, 0);
    auto id = sources.lines.at(0)["displays"][0]["id"].get<std::uint32_t>();
    auto preview = run_recorder({"preview", "display", std::to_string(id)}, desktop.env());
    ASSERT_EQ(preview.status, 0) << preview.raw.at(0);
    const auto& answer = preview.lines.at(0);
    ASSERT_EQ(answer["width"], 640);
    std::string url = answer["image"];
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto jpeg = dir.path() / "preview.jpg";
    {
        std::ofstream out(jpeg.string() + ".b64");
        out << url.substr(prefix.size());
    }
    ASSERT_EQ(run({"sh", "-c", "base64 -d \"$0.b64\" > \"$0\"", jpeg.string()}), 0);
    auto picture = decoded_rgb(jpeg);
    ASSERT_EQ(picture.size(), 640u * 360 * 3);
    // One third of the screen's size: the windows' rectangles scale with it.
    EXPECT_EQ(pixels_like(picture, 640, pink, 95, 95, 110, 80, 60), 0);
    EXPECT_EQ(pixels_like(picture, 640, yellow, 460, 226, 80, 60, 60), 0);
    EXPECT_GT(pixels_like(picture, 640, blue, 105, 105, 90, 55, 60), 90 * 55 * 8 / 10);
}

// Where nothing lies below the application's window, the desktop's wallpaper shows, not
// a black hole.
TEST(TakeQuality, TheWallpaperShowsWhereAnOwnWindowCoversNothing) {
    Desktop desktop;
    desktop.open_window({"--root-background", "30a040", "--class", "Small", "--size", "40x40", "--at", "1800,1000"});
    desktop.open_window({"--class", "app.quorvelle.desktop", "--instance", "quorvelle", "--title", "Quorvelle",
                         "--size", "300x200", "--at", "300,300", "--color", "ff00ff"});
    const Colour pink{255, 0, 255}, green{0x30, 0xa0, 0x40};
    ASSERT_GT(pixels_like(desktop.screenshot(), 1920, pink, 300, 300, 300, 200), 1000);

    TestFolder dir;
    auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30"}, desktop.env());
    ASSERT_EQ(take.next()["event"], "ready");
    std::this_thread::sleep_for(800ms);
    take.recorder->send("stop\n");
    ASSERT_EQ(take.next()["event"], "finished");
    ASSERT_EQ(take.recorder->wait(), 0);
    auto frame = decoded_rgb(movie, 0.3);
    ASSERT_EQ(frame.size(), 1920u * 1080 * 3);
    EXPECT_EQ(pixels_like(frame, 1920, pink, 280, 280, 340, 240), 0);
    EXPECT_GT(pixels_like(frame, 1920, green, 320, 320, 260, 160), 260 * 160 * 9 / 10);
}

TEST(TakeQuality, SystemAudioSoundsFromTheFirstFrame) {
    Desktop desktop;
    Pulse pulse;
    auto tone = pulse.play_tone(30);
    TestFolder dir;
    auto env = merge(desktop.env(), pulse.env());
    // Two takes: the stream's place in time is found afresh for each.
    for (int take_number = 1; take_number <= 2; ++take_number) {
        SCOPED_TRACE(take_number);
        auto movie = dir.path() / ("Take-" + std::to_string(take_number) + ".mp4");
        Take take({"record", movie.string(), "display", "default", "30", "audio"}, env);
        ASSERT_EQ(take.next()["event"], "ready");
        std::this_thread::sleep_for(1500ms);
        take.recorder->send("stop\n");
        ASSERT_EQ(take.next()["event"], "finished");
        ASSERT_EQ(take.recorder->wait(), 0);
        // The tone is there from the start: no second of silence before the sound begins.
        Child child({"sh", "-c", "ffmpeg -nostats -t 0.1 -i \"$0\" -af volumedetect -f null - 2>&1", movie.string()},
                    {}, {.pipe_stdin = false, .pipe_stdout = true});
        std::string out;
        while (auto line = child.read_line(30s)) out += *line + "\n";
        child.wait(30s);
        auto at = out.find("max_volume: ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GT(std::stod(out.substr(at + 12)), -20.0) << "the first 0.1 s of the movie are silent";
    }
}

// System audio is placed at the time it plays, on the clock the picture is stamped with:
// each burst's onset in the movie against the moment the burst player's own playback
// position reached it (its paint log: when it painted, less how much of the burst had
// played by then). A monitor hears what its sink renders, which plays the sink's latency
// later; the sink runs at the latency its clients ask for, here 5 ms (forced by a client
// that asks for a 20 ms buffer) and its default of 10 ms.
struct SinkLatency {
    const char* name;
    const char* forced_msec;  // a client that asks for this buffer, in ms (none: the sink's default)
};

void PrintTo(const SinkLatency& row, std::ostream* out) { *out << row.name; }

class SystemAudioTiming : public testing::TestWithParam<SinkLatency> {};

TEST_P(SystemAudioTiming, EveryBurstLiesWhereItPlayed) {
    const SinkLatency& c = GetParam();
    Desktop desktop(1280, 720);
    Pulse pulse;
    const auto env = merge(desktop.env(), pulse.env());
    std::unique_ptr<Child> forcing;
    if (c.forced_msec) {
        forcing = std::make_unique<Child>(std::vector<std::string>{"pacat", "--playback", "--raw",
                                                                   std::string("--latency-msec=") + c.forced_msec,
                                                                   "/dev/zero"},
                                          pulse.env(), Child::Options{});
        ASSERT_TRUE(wait_until([&] { return !capture_output({"pactl", "list", "short", "sink-inputs"}, pulse.env()).empty(); }))
            << "the client forcing the latency did not start";
    }
    Child flash({(build_dir() / "bin" / "quorvelle_capture_flash_fixture").string(), "1280", "720", "paints"}, env,
                {.pipe_stdout = true});
    ASSERT_TRUE(flash.read_line(60s)) << "the burst player did not start";
    TestFolder dir;
    const auto movie = dir.path() / "Take.mp4";
    Take take({"record", movie.string(), "display", "default", "30", "audio"},
              merge(env, {{"QUORVELLE_CAPTURE_DIAGNOSTICS", "1"}}));
    ASSERT_EQ(take.next(60s)["event"], "ready");
    const bool rested_before = machine_at_rest();
    std::this_thread::sleep_for(3s);
    const std::string sinks = capture_output({"pactl", "list", "sinks"}, pulse.env());
    std::this_thread::sleep_for(3s);
    take.recorder->send("stop\n");
    auto timing = take.next(120s);
    ASSERT_EQ(timing["event"], "timing") << timing.dump();
    ASSERT_EQ(take.next(120s)["event"], "finished");
    ASSERT_EQ(take.recorder->wait(), 0);
    const bool at_rest = rested_before && machine_at_rest();

    // When each burst began to play, on the host clock.
    std::vector<double> played;
    while (auto line = flash.read_line(200ms)) {
        double at = 0, late = 0;
        if (std::sscanf(line->c_str(), "white %lf %lf", &at, &late) == 2) played.push_back(at - late);
    }
    ASSERT_FALSE(played.empty());
    const double origin = timing["firstCompletePTS"];
    std::vector<double> offsets;
    for (double onset : sound_onsets(movie)) {
        const double heard = origin + onset;
        double nearest = played.front();
        for (double p : played)
            if (std::abs(p - heard) < std::abs(nearest - heard)) nearest = p;
        offsets.push_back(heard - nearest);
    }
    const auto latency = sinks.find("Latency: ");
    std::printf("%s: sink %s; bursts in the movie minus their playing time (ms): %s\n", c.name,
                latency == std::string::npos ? "?" : sinks.substr(latency, sinks.find('\n', latency) - latency).c_str(),
                offsets_in_milliseconds(offsets).c_str());
    // On a crowded machine the burst player's own account of when a burst played comes late
    // now and then (it was not scheduled between asking for its position and reading the
    // clock; 64 ms once beside builds): there only the median of the bursts is held to
    // 3 ms, which a sink latency left out (up to 10 ms here) still exceeds.
    EXPECT_TRUE(bursts_in_place(offsets, at_rest ? 0.002 : 0.2))
        << "burst offsets in ms: " << offsets_in_milliseconds(offsets);
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        EXPECT_LE(std::abs(sorted[sorted.size() / 2]), at_rest ? 0.002 : 0.003)
            << "burst offsets in ms: " << offsets_in_milliseconds(offsets);
    }
}

INSTANTIATE_TEST_SUITE_P(TakeQuality, SystemAudioTiming,
                         testing::Values(SinkLatency{"sink_forced_to_5ms", "20"}, SinkLatency{"sink_at_its_default", nullptr}),
                         [](const testing::TestParamInfo<SinkLatency>& info) { return std::string(info.param.name); });
