// Times the whole analysis of a 10-minute speech-like source (AAC, 48 kHz stereo) without
// a speech model against one plain decode of the same audio,
//     ffmpeg -nostdin -i SRC -vn -f null -
// in the same run, and prints the ratio; the goal is within 1.3x. For reference it also
// times the audio pass the core makes when a model is present (one ffmpeg run writing the
// recogniser's 16 kHz WAV while detecting silences), with a stand-in recogniser that
// answers at once, against the same decode. Each figure is the best of three runs.
// The source is made once with espeak-ng, sox and ffmpeg and kept in the build folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fingerprint.h"
#include "analysis/transcribe.h"
#include "media/source.h"
#include "process/process.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double target = 1.3;
constexpr int rounds = 3;

bool run(const std::string& program, const std::vector<std::string>& args) {
    auto result = process::run(process::Command{program, args}, process::RunOptions{.timeout = std::chrono::minutes(10)});
    if (!result || !result->exit.success()) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), result ? result->err.c_str() : result.error().detail.c_str());
        return false;
    }
    return true;
}

template <class F>
double best_of(F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Ten minutes of synthetic speech with the pauses of a narration, made once.
bool make_source(const fs::path& out) {
    if (fs::exists(out)) return true;
    fs::path work = out.parent_path() / "speech-work";
    fs::create_directories(work);
    const std::string text =
        "This is a short walk through the new project screen. First we open the settings, then we pick a "
        "display and start the recording. While it runs, we talk about what the viewer sees, and pause "
        "now and then to let the picture speak. When we are done, we stop, trim the ends and export the "
        "result for the team.";
    const fs::path speech = work / "speech.wav";
    const fs::path padded = work / "padded.wav";
    const fs::path long_form = work / "long.wav";
    const fs::path partial = out.parent_path() / (out.filename().string() + ".part.m4a");
    bool ok = run("espeak-ng", {"-s", "160", "-w", speech.string(), text}) &&
              // a second of quiet after each passage, as between a narrator's sentences
              run("sox", {speech.string(), "-r", "48000", "-c", "2", padded.string(), "pad", "0", "1.2"}) &&
              run("sox", {padded.string(), long_form.string(), "repeat", "40", "trim", "0", "600"}) &&
              run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", long_form.string(), "-c:a", "aac", "-b:a",
                             "128k", partial.string()});
    if (ok) fs::rename(partial, out);
    fs::remove_all(work);
    return ok;
}

// Answers like whisper-cli with an empty transcription, at once.
fs::path quick_recogniser(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\nprintf '{\"transcription\":[]}' > \"$7.json\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

void report(const char* name, double ours, double baseline, bool judged) {
    double ratio = ours / baseline;
    std::printf("%-22s ours %.3f s  ffmpeg decode %.3f s  ratio %.3f", name, ours, baseline, ratio);
    if (judged) std::printf("  target %.1fx %s", target, ratio <= target ? "met" : "NOT met");
    std::printf("\n");
}

}  // namespace

int main() {
    const fs::path source_path = fs::path(QUORVELLE_BENCH_CACHE) / "speech-10min.m4a";
    if (!make_source(source_path)) return 1;
    std::string pattern = (fs::temp_directory_path() / "quorvelle-analysis-bench-XXXXXX").string();
    const fs::path folder = ::mkdtemp(pattern.data());

    // The core reads the model's place from the environment; point it at nothing.
    ::setenv("QUORVELLE_WHISPER_MODEL", (folder / "no-model.bin").c_str(), 1);
    auto source = media::probe(source_path, folder / "probe");
    if (!source) {
        std::fprintf(stderr, "probe failed: %s\n", source.error().c_str());
        return 1;
    }
    auto identity = analysis::identity(*source);
    if (!identity) {
        std::fprintf(stderr, "identity failed: %s\n", identity.error().c_str());
        return 1;
    }
    std::printf("source %s: %.1f s, %ju bytes\n", source_path.filename().c_str(), source->duration,
                static_cast<std::uintmax_t>(fs::file_size(source_path)));

    const double decode = best_of([&] {
        run("ffmpeg", {"-v", "error", "-nostdin", "-i", source_path.string(), "-vn", "-f", "null", "-"});
    });

    int round = 0;
    std::string audio_status;
    const double whole = best_of([&] {
        // A fresh data folder each time, so no stored record is found.
        auto record = analysis::analyze(folder / ("data-" + std::to_string(round++)), *source, *identity);
        if (!record) {
            std::fprintf(stderr, "analysis failed: %s\n", record.error().c_str());
            std::exit(1);
        }
        audio_status = (*record)["audio"].value("status", "");
    });
    std::printf("(analysis audio status without a model: %s)\n", audio_status.c_str());
    report("analysis, no model", whole, decode, true);

    const fs::path model = folder / "stand-in-model.bin";
    std::ofstream(model) << "not a model";
    ::setenv("QUORVELLE_WHISPER_CLI", quick_recogniser(folder / "whisper-cli").c_str(), 1);
    fs::create_directories(folder / "audio");
    const double pass = best_of([&] {
        auto audio = analysis::audio_step(*source, folder / "audio", model);
        if (audio.value("status", "") != "ready") {
            std::fprintf(stderr, "audio pass failed: %s\n", audio.dump().c_str());
            std::exit(1);
        }
    });
    report("audio pass (reference)", pass, decode, false);

    fs::remove_all(folder);
    return 0;
}
