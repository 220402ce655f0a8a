// libQuorvellePlayback as a desktop shell uses it: a host window on Xvfb, the library
// loaded with dlopen, requests through its C functions, and what it shows read back from
// the X server. Every test runs in its own process with its own display and sound server.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "cpu_compositor.h"
#include "harness.h"
#include "support/instrumented.h"
#include "image_files.h"
#include "live_host.h"
#include "numbered_frames.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string invalid_reply = R"({"error":"Invalid native preview request"})";
const std::string not_ready_reply = R"({"time":0,"playing":false,"preparing":true,"error":""})";
const std::string watchdog_text = "Could not prepare the source media. Check file access, then press Play to retry.";

// The ramp's grey at timeline second t: frame n of 375 is n × 255 / 374.
int ramp_grey(double t) {
    const int frame = std::min(static_cast<int>(std::floor(t * 30 + 1e-9)), 374);
    return static_cast<int>(std::lround(frame * 255.0 / 374));
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The video surface sits at (40, 30), 320 × 180, the picture filling it.
constexpr int vx = 40, vy = 30, vw = 320, vh = 180;

class LivePreview : public ::testing::Test {
protected:
    // One display and sound server per process: the library keeps its X connection for
    // the life of the process, so tests that share a process (a direct run of this
    // program) share the display too; each test has a host window of its own. They are
    // started in the first test's set-up, where a failure fails the test.
    static void start_servers() {
        if (display_) return;
        // These tests time playback (frame gaps, pace, the watchdog) on a machine that
        // may be busy compiling: run ahead of the compilers where allowed (round-robin
        // real-time scheduling, else a raised priority). The library's threads, the
        // display and the sound server inherit it; the fixture is made before, at the
        // ordinary priority.
        sched_param realtime{};
        realtime.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_RR, &realtime) != 0) setpriority(PRIO_PROCESS, 0, -10);
        display_ = new TestDisplay();
        pulse_ = new Pulse();
        for (const auto& [k, v] : pulse_->env()) setenv(k.c_str(), v.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete pulse_;
        delete display_;
    }
    void SetUp() override {
        ramp_ = folder_.path() / "ramp.mp4";
        ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "color=black:s=320x180:r=30:d=12.5,format=gray,geq=lum='N*255/374'", "-f", "lavfi", "-i",
                       "sine=f=440:d=12.5", "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", "-shortest", ramp_.string()}),
                  0);
        start_servers();
    }
    void TearDown() override {
        // Window ids come back with the next connection: the next test's host may get
        // this one's, so its player must not outlive the test.
        if (host_) host_->raw(host_->view(), R"({"action":"destroy","params":{"session":"s"}})");
        unsetenv("QUORVELLE_PREVIEW_DIAGNOSTICS");
        unsetenv("QUORVELLE_PREVIEW_LOG");
    }
    void start_host() { host_ = std::make_unique<PreviewHost>(); }

    Json project(const fs::path& media, double length = 12.5) const {
        return {{"sources", Json::array({{{"id", "ramp"}, {"path", media.string()}, {"fps", 30}, {"width", 320},
                                          {"height", 180}}})},
                {"clips", Json::array({{{"sourceId", "ramp"}, {"in", 0}, {"out", length}, {"speed", 1}}})},
                {"audioClips", Json::array({{{"sourceId", "ramp"}, {"start", 0}, {"in", 0}, {"out", length},
                                             {"speed", 1}, {"volume", 1}}})}};
    }

    Json geometry(Json extra = Json::object()) const {
        Json g = {{"session", "s"}, {"x", vx}, {"y", vy}, {"width", vw}, {"height", vh}, {"mediaX", 0},
                  {"mediaY", 0}, {"mediaWidth", vw}, {"mediaHeight", vh}};
        for (auto& [k, v] : extra.items()) g[k] = v;
        return g;
    }

    // Polls the status of session "s" until `done` holds.
    Json wait_for(const std::function<bool(const Json&)>& done, std::chrono::milliseconds timeout) {
        Json last;
        eventually(
            [&] {
                last = host_->call("status", {{"session", "s"}});
                return done(last);
            },
            timeout);
        return last;
    }

    Json load_ready() {
        host_->call("load", {{"session", "s"}, {"project", project(ramp_)}});
        host_->call("geometry", geometry());
        return wait_for([](const Json& s) { return !s["preparing"].get<bool>() && s["itemStatus"] == 1; }, 5s);
    }

    // Seeks and waits until the frame shows.
    Json seek(double t) {
        host_->call("command", {{"session", "s"}, {"time", t}});
        return wait_for([](const Json& s) { return !s["preparing"].get<bool>(); }, 5s);
    }

    ::testing::AssertionResult shows(int x, int y, Colour want, int tolerance = 6) {
        Colour got;
        if (eventually([&] { return near(got = host_->pixel(x, y), want, tolerance); }, 2s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << show(got) << ", want " << show(want) << "\n"
               << capture_output({"xwininfo", "-tree", "-id", std::to_string(host_->window())});
    }
    static Colour grey(double t) {
        const int g = ramp_grey(t);
        return {g, g, g};
    }

    static inline TestDisplay* display_ = nullptr;
    static inline Pulse* pulse_ = nullptr;
    TestFolder folder_;
    fs::path ramp_;
    std::unique_ptr<PreviewHost> host_;
};

TEST(PreviewLibrary, ExportsExactlyTheThreeFunctions) {
    const std::string symbols =
        capture_output({"nm", "-D", "--defined-only", (build_dir() / "lib" / "libQuorvellePlayback.so").string()});
    std::vector<std::string> names;
    std::istringstream lines(symbols);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"quorvelle_preview", "quorvelle_preview_free",
                                               "quorvelle_round_recording_window"}))
        << symbols;
}

