/*
 * Tests the audio part of an analysis, from reading tool output to running the tools.
 * parse_silences pairs the start and end lines of the ffmpeg report, and read_recognition turns
 * the recogniser's JSON into words and segments. audio_step joins them: it decodes the source to a
 * WAV file, finding silences on the way, runs the recogniser on it and reads the transcript. Its
 * failures come back as JSON with a status and a reason, so the tests look at those fields and at
 * the files left in the analysis folder.
 */
#include "analysis/transcribe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "analysis/analysis_support.h"
#include "media/test_folder.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// whisper-cli full-JSON output with the awkward cases: special tokens, a one-byte "[",
// a token without "p", a segment ending past the source, a token without text.
const char* recorded_output = R"({
  "systeminfo": "AVX = 1",
  "result": {"language": "en"},
  "transcription": [
    {"offsets": {"from": 0, "to": 1000}, "text": " Hello, [",
     "tokens": [
       {"text": "[_BEG_]", "offsets": {"from": 0, "to": 0}, "p": 0.9},
       {"text": "<|endoftext|>", "offsets": {"from": 990, "to": 1000}, "p": 0.5},
       {"text": " Hello", "offsets": {"from": 100, "to": 480}, "p": 0.875},
       {"text": ",", "offsets": {"from": 480, "to": 500}},
       {"text": "[", "offsets": {"from": 500, "to": 520}, "p": 0.25}
     ]},
    {"offsets": {"from": 2000, "to": 3600}, "text": " again",
     "tokens": [{"text": " again", "offsets": {"from": 2000, "to": 3500}, "p": 1},
                {"offsets": {"from": 3500, "to": 3600}}]}
  ]
})";

}  // namespace

TEST(Silences, ReadFromFfmpegReportLines) {
    // In the first report 2.0 replaces the pending 1.5 and is closed by 3.25. In the last one
    // "abc" leaves nothing pending, so 5 is the start that "inf" closes; JSON has no infinity, so
    // that end becomes null.
    struct Case {
        const char* report;
        json expected;
    } cases[] = {
        // a later start replaces a pending one; the end and its duration share a line
        {"[silencedetect @ 0x1] silence_start: 1.5\n[silencedetect @ 0x1] silence_start: 2.0\n"
         "[silencedetect @ 0x1] silence_end: 3.25 | silence_duration: 1.25\n",
         json::parse(R"([{"end":3.25,"start":2.0}])")},
        // an end without a start adds nothing; a start never closed is dropped
        {"silence_end: 4.0 | silence_duration: 1\nsilence_start: 9.5\n", json::array()},
        // a progress line joined by a carriage return, and CRLF endings
        {"size=  10kB time=00:00:01.00\rsilence_start: 0.75\r\n"
         "size=  20kB time=00:00:02.00 bitrate=1\r[silencedetect @ 0x2] silence_end: 1.5 | silence_duration: 0.75\r\n",
         json::parse(R"([{"end":1.5,"start":0.75}])")},
        // start and end on one line; unparsable values are skipped, non-finite ones null
        {"silence_start: 1 silence_end: 2\nsilence_start: abc\nsilence_start: 5\nsilence_end: inf\n",
         json::parse(R"([{"end":2.0,"start":1.0},{"end":null,"start":5.0}])")},
    };
    for (const auto& c : cases) EXPECT_EQ(analysis::parse_silences(c.report), c.expected) << c.report;
}

TEST(Recognition, TokensBecomeWordsAndSegmentsAreCappedAtTheDuration) {
    json silences = json::parse(R"([{"end":2.0,"start":1.0}])");
    // Offsets are in milliseconds, so 480 becomes 0.48. The second segment ends at 3.6 and is cut
    // to the duration of 3.0, but its words keep 3.5 and 3.6. Of the seven tokens the two special
    // ones are dropped, while the lone "[" stays a word. A missing "p" gives a null probability.
    json audio = analysis::read_recognition(json::parse(recorded_output), 3.0, silences);
    json expected = json::parse(R"({
      "alignment": "tokens", "engine": "whisper.cpp", "language": "en", "status": "ready",
      "silences": [{"end":2.0,"start":1.0}],
      "segments": [{"end":1.0,"start":0.0,"text":" Hello, ["}, {"end":3.0,"start":2.0,"text":" again"}],
      "words": [{"end":0.48,"probability":0.875,"start":0.1,"text":" Hello"},
                {"end":0.5,"probability":null,"start":0.48,"text":","},
                {"end":0.52,"probability":0.25,"start":0.5,"text":"["},
                {"end":3.5,"probability":1,"start":2.0,"text":" again"},
                {"end":3.6,"probability":null,"start":3.5,"text":""}]})");
    EXPECT_EQ(audio, expected);
    // Keys come out in alphabetical order, which keeps the written text the same for equal
    // content.
    EXPECT_TRUE(audio.dump().starts_with(R"({"alignment":"tokens","engine":"whisper.cpp","language":"en","segments")"));

    // A transcription that is not an array counts as having no segments, not as a failure.
    json odd = analysis::read_recognition(json::parse(R"({"transcription": {"not": "an array"}})"), 3.0, json::array());
    EXPECT_EQ(odd["language"], nullptr);
    EXPECT_EQ(odd["segments"], json::array());
    EXPECT_EQ(odd["words"], json::array());
    EXPECT_EQ(odd["status"], "ready");
}

