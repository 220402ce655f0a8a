// Plays 10 s of a 1920x1080 screen recording with a 640x480 webcam through the preview's
// frame pipeline (decode, frame style, cursor-following zoom, webcam bubble) on a
// 1920x1080 canvas, and decodes the same screen recording plainly to RGBA, both in this
// run and on the same two CPUs. Prints frames per second of both and their ratio. The
// preview must keep up with 30 fps on two cores.
//
//   build/bin/preview_bench [seconds]

#include <sched.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "composition.h"
#include "document.h"
#include "bench_cpu.h"
#include "media.h"
#include "renderer.h"

namespace fs = std::filesystem;
using namespace quorvelle::playback;
using quorvelle::bench::cpu_seconds;
using quorvelle::bench::pin_to_two_cores;
using clock_type = std::chrono::steady_clock;

namespace {

// Makes two short movies with ffmpeg in a fresh temporary folder, describes them as a one-clip
// project, and times three loops over the same number of frames: plain decoding of the screen
// movie, the full renderer, and the compositor alone on two fixed pictures. Pinning comes before
// the first loop, so all three work under the same CPU limit. Wall time gives the frame rates and
// CPU time the cost per frame. The folder is removed after the figures are printed.
bool make(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    char pattern[] = "/tmp/quorvelle-preview-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const fs::path screen = folder / "screen.mp4", camera = folder / "camera.mp4";
    // The movies run one second longer than the measured span, so the last time asked for (9.97 s
    // of 10) lies well inside them, and so does the picture at 1.0 s taken further down, even for
    // a very short run.
    const std::string length = std::to_string(seconds + 1);
    if (!make("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=" + length +
              " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + screen.string()) ||
        !make("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=640x480:r=30:d=" + length +
              " -c:v libx264 -preset veryfast -pix_fmt yuv420p " + camera.string())) {
        std::puts("ffmpeg could not make the fixtures");
        return 1;
    }

    nlohmann::json cursor = nlohmann::json::array();
    // Ten points a second with both ends included: 10 s gives 101 points, from t = 0 to t = 10.
    // The amplitudes keep x within 0.1 to 0.9 and y within 0.2 to 0.8.
    for (int i = 0; i <= seconds * 10; ++i) {
        cursor.push_back({{"t", i / 10.0}, {"x", 0.5 + 0.4 * std::sin(i / 7.0)}, {"y", 0.5 + 0.3 * std::cos(i / 5.0)}});
    }
    // The clip and the following zoom both span the whole measured time, so no timed frame falls
    // outside the zoom. The webcam has no clip of its own: the screen source names it by id under
    // "recording".
    nlohmann::json project{
        {"sources",
         {{{"id", "screen"}, {"path", screen.string()}, {"fps", 30}, {"width", 1920}, {"height", 1080},
           {"recording", {{"webcam", "camera"}}}, {"cursor", cursor}},
          {{"id", "camera"}, {"path", camera.string()}, {"fps", 30}, {"width", 640}, {"height", 480}}}},
        {"clips", {{{"sourceId", "screen"}, {"in", 0}, {"out", seconds}, {"speed", 1}}}},
        {"audioClips", nlohmann::json::array()},
        {"style", {{"background", "ocean"}, {"padding", 7}, {"radius", 16}, {"shadow", 60}, {"aspectRatio", "16:9"}}},
        {"zooms", {{{"start", 0}, {"end", seconds}, {"scale", 1.8}, {"x", 0.5}, {"y", 0.5}, {"follow", true}}}}};

    // On Linux a new thread inherits the CPU affinity of the thread that creates it, so this has
    // to precede the decoders and the renderer.
    const int cores = pin_to_two_cores();
    auto document = read_document(project.dump());
    LibavCatalog catalog;
    auto composition = compose(*document, catalog);
    if (!composition) {
        std::printf("compose failed: %s\n", composition.error().c_str());
        return 1;
    }
    const int frames = static_cast<int>(seconds * 30);

    auto decoder = VideoDecoder::open(screen.string());
    // The clock starts once the decoder is open, which keeps the cost of opening out of the rate.
    auto t0 = clock_type::now();
    double c0 = cpu_seconds();
    for (int i = 0; i < frames; ++i) {
        // Times rise in steps of 1/30 s, the frame rate of the movie, as in normal playback.
        if (!(*decoder)->picture_at(i / 30.0)) return 1;
    }
    const double decode_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double decode_cpu = cpu_seconds() - c0;

    // Built before the clocks restart, so its construction is not counted.
    FrameRenderer renderer(*composition, {}, 2);
    t0 = clock_type::now();
    c0 = cpu_seconds();
    for (int i = 0; i < frames; ++i) {
        auto frame = renderer.frame_at(i / 30.0);
        if (!frame) {
            std::printf("render failed: %s\n", frame.error().c_str());
            return 1;
        }
    }
    const double render_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double render_cpu = cpu_seconds() - c0;

    // The compositor alone, on pictures already decoded.
    auto camera_decoder = VideoDecoder::open(camera.string());
    // These are copies held by the benchmark, so the loop below includes no decoding.
    const Image screen_picture = **(*decoder)->picture_at(1.0);
    const Image camera_picture = **(*camera_decoder)->picture_at(1.0);
    Compositor compositor(2);
    // One canvas serves every frame, which leaves its allocation out of the measurement.
    Image canvas(composition->width, composition->height);
    const Instruction& step = composition->instructions.front();
    t0 = clock_type::now();
    for (int i = 0; i < frames; ++i) {
        if (!compositor.render(step, i / 30.0, &screen_picture, &camera_picture, canvas)) return 1;
    }
    const double composite_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();

    const double decode_fps = frames / decode_seconds, render_fps = frames / render_seconds;
    std::printf("compositor alone (style, zoom, bubble): %.1f fps\n", frames / composite_seconds);
    std::printf("cores: %d, frames: %d, canvas %dx%d\n", cores, frames, composition->width, composition->height);
    std::printf("plain decode to RGBA: %.1f fps\n", decode_fps);
    std::printf("preview (decode screen and webcam, style, zoom, bubble): %.1f fps\n", render_fps);
    // CPU seconds per frame times 30 is the number of cores kept busy at 30 fps: 6 s over 300
    // frames is 20 ms each, or 0.60 cores.
    std::printf("CPU per frame: plain decode %.1f ms, preview %.1f ms (%.2f cores at 30 fps)\n",
                1000 * decode_cpu / frames, 1000 * render_cpu / frames, render_cpu / frames * 30);
    std::printf("ratio preview / plain decode: %.2f; keeps up with 30 fps: %s\n", render_fps / decode_fps,
                render_fps >= 30 ? "yes" : "no");
    fs::remove_all(folder);
    return 0;
}
