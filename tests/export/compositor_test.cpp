/*
 * Checks the ffmpeg filter text, overlay masks and join list that an export is built from, without
 * running ffmpeg. Small builders make a source and a clip that share the id "s", and the tests
 * pass them with a hand-written geometry to the functions under test. Filter graphs are compared
 * as text, whole or by fragment, so a change in number formatting or filter order fails here even
 * if the picture would be the same. Long expressions are judged by how often a fragment occurs and
 * how deep their brackets go.
 */
#include "export/compositor.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvelle;
using namespace quorvelle::exports;

namespace {

model::Source source_of(std::uint32_t width, std::uint32_t height) {
    model::Source source;
    source.id = "s";
    source.width = width;
    source.height = height;
    return source;
}

// The bounds are in source seconds, before speed: 1 to 3 at speed 2 plays for one second.
model::Clip clip_of(double in, double out, double speed) {
    model::Clip clip;
    clip.source_id = "s";
    clip.in = in;
    clip.out = out;
    clip.speed = speed;
    return clip;
}

// The search resumes one character after each match, so overlapping matches count too.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Counts every round bracket, including those inside quoted expressions, and does not check that
// they balance.
int nesting_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '(') deepest = std::max(deepest, ++depth);
        if (c == ')') --depth;
    }
    return deepest;
}

}  // namespace

// Input 0 is the recording, 1 the background and 2 the mask that becomes the recording's alpha.
// The 560x314 content lands at 40,23, and colours stay RGB until the last step converts them to
// BT.709.
TEST(ExportCompositor, ClipWithoutZoomsIsScaledAndFramed) {
    model::Project project;
    Geometry g{640, 360, 560, 314, 40, 23, 5.0};
    EXPECT_EQ(segment_filter(project, clip_of(1, 3, 2), source_of(320, 180), 30, g, 0),
              "[0:v]trim=start=1.000000:end=3.000000,setpts=(PTS-STARTPTS)/2.000000,fps=30,"
              "tpad=stop_mode=clone:stop_duration=1,format=gbrp,scale=560:314:flags=lanczos+accurate_rnd+"
              "full_chroma_int,setsar=1[v];[v]format=rgb24[rgb];[rgb][2:v]alphamerge[rounded];[1:v][rounded]"
              "overlay=x=40:y=23:shortest=1:format=rgb,scale=iw:ih:flags=lanczos+accurate_rnd+full_chroma_int:"
              "out_color_matrix=bt709:out_range=tv,format=yuv420p[video]");
}

TEST(ExportCompositor, ZoomAnchorsAreConstantOrFollowTheCursorInBoundedSteps) {
    model::Project project;
    model::Zoom fixed;
    fixed.start = 0.5;
    fixed.end = 1.5;
    fixed.scale = 2;
    fixed.x = 0.25;
    fixed.y = 0.75;
    project.zooms.push_back(fixed);
    auto clip = clip_of(0, 2, 1);
    auto source = source_of(320, 180);
    Geometry g{640, 360, 640, 360, 0, 0, 0};
    std::string filter = segment_filter(project, clip, source, 30, g, 0);
    EXPECT_NE(filter.find("zoompan=z='if(between(on/30+0.000000,0.500000,1.500000),1+(2.000000-1)*("), std::string::npos);
    // Outside the zoom's time the anchor falls back to 0.5, the centre.
    EXPECT_NE(filter.find(":x='(iw-iw/zoom)*(if(between(on/30+0.000000,0.500000,1.500000),0.250000,0.5))'"),
              std::string::npos);
    EXPECT_NE(filter.find(":y='(ih-ih/zoom)*(if(between(on/30+0.000000,0.500000,1.500000),0.750000,0.5))'"),
              std::string::npos);
    // The zoom is rendered at twice the 640x360 content size, then scaled down.
    EXPECT_NE(filter.find(":d=1:s=1280x720:fps=30,scale=640:360:"), std::string::npos);

    // A zoom that ends before the clip starts is not part of its graph.
    EXPECT_EQ(segment_filter(project, clip, source, 30, g, 1.5).find("zoompan"), std::string::npos);

    // A following zoom samples the camera at most once a frame and at most 3600 times.
    std::vector<model::CursorPoint> track;
    // The cursor jumps between 0.05 and 0.95 every half second up to 200 s, so it keeps moving
    // through the long clip as well.
    for (int i = 0; i <= 400; ++i) track.push_back({i * 0.5, (i % 2) * 0.9 + 0.05, 0.5, false});
    source.cursor = model::make_cursor(track);
    model::Zoom follow;
    follow.start = 0;
    follow.end = 2;
    follow.scale = 3;
    follow.follow = true;
    // Two seconds at 30 fps give 60 steps.
    EXPECT_EQ(count_of(zoom_anchor(follow, clip, source, 30, 0, 0), "clip((on/30-"), 60u);
    follow.end = 200;
    auto long_clip = clip_of(0, 200, 1);
    std::string anchor = zoom_anchor(follow, long_clip, source, 30, 0, 0);
    // 200 s at 30 fps would be 6000 steps, so the cap decides here.
    EXPECT_EQ(count_of(anchor, "clip((on/30-"), 3600u);
    // Adding 3600 terms in pairs needs about 12 levels, while a plain chain would nest thousands
    // deep.
    EXPECT_LT(nesting_depth(anchor), 20);
    // Without cursor samples it holds the centre.
    EXPECT_EQ(zoom_anchor(follow, long_clip, source_of(320, 180), 30, 0, 1), "0.500000");
}

