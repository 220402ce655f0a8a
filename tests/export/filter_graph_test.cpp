/*
 * Checks the ffmpeg filter text and the pixel masks that an export is composed from. A clip's
 * frames are split into pieces with and without zooms, each zoomed piece gets expressions that
 * count time from its own first frame, and the pieces are joined again into one labelled stream.
 * The tests look for exact fragments in that text and measure how deeply its parentheses nest. The
 * rest covers the webcam bubble, the rounded content, the background and the list of files to
 * join.
 */
#include "export/filter_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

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

model::Clip clip_of(double in, double out, double speed) {
    model::Clip clip;
    clip.source_id = "s";
    clip.in = in;
    clip.out = out;
    clip.speed = speed;
    return clip;
}

// Moves on by one character after a match, so overlapping matches would count too.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Stands for how deep a parser must recurse into an expression. It counts parentheses anywhere in
// the text and does not check that they balance.
int nesting_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '(') deepest = std::max(deepest, ++depth);
        if (c == ')') --depth;
    }
    return deepest;
}

model::Zoom zoom_over(double start, double end) {
    model::Zoom zoom;
    zoom.start = start;
    zoom.end = end;
    zoom.scale = 2;
    return zoom;
}

}  // namespace

// A frame belongs to a zoom when its time lies from start to end, both included. At 30 frames a
// second a zoom from 0.5 to 1.0 covers frames 15 to 30, which is 16 frames, and leaves 31 to 59 as
// 29 unzoomed ones.
TEST(ExportCompositor, OnlyFramesInsideAZoomGoThroughTheZoom) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> zooms;
        double clip_start;
        std::int64_t frames;
        // first frame, frame count, number of zooms in the piece
        std::vector<std::array<std::int64_t, 3>> pieces;
    };
    // From 0.51 to 0.52 s is frame 15.3 to 15.6, so no frame falls inside and the clip stays in
    // one piece. In the last case five zooms exceed the limit of four zoomed pieces: frames 15-18
    // and 21-24 lie only two frames apart, the smallest distance, so they become one piece of 10
    // frames that carries both zooms.
    const Case cases[] = {
        {"no zoom", {}, 0, 60, {{0, 60, 0}}},
        {"a zoom inside the clip", {{0.5, 1.0}}, 0, 60, {{0, 15, 0}, {15, 16, 1}, {31, 29, 0}}},
        {"a zoom that started before the clip", {{0.0, 1.0}}, 0.5, 60, {{0, 16, 1}, {16, 44, 0}}},
        {"a zoom that ends after the clip", {{1.5, 9.0}}, 0, 60, {{0, 45, 0}, {45, 15, 1}}},
        {"a zoom outside the clip", {{5.0, 6.0}}, 0, 60, {{0, 60, 0}}},
        {"overlapping zooms become one piece", {{0.2, 0.6}, {0.5, 1.0}}, 0, 60, {{0, 6, 0}, {6, 25, 2}, {31, 29, 0}}},
        {"a zoom between two frames", {{0.51, 0.52}}, 0, 60, {{0, 60, 0}}},
        {"beyond four zoomed pieces the closest join",
         {{0.0, 0.1}, {0.5, 0.6}, {0.7, 0.8}, {1.2, 1.3}, {1.8, 1.9}},
         0,
         60,
         {{0, 4, 1}, {4, 11, 0}, {15, 10, 2}, {25, 11, 0}, {36, 4, 1}, {40, 14, 0}, {54, 4, 1}, {58, 2, 0}}},
    };
    for (const auto& c : cases) {
        model::Project project;
        for (auto [start, end] : c.zooms) project.zooms.push_back(zoom_over(start, end));
        // Zooms are placed on the timeline while pieces count from the clip's first frame. With a
        // clip start of 0.5, a zoom ending at 1.0 therefore ends at the clip's frame 15.
        auto pieces = clip_pieces(project, c.clip_start, c.frames, 30);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.what;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].first, c.pieces[i][0]) << c.what << " piece " << i;
            EXPECT_EQ(pieces[i].count, c.pieces[i][1]) << c.what << " piece " << i;
            EXPECT_EQ(static_cast<std::int64_t>(pieces[i].zooms.size()), c.pieces[i][2]) << c.what << " piece " << i;
        }
    }
}

