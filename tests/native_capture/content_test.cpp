/*
 * Checks the rules behind the recorder's answers directly, on values built by hand, so no X server
 * or child process takes part. Lists of displays and windows are filled in and given to
 * sources_answer, which filters, sorts and names them, or to choose_target, which picks one by id
 * or returns a fixed sentence. The other tests feed plain numbers and strings to the size, bit
 * rate, title and cursor functions. The tests share no state; only the window builder is common to
 * several of them.
 */
#include <gtest/gtest.h>

#include <map>

#include "content.h"
#include "geometry.h"
#include "session.h"

using namespace quorvelle::capture;

namespace {

// Builds an ordinary, owned window that passes the filters unless the arguments say otherwise. The
// app string serves as both identifier and name, so it drives the own-app filter as well as the
// sorting. With pid 0 the window id becomes the process id, which gives each window its own
// process; pass the same pid to put windows in one process.
WindowInfo window(std::uint32_t id, const std::string& app, const std::string& title, double w = 400, double h = 300,
                  std::int32_t pid = 0) {
    WindowInfo info;
    info.id = id;
    info.frame = {10, 20, w, h};
    info.title = title;
    Application owner;
    owner.identifier = app;
    owner.name = app;
    owner.pid = pid ? pid : static_cast<std::int32_t>(id);
    info.owner = owner;
    return info;
}

}  // namespace

TEST(Geometry, PixelSizesFollowTheEvenRule) {
    // The fraction is dropped first, then the number goes down to an even one, but not below 2:
    // 1919.6 gives 1919 and then 1918, where rounding to nearest would give 1920, and 1.2 gives 1,
    // then 0, then 2.
    const std::pair<double, int> cases[] = {{1919.6, 1918}, {1.2, 2}, {0.4, 2}, {801.5, 800}, {1080.4, 1080}, {3.0, 2}};
    for (auto [points, pixels] : cases) EXPECT_EQ(even_pixels(points), pixels) << points;
    // The scale is applied before the step to an even number: 801.5 x 2 = 1603 gives 1602, whereas
    // 800 x 2 would give 1600.
    EXPECT_EQ(even_pixels(801.5, 2.0), 1602);
    EXPECT_EQ(even_pixels(0.7, 2.0), 2);
}