TEST_F(LivePreview, RegistryKeepsOnePlayerPerViewAndSession) {
    start_host();
    void* view = host_->view();
    EXPECT_EQ(host_->raw(view, R"({"action":"status"})"), not_ready_reply);
    for (const char* bad : {"nope", "[1]", R"({"action":5})", "{}", R"({"params":{}})", ""}) {
        EXPECT_EQ(host_->raw(view, bad), invalid_reply) << bad;
    }
    EXPECT_EQ(host_->raw(nullptr, R"({"action":"status"})"), invalid_reply);
    EXPECT_EQ(host_->raw(view, nullptr), invalid_reply);
    // An unknown action for a view without a player of that session is only "not ready".
    EXPECT_EQ(host_->raw(view, R"({"action":"fly"})"), not_ready_reply);

    // A load without a project is refused, but the player of "A" exists from then on.
    EXPECT_EQ(host_->raw(view, R"({"action":"load","params":{"session":"A"}})"), invalid_reply);
    Json a = Json::parse(host_->raw(view, R"({"action":"status","params":{"session":"A"}})"));
    EXPECT_EQ(a.size(), 15u) << a;
    EXPECT_EQ(a["itemStatus"], -1);
    EXPECT_EQ(host_->child_names(), (std::vector<std::string>{"Video preview", "Captions"}));
    EXPECT_EQ(host_->raw(view, R"({"action":"fly","params":{"session":"A"}})"), invalid_reply);

    // Another session's requests leave "A" alone.
    EXPECT_EQ(host_->raw(view, R"({"action":"status","params":{"session":"B"}})"), not_ready_reply);
    EXPECT_EQ(host_->raw(view, R"({"action":"destroy","params":{"session":"B"}})"), not_ready_reply);
    EXPECT_EQ(host_->raw(view, R"({"action":"command","params":{"session":"B","playing":true}})"), not_ready_reply);
    EXPECT_TRUE(Json::parse(host_->raw(view, R"({"action":"status","params":{"session":"A"}})")).contains("itemStatus"));

    // A load of "B" replaces the player of "A" and its windows.
    Json b = Json{{"action", "load"}, {"params", {{"session", "B"}, {"project", project(ramp_)}}}};
    Json loaded = Json::parse(host_->raw(view, b.dump().c_str()));
    EXPECT_TRUE(loaded["preparing"].get<bool>()) << loaded;
    EXPECT_EQ(host_->child_names(), (std::vector<std::string>{"Video preview", "Captions"}));
    EXPECT_EQ(host_->raw(view, R"({"action":"status","params":{"session":"A"}})"), not_ready_reply);
    // A second load of the same session keeps the player and prepares again.
    Json again = Json::parse(host_->raw(view, b.dump().c_str()));
    EXPECT_TRUE(again["preparing"].get<bool>());
    EXPECT_EQ(host_->child_names().size(), 2u);

    EXPECT_EQ(host_->raw(view, R"({"action":"destroy","params":{"session":"B"}})"), "{}");
    EXPECT_EQ(host_->raw(view, R"({"action":"status","params":{"session":"B"}})"), not_ready_reply);
    EXPECT_TRUE(host_->child_names().empty());

    // No params: the session named by the empty string.
    Json unnamed = Json{{"action", "load"}, {"params", {{"project", project(ramp_)}}}};
    host_->raw(view, unnamed.dump().c_str());
    EXPECT_TRUE(Json::parse(host_->raw(view, R"({"action":"status"})")).contains("itemStatus"));
    EXPECT_EQ(host_->raw(view, R"({"action":"destroy"})"), "{}");
}

