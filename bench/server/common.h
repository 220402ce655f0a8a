#pragma once
// What both server programs share: the seeded project, a core started on it, and one call.

#include <cstdlib>

#include "model/project.h"
#include "server/core_process.h"

namespace quorvelle::bench {

namespace fs = std::filesystem;

// A project of `clip_count` clips of one source, so that each save writes a realistic file.
inline model::Project seeded_project(const fs::path& media, int clip_count) {
    model::Project project = model::Project::make_default();
    project.name = "Seeded";
    model::Source source;
    source.kind = model::MediaKind::video;
    source.id = "screen";
    source.name = "screen.mp4";
    source.path = media.string();
    source.duration = 600;
    source.width = 1920;
    source.height = 1080;
    source.fps = 30;
    project.sources.push_back(source);
    for (int i = 0; i < clip_count; ++i) {
        model::Clip clip;
        clip.id = "clip-" + std::to_string(i);
        clip.source_id = "screen";
        clip.name = "screen.mp4";
        clip.in = (i % 100) * 5.0;
        clip.out = clip.in + 4.0;
        project.clips.push_back(clip);
    }
    return project;
}

// The data folder seeded with that project; analysis tools are stand-ins that fail at
// once, so no background work competes with the requests.
inline void seed(const fs::path& data, const fs::path& work, int clip_count) {
    fs::create_directories(data);
    auto media = work / "screen.mp4";
    std::ofstream(media, std::ios::binary) << std::string(4096, 'm');
    std::ofstream(data / "autosave.quorvelle", std::ios::binary)
        << model::encode_file(seeded_project(media, clip_count));
}

inline std::map<std::string, std::string> quiet_tools() {
    return {{"QUORVELLE_FFMPEG", "/bin/false"}, {"QUORVELLE_FFPROBE", "/bin/false"}};
}

inline void use_build_folder() { ::setenv("QUORVELLE_BUILD_DIR", QUORVELLE_BENCH_BUILD_DIR, 0); }

inline std::string token_of(const fs::path& data) {
    auto info = nlohmann::json::parse(test::read_file(data / "agent-api.json"), nullptr, false);
    return info.is_object() ? info.value("token", "") : "";
}

}  // namespace quorvelle::bench
