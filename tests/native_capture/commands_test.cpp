// Black-box runs of the recorder's one-shot commands and of `prepare` by id.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.h"

using namespace qvtest;

namespace {

// Keeps the runs away from the tester's own desktop and sound server; tests that need either one
// pass the environment of a Desktop or a Pulse instead.
const EnvChanges no_display = {{"DISPLAY", ""}, {"PULSE_RUNTIME_PATH", "/nonexistent"}, {"PULSE_SERVER", ""}};

// Comparisons are made on raw text, so key order matters: nlohmann::json keeps object keys sorted,
// which puts "error" ahead of "event" whatever order they are written in here.
std::string error_line(const std::string& sentence) {
    return nlohmann::json{{"error", sentence}, {"event", "error"}}.dump();
}

// The recorder's own line for a sentence (slashes escaped).
std::string escaped(std::string text) {
    // dump() leaves a slash as it is, while the recorder writes it with a backslash in front, so
    // a/b has to become a\/b before raw lines can be compared.
    std::string out;
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

TEST(RecorderCommands, ArgumentErrorsAnswerOneErrorLine) {
    TestFolder dir;
    const std::string file = (dir.path() / "exists.mp4").string();
    const std::string folder = (dir.path() / "folder").string();
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the recorder looks for it.
    std::ofstream(file) << "x";
    fs::create_directory(folder);
    const std::string usage =
        "Usage: quorvelle-capture permission|request-permission|sources|record PATH [picker|display|window] "
        "[ID|default] [30|60] [audio|silent]";
    const std::string mode = "Choose picker, display, or window capture at 30 or 60 fps.";
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
    };
    // The cases sit on the edges of the argument rules. Names are case sensitive ("Screen" fails),
    // a surplus argument spoils open-settings, and a preview id must be a whole number that fits
    // 32 bits: "12x" has a tail and 4294967296 is one more than the largest value. A folder at the
    // recording path counts as existing, just like a file.
    const Case cases[] = {
        {{"bogus"}, usage},
        {{"record"}, usage},
        {{"prepare"}, usage},
        {{"open-settings"}, "Unknown recording permission."},
        {{"open-settings", "Screen"}, "Unknown recording permission."},
        {{"open-settings", "screen", "camera"}, "Unknown recording permission."},
        {{"preview", "window"}, "Invalid preview source"},
        {{"preview", "window", "12x"}, "Invalid preview source"},
        {{"preview", "screen", "1"}, "Invalid preview source"},
        {{"preview", "display", "4294967296"}, "Invalid preview source"},
        {{"record", (dir.path() / "a.mp4").string(), "window", "5", "45"}, mode},
        {{"record", (dir.path() / "a.mp4").string(), "screen"}, mode},
        {{"prepare", (dir.path() / "a.mp4").string(), "display", "1", "-30"}, mode},
        {{"record", file}, "Recording path already exists."},
        {{"prepare", folder, "display", "1"}, "Recording path already exists."},
    };
    for (const auto& c : cases) {
        // Running without a display also pins the order of the checks: a bad frame rate or a taken
        // path is reported as such, not as a display that cannot be opened.
        auto result = run_recorder(c.args, no_display);
        // Must be an ASSERT, because raw[0] is read next and would be out of range if the recorder
        // printed nothing.
        ASSERT_EQ(result.raw.size(), 1u) << c.args[0];
        EXPECT_EQ(result.raw[0], escaped(error_line(c.sentence))) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(result.status, 1);
    }
    // Three of the cases name a.mp4 with a bad mode; a refused request must not leave a file
    // behind.
    EXPECT_FALSE(fs::exists(dir.path() / "a.mp4"));
}

TEST(RecorderCommands, WithoutADisplayTheRecorderIsNotAuthorized) {
    TestFolder dir;
    // No command at all is answered like "permission", and an extra argument is ignored. The first
    // element spells out its type because the element type of the braced list is deduced from it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"permission", "extra"}, {"request-permission"}}) {
        auto result = run_recorder(args, no_display);
        ASSERT_EQ(result.raw.size(), 1u);
        EXPECT_EQ(result.raw[0], R"({"authorized":false})");
        // Lacking permission is an ordinary answer here, so the exit status is 0; only the error
        // events end with 1.
        EXPECT_EQ(result.status, 0);
    }
    auto sources = run_recorder({"sources"}, no_display);
    EXPECT_EQ(sources.raw.at(0), R"({"displays":[],"permissionRequired":true,"previewsAvailable":false,"windows":[]})");
    // A leading plus sign is accepted and the id comes back as the number 7. The reason is
    // "permission", which is kept apart from "unavailable", the answer for a source that cannot be
    // found on a working display.
    auto preview = run_recorder({"preview", "display", "+7"}, no_display);
    EXPECT_EQ(preview.raw.at(0), R"({"image":null,"reason":"permission","sourceId":7,"sourceType":"display"})");