// The zoompan counter "on" restarts at 0 in each piece, so the expressions must add the piece's
// start before comparing with the zoom's timeline times. The concat of three covers frames 0-14,
// 15-45 and 46-59.
TEST(ExportCompositor, ZoomExpressionsCountTimeFromTheirPiece) {
    model::Project project;
    model::Zoom fixed = zoom_over(0.5, 1.5);
    fixed.x = 0.25;
    fixed.y = 0.75;
    project.zooms.push_back(fixed);
    auto clip = clip_of(0, 2, 1);
    frame::Geometry g{640, 360, 640, 360, 0, 0, 0};
    std::string chain = clip_chain(project, clip, source_of(320, 180), 30, g, 0, FrameWindow::whole(60), "0:v", "c0", "bt470bg", {});
    // Frames 15..45 are zoomed; the zoom's counter starts at its first frame, 0.5 s in.
    // The source's matrix is converted before the picture is doubled for the zoom.
    EXPECT_NE(chain.find("trim=start_frame=15:end_frame=46,setpts=PTS-STARTPTS,scale=320:180:flags=bicubic:out_range=tv,"
                         "format=yuv420p,colorspace=ispace=bt470bg:space=bt709:iprimaries=bt709:primaries=bt709:itrc=bt709:trc=bt709:"
                         "irange=tv:range=tv,scale=1280:720:flags=bicubic"),
              std::string::npos)
        << chain;
    EXPECT_NE(chain.find("zoompan=z='if(between(on/30+0.500000,0.500000,1.500000),1+(2.000000-1)*("),
              std::string::npos);
    // Outside the zoom the anchor is 0.5, the middle; inside it is the zoom's own x. The factor
    // iw-iw/zoom is the room left to move, so an anchor from 0 to 1 cannot push the view past the
    // picture's edge.
    EXPECT_NE(chain.find(":x='(iw-iw/zoom)*(if(between(on/30+0.500000,0.500000,1.500000),0.250000,0.5))'"),
              std::string::npos);
    // The zoom's view goes straight to the content size.
    EXPECT_NE(chain.find(":d=1:s=640x360:fps=30,setsar=1"), std::string::npos);
    EXPECT_EQ(count_of(chain, "zoompan"), 1u);
    EXPECT_NE(chain.find("concat=n=3:v=1:a=0[c0]"), std::string::npos);

    // A zoom that ends before the clip starts is not part of its chain.
    EXPECT_EQ(clip_chain(project, clip, source_of(320, 180), 30, g, 1.6, FrameWindow::whole(60), "0:v", "c0", "bt470bg", {}).find("zoompan"),
              std::string::npos);
}

