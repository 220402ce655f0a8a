// Media tool costs against baselines measured in the same run:
//   fingerprint   our BLAKE3 over a 256 MiB file / `b3sum --num-threads 1` on it
//   waveform      waveform::decode of a 1-hour source / the bare ffmpeg decode of its audio
//   frames        one frame request answered from the cache / the same request missing it
// Each line prints the two times and their ratio (lower is better for the first two; the
// last shows what the cache saves).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "analysis/fingerprint.h"
#include "analysis/frames_cache.h"
#include "media/probe.h"
#include "process/process.h"
#include "waveform/waveform.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double seconds(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(std::vector<std::string> args) {
    std::string program = args.front();
    args.erase(args.begin());
    auto result = process::run(process::Command{program, args});
    return result && result->exit.success();
}

void report(const char* name, double ours, double baseline) {
    std::printf("%-12s ours %.3f s  baseline %.3f s  ratio %.3f\n", name, ours, baseline, ours / baseline);
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "quorvelle-bench-XXXXXX").string();
    fs::path folder = ::mkdtemp(pattern.data());
    auto data = folder / "data";

    {
        auto file = folder / "blob.bin";
        std::vector<char> block(1 << 20);
        std::mt19937 random(1);
        for (auto& b : block) b = static_cast<char>(random());
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        double ours = seconds([&] { benchmark::DoNotOptimize(analysis::fingerprint(file)); });
        double baseline = seconds([&] { run({"b3sum", "--num-threads", "1", file.string()}); });
        report("fingerprint", ours, baseline);
    }
    {
        auto file = folder / "hour.wav";
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=3600", file.string()});
        auto source = media::probe(file, data);
        if (!source) {
            std::printf("waveform     skipped: %s\n", source.error().c_str());
        } else {
            double ours = seconds([&] { benchmark::DoNotOptimize(waveform::decode(*source, std::chrono::minutes(10))); });
            double baseline = seconds([&] {
                run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "4000",
                     "-f", "f32le", "-y", "/dev/null"});
            });
            report("waveform", ours, baseline);
        }
    }
    {
        auto file = folder / "clip.mp4";
        run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30:duration=10", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
        auto source = media::probe(file, data);
        if (!source) {
            std::printf("frames       skipped: %s\n", source.error().c_str());
        } else {
            double miss = seconds([&] { benchmark::DoNotOptimize(analysis::cached_frames(data, *source, {5.0})); });
            double hit = seconds([&] { benchmark::DoNotOptimize(analysis::cached_frames(data, *source, {5.0})); });
            report("frames", hit, miss);
        }
    }
    fs::remove_all(folder);
    return 0;
}