    // A recording by id without a display fails with the permission sentence, after the
    // movie's folder was made.
    auto take = dir.path() / "new" / "deeper" / "Take.mp4";
    // Neither "new" nor "deeper" exists yet, so the folder check below shows that missing parents
    // are made at every level. "default" stands in place of a display id.
    auto record = run_recorder({"record", take.string(), "display", "default"}, no_display);
    ASSERT_EQ(record.lines.size(), 1u);
    EXPECT_EQ(record.lines[0]["error"],
              "Quorvelle cannot open the X display. Start it inside your desktop session (DISPLAY must be set), "
              "then reopen the app.");
    EXPECT_EQ(record.status, 1);
    EXPECT_TRUE(fs::is_directory(take.parent_path()));
    EXPECT_FALSE(fs::exists(take));
}

TEST(RecorderCommands, OpenSettingsStartsTheDesktopSettingsProgram) {
    TestFolder dir;
    auto bin = dir.path() / "bin";
    fs::create_directory(bin);
    auto log = dir.path() / "args.txt";
    {
        // The inner scope closes the stream before the stub is run. Otherwise its text might still
        // be in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream stub(bin / "gnome-control-center");
        // The stub records its arguments in the log and then prints a line of its own, which must
        // not show up in the recorder's output.
        stub << "#!/bin/sh\necho \"$@\" > " << log.string() << "\necho noise\n";
    }
    // A file made by ofstream has no execute permission, so without this the stub could not be
    // started.
    fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
    // The stub's folder comes first in PATH, so it is found before a real gnome-control-center on
    // the test machine.
    auto opened = run_recorder({"open-settings", "camera"}, merge(no_display, {{"PATH", bin.string() + ":/usr/bin:/bin"}}));
    ASSERT_EQ(opened.raw.size(), 1u);  // the program's own output never reaches the protocol
    EXPECT_EQ(opened.raw[0], R"({"opened":true})");
    // The recorder may answer before the stub has run, so the log is awaited, for up to 3000 x 20
    // ms = 60 s.
    for (int i = 0; i < 3000 && !fs::exists(log); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(log);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "camera");

    // PATH holds a single folder that does not exist, so no settings program can be found.
    // "screen" is a valid name, which leaves the failed start as the only cause of the error.
    auto missing = run_recorder({"open-settings", "screen"}, merge(no_display, {{"PATH", (dir.path() / "none").string()}}));
    ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_EQ(missing.lines[0]["error"], "Could not open the desktop settings.");
    EXPECT_EQ(missing.status, 1);
}

TEST(RecorderCommands, DevicesListPulseMicrophonesAndAnswerQuicklyWithoutAServer) {
    auto start = std::chrono::steady_clock::now();
    auto none = run_recorder({"devices"}, no_display);
    // The limit covers the whole run of the process, so a long wait for an unreachable sound
    // server would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(none.lines.size(), 1u);
    EXPECT_EQ(none.lines[0]["microphones"], nlohmann::json::array());
    EXPECT_EQ(none.status, 0);

    Pulse pulse;
    auto listed = run_recorder({"devices", "extra"}, merge(no_display, pulse.env()));
    ASSERT_EQ(listed.lines.size(), 1u);
    // Sink monitors are not microphones; the remapped test source is, and is the default.
    EXPECT_EQ(listed.lines[0]["microphones"].dump(), R"([{"id":"qv_mic","isDefault":true,"name":"TestMicrophone"}])");
    // Only the type is checked, since the cameras depend on the machine that runs the test.
    EXPECT_TRUE(listed.lines[0]["webcams"].is_array());
}

