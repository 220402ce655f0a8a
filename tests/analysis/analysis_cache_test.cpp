#include "analysis/analysis_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "analysis/analysis_support.h"
#include "media/test_folder.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* recorded_output =
    R"({"result":{"language":"en"},"transcription":[{"offsets":{"from":0,"to":900},"text":" Hi",)"
    R"("tokens":[{"text":" Hi","offsets":{"from":0,"to":900},"p":0.5}]}]})";

}  // namespace

class Cache : public test_support::FakeWhisperTest {
protected:
    fs::path data = folder.path() / "data";
    // The base class members folder and model are built before this guard, so the path is ready
    // here; the file itself is written later, by prepare in SetUp.
    test_support::EnvGuard model_env{"QUORVELLE_WHISPER_MODEL", model.string()};
    // Half a second in the recogniser keeps the first run going while the two waiting threads
    // arrive, so that they have a run to join.
    test_support::EnvGuard whisper_sleep{"FAKE_WHISPER_SLEEP", "0.5"};

    void SetUp() override { prepare(recorded_output); }
};

TEST_F(Cache, OneRunServesConcurrentCallersAndOutlivesARestart) {
    {
        analysis::AnalysisCache cache;
        auto first = cache.get(data, source, false);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, json({{"status", "analyzing"}}));

        Result<json> a, b;
        std::thread one([&] { a = cache.get(data, source, true); });
        std::thread two([&] { b = cache.get(data, source, true); });
        one.join();
        two.join();
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(*a, *b);
        // Callers that waited for the run see cacheHit false, as the record was made for them; the
        // call after it has ended sees true.
        EXPECT_EQ((*a)["cacheHit"], false);
        EXPECT_EQ((*a)["audio"]["words"][0]["text"], " Hi");
        EXPECT_EQ(runs(), 1);

        auto later = cache.get(data, source, false);
        ASSERT_TRUE(later);
        EXPECT_EQ((*later)["cacheHit"], true);
    }
    // A new process finds the record on disk: no recogniser run.
    analysis::AnalysisCache restarted;
    auto again = restarted.get(data, source, true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["cacheHit"], true);
    EXPECT_EQ(runs(), 1);

    // A new model file is a new key and a new record.
    std::ofstream(model) << "other weights";
    auto remodelled = restarted.get(data, source, true);
    ASSERT_TRUE(remodelled);
    EXPECT_EQ((*remodelled)["cacheHit"], false);
    EXPECT_EQ(runs(), 2);
}

TEST_F(Cache, FailuresStickUntilTheFileChanges) {
    analysis::AnalysisCache cache;
    auto missing = source;
    missing.path = (folder.path() / "gone.wav").string();
    // A path with no file fails at once, even for a caller that does not wait.
    EXPECT_FALSE(cache.get(data, missing, false));

    auto video = test_support::make_black_white(folder.path() / "cut.mp4");
    auto clip = test_support::source_for(video, model::MediaKind::video, 4.0, false);
    {
        test_support::EnvGuard broken{"QUORVELLE_FFMPEG", "/bin/false"};
        auto failed = cache.get(data, clip, true);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Source analysis decoder failed");
    }
    // The guard is gone and the decoder works again, yet the same error comes back: the failure is
    // remembered for this file, not tried again on each call.
    auto still = cache.get(data, clip, false);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error(), "Source analysis decoder failed");

    // utimensat takes the access time first and the modification time second. The bytes stay the
    // same, so the new modification time alone is what lets the clip run again.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), times, 0), 0);
    auto fresh = cache.get(data, clip, true);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ((*fresh)["status"], "ready");
}

TEST_F(Cache, RunsForDifferentSourcesTakeTurnsInOrder) {
    analysis::AnalysisCache cache;
    std::vector<model::Source> sources;
    for (int i = 0; i < 3; ++i) {
        auto path = folder.path() / ("tone" + std::to_string(i) + ".wav");
        fs::copy_file(source.path, path);
        // The files grow by 1, 2 and 3 bytes. Records are found by content, so identical copies
        // could be answered from one record and runs() would stay below 3.
        std::ofstream(path, std::ios::app) << std::string(static_cast<std::size_t>(i + 1), '\0');  // new content each
        sources.push_back(test_support::source_for(path, model::MediaKind::audio, 3.0, true));
        ASSERT_TRUE(cache.get(data, sources.back(), false));
    }
    // Only the third source is waited for; the two before it were queued by calls that did not
    // wait.
    auto last = cache.get(data, sources[2], true);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(runs(), 3);
    // The earlier runs got the lock first, so they ended before the last one.
    for (int i = 0; i < 2; ++i) {
        auto earlier = cache.get(data, sources[static_cast<std::size_t>(i)], false);
        ASSERT_TRUE(earlier);
        EXPECT_EQ((*earlier)["cacheHit"], true);
    }
}

// A long session analyses a new take or a changed file every few minutes: the cache keeps
// the slots made last, the finished one made longest ago going first, so its key is run
// again when asked for (here a failure, tried again once the decoder works), while the
// slots made last still answer as they are.
TEST_F(Cache, KeepsTheSlotsMadeLast) {
    analysis::AnalysisCache cache;
    auto video = test_support::make_black_white(folder.path() / "cut.mp4");
    std::vector<model::Source> clips;
    {
        test_support::EnvGuard broken{"QUORVELLE_FFMPEG", "/bin/false"};
        // Four slots more than the cache keeps, so the slot of clips.front() must have gone by the
        // end of the loop.
        for (std::size_t i = 0; i < analysis::analysis_kept + 4; ++i) {
            const auto copy = folder.path() / ("take-" + std::to_string(i) + ".mp4");
            fs::copy_file(video, copy);
            clips.push_back(test_support::source_for(copy, model::MediaKind::video, 4.0, false));
            // Waiting here finishes each slot before the next one is made, which makes it a
            // candidate for dropping.
            auto failed = cache.get(data, clips.back(), true);
            ASSERT_FALSE(failed) << i;
            EXPECT_EQ(failed.error(), "Source analysis decoder failed");
        }
    }
    // The decoder works again at this point, so only a kept slot can still answer with the old
    // failure; a dropped one would start a run and report "analyzing" instead.
    auto last = cache.get(data, clips.back(), false);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "Source analysis decoder failed") << "a slot made last is kept";
    auto first = cache.get(data, clips.front(), true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "ready") << "the slot made longest ago went, so its key runs again";
}
