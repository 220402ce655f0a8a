// Runs the real whisper-cli that the set-up builds (scripts/setup.d/whisper.sh) through
// the core's own audio step, so the arguments the core passes and the output it reads are
// proven against the program itself, not only against the stand-in. No speech model can
// be had here: the test writes a weightless one that whisper-cli accepts and answers with
// an empty transcription.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/analysis_support.h"
#include "analysis/transcribe.h"
#include "media/test_folder.h"
#include "media/tools.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void put_i32(std::ofstream& out, std::int32_t value) {
    // The model file is little-endian, as is every machine this runs on.
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// A model of the "tiny" shape with no tensors: header, 80x201 zero mel filters and a
// one-token vocabulary. The token " " must be there or whisper-cli aborts.
fs::path write_weightless_model(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    put_i32(out, 0x67676d6c);
    for (std::int32_t value : {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) put_i32(out, value);
    put_i32(out, 80);
    put_i32(out, 201);
    const std::vector<char> filters(80 * 201 * sizeof(float), 0);
    out.write(filters.data(), static_cast<std::streamsize>(filters.size()));
    put_i32(out, 1);
    put_i32(out, 1);
    out.write(" ", 1);
    return path;
}

}  // namespace

TEST(RealWhisper, WeightlessModelGivesAReadyEmptyTranscript) {
    const fs::path built = QUORVELLE_BUILT_WHISPER_CLI;
    // Set-up builds whisper-cli before every build, so a missing one is a set-up fault.
    ASSERT_TRUE(media::names_regular_file(built))
        << "whisper-cli is not built at " << built.string() << "; run scripts/setup.sh to build it";
    test_support::TestFolder folder;
    const fs::path analysis_folder = folder.path() / "analysis";
    fs::create_directories(analysis_folder);
    test_support::EnvGuard whisper{"QUORVELLE_WHISPER_CLI", built.string()};
    const fs::path model = write_weightless_model(folder.path() / "ggml-weightless.bin");
    auto source = test_support::source_for(test_support::make_tone_gap_tone(folder.path() / "tone.wav"),
                                           model::MediaKind::audio, 3.0, true);
    // An older transcript in the folder must not be what the real run's result is read from.
    std::ofstream(analysis_folder / "transcript.json") << R"({"transcription":[{"text":"stale"}]})";

    // The transcription's limit is a hang's bound: a loaded machine may be many times slower.
    json audio = analysis::audio_step(source, analysis_folder, model, std::chrono::minutes(10));

    ASSERT_EQ(audio.value("status", ""), "ready") << audio.dump();
    EXPECT_EQ(audio["words"], json::array());
    EXPECT_EQ(audio["segments"], json::array());
    EXPECT_EQ(audio["engine"], "whisper.cpp");
    EXPECT_TRUE(audio["language"].is_string()) << audio.dump();
    ASSERT_EQ(audio["silences"].size(), 1u) << audio.dump();
    EXPECT_NEAR(audio["silences"][0]["start"].get<double>(), 1.0, 0.02);
    EXPECT_FALSE(fs::exists(analysis_folder / "audio.wav"));
    std::ifstream written(analysis_folder / "transcript.json");
    json output = json::parse(written, nullptr, false);
    EXPECT_EQ(output["transcription"], json::array()) << output.dump();
}