TEST(RecorderCommands, SourcesListDisplaysAndOrdinaryWindows) {
    Desktop desktop;
    // This window and the next claim the same process id but carry icons of different sizes, so
    // the icon check below can tell a shared icon from two separate ones.
    auto plan = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "500x300", "--pid", "4242", "--icon", "48"});
    auto blank = desktop.open_window({"--class", "Notes", "--title", "   ", "--size", "300x200", "--pid", "4242", "--icon", "16"});
    auto zed = desktop.open_window({"--class", "Zed", "--title", "a/b", "--size", "240x160", "--icon", "128"});
    auto alpha = desktop.open_window({"--class", "alpha", "--title", "lower", "--size", "240x160"});
    // From here on each window breaks one rule for being listed: 119 is one pixel under the least
    // width of 120, 79 one under the least height of 80, then come a dock, the app's own class and
    // a window with no class. Nine windows are opened and four remain.
    desktop.open_window({"--class", "Narrow", "--title", "x", "--size", "119x300"});
    desktop.open_window({"--class", "Short", "--title", "x", "--size", "300x79"});
    desktop.open_window({"--class", "Dock", "--title", "x", "--size", "300x300", "--type", "dock"});
    desktop.open_window({"--class", "app.quorvelle.desktop", "--title", "own", "--size", "300x300"});
    desktop.open_window({"--no-class", "--title", "orphan", "--size", "300x300"});

    auto result = run_recorder({"sources", "ignored"}, desktop.env());
    ASSERT_EQ(result.lines.size(), 1u) << (result.raw.empty() ? "" : result.raw[0]);
    const auto& answer = result.lines[0];
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(answer["displays"].size(), 1u);
    EXPECT_EQ(answer["displays"][0]["name"], "Display 1");
    EXPECT_EQ(answer["displays"][0]["width"], 1920);
    EXPECT_EQ(answer["displays"][0]["height"], 1080);
    EXPECT_EQ(answer["previewsAvailable"], true);

    const auto& windows = answer["windows"];
    ASSERT_EQ(windows.size(), 4u) << windows.dump();
    // By application name, upper case first; one application's windows front to back.
    EXPECT_EQ(windows[0]["id"], blank);
    EXPECT_EQ(windows[0]["name"], "Notes");
    // A title of spaces is trimmed to nothing, and the name is then the bare application name
    // without a dash.
    EXPECT_EQ(windows[0]["title"], "");
    EXPECT_EQ(windows[1]["id"], plan);
    EXPECT_EQ(windows[1]["name"], "Notes \u2014 Plan");
    EXPECT_EQ(windows[1]["width"], 500);
    EXPECT_EQ(windows[1]["height"], 300);
    EXPECT_EQ(windows[2]["id"], zed);
    EXPECT_EQ(windows[2]["name"], "Zed \u2014 a/b");
    EXPECT_EQ(windows[3]["id"], alpha);
    // One icon per process (the first window's), a PNG data URL.
    EXPECT_EQ(windows[0]["icon"], windows[1]["icon"]);
    std::string icon = windows[0]["icon"];
    ASSERT_TRUE(icon.starts_with("data:image/png;base64,"));
    EXPECT_NE(windows[2]["icon"], windows[0]["icon"]);
    // Looks at the raw line because parsing would hide the escape: the dash stays plain UTF-8
    // while the slash gets its backslash.
    EXPECT_NE(result.raw[0].find("Zed \u2014 a\\/b"), std::string::npos);
}