TEST_F(LivePreview, LoadsSeeksExactlyAndClampsToTheEnd) {
    start_host();
    const auto started = steady::now();
    Json ready = load_ready();
    ASSERT_EQ(ready["itemStatus"], 1) << ready;
    EXPECT_LT(steady::now() - started, 5s);
    EXPECT_DOUBLE_EQ(ready["duration"].get<double>(), 12.5);
    EXPECT_EQ(ready["error"], "");
    EXPECT_TRUE(ready["readyForDisplay"].get<bool>());
    EXPECT_TRUE(shows(10, 10, host_colour, 0)) << "the host shows around the surface";

    Json at6 = seek(6);
    EXPECT_NEAR(at6["time"].get<double>(), 6.0, 1e-6);
    EXPECT_TRUE(shows(vx + vw / 2, vy + vh / 2, grey(6)));
    const std::int64_t seeks = at6["seeks"].get<std::int64_t>();

    Json end = seek(9999);
    EXPECT_DOUBLE_EQ(end["time"].get<double>(), 12.5);
    EXPECT_FALSE(end["playing"].get<bool>());
    EXPECT_EQ(end["seeks"].get<std::int64_t>(), seeks + 1);
    EXPECT_TRUE(shows(vx + vw / 2, vy + vh / 2, grey(12.49)));

    Json start = seek(-3);
    EXPECT_DOUBLE_EQ(start["time"].get<double>(), 0.0);
    EXPECT_TRUE(shows(vx + vw / 2, vy + vh / 2, grey(0)));
}