class AudioStep : public test_support::FakeWhisperTest {
protected:
    fs::path analysis_folder = folder.path() / "analysis";
    test_support::EnvGuard whisper_exit{"FAKE_WHISPER_EXIT", std::nullopt};
    test_support::EnvGuard whisper_sleep{"FAKE_WHISPER_SLEEP", std::nullopt};

    void SetUp() override {
        fs::create_directories(analysis_folder);
        prepare(recorded_output);
    }
};

TEST_F(AudioStep, TranscribesAndDetectsSilencesInOneDecode) {
    json audio = analysis::audio_step(source, analysis_folder, model);
    ASSERT_EQ(audio["status"], "ready") << audio.dump();
    ASSERT_EQ(audio["silences"].size(), 1u) << audio.dump();
    // The source is silent from exactly 1.0 to 2.0 s; the detected edges may be off by 20 ms.
    EXPECT_NEAR(audio["silences"][0]["start"].get<double>(), 1.0, 0.02);
    EXPECT_NEAR(audio["silences"][0]["end"].get<double>(), 2.0, 0.02);
    // The words come from the recorded output and not from the tone, so the count is that of the
    // recognition test above.
    EXPECT_EQ(audio["words"].size(), 5u);
    EXPECT_EQ(audio["language"], "en");
    EXPECT_EQ(runs(), 1);
    // The decoded WAV is removed once the recogniser is done, while the transcript stays in the
    // folder.
    EXPECT_FALSE(fs::exists(analysis_folder / "audio.wav"));
    EXPECT_TRUE(fs::exists(analysis_folder / "transcript.json"));
}

TEST_F(AudioStep, NoSoundAndNoModelStartNoChild) {
    // With ffmpeg at a missing path, an attempt to decode would show up as an error form instead
    // of the forms expected here.
    test_support::EnvGuard no_ffmpeg{"QUORVELLE_FFMPEG", (folder.path() / "missing-ffmpeg").string()};
    source.has_audio = false;
    EXPECT_EQ(analysis::audio_step(source, analysis_folder, model),
              json::parse(R"({"segments":[],"silences":[],"status":"noAudio","words":[]})"));
    source.has_audio = true;
    auto expected = [](const fs::path& model) {
        // This form has no "silences" key, unlike the one for a source without sound: nothing was
        // decoded, so nothing is known about silences.
        return json{{"reason", analysis::model_missing_reason(model)}, {"segments", json::array()},
                    {"status", "unavailable"}, {"words", json::array()}};
    };
    EXPECT_EQ(analysis::audio_step(source, analysis_folder, folder.path() / "no-model.bin"),
              expected(folder.path() / "no-model.bin"));
    EXPECT_EQ(analysis::audio_step(source, analysis_folder, ""), expected(""));
    EXPECT_EQ(runs(), 0);
}

TEST_F(AudioStep, RecogniserFailuresBecomeTheErrorForm) {
    // Runs the step once, checks what the failures have in common and returns the reason for the
    // caller to compare. The WAV must be gone after a failure as well.
    auto reason = [&] {
        json audio = analysis::audio_step(source, analysis_folder, model);
        EXPECT_EQ(audio["status"], "error");
        EXPECT_FALSE(audio.contains("silences"));
        EXPECT_EQ(audio["words"], json::array());
        EXPECT_FALSE(fs::exists(analysis_folder / "audio.wav"));
        return audio.value("reason", "");
    };
    {
        test_support::EnvGuard missing{"QUORVELLE_WHISPER_CLI", (folder.path() / "nowhere" / "whisper-cli").string()};
        EXPECT_EQ(reason(), "whisper-cli is unavailable");
    }
    {
        test_support::EnvGuard failing{"FAKE_WHISPER_EXIT", "1"};
        EXPECT_EQ(reason(), "Local transcription failed");
    }
    {
        // A transcript left by an earlier run must not pass for this run's output.
        ASSERT_EQ(analysis::audio_step(source, analysis_folder, model)["status"], "ready");
        test_support::EnvGuard silent{"FAKE_WHISPER_OUTPUT", std::nullopt};
        EXPECT_NE(reason(), "");
    }
    {
        std::ofstream(output) << "{not json";
        EXPECT_NE(reason(), "");
    }
    {
        // A runaway output (sparse, so the test writes nothing) is refused unread and
        // not left in the analysis folder.
        std::ofstream(output) << "{";
        fs::resize_file(output, analysis::transcript_output_limit + 1);
        EXPECT_EQ(reason(), analysis::transcript_too_large);
        EXPECT_FALSE(fs::exists(analysis_folder / "transcript.json"));
    }
    {
        test_support::EnvGuard broken{"QUORVELLE_FFMPEG", "/bin/false"};
        // The oversized output is still in place, but the decoder fails first and its reason is
        // the one reported.
        EXPECT_EQ(reason(), "Audio decode failed");
    }
}

TEST_F(AudioStep, TimeLimitCoversTheRecogniser) {
    // The recogniser sleeps a minute: far past the limit, which the decoding before it
    // keeps on a loaded machine, and past the wait below.
    test_support::EnvGuard slow{"FAKE_WHISPER_SLEEP", "60"};
    auto begun = std::chrono::steady_clock::now();
    json audio = analysis::audio_step(source, analysis_folder, model, std::chrono::seconds(5));
    // The bound lies between the limit of 5 seconds and the sleep of 60, so a step that waited for
    // the recogniser to finish would fail here, while a slow machine has 35 seconds to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(40));
    EXPECT_EQ(audio["status"], "error");
    EXPECT_EQ(audio["reason"], "Local transcription timed out");
    EXPECT_FALSE(fs::exists(analysis_folder / "audio.wav"));
}
