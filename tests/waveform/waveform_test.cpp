#include "waveform/waveform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "media/fixtures.h"
#include "media/source.h"
#include "media/test_folder.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// Interleaved stereo f32le bytes of the given frames.
std::string stereo(const std::vector<std::pair<float, float>>& frames) {
    std::string bytes;
    for (auto [left, right] : frames) {
        bytes.append(reinterpret_cast<const char*>(&left), 4);
        bytes.append(reinterpret_cast<const char*>(&right), 4);
    }
    return bytes;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

}  // namespace

TEST(Waveform, CountsOneHundredBinsASecondWithinLimits) {
    struct Case { double duration; std::size_t bins; };
    for (const Case& c : {Case{10, 1000}, Case{200, 16384}, Case{0.001, 1}, Case{1.234, 124}, Case{163.84, 16384}}) {
        EXPECT_EQ(waveform::bin_count(c.duration), c.bins) << c.duration;
    }
}

TEST(Waveform, FoldsSamplesIntoTheirBins) {
    // A 10-second source: 1000 bins; frames 12000..12039 land in bin 300.
    std::vector<std::pair<float, float>> frames(12041, {0.0f, 0.0f});
    frames[11999] = {0.1f, 0.0f};
    frames[12000] = {0.0f, -0.3f};
    frames[12039] = {0.2f, 0.0f};
    frames[12040] = {0.4f, std::nanf("")};
    std::string bytes = stereo(frames);
    waveform::PeakFolder folder(10.0);
    // Fed in awkward pieces that split samples.
    for (std::size_t at = 0; at < bytes.size(); at += 4093) folder.feed(std::string_view(bytes).substr(at, 4093));
    auto peaks = folder.take();
    ASSERT_EQ(peaks.size(), 1000u);
    EXPECT_EQ(peaks[299], 0.1f);
    EXPECT_EQ(peaks[300], 0.3f);
    EXPECT_EQ(peaks[301], 0.4f);

    // Clipped at 1; a NaN is skipped but still counts for the position of what follows.
    waveform::PeakFolder clipped(0.001);  // one bin: 4 frames
    clipped.feed(stereo({{std::nanf(""), -1.7f}, {0.5f, 0.5f}, {0.1f, 0.1f}, {0.1f, 0.1f}, {0.9f, 0.9f}}));
    EXPECT_EQ(clipped.take(), std::vector<float>{1.0f});
}

TEST(Waveform, WritesAndReadsTheCacheForm) {
    waveform::Waveform wave{1.5, {0.0f, 0.1f, 1.0f, 1e-7f}};
    EXPECT_EQ(waveform::cache_text(wave), R"({"duration":1.5,"peaks":[0.0,0.1,1.0,1e-7]})");
    auto back = waveform::read_cache_text(waveform::cache_text(wave));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peaks, wave.peaks);
    EXPECT_EQ(waveform::to_json(wave)["peaks"][1], static_cast<double>(0.1f));
    EXPECT_FALSE(waveform::read_cache_text(R"({"peaks":[]})"));
    EXPECT_TRUE(waveform::read_cache_text(R"({"duration":1,"peaks":[],"extra":true})"));
}

TEST(Waveform, DecodesASourceOnceAndAnswersFromTheCache) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    // One second of silence, then half a second at half scale, in stereo.
    auto file = test_support::make_media(folder.path() / "tone.wav",
                                         {"-f", "lavfi", "-i", "aevalsrc=if(gte(t\\,1)\\,0.5\\,0)|if(gte(t\\,1)\\,-0.5\\,0):s=48000:d=1.5",
                                          "-c:a", "pcm_s16le"});
    auto source = media::probe(file, data);
    ASSERT_TRUE(source) << source.error();

    auto wave = waveform::get(data, *source);
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ(wave->duration, source->duration);
    ASSERT_EQ(wave->peaks.size(), 150u);
    EXPECT_EQ(wave->peaks[50], 0.0f);
    EXPECT_NEAR(wave->peaks[120], 0.5f, 0.01f);
    auto cached = files_in(data / "waveforms");
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].extension(), ".json");

    // Answered from the cache without ffmpeg.
    ::setenv("QUORVELLE_FFMPEG", "/nonexistent/ffmpeg", 1);
    auto again = waveform::get(data, *source);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->peaks, wave->peaks);

    // A cache file for another duration is decoded again (and fails here without ffmpeg).
    std::ofstream(cached[0]) << R"({"duration":9,"peaks":[]})";
    EXPECT_EQ(waveform::get(data, *source).error(), "No such file or directory (os error 2)");
}

TEST(Waveform, SilentSourcesNeedNoWorkAndFailuresWriteNothing) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    model::Source source;
    source.path = (folder.path() / "a.mp4").string();
    source.duration = 3.0;
    source.has_audio = false;
    auto silent = waveform::get(data, source);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->duration, 3.0);
    EXPECT_TRUE(silent->peaks.empty());
    EXPECT_FALSE(fs::exists(data));

    source.has_audio = true;
    std::ofstream(source.path) << "x";
    // A failing decoder gets a bound a loaded machine keeps; a hanging one sleeps far longer
    // than its bound, and is stopped at the bound, not at the end of its sleep.
    struct Case { std::string ffmpeg; std::chrono::milliseconds decode; std::string error; };
    const Case cases[] = {
        {"exit 1", std::chrono::seconds(300), "Could not decode waveform"},
        {"exec sleep 600", std::chrono::seconds(2), "Waveform generation timed out"},
    };
    for (const auto& c : cases) {
        ::setenv("QUORVELLE_FFMPEG", test_support::stub_tool(folder.path() / "ffmpeg", c.ffmpeg).c_str(), 1);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(waveform::get(data, source, {.decode = c.decode}).error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
    }
    EXPECT_TRUE(files_in(data / "waveforms").empty());

    // The decode's argument list, with the duration in its shortest form.
    auto log = folder.path() / "args.txt";
    ::setenv("QUORVELLE_FFMPEG", test_support::stub_tool(folder.path() / "ffmpeg", "echo \"$@\" > '" + log.string() + "'").c_str(), 1);
    auto empty = waveform::get(data, source);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->peaks, std::vector<float>(300, 0.0f));
    EXPECT_EQ(test_support::read_text(log),
              "-v error -nostdin -i " + source.path + " -map 0:a:0 -vn -ac 2 -ar 4000 -t 3 -f f32le pipe:1\n");
}

TEST(Waveform, ConcurrentRequestsDecodeOnce) {
    test_support::ProcessStateGuard process_state;
    test_support::TestFolder folder;
    auto data = folder.path() / "data";
    model::Source source;
    source.path = (folder.path() / "a.wav").string();
    source.duration = 1.0;
    source.has_audio = true;
    std::ofstream(source.path) << "x";
    auto count = folder.path() / "runs";
    // Each run leaves a mark and takes a moment, so overlapping requests would show.
    ::setenv("QUORVELLE_FFMPEG",
             test_support::stub_tool(folder.path() / "ffmpeg", "echo run >> '" + count.string() + "'; sleep 0.3").c_str(), 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_TRUE(waveform::get(data, source)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(test_support::read_text(count), "run\n");
}