TEST_F(LivePreview, PlaysWithSoundAtTheRightPaceAndStopsAtTheEnd) {
    start_host();
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    host_->call("command", {{"session", "s"}, {"time", 1}, {"playing", true}});
    Json playing = wait_for([](const Json& s) { return s["rate"].get<double>() > 0 && s["time"] > 1.05; }, 5s);
    ASSERT_GT(playing["rate"].get<double>(), 0) << playing;
    const auto w0 = steady::now();
    const double t0 = host_->call("status", {{"session", "s"}})["time"];
    EXPECT_FALSE(capture_output({"pactl", "list", "short", "sink-inputs"}, pulse_->env()).empty())
        << "the sound plays through the server";
    std::this_thread::sleep_for(2s);
    const double t1 = host_->call("status", {{"session", "s"}})["time"];
    const double wall = std::chrono::duration<double>(steady::now() - w0).count();
    EXPECT_NEAR(t1 - t0, wall, 0.3) << "advanced " << (t1 - t0) << " s in " << wall << " s";

    // Played to the end: stopped there, the last frame showing.
    host_->call("command", {{"session", "s"}, {"time", 11.5}, {"playing", true}});
    Json ended = wait_for([](const Json& s) { return !s["playing"].get<bool>(); }, 5s);
    EXPECT_FALSE(ended["playing"].get<bool>()) << ended;
    EXPECT_DOUBLE_EQ(ended["time"].get<double>(), 12.5);
    EXPECT_TRUE(shows(vx + vw / 2, vy + vh / 2, grey(12.49)));

    // Play again starts from the beginning.
    host_->call("command", {{"session", "s"}, {"playing", true}});
    Json restarted = wait_for([](const Json& s) { return s["rate"].get<double>() > 0; }, 5s);
    EXPECT_LT(restarted["time"].get<double>(), 2.0) << restarted;
    host_->call("command", {{"session", "s"}, {"playing", false}});
}

TEST_F(LivePreview, AMissingFileReportsItsErrorWithinTwoSeconds) {
    start_host();
    const auto started = steady::now();
    host_->call("load", {{"session", "s"}, {"project", project(folder_.path() / "gone.mp4")}});
    Json failed = wait_for([](const Json& s) { return s["error"] != ""; }, 2s);
    EXPECT_LT(steady::now() - started, 2s);
    EXPECT_NE(failed["error"].get<std::string>().find("gone.mp4"), std::string::npos) << failed;
    EXPECT_FALSE(failed["preparing"].get<bool>());
    EXPECT_FALSE(failed["playing"].get<bool>());
}

TEST_F(LivePreview, AFifoThatNeverDeliversEndsInTheWatchdogSentence) {
    start_host();
    // A writer that never writes: the open succeeds and every read waits.
    const fs::path fifo = folder_.path() / "stuck.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto started = steady::now();
    host_->call("load", {{"session", "s"}, {"project", project(fifo)}});
    host_->call("command", {{"session", "s"}, {"playing", true}});
    Json failed = wait_for([](const Json& s) { return s["error"] != ""; }, 20s);
    const double after = std::chrono::duration<double>(steady::now() - started).count();
    EXPECT_EQ(failed["error"], watchdog_text);
    EXPECT_NEAR(after, 15.0, 1.0);
    EXPECT_FALSE(failed["playing"].get<bool>());
    EXPECT_FALSE(failed["preparing"].get<bool>());
    close(writer);
}

TEST_F(LivePreview, ASecondLoadIgnoresTheFirstOnesWatchdog) {
    start_host();
    // A writer that never writes: the open succeeds and every read waits.
    const fs::path fifo = folder_.path() / "stuck.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto started = steady::now();
    host_->call("load", {{"session", "s"}, {"project", project(fifo)}});
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    std::this_thread::sleep_until(started + 16500ms);
    Json later = host_->call("status", {{"session", "s"}});
    EXPECT_EQ(later["error"], "") << later;
    EXPECT_EQ(later["itemStatus"], 1);
    close(writer);
}