TEST(Geometry, PreviewsFitAndAreNeverEnlarged) {
    struct Case { double w, h; PixelSize size; };
    // The smaller of 640/w and 400/h decides. For 1512x982 that is 400/982, and 1512 x 400/982 =
    // 615.9 is cut to 615, so previews may have odd sides. The 1x1 case shows the least side of 2.
    const Case cases[] = {{1920, 1080, {640, 360}}, {1440, 900, {640, 400}}, {1512, 982, {615, 400}},
                          {300, 200, {300, 200}},   {1, 1, {2, 2}}};
    for (const auto& c : cases) EXPECT_EQ(preview_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(Geometry, BitRateRuleAndCursorFractions) {
    // The rate is 0.2 bits per pixel and frame: 1920 x 1080 x 60 x 0.2 = 24883200. It is kept
    // between 8000000 and 100000000, so 720p at 30 is raised from 5529600 and 5120x2880 at 60 is
    // lowered from 176947200.
    EXPECT_EQ(video_bit_rate(1920, 1080, 60), 24883200);
    EXPECT_EQ(video_bit_rate(1920, 1080, 30), 12441600);
    EXPECT_EQ(video_bit_rate(1280, 720, 30), 8000000);
    EXPECT_EQ(video_bit_rate(3840, 2160, 60), 99532800);
    EXPECT_EQ(video_bit_rate(5120, 2880, 60), 100000000);
    // The arguments are position, start and length: (600 - 100) / 1000 = 0.5. Positions outside
    // the range are held at 0 or 1.
    EXPECT_EQ(unit_fraction(100, 100, 1000), 0.0);
    EXPECT_EQ(unit_fraction(1100, 100, 1000), 1.0);
    EXPECT_EQ(unit_fraction(0, 100, 1000), 0.0);
    EXPECT_EQ(unit_fraction(600, 100, 1000), 0.5);
    EXPECT_EQ(unit_fraction(5000, 100, 1000), 1.0);
}

TEST(Sources, FiltersSortsNamesAndSharesIcons) {
    ShareableContent content;
    // The ids differ from the positions on purpose: "Display 2" is the second entry, not the
    // display with id 2.
    content.displays = {{7, {0, 0, 1920, 1080}}, {9, {1920, 0, 1280, 1024}}};
    content.windows = {
        window(1, "Xcode", "Main"),
        window(2, "Notes", "Plan", 400, 300, 500),
        window(3, "Safari", "   "),
        window(4, "Notes", "", 400, 300, 500),
        window(5, "alpha", "lower"),
        window(6, "Zed", "upper"),
        window(7, "Tiny", "narrow", 119, 300),
        window(8, "Flat", "short", 300, 79),
        window(9, "Edge", "exact", 120, 80),
        window(10, "app.quorvelle.desktop", "own"),
        window(11, "app.quorvelle.betaqa", "own qa"),
        window(12, "app.quorvelle.capture", "recorder"),
    };
    content.windows.push_back(window(13, "Panel", "dock"));
    content.windows.back().ordinary = false;
    content.windows.push_back(window(14, "", "orphan"));
    content.windows.back().owner.reset();

    // Counts the calls per window. The icon text contains the window id, so equal icons on two
    // windows mean that one was reused.
    std::map<std::uint32_t, int> icon_calls;
    auto answer = sources_answer(content, [&](const WindowInfo& w) {
        icon_calls[w.id]++;
        return "icon-" + std::to_string(w.id);
    });
    EXPECT_EQ(answer["displays"].dump(),
              R"([{"height":1080,"id":7,"name":"Display 1","width":1920},{"height":1024,"id":9,"name":"Display 2","width":1280}])");
    std::vector<std::string> names;
    for (const auto& w : answer["windows"]) names.push_back(w["name"]);
    // Names sort by byte value, so "Zed" comes before "alpha". The two Notes windows keep their
    // given order, 120x80 is just large enough, and app.quorvelle.capture is listed although the
    // desktop and betaqa identifiers are not.
    const std::vector<std::string> expected = {"Edge \u2014 exact", "Notes \u2014 Plan", "Notes", "Safari",
                                               "Xcode \u2014 Main", "Zed \u2014 upper", "alpha \u2014 lower",
                                               "app.quorvelle.capture \u2014 recorder"};
    EXPECT_EQ(names, expected);
    // The two Notes windows belong to one process: one icon, made once.
    EXPECT_EQ(answer["windows"][1]["icon"], answer["windows"][2]["icon"]);
    for (auto [id, calls] : icon_calls) EXPECT_EQ(calls, 1) << id;
    EXPECT_EQ(answer["windows"][3]["title"], "");
    EXPECT_EQ(answer["previewsAvailable"], true);
    EXPECT_EQ(answer["permissionRequired"], false);
}

TEST(Sources, ListsAtMostSixteenDisplaysAndEightyWindows) {
    ShareableContent content;
    for (std::uint32_t i = 0; i < 20; ++i) content.displays.push_back({100 + i, {0, 0, 800, 600}});
    // Counting from 100 keeps the names equally long, so text order matches number order and the
    // 80th window is App179.
    for (std::uint32_t i = 0; i < 90; ++i) content.windows.push_back(window(i + 1, "App" + std::to_string(100 + i), ""));
    auto answer = sources_answer(content, [](const WindowInfo&) { return std::string(); });
    ASSERT_EQ(answer["displays"].size(), 16u);
    EXPECT_EQ(answer["displays"][15]["name"], "Display 16");
    ASSERT_EQ(answer["windows"].size(), 80u);
    EXPECT_EQ(answer["windows"][79]["appName"], "App179");
}

TEST(Targets, ChoosesByIdWithTheFixedSentences) {
    ShareableContent content;
    content.displays = {{7, {0, 0, 1920, 1080}}, {9, {1920, 0, 1280, 1024}}};
    // Window 4 has a harmless identifier but shares process 60 with the app's own window 3, so it
    // must be refused too.
    content.windows = {window(1, "Notes", "Plan", 500, 300, 50), window(2, "Small", "", 79, 300),
                       window(3, "app.quorvelle.desktop", "own", 500, 300, 60),
                       window(4, "Helper", "same process as own", 500, 300, 60)};

    auto display = choose_target(content, "display", 9u);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->name, "Display 2");
    EXPECT_EQ(target_pixel_size(*display), (PixelSize{1280, 1024}));
    // Without an id the first display is taken. Windows have no such default: the empty id in the
    // loop below is an error.
    EXPECT_EQ(choose_target(content, "display", std::nullopt)->name, "Display 1");
    EXPECT_EQ(choose_target(content, "display", 8u).error(), "The selected display is no longer available.");

    auto notes = choose_target(content, "window", 1u);
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->name, "Notes \u2014 Plan");
    EXPECT_EQ(notes->window_id, 1u);
    for (std::optional<std::uint32_t> id : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(2u),
                                            std::optional<std::uint32_t>(3u), std::optional<std::uint32_t>(4u),
                                            std::optional<std::uint32_t>(99u)})
        EXPECT_EQ(choose_target(content, "window", id).error(), "The selected window is no longer available.");

    // With no displays there is no first one to fall back on, so a missing id must give the
    // sentence here too.
    ShareableContent empty;
    EXPECT_EQ(choose_target(empty, "display", std::nullopt).error(), "The selected display is no longer available.");
}

