#pragma once
// Media made at test time with ffmpeg's lavfi sources, and stand-in tools that record
// how they were called.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "media/test_folder.h"
#include "model/project.h"
#include "process/process.h"
#include "support/time_limit.h"

namespace quorvelle::test_support {

// Runs `ffmpeg -v error -y <args> <out>` and fails the test when it does not succeed.
inline std::filesystem::path make_media(const std::filesystem::path& out, std::vector<std::string> args) {
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(out.string());
    auto run = process::run(process::Command{"/usr/bin/ffmpeg", all}, process::RunOptions{.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    EXPECT_TRUE(run && run->exit.success()) << (run ? run->err : run.error().detail);
    return out;
}

// A 2-second 320x240 30 fps H.264 clip with a 440 Hz AAC tone.
inline std::filesystem::path make_clip(const std::filesystem::path& out, double seconds = 2.0) {
    std::string d = std::to_string(seconds);
    return make_media(out, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=" + d, "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

// An executable shell script standing in for a tool.
inline std::filesystem::path stub_tool(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Width and height of JPEG bytes, read with libjpeg-turbo; (0, 0) when they are not one.
inline std::pair<int, int> jpeg_size(const std::string& bytes) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &width, &height,
                            &subsampling, &colorspace) != 0) {
        width = height = 0;
    }
    tjDestroy(handle);
    return {width, height};
}

// A project whose sources are `movies` (each `seconds` long, `width` x `height`, with
// sound), one clip each, as a project file from an earlier session holds them.
inline model::Project project_of(const std::vector<std::filesystem::path>& movies, double seconds, std::uint32_t width,
                                 std::uint32_t height) {
    model::Project project = model::Project::make_default();
    for (const auto& movie : movies) {
        model::Source source;
        source.id = model::id();
        source.name = movie.filename().string();
        source.path = movie.string();
        source.duration = seconds;
        source.width = width;
        source.height = height;
        source.fps = 30;
        source.has_audio = true;
        model::Clip clip;
        clip.id = model::id();
        clip.source_id = source.id;
        clip.name = source.name;
        clip.out = seconds;
        project.sources.push_back(source);
        project.clips.push_back(clip);
    }
    return project;
}

}  // namespace quorvelle::test_support