TEST_F(LivePreview, OcclusionsRadiusMediaAndHiddenShapeTheSurface) {
    start_host();
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    seek(6);
    const Colour g6 = grey(6);
    const int cx = vx + vw / 2, cy = vy + vh / 2;
    ASSERT_TRUE(shows(cx, cy, g6));

    // The host shows through exactly the occlusion's rectangle.
    host_->call("geometry", geometry({{"occlusions", Json::array({{{"x", 100}, {"y", 50}, {"width", 60},
                                                                    {"height", 40}}})}}));
    EXPECT_TRUE(shows(vx + 100, vy + 50, host_colour, 0));
    EXPECT_TRUE(shows(vx + 159, vy + 89, host_colour, 0));
    EXPECT_TRUE(shows(vx + 99, vy + 70, g6));
    EXPECT_TRUE(shows(vx + 160, vy + 70, g6));
    EXPECT_TRUE(shows(vx + 130, vy + 49, g6));
    EXPECT_TRUE(shows(vx + 130, vy + 90, g6));

    // An occlusion that only touches the surface's edge changes nothing.
    host_->call("geometry", geometry({{"occlusions", Json::array({{{"x", 320}, {"y", 0}, {"width", 50},
                                                                    {"height", 180}}})}}));
    EXPECT_TRUE(shows(vx + 319, vy + 90, g6));
    EXPECT_TRUE(shows(vx + 130, vy + 70, g6));

    // A radius cuts the corners.
    host_->call("geometry", geometry({{"radius", 40}}));
    for (auto [x, y] : {std::pair{vx, vy}, {vx + vw - 1, vy}, {vx, vy + vh - 1}, {vx + vw - 1, vy + vh - 1},
                        {vx + 5, vy + 5}}) {
        EXPECT_TRUE(shows(x, y, host_colour, 0)) << x << "," << y;
    }
    EXPECT_TRUE(shows(vx + 40, vy + 1, g6));
    EXPECT_TRUE(shows(cx, cy, g6));

    // The picture's own rectangle bounds what is painted.
    host_->call("geometry", geometry({{"mediaX", 80}, {"mediaWidth", 160}}));
    EXPECT_TRUE(shows(vx + 20, cy, host_colour, 0));
    EXPECT_TRUE(shows(cx, cy, g6));

    host_->call("geometry", geometry({{"hidden", true}}));
    EXPECT_TRUE(shows(cx, cy, host_colour, 0));
    host_->call("geometry", geometry());
    EXPECT_TRUE(shows(cx, cy, g6));
}

TEST_F(LivePreview, ATakeTurnedByItsStreamsMessageShowsUprightOnEveryTrack) {
    // Coded 320 × 180, the left half red and the right half blue, turned a quarter by an
    // orientation message in its stream's first picture only; a key frame every 10
    // pictures. The second clip plays on the other screen track, whose reading starts at
    // 1 s: no message ever reaches it.
    const fs::path coded = folder_.path() / "coded.mp4", turned = folder_.path() / "turned.mp4";
    ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "color=c=0xFF0000:s=320x180:r=30:d=2,drawbox=x=160:y=0:w=160:h=180:c=0x0000FF:t=fill", "-c:v",
                   "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", coded.string()}),
              0);
    ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", coded.string(), "-c", "copy", "-bsf:v",
                   "h264_metadata=display_orientation=insert:rotate=90", turned.string()}),
              0);
    start_host();
    Json first = {{"sourceId", "phone"}, {"in", 0}, {"out", 0.5}, {"speed", 1}, {"gapBefore", 0.25}};
    Json second = {{"sourceId", "phone"}, {"in", 1}, {"out", 2}, {"speed", 1}};
    const Json phone = {{"sources", Json::array({{{"id", "phone"}, {"path", turned.string()}, {"fps", 30},
                                                  {"width", 320}, {"height", 180}}})},
                        {"clips", Json::array({first, second})},
                        {"audioClips", Json::array()},
                        {"style", {{"background", "ocean"}, {"padding", 7}, {"radius", 0}, {"shadow", 0},
                                   {"aspectRatio", "16:9"}}}};
    host_->call("load", {{"session", "s"}, {"project", phone}});
    host_->call("geometry", geometry());
    ASSERT_EQ(wait_for([](const Json& s) { return !s["preparing"].get<bool>() && s["itemStatus"] == 1; }, 5s)["itemStatus"],
              1);
    // The canvas is 640 × 360, shown at half its size; the upright picture stands in its
    // portrait frame box, the coded right half on top.
    const auto box = quorvelle::playback::frame_box(640, 360, 180, 320, {"ocean", 7, 0, 0, "16:9"});
    const int cx = vx + (box.left + box.width / 2) / 2;
    for (double t : {0.5, 1.25}) {
        seek(t);
        EXPECT_TRUE(shows(cx, vy + (box.top + box.height / 4) / 2, {0, 0, 255}, 40)) << t;
        EXPECT_TRUE(shows(cx, vy + (box.top + box.height * 3 / 4) / 2, {255, 0, 0}, 40)) << t;
        // Beside the frame box lies the background, not a picture on its side.
        const Colour beside = host_->pixel(vx + (box.left - 20) / 2, vy + vh / 2);
        EXPECT_FALSE(near(beside, {0, 0, 255}, 60)) << t;
        EXPECT_FALSE(near(beside, {255, 0, 0}, 60)) << t;
    }
}