TEST(Titles, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trimmed_title(std::nullopt), "");
    EXPECT_EQ(trimmed_title("  \t Plan \n"), "Plan");
    // A no-break space and an ideographic space lead, an em space trails; the ordinary space
    // inside the title stays.
    EXPECT_EQ(trimmed_title("\u00a0\u3000Caf\u00e9 Menu\u2003"), "Caf\u00e9 Menu");
    EXPECT_EQ(trimmed_title("   "), "");
}

TEST(CursorFile, EncodesSamplesCompactlyInOrder) {
    EXPECT_EQ(encode_cursor_points({}), "[]");
    // The later time comes first, so the result shows that samples are written as given and not
    // sorted by time.
    auto text = encode_cursor_points({{0.5, 0.0, 1.0, false}, {0.25, 0.125, 0.75, true}});
    // The keys stand in the order t, x, y, click; a default nlohmann::json object would sort them
    // and put click first.
    EXPECT_EQ(text, R"([{"t":0.5,"x":0.0,"y":1.0,"click":false},{"t":0.25,"x":0.125,"y":0.75,"click":true}])");
    auto back = nlohmann::json::parse(text);
    EXPECT_EQ(back[1]["click"], true);
}

TEST(CursorFile, AClickIsAPressThatFindsNeitherButtonDown) {
    struct Case {
        const char* what;
        // The number of buttons down at the previous sample; held_now is the same count at this
        // one.
        int held_before;
        std::vector<bool> changes;  // true = press, false = release
        int held_now;
        bool click;
    };
    // Follow the count through the changes: a click needs a press at 0. From 1, release and press
    // goes 1, 0, 1 and clicks, while press and release goes 1, 2, 1 and does not. A release at 0
    // must leave the count at 0, so that the tap after it still clicks. With no changes reported,
    // going from 0 to 1 held is enough.
    const std::vector<Case> cases = {
        {"nothing happens", 0, {}, 0, false},
        {"press and release between two samples", 0, {true, false}, 0, true},
        {"two quick presses between two samples are one click sample", 0, {true, false, true, false}, 0, true},
        {"a press still held", 0, {true}, 1, true},
        {"the held press on the following samples", 1, {}, 1, false},
        {"the release of a held press", 1, {false}, 0, false},
        {"release and press again between two samples", 1, {false, true}, 1, true},
        {"the other button tapped while one is held", 1, {true, false}, 1, false},
        {"the other button pressed while one is held", 1, {true}, 2, false},
        {"a press seen only in the state (no changes reported)", 0, {}, 1, true},
        {"a release of a press the state never showed, then a tap", 0, {false, true, false}, 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(clicked_since(c.held_before, c.changes, c.held_now), c.click) << c.what;
}
