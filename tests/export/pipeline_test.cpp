// Real exports of small generated projects, checked with ffprobe and by the pixels of
// decoded frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "export/export_manager.h"
#include "media_fixture.h"

using namespace quorvelle;
using namespace quorvelle::exports;
using quorvelle::fixture::TempFolder;
namespace fs = std::filesystem;

namespace {

// Renders a request synchronously inside `work` (as the job task does) and publishes it
// at `target`.
Result<void> render_now(const TempFolder& folder, model::Project project, const std::string& format,
                        std::uint32_t width, std::uint32_t height, const fs::path& target, std::uint32_t fps = 30) {
    ExportManager manager(folder.path() / "data");
    RenderRequest request;
    request.job_id = model::id();
    request.format = format;
    request.project = std::move(project);
    request.target = target;
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.quality = ExportQuality::standard;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    fs::path work = folder.path() / "work" / request.job_id;
    fs::create_directories(work);
    return manager.render_inner(request.job_id, work, request);
}

void expect_colour(const fixture::Frame& frame, int x, int y, std::array<int, 3> expected, int tolerance,
                   const char* what) {
    auto got = frame.at(x, y);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(got[c], expected[c], tolerance)
            << what << " at " << x << "," << y << " channel " << c << " got " << got[0] << "," << got[1] << ","
            << got[2];
    }
}

const nlohmann::json* stream_of(const nlohmann::json& probed, const std::string& type) {
    for (const auto& stream : probed["streams"]) {
        if (stream.value("codec_type", "") == type) return &stream;
    }
    return nullptr;
}

class ExportPipeline : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QUORVELLE_RENDERER", "cpu", 1); }
    void TearDown() override { ::unsetenv("QUORVELLE_RENDERER"); }
    TempFolder folder;
};

}  // namespace

TEST_F(ExportPipeline, Mp4ShowsTheFramedRecordingOnThePresetGradient) {
    auto video = fixture::solid_video(folder.path(), "red.mp4", "red", 320, 180, 1.5, 440);
    auto project = fixture::one_clip_project(video, 320, 180, 1.5, true);
    project.style.background = "ocean";
    project.style.shadow = 0;
    const fs::path target = folder.path() / "out.mp4";
    auto rendered = render_now(folder, project, "mp4", 640, 360, target);
    ASSERT_TRUE(rendered) << rendered.error();

    auto probed = fixture::probe(target);
    const auto* v = stream_of(probed, "video");
    const auto* a = stream_of(probed, "audio");
    ASSERT_TRUE(v && a) << probed.dump();
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["width"], 640);
    EXPECT_EQ((*v)["height"], 360);
    EXPECT_EQ((*v)["r_frame_rate"], "30/1");
    EXPECT_EQ((*a)["codec_name"], "aac");
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 1.5, 0.05);

    auto frame = fixture::frame_at(target, 0.5, 640, 360);
    expect_colour(frame, 1, 1, {142, 243, 232}, 12, "top-left gradient");
    expect_colour(frame, 638, 358, {69, 156, 255}, 12, "bottom-right gradient");
    expect_colour(frame, 320, 180, {255, 0, 0}, 16, "content centre");
    // Padding 7 % of 360 on each side: the content starts about 25 px in.
    expect_colour(frame, 320, 10, {118, 207, 240}, 24, "padding above the content");
}

TEST_F(ExportPipeline, NoFilesAreLeftBesideTheTarget) {
    auto video = fixture::solid_video(folder.path(), "blue.mp4", "blue", 320, 180, 1, 0);
    auto project = fixture::one_clip_project(video, 320, 180, 1, false);
    const fs::path out = folder.path() / "published";
    fs::create_directories(out);
    ASSERT_TRUE(render_now(folder, project, "mov", 320, 180, out / "clip.mov"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mov"});
    auto probed = fixture::probe(out / "clip.mov");
    EXPECT_NE(probed["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
    EXPECT_TRUE(stream_of(probed, "audio")) << "a silent track is always written";
}
