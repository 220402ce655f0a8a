#include "media/tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "media/test_folder.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

// Each case starts from a clean environment of the variables the lookup reads.
struct LookupEnvironment {
    explicit LookupEnvironment(const std::string& path) {
        for (const char* name : {"QUORVELLE_FFMPEG", "QUORVELLE_FFPROBE", "QUORVELLE_WHISPER_CLI", "QUORVELLE_RESOURCE_DIR"})
            ::unsetenv(name);
        ::setenv("PATH", path.c_str(), 1);
    }
};

}  // namespace

TEST(MediaTools, LooksUpInOrderVariableResourcesPathFallbackBareName) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto root = folder.path();
    touch(root / "resources/bin/ffmpeg");
    touch(root / "path1/ffprobe/placeholder");  // a directory named like the tool
    touch(root / "path2/ffprobe");
    touch(root / "path2/ffmpeg");
    touch(root / "fallback/whisper-cli");
    const std::vector<fs::path> fallback = {root / "missing", root / "fallback"};
    std::string path = (root / "path1").string() + ":" + (root / "path2").string();

    LookupEnvironment env(path);
    // PATH: a directory of the tool's name does not match; the next entry does.
    EXPECT_EQ(media::binary("ffprobe", fallback), root / "path2/ffprobe");
    EXPECT_EQ(media::binary("ffmpeg", fallback), root / "path2/ffmpeg");
    // Not on PATH: the last-resort folders, then the bare name.
    EXPECT_EQ(media::binary("whisper-cli", fallback), root / "fallback/whisper-cli");
    EXPECT_EQ(media::binary("whisper-cli", std::vector<fs::path>{}), fs::path("whisper-cli"));

    // The resource folder wins over PATH when it holds the tool, and is passed by when not.
    ::setenv("QUORVELLE_RESOURCE_DIR", (root / "resources").c_str(), 1);
    EXPECT_EQ(media::binary("ffmpeg", fallback), root / "resources/bin/ffmpeg");
    EXPECT_EQ(media::binary("ffprobe", fallback), root / "path2/ffprobe");

    // The variable wins even when it names nothing.
    ::setenv("QUORVELLE_WHISPER_CLI", "/nowhere/whisper", 1);
    EXPECT_EQ(media::binary("whisper-cli", fallback), fs::path("/nowhere/whisper"));
    // A value that is not UTF-8 counts as unset.
    ::setenv("QUORVELLE_FFMPEG", "/bad/\xff", 1);
    EXPECT_EQ(media::binary("ffmpeg", fallback), root / "resources/bin/ffmpeg");
}

TEST(MediaTools, FfmpegAvailableNeedsBothTools) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    touch(folder.path() / "ffprobe");
    LookupEnvironment env("/nonexistent");
    ::setenv("QUORVELLE_FFPROBE", (folder.path() / "ffprobe").c_str(), 1);
    ::setenv("QUORVELLE_FFMPEG", (folder.path() / "ffmpeg-missing").c_str(), 1);
    EXPECT_EQ(media::binary("ffmpeg"), folder.path() / "ffmpeg-missing");
    EXPECT_FALSE(media::ffmpeg_available());
    touch(folder.path() / "ffmpeg-missing");
    EXPECT_TRUE(media::ffmpeg_available());
}