// The 150 zooms last 5 ms each with 5 ms gaps, so none overlap; the last runs from 1.490 to 1.495.
TEST(ExportCompositor, ManyZoomsKeepTheExpressionsShallow) {
    model::Project project;
    for (int i = 0; i < 150; ++i) {
        model::Zoom zoom;
        zoom.start = i * 0.01;
        zoom.end = i * 0.01 + 0.005;
        zoom.scale = 1.5;
        project.zooms.push_back(zoom);
    }
    Geometry g{640, 360, 640, 360, 0, 0, 0};
    std::string filter = segment_filter(project, clip_of(0, 2, 1), source_of(320, 180), 30, g, 0);
    // The last zoom still has its place in each of z, x and y.
    EXPECT_EQ(count_of(filter, "between(on/30+0.000000,1.490000,1.495000)"), 3u);
    EXPECT_LT(nesting_depth(filter), 60);
}

// Neighbours are paired round by round and an odd term is carried over: five terms become (a+b),
// (c+d), e, then two, then one.
TEST(ExportCompositor, AnchorExprIsABalancedSum) {
    struct Case { std::vector<std::string> terms; const char* expected; };
    const Case cases[] = {
        {{"a"}, "a"},
        {{"a", "b", "c"}, "((a+b)+c)"},
        {{"a", "b", "c", "d", "e"}, "(((a+b)+(c+d))+e)"},
    };
    for (const auto& c : cases) EXPECT_EQ(anchor_expr(c.terms), c.expected);
}

TEST(ExportCompositor, WebcamBubbleAndMasks) {
    // On this portrait canvas the default bubble follows the width: 270 is a quarter of 1080, and
    // the 37.8 margin is 3.5% of it.
    auto bubble = webcam_bubble(model::WebcamStyle{}, 1080, 1920);
    EXPECT_EQ(bubble.mask_side, 270u);
    EXPECT_NEAR(bubble.left, 1080 - 37.8 - 270, 1e-9);
    EXPECT_NEAR(bubble.top, 1920 - 37.8 - 270, 1e-9);

    auto round = webcam_mask(100, 1);
    EXPECT_EQ(round[0], 0);
    EXPECT_EQ(round[50 * 100 + 50], 255);
    auto square = webcam_mask(100, 0);
    EXPECT_EQ(square[0], 255);

    // A radius of 10 is half the content's height of 20, so its left and right ends are half
    // circles.
    Geometry g{64, 64, 40, 20, 12, 22, 10};
    auto mask = content_mask(g);
    ASSERT_EQ(mask.size(), 800u);
    EXPECT_EQ(mask[0], 0);                 // cut away by the rounded corner
    EXPECT_EQ(mask[10 * 40 + 20], 255);    // well inside
    EXPECT_GT(mask[0 * 40 + 20], 0);       // on the straight top edge: the pixel lies inside
    auto background = background_pixels(g, model::Style{});
    ASSERT_EQ(background.size(), 64u * 64u * 3u);
    EXPECT_EQ(background[0], 255);  // dusk at the top-left, untouched by the shadow
    EXPECT_EQ(background[1], 210);
    EXPECT_EQ(background[2], 142);
}

// A quoted string cannot hold an apostrophe, so the quote is closed, an escaped apostrophe added
// and the quote reopened.
TEST(ExportCompositor, JoinListQuotesApostrophes) {
    EXPECT_EQ(join_list({"/tmp/a/segment-00000.mp4", "/tmp/it's/gap-1.mp4"}),
              "file '/tmp/a/segment-00000.mp4'\nfile '/tmp/it'\\''s/gap-1.mp4'\n");
}