// The number a frame of a numbered source carries, read from one pixel of it: three
// base-16 digits, one per colour channel, each digit d as the level 16 + 15 × d; -2 for a
// colour that is no number.
int number_shown(const Colour& colour) {
    int number = 0, place = 1;
    for (int channel : colour) {
        const double digit = (channel - 16) / 15.0;
        const long rounded = std::lround(digit);
        if (std::abs(digit - double(rounded)) > 0.4 || rounded < 0 || rounded > 15) return -2;
        number += static_cast<int>(rounded) * place;
        place *= 16;
    }
    return number;
}

TEST_F(LivePreview, SourcesThatStartLateOrHaveOneKeyFrameShowTheirFramesAtEveryInstant) {
    // Numbered frames at 30 fps, without sound, so that frame n stands at n / 30 s from
    // the container's start: an MP4 written to start at 10 s (which froze on its first
    // frame), and a transport stream with its only key frame at its start (which did not
    // load).
    struct Case {
        std::string file;
        std::vector<std::string> encoding;
    };
    const std::vector<Case> cases{
        {"late.mp4", {"-c:v", "libx264", "-g", "30", "-sc_threshold", "0", "-output_ts_offset", "10"}},
        {"one-key.ts", {"-c:v", "libx264", "-x264-params", "keyint=1000:scenecut=0"}},
    };
    start_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = folder_.path() / c.file;
        std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=black:s=320x180:r=30:d=4", "-vf",
                                      quorvelle::fixture::numbered_filter(0) + ",format=yuv420p"};
        args.insert(args.end(), c.encoding.begin(), c.encoding.end());
        args.push_back(file.string());
        ASSERT_EQ(run(args), 0);
        Json silent = project(file, 3.9);
        silent["audioClips"] = Json::array();
        host_->call("load", {{"session", "s"}, {"project", silent}});
        host_->call("geometry", geometry());
        const Json ready =
            wait_for([](const Json& s) { return !s["preparing"].get<bool>() && s["itemStatus"] != 0; }, 10s);
        ASSERT_EQ(ready["itemStatus"], 1) << ready;
        // Back and forth, between key frames and on them.
        for (int frame : {71, 16, 100, 0, 30}) {
            seek(frame / 30.0);
            int shown = -1;
            EXPECT_TRUE(eventually([&] { return (shown = number_shown(host_->pixel(vx + vw / 2, vy + vh / 2))) == frame; },
                                   2s))
                << "at frame " << frame << " the preview shows " << shown;
        }
    }
}

// A PNG data URL of a solid `colour` picture, with `padding` zero bytes after the PNG.
std::string png_url(const fs::path& folder, std::array<std::uint8_t, 4> colour, std::size_t padding = 0) {
    quorvelle::playback::Image image(64, 16);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::copy(colour.begin(), colour.end(), &image.rgba[i]);
    const fs::path file = folder / "caption.png";
    EXPECT_TRUE(quorvelle::playback::write_png(file, image));
    return "data:image/png;base64," + base64(slurp(file) + std::string(padding, '\0'));
}

