// Media tool costs against baselines measured in the same run:
//   fingerprint   our BLAKE3 over a 1 GiB file in the page cache / `cat FILE > /dev/null`
//                 (min and median of 7 rounds; b3sum on one thread shown beside)
//   waveform      waveform::decode of a 1-hour source / the bare ffmpeg decode of its audio
//   frames        one frame request answered from the cache / the same request missing it
// Each line prints the two times and their ratio (lower is better for the first two; the
// last shows what the cache saves).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "analysis/fingerprint.h"
#include "analysis/frames_cache.h"
#include "media/source.h"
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

// Minimum and median.
std::pair<double, double> spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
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
        // 1 GiB from the page cache: our fingerprint against `cat FILE > /dev/null` and,
        // for reference, `b3sum --num-threads 1`, interleaved round by round.
        auto file = folder / "blob.bin";
        std::vector<char> block(1 << 20);
        std::mt19937 random(1);
        for (auto& b : block) b = static_cast<char>(random());
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 1024; ++i) {
            block[static_cast<std::size_t>(i)] ^= 1;  // no two blocks alike
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();
        const std::string cat = "exec cat \"$1\" > /dev/null";
        run({"sh", "-c", cat, "sh", file.string()});  // into the page cache
        std::vector<double> ours, plain, b3, ratios;
        for (int round = 0; round < 7; ++round) {
            double before = seconds([&] { run({"sh", "-c", cat, "sh", file.string()}); });
            double took = seconds([&] { benchmark::DoNotOptimize(analysis::fingerprint(file)); });
            double after = seconds([&] { run({"sh", "-c", cat, "sh", file.string()}); });
            ours.push_back(took);
            plain.push_back(before);
            plain.push_back(after);
            ratios.push_back(took / ((before + after) / 2));
            b3.push_back(seconds([&] { run({"b3sum", "--num-threads", "1", "--no-mmap", file.string()}); }));
        }
        auto [ours_min, ours_median] = spread(ours);
        auto [cat_min, cat_median] = spread(plain);
        auto [b3_min, b3_median] = spread(b3);
        auto [ratio_min, ratio_median] = spread(ratios);
        std::printf("fingerprint 1 GiB, 7 rounds, min / median\n");
        std::printf("  ours %.3f / %.3f s  cat > /dev/null %.3f / %.3f s  b3sum 1 thread %.3f / %.3f s\n", ours_min,
                    ours_median, cat_min, cat_median, b3_min, b3_median);
        std::printf("  ours / cat (the cat runs just before and after): %.2f / %.2f  (goal 1.3)\n", ratio_min,
                    ratio_median);
        fs::remove(file);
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
