// Exports into a folder on a FUSE drive that offers neither hard links nor a rename that
// refuses to replace (FUSE FAT, FUSE exFAT), on the real core, by both of its render
// paths: the export lands and plays, and a file already at the name, or put there while
// the export renders, is never replaced without `overwrite`. Mounting needs root and the
// FUSE tools; a drive that cannot be had here is skipped, saying why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "media/tools.h"
#include "server/core_process.h"
#include "server/mounted_drive.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class RenderPath { gpu, ffmpeg_only };

// Whether ffmpeg decodes every frame of the movie at `path` without a word of complaint.
bool plays(const fs::path& path) {
    const std::string command = "'" + media::binary("ffmpeg").string() + "' -v error -xerror -i '" + path.string() +
                                "' -f null - 2>&1";
    return shell::output_of(command).empty() && shell::run("'" + media::binary("ffprobe").string() +
                                                           "' -v error '" + path.string() + "'") == 0;
}

class FuseExport : public ::testing::TestWithParam<std::tuple<FileSystem, RenderPath>> {
protected:
    void SetUp() override {
        drive_.emplace(std::get<0>(GetParam()), temp_.path());
        if (!drive_->mounted()) GTEST_SKIP() << drive_->why_not();
        const fs::path movie = temp_.path() / "clip.mp4";
        ASSERT_EQ(std::system(("'" + media::binary("ffmpeg").string() +
                               "' -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx264 "
                               "-pix_fmt yuv420p '" + movie.string() + "'").c_str()),
                  0);
        std::map<std::string, std::string> env;
        if (std::get<1>(GetParam()) == RenderPath::ffmpeg_only) env["QUORVELLE_RENDERER"] = "cpu";
        else env["QUORVELLE_TEST_ALLOW_SOFTWARE_GPU"] = "1";
        core_.emplace(temp_, temp_.path() / "data", env);
        ASSERT_TRUE(core_->process.started()) << core_->process.error_output();
        ASSERT_EQ(call("media.import", {{"path", movie.string()}}).status, 200);
    }

    ApiAnswer call(const std::string& method, const json& params = json::object()) {
        return core_->process.call(method, params);
    }
    ApiAnswer start(const fs::path& target, bool overwrite) {
        return call("export.start", {{"path", target.string()}, {"preset", "fit"}, {"overwrite", overwrite}});
    }
    // The job once it no longer runs (or at the hang bound).
    json finished(const ApiAnswer& started) {
        const std::string id = started.body.value("id", "");
        const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(60));
        json status;
        do {
            status = call("export.status", {{"id", id}}).body;
            if (status.value("status", "") != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < until);
        return status;
    }
    const fs::path& root() const { return drive_->root(); }

    TestFolder temp_;

private:
    std::optional<MountedDrive> drive_;
    std::optional<Core> core_;
};

TEST_P(FuseExport, LandsAndNeverReplacesAFileWithoutOverwrite) {
    // A new name: the export lands there and plays.
    const fs::path plain = root() / "plain.mp4";
    const ApiAnswer started = start(plain, false);
    ASSERT_EQ(started.status, 200) << started.body;
    const json done = finished(started);
    EXPECT_EQ(done.value("status", ""), "completed") << done;
    EXPECT_TRUE(plays(plain)) << plain;

    // A file already at the name: the start is refused and the file keeps its bytes.
    const fs::path taken = root() / "taken.mp4";
    std::ofstream(taken, std::ios::binary) << "the user's own file";
    const ApiAnswer refused = start(taken, false);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(read_file(taken), "the user's own file");

    // A file put at the name while the export renders: the job fails at saving, says so,
    // and the file keeps its bytes; nothing of the export is left beside it.
    const fs::path late = root() / "late.mp4";
    const ApiAnswer racing = start(late, false);
    ASSERT_EQ(racing.status, 200) << racing.body;
    const int fd = ::open(late.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "the export reached its name before the test could put a file there";
    } else {
        const std::string bytes = "put there meanwhile";
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        const json failed = finished(racing);
        EXPECT_EQ(failed.value("status", ""), "failed") << failed;
        EXPECT_EQ(failed.value("error", ""), "Could not publish export: File exists") << failed;
        EXPECT_EQ(read_file(late), bytes);
    }
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvelle-export-")) << entry.path();

    // With `overwrite` the file is replaced.
    const ApiAnswer replacing = start(taken, true);
    ASSERT_EQ(replacing.status, 200) << replacing.body;
    EXPECT_EQ(finished(replacing).value("status", ""), "completed");
    EXPECT_TRUE(plays(taken));
}

INSTANTIATE_TEST_SUITE_P(
    FuseDrives, FuseExport,
    ::testing::Combine(::testing::Values(FileSystem::exfat, FileSystem::fat),
                       ::testing::Values(RenderPath::gpu, RenderPath::ffmpeg_only)),
    [](const ::testing::TestParamInfo<std::tuple<FileSystem, RenderPath>>& info) {
        return name_of(std::get<0>(info.param)) +
               (std::get<1>(info.param) == RenderPath::gpu ? "_gpu" : "_ffmpeg_only");
    });

}  // namespace
}  // namespace quorvelle::test