TEST_F(LivePreview, CaptionShowsInsideItsSpanAndNeverUnderAnOcclusion) {
    start_host();
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    const std::string url = png_url(folder_.path(), {255, 0, 0, 255});
    Json caption = {{"dataUrl", url}, {"x", 100}, {"y", 150}, {"width", 128}, {"height", 32}, {"start", 5},
                    {"end", 7}};
    const int px = 164, py = 166;
    host_->call("geometry", geometry({{"caption", caption}}));
    seek(6);
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, {255, 0, 0}, 2));

    seek(8);
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, grey(8)));
    seek(5);  // the span includes its start
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, {255, 0, 0}, 2));
    seek(7);  // and ends before its end
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, grey(7)));

    // The same picture moved to another span without being sent anew.
    caption["start"] = 6.5;
    caption["end"] = 9;
    host_->call("geometry", geometry({{"caption", caption}}));
    seek(8);
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, {255, 0, 0}, 2));

    // An occlusion over part of the caption hides all of it.
    host_->call("geometry", geometry({{"caption", caption},
                                      {"occlusions", Json::array({{{"x", 60}, {"y", 120}, {"width", 10},
                                                                   {"height", 10}}})}}));
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, grey(8)));
    EXPECT_TRUE(shows(vx + 65, vy + 125, host_colour, 0));

    // No caption: gone.
    host_->call("geometry", geometry({{"caption", caption}}));
    host_->call("status", {{"session", "s"}});
    ASSERT_TRUE(shows(px, py, {255, 0, 0}, 2));
    host_->call("geometry", geometry());
    host_->call("status", {{"session", "s"}});
    EXPECT_TRUE(shows(px, py, grey(8)));
}

TEST_F(LivePreview, OversizedCaptionsNeverShowAndMemoryStaysFlat) {
    start_host();
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    seek(6);
    const int px = 164, py = 166;
    auto caption = [&](const std::string& url) {
        host_->call("geometry", geometry({{"caption", {{"dataUrl", url}, {"x", 100}, {"y", 150}, {"width", 128},
                                                      {"height", 32}, {"start", 0}, {"end", 12}}}}));
        host_->call("status", {{"session", "s"}});
    };
    // Just under two million characters shows (trailing bytes after the PNG's end are
    // ignored); two million and more never does.
    const std::string base = png_url(folder_.path(), {0, 0, 255, 255});
    const std::size_t room = (2'000'000 - 22) / 4 * 3 - (base.size() - 22) / 4 * 3 - 3;
    const std::string under = png_url(folder_.path(), {0, 0, 255, 255}, room);
    ASSERT_LT(under.size(), 2'000'000u);
    ASSERT_GT(under.size(), 1'999'990u);
    const std::string over = png_url(folder_.path(), {0, 0, 255, 255}, room + 6);
    ASSERT_GE(over.size(), 2'000'000u);
    caption(under);
    EXPECT_TRUE(shows(px, py, {0, 0, 255}, 2));
    caption(over);
    EXPECT_TRUE(shows(px, py, grey(6)));

    // A PNG that claims 20000 × 20000 pixels.
    std::string huge = slurp([&] {
        quorvelle::playback::Image one(1, 1);
        const fs::path file = folder_.path() / "one.png";
        EXPECT_TRUE(quorvelle::playback::write_png(file, one));
        return file;
    }());
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, 20000);
    put32(20, 20000);
    std::uint32_t crc = 0xFFFFFFFFu;  // the IHDR chunk's CRC over its type and data
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<std::uint8_t>(huge[i]);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    put32(29, crc ^ 0xFFFFFFFFu);
    const std::string claimed = "data:image/png;base64," + base64(huge);

    const long before = resident_kib();
    for (int i = 0; i < 6; ++i) {
        caption(claimed);
        EXPECT_TRUE(shows(px, py, grey(6)));
        caption(over);
    }
    const long growth = resident_kib() - before;
    // An instrumented build keeps freed blocks resident in its quarantine for a while.
    EXPECT_LT(growth, 64 * 1024 + quorvelle::test_support::instrumented_resident_kib)
        << "resident memory grew by " << growth << " KiB";
}

