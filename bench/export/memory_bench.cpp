// The memory an export leaves behind: ten identical small exports on the GPU path, one
// after the other in one process, each started as a client starts it (on its own job
// thread, which trims the heaps when its export ends). After each one the process's
// anonymous resident memory (RssAnon) is read; the row prints it after the first and after
// the last export and their ratio (target: the last within 1.3x the first), and beside it
// the heap the program still uses, so that what the allocator keeps shows apart from what
// the program holds. Each row is a fresh process of this program:
//   glibc defaults       the allocator's own adjusting thresholds and a heap per thread
//                        (the baseline; the job's trim alone gives the memory back);
//   fixed thresholds     blocks from 512 KiB mapped alone and heaps trimmed past 1 MiB, set
//                        at the start: the same memory goal, but every large text a commit
//                        builds then gets fresh pages (engine_bench shows that cost);
//   one arena            every thread sharing one arena, as the core runs
//                        (common/allocator.h): over a long mixed session the other heaps
//                        keep their free tops, which no trim gives back (soak_bench).
// On a machine without a GPU the GPU path runs on the software Vulkan device (lavapipe),
// as the tests run it.
//
//   build/bin/export_memory_bench [exports=10] [preset=720p] [seconds=2]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/export_manager.h"
#include "model/project.h"
#include "process/arguments.h"
#include "process/process.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// RssAnon of this process in KiB, from /proc/self/status.
long anonymous_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
    }
    return -1;
}

model::Project one_clip(const fs::path& media, double seconds) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.id = model::id();
    source.kind = model::MediaKind::video;
    source.name = media.filename().string();
    source.path = media.string();
    source.duration = seconds;
    source.width = 1280;
    source.height = 720;
    source.fps = 30;
    project.sources.push_back(source);
    model::Clip clip;
    clip.id = model::id();
    clip.source_id = source.id;
    clip.name = "clip";
    clip.out = seconds;
    clip.audio = false;
    clip.webcam.visible = false;
    project.clips.push_back(clip);
    return project;
}

// The bytes the program holds in the heap now (blocks in use, mapped ones included), in KiB.
long live_heap_kib() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// One process's run: the exports, printing RssAnon and the live heap after each, one
// pair a line.
int measure(const std::string& variant, const fs::path& media, const fs::path& folder, int count,
            const std::string& preset, double seconds) {
    if (variant == "fixed") {
        ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    } else if (variant == "arena") {
        ::mallopt(M_ARENA_MAX, 1);
    }
    const model::Project project = one_clip(media, seconds);
    exports::ExportManager manager(folder / "data");
    const fs::path target = folder / (variant + ".mp4");
    const nlohmann::json params = {{"path", target.string()}, {"format", "mp4"}, {"quality", "standard"},
                                   {"preset", preset}, {"overwrite", true}};
    for (int i = 0; i < count; ++i) {
        auto started = manager.start(project, params);
        // The last job's thread may still be letting go of the export slot.
        for (int tries = 0; !started && tries < 100; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            started = manager.start(project, params);
        }
        if (!started) {
            std::fprintf(stderr, "export refused: %s\n", started.error().c_str());
            return 1;
        }
        const std::string id = (*started)["id"];
        std::string state = "running";
        while (state == "running") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto status = manager.status(id).value_or(nlohmann::json::object());
            state = status.value("status", "failed");
            if (state == "failed") std::fprintf(stderr, "export failed: %s\n", status.dump().c_str());
        }
        if (state != "completed") return 1;
        // The job's thread ends just after it reports the job done.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("%ld %ld\n", anonymous_kib(), live_heap_kib());
        std::fflush(stdout);
    }
    return 0;
}

struct Row {
    const char* variant;
    const char* label;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string_view(argv[1]) == "--measure") {
        return measure(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6], std::atof(argv[7]));
    }
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    const std::string preset = argc > 2 ? argv[2] : "720p";
    const double seconds = argc > 3 ? std::max(0.5, std::atof(argv[3])) : 2.0;

    ::unsetenv("QUORVELLE_RENDERER");
    ::setenv("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1", 1);
    const fs::path folder = fs::temp_directory_path() / ("quorvelle-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path media = folder / "screen.mp4";
    auto made = process::run({"ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=1280x720:r=30:d=" + process::shortest(seconds), "-c:v", "libx264",
                                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", media.string()}});
    if (!made || !made->exit.success()) {
        std::fprintf(stderr, "ffmpeg could not make the source\n");
        fs::remove_all(folder);
        return 1;
    }

    std::printf("%d GPU exports (%s) of a %g s 1280x720 clip, RssAnon after each\n", count, preset.c_str(), seconds);
    const Row rows[] = {{"defaults", "glibc defaults"}, {"fixed", "fixed thresholds"}, {"arena", "one arena"}};
    double baseline = 0;
    int failures = 0;
    for (const Row& row : rows) {
        const fs::path work = folder / row.variant;
        fs::create_directories(work);
        auto run = process::run({"/proc/self/exe",
                                 {"--measure", row.variant, media.string(), work.string(), std::to_string(count),
                                  preset, process::shortest(seconds)}},
                                {.timeout = std::chrono::minutes(20)});
        std::vector<long> kib;
        std::vector<long> live;
        if (run) {
            std::istringstream in(run->out);
            for (long rss, heap; in >> rss >> heap;) {
                kib.push_back(rss);
                live.push_back(heap);
            }
        }
        if (!run || !run->exit.success() || static_cast<int>(kib.size()) != count) {
            std::printf("%-20s failed: %s\n", row.label, run ? run->err.c_str() : run.error().detail.c_str());
            ++failures;
            continue;
        }
        // The device the exports composed on, from the compositor's line.
        std::string device = "no GPU: the ffmpeg-only path ran";
        if (auto at = run->err.find("Quorvelle compositor: "); at != std::string::npos) {
            device = run->err.substr(at + 22, run->err.find('\n', at) - at - 22);
        }
        const double ratio = double(kib.back()) / double(kib.front());
        if (baseline == 0) baseline = double(kib.back());
        std::printf("%-20s first %6.1f MB  last %6.1f MB  last/first %.2fx  last vs glibc defaults %.2fx  [%s]\n",
                    row.label, double(kib.front()) / 1024, double(kib.back()) / 1024, ratio,
                    double(kib.back()) / baseline, device.c_str());
        std::printf("%-20s after each:", "");
        for (long value : kib) std::printf(" %.1f", double(value) / 1024);
        std::printf(" MB\n%-20s live heap:", "");
        for (long value : live) std::printf(" %.1f", double(value) / 1024);
        std::printf(" MB\n");
    }
    std::printf("target: one arena (as the core runs) keeps the last within 1.3x the first\n");
    fs::remove_all(folder);
    return failures == 0 ? 0 : 1;
}