// A window must give the same pictures as that stretch of the whole clip, though its stream starts
// elsewhere and its frames count from 0. Both the time shift and the zoom expressions have to make
// up for this.
TEST(ExportCompositor, AWindowMakesTheWholeClipsFramesFromItsFirst) {
    model::Project project;
    project.zooms.push_back(zoom_over(0.5, 1.5));
    frame::Geometry g{640, 360, 640, 360, 0, 0, 0};
    // Frames 20..39 of a 60-frame clip whose frames 15..45 are zoomed: the window's
    // stream was sought at 0.5 s, its first frame shows 20 / 30 s, and the zoom counts
    // time from frame 20.
    const std::string chain = clip_chain(project, clip_of(0, 2, 1), source_of(320, 180), 30, g, 0,
                                         FrameWindow{20, 20, 60}, "0:v", "c0", "", {{20.0 / 30, 0}, 0.5});
    // The window's first frame shows 20/30 s and the stream begins at 0.5 s, so it lies about
    // 0.166667 s in; that makes up most of the 167667.167 microseconds taken off. The tpad repeats
    // the last picture for up to 20 more frames and the trim cuts at 20, so a stream that runs out
    // early still fills the window.
    EXPECT_NE(chain.find("[0:v]settb=AVTB,setpts='ceil((PTS-167667.167)/1.000000000*30/1000000)*1000000/30',"
                         "fps=fps=30:start_time=0:round=up,"
                         "tpad=stop_mode=clone:stop=20,trim=end_frame=20,"),
              std::string::npos)
        << chain;
    // Frames 20 to 39 all lie within the zoomed 15 to 45, so there is one piece and nothing to
    // join.
    EXPECT_EQ(count_of(chain, "zoompan"), 1u);
    EXPECT_EQ(count_of(chain, "concat"), 0u);
    EXPECT_NE(chain.find("between(on/30+0.666667,0.500000,1.500000)"), std::string::npos) << chain;
    // A window across the zoom's end keeps the whole clip's pieces, counted from the window.
    const std::string across =
        clip_chain(project, clip_of(0, 2, 1), source_of(320, 180), 30, g, 0, FrameWindow{40, 20, 60}, "0:v", "c0", "", {{40.0 / 30, 0}, 40.0 / 30});
    // The window starts at clip frame 40 and the zoom ends with frame 45, which leaves six zoomed
    // frames, 0 to 5, and then 6 to 19 without zoom.
    EXPECT_NE(across.find("trim=start_frame=0:end_frame=6,"), std::string::npos) << across;
    EXPECT_NE(across.find("trim=start_frame=6:end_frame=20,"), std::string::npos) << across;
}

// A following zoom turns the cursor's path into a sum with one term per step. The number of terms
// has a ceiling, so a long zoom takes coarser steps instead of an ever longer expression.
TEST(ExportCompositor, FollowingZoomAnchorsAreSampledInBoundedSteps) {
    auto clip = clip_of(0, 2, 1);
    auto source = source_of(320, 180);
    std::vector<model::CursorPoint> track;
    // The cursor jumps between 0.05 and 0.95 every half second, so the path keeps changing over
    // the full 200 s.
    for (int i = 0; i <= 400; ++i) track.push_back({i * 0.5, (i % 2) * 0.9 + 0.05, 0.5, false});
    source.cursor = model::make_cursor(track);
    model::Zoom follow = zoom_over(0, 2);
    follow.scale = 3;
    follow.follow = true;
    EXPECT_EQ(count_of(zoom_anchor(follow, clip, source, 30, 0, 0), "clip((on/30-"), 60u);
    // Seen from a piece that starts 1 s into the clip, the same samples lie 1 s earlier.
    EXPECT_NE(zoom_anchor(follow, clip, source, 30, 0, 0).find("clip((on/30-1.000000)/"), std::string::npos);
    EXPECT_NE(zoom_anchor(follow, clip, source, 30, 0, 0, 1.0).find("clip((on/30-0.000000)/"), std::string::npos);
    follow.end = 200;
    auto long_clip = clip_of(0, 200, 1);
    std::string anchor = zoom_anchor(follow, long_clip, source, 30, 0, 0);
    // 200 s at 30 frames a second would be 6000 steps, so 3600 is the ceiling at work; the 2 s
    // zoom above got one step for each of its 60 frames.
    EXPECT_EQ(count_of(anchor, "clip((on/30-"), 3600u);
    // Added up in balanced pairs, 3600 terms need about 12 levels, since 2^12 is 4096. A plain
    // chain would nest thousands deep.
    EXPECT_LT(nesting_depth(anchor), 20);
    // Without cursor samples it holds the centre.
    EXPECT_EQ(zoom_anchor(follow, long_clip, source_of(320, 180), 30, 0, 1), "0.500000");
}