TEST_F(LivePreview, DiagnosticsCountPresentedFramesAndTheLogGetsALinePerStatus) {
    const fs::path log = folder_.path() / "status.log";
    std::ofstream(log).close();
    setenv("QUORVELLE_PREVIEW_DIAGNOSTICS", "1", 1);
    setenv("QUORVELLE_PREVIEW_LOG", log.c_str(), 1);
    start_host();
    host_->call("load", {{"session", "s"}, {"project", project(ramp_)}});
    int calls = 1;
    for (; calls < 5; ++calls) {
        std::this_thread::sleep_for(300ms);
        host_->call("status", {{"session", "s"}});
    }
    std::vector<std::string> lines;
    eventually(
        [&] {
            lines.clear();
            std::istringstream in(slurp(log));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= static_cast<std::size_t>(calls);
        },
        3s);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(calls)) << slurp(log);
    for (const auto& line : lines) {
        Json entry = Json::parse(line);
        EXPECT_EQ(entry.size(), 16u) << line;
        EXPECT_TRUE(entry["hostTime"].is_number()) << line;
    }

    host_->call("geometry", geometry());
    wait_for([](const Json& s) { return !s["preparing"].get<bool>() && s["itemStatus"] == 1; }, 5s);
    host_->call("command", {{"session", "s"}, {"time", 1}, {"playing", true}});
    const auto started = std::chrono::steady_clock::now();
    // How smoothly frames come is a figure of the live-preview benchmark; here only that
    // each presented picture is counted once, and its gaps and time measured.
    Json played = wait_for([](const Json& s) { return s["frames"].get<int>() >= 30; }, 20s);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_GE(played["frames"].get<int>(), 30) << played;
    EXPECT_GT(played["maxFrameGap"].get<double>(), 0) << played;
    EXPECT_LE(played["maxFrameGap"].get<double>(), waited) << played;
    const double moved = played["frameTime"].get<double>() - 1;
    EXPECT_GT(moved, 0) << played;
    // The ramp has 30 pictures a second: no more pictures can be presented than were passed.
    EXPECT_LE(played["frames"].get<int>(), std::lround(moved * 30) + 2) << played;
}

TEST_F(LivePreview, ALogFileThatDoesNotExistIsNeverCreated) {
    const fs::path log = folder_.path() / "missing.log";
    setenv("QUORVELLE_PREVIEW_LOG", log.c_str(), 1);
    start_host();
    Json reply = host_->call("load", {{"session", "s"}, {"project", project(ramp_)}});
    EXPECT_TRUE(reply.contains("itemStatus"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(LivePreview, RoundsTheTopLevelWindowAndSurvivesItsDestruction) {
    start_host();
    EXPECT_EQ(host_->round(nullptr), 0);
    EXPECT_EQ(host_->round(reinterpret_cast<void*>(std::uintptr_t{0x7ffff0})), 0) << "no such window";
    ASSERT_TRUE(shows(0, 0, host_colour, 0));
    EXPECT_EQ(host_->round(host_->view()), 1);
    EXPECT_FALSE(near(host_->pixel(0, 0), host_colour, 0) && near(host_->pixel(2, 2), host_colour, 0))
        << "the corner was cut";
    EXPECT_TRUE(shows(320, 200, host_colour, 0));

    // The host window goes away under a playing preview: no call fails or ends the host.
    ASSERT_EQ(load_ready()["itemStatus"], 1);
    host_->call("command", {{"session", "s"}, {"playing", true}});
    host_->destroy_window();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(host_->call("status", {{"session", "s"}}).contains("itemStatus"));
    EXPECT_TRUE(host_->call("geometry", geometry({{"width", 0}, {"height", -5}})).contains("itemStatus"));
    EXPECT_EQ(host_->round(host_->view()), 0);
    EXPECT_EQ(host_->raw(host_->view(), R"({"action":"destroy","params":{"session":"s"}})"), "{}");
}

}  // namespace
}  // namespace qvtest