TEST(RecorderCommands, PreviewsAreSmallJpegDataUrls) {
    Desktop desktop;
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "500x300", "--color", "ff0000"});
    auto tiny = desktop.open_window({"--class", "Tiny", "--title", "t", "--size", "100x100"});
    auto sources = run_recorder({"sources"}, desktop.env());
    // The display id is chosen by the system, so it is taken from the recorder's own list.
    std::uint32_t display = sources.lines.at(0)["displays"][0]["id"];

    TestFolder dir;
    // An ASSERT that fails in this lambda leaves only the lambda, so the remaining checks still
    // run. It also means the lambda has to return void.
    auto check = [&](const std::vector<std::string>& args, int width, int height) {
        auto result = run_recorder(args, desktop.env());
        ASSERT_EQ(result.lines.size(), 1u);
        const auto& answer = result.lines[0];
        EXPECT_EQ(answer["width"], width);
        EXPECT_EQ(answer["height"], height);
        EXPECT_EQ(answer["sourceType"], args[1]);
        std::string image = answer["image"];
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_TRUE(image.starts_with(prefix));
        // The limit is on the base64 text; 200000 characters carry about 150000 bytes of JPEG.
        EXPECT_LE(image.size() - prefix.size(), 200000u);
        auto b64 = dir.path() / "image.b64";
        std::ofstream(b64) << image.substr(prefix.size());
        auto jpeg = dir.path() / "image.jpg";
        // The paths are handed to sh as $0 and $1, so the shell does not interpret characters
        // inside them.
        run({"sh", "-c", "base64 -d \"$0\" > \"$1\"", b64.string(), jpeg.string()});
        auto probe = ffprobe(jpeg);
        EXPECT_EQ(probe["streams"][0]["codec_name"], "mjpeg");
        EXPECT_EQ(probe["streams"][0]["width"], width);
        EXPECT_EQ(probe["streams"][0]["height"], height);
    };
    // The picture must fit 640x400: 1920x1080 is scaled by 640/1920 = 1/3 to 640x360, while the
    // 500x300 window already fits and keeps its size.
    check({"preview", "display", std::to_string(display)}, 640, 360);
    check({"preview", "window", std::to_string(window)}, 500, 300);

    // The tiny window does exist but is narrower than the 120 pixels a listed window needs, so it
    // is answered just like an id that belongs to nothing.
    for (const auto& [kind, id] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"window", tiny}, {"window", 12345}, {"display", display + 1000}}) {
        auto result = run_recorder({"preview", kind, std::to_string(id)}, desktop.env());
        ASSERT_EQ(result.lines.size(), 1u);
        EXPECT_EQ(result.lines[0]["reason"], "unavailable") << kind << " " << id;
        EXPECT_TRUE(result.lines[0]["image"].is_null());
        EXPECT_EQ(result.status, 0);
    }
}

TEST(RecorderCommands, PrepareByIdAnswersSelectedAndReadsTheStartLine) {
    Desktop desktop;
    // Odd on purpose: the selected line must report 500x300, since sizes are brought down to even
    // numbers.
    auto window = desktop.open_window({"--class", "Notes", "--title", "Plan", "--size", "501x301"});
    auto sources = run_recorder({"sources"}, desktop.env());
    std::uint32_t display = sources.lines.at(0)["displays"][0]["id"];
    TestFolder dir;
    // All cases share this path. That works only because none of them creates the movie; a
    // leftover file would turn later cases into "Recording path already exists."
    auto take = (dir.path() / "Take.mp4").string();

    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> lines;
        int status;
    };
    const std::string selected_display = R"({"event":"selected","height":1080,"kind":"display","name":"Display 1","width":1920})";
    const std::string selected_window = R"({"event":"selected","height":300,"kind":"window","name":"Notes — Plan","width":500})";
    // End of input, a cancel, and valid JSON that is not an object all end quietly with status 0.
    // A bad frame rate is found only after the target was announced, so its error is the second
    // line; a vanished target fails before that, so its error is the only line.
    const Case cases[] = {
        {{"prepare", take, "display", std::to_string(display)}, "", {selected_display}, 0},
        {{"prepare", take, "display", std::to_string(display)}, "{\"action\":\"cancel\"}\n", {selected_display}, 0},
        {{"prepare", take, "window", std::to_string(window), "30"}, "[1,2]\n", {selected_window}, 0},
        {{"prepare", take, "display", std::to_string(display)}, "{\"action\":\"start\",\"fps\":45}\n",
         {selected_display, R"({"error":"Invalid frame rate.","event":"error"})"}, 1},
        {{"prepare", take, "window", std::to_string(window + 7)}, "",
         {R"({"error":"The selected window is no longer available.","event":"error"})"}, 1},
        {{"prepare", take, "display", std::to_string(display + 7)}, "",
         {R"({"error":"The selected display is no longer available.","event":"error"})"}, 1},
    };
    for (const auto& c : cases) {
        auto result = run_recorder(c.args, desktop.env(), c.input);
        EXPECT_EQ(result.raw, c.lines) << c.args[2] << " " << c.input;
        EXPECT_EQ(result.status, c.status);
    }
    // Unlike [1,2], this is not JSON at all and is an error. Its wording is not pinned, only the
    // event and the status.
    auto garbled = run_recorder({"prepare", take, "display", std::to_string(display)}, desktop.env(), "stop\n");
    ASSERT_EQ(garbled.lines.size(), 2u);
    EXPECT_EQ(garbled.lines[1]["event"], "error");
    EXPECT_EQ(garbled.status, 1);
    EXPECT_FALSE(fs::exists(take));
}