TEST(ExportCompositor, ManyZoomsKeepTheExpressionsShallow) {
    model::Project project;
    for (int i = 0; i < 150; ++i) project.zooms.push_back(zoom_over(0.5 + i * 0.001, 1.5));
    frame::Geometry g{640, 360, 640, 360, 0, 0, 0};
    std::string chain = clip_chain(project, clip_of(0, 2, 1), source_of(320, 180), 30, g, 0, FrameWindow::whole(60), "0:v", "c0", "bt470bg", {});
    // The last zoom still has its place in each of z, x and y.
    EXPECT_EQ(count_of(chain, "between(on/30+0.500000,0.649000,1.500000)"), 3u);
    EXPECT_LT(nesting_depth(chain), 60);
}

// Neighbours are added in pairs, round after round, and an odd term at the end moves on unchanged.
// Five terms become (a+b), (c+d), e, then ((a+b)+(c+d)), e, and finally one sum. The order of the
// terms is kept.
TEST(ExportCompositor, AnchorExprIsABalancedSum) {
    struct Case { std::vector<std::string> terms; const char* expected; };
    const Case cases[] = {
        {{"a"}, "a"},
        {{"a", "b", "c"}, "((a+b)+c)"},
        {{"a", "b", "c", "d", "e"}, "(((a+b)+(c+d))+e)"},
    };
    for (const auto& c : cases) EXPECT_EQ(anchor_expr(c.terms), c.expected);
}

// Sizes and positions are checked as numbers, and the masks through single pixels stored row by
// row, so row * width + column finds one.
TEST(ExportCompositor, WebcamBubbleAndMasks) {
    auto bubble = webcam_bubble(model::WebcamStyle{}, 1080, 1920);
    // Size and margin both come from the 1080 side: 270 is a quarter of it and 37.8 is 3.5
    // percent. The same margin is kept on the right and at the bottom.
    EXPECT_EQ(bubble.mask_side, 270u);
    EXPECT_NEAR(bubble.left, 1080 - 37.8 - 270, 1e-9);
    EXPECT_NEAR(bubble.top, 1920 - 37.8 - 270, 1e-9);

    // A roundness of 1 gives a circle, which leaves the corner empty, and 0 a full square. The
    // centre of the circle must be fully opaque.
    auto round = webcam_mask(100, 1);
    EXPECT_EQ(round[0], 0);
    EXPECT_EQ(round[50 * 100 + 50], 255);
    auto square = webcam_mask(100, 0);
    EXPECT_EQ(square[0], 255);

    // The content is 40x20 inside a 64x64 frame, and its corner radius of 10 is half its height.
    // The top edge is therefore straight only between columns 10 and 30, which is why column 20 is
    // the one tested.
    frame::Geometry g{64, 64, 40, 20, 12, 22, 10};
    auto mask = content_mask(g);
    ASSERT_EQ(mask.size(), 800u);
    EXPECT_EQ(mask[0], 0);                 // cut away by the rounded corner
    EXPECT_EQ(mask[10 * 40 + 20], 255);    // well inside
    EXPECT_GT(mask[0 * 40 + 20], 0);       // on the straight top edge: the pixel lies inside
    auto background = background_pixels(g, model::Style{});
    // The background covers the whole frame rather than just the content, with three bytes per
    // pixel and no padding between rows.
    ASSERT_EQ(background.size(), 64u * 64u * 3u);
    const frame::Rgb dusk = frame::background_preset("dusk").top_left;  // untouched by the shadow
    EXPECT_EQ(background[0], dusk.red);
    EXPECT_EQ(background[1], dusk.green);
    EXPECT_EQ(background[2], dusk.blue);
}

// An apostrophe cannot be escaped inside single quotes in ffmpeg's list format. The quote is
// closed, an escaped apostrophe follows, and a new quote opens: it's becomes it'\''s.
TEST(ExportCompositor, JoinListQuotesApostrophes) {
    EXPECT_EQ(join_list({"/tmp/a/segment-00000.mp4", "/tmp/it's/gap-1.mp4"}),
              "file '/tmp/a/segment-00000.mp4'\nfile '/tmp/it'\\''s/gap-1.mp4'\n");
}
