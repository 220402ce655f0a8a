#pragma once
// Shared pieces of the analysis tests: environment guards, small generated media and a
// stand-in whisper-cli.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "media/fixtures.h"
#include "media/test_folder.h"
#include "model/project.h"

namespace quorvelle::test_support {

// Sets (or unsets) one environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A stand-in whisper-cli. It refuses any argument list but the one the core must pass,
// and any input but 16 kHz mono 16-bit PCM WAV (exit 3); it appends one line per run to
// $FAKE_WHISPER_LOG, sleeps $FAKE_WHISPER_SLEEP seconds, copies $FAKE_WHISPER_OUTPUT
// (when set) to the output base + ".json" and exits with $FAKE_WHISPER_EXIT (default 0).
inline std::filesystem::path fake_whisper(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"SH(#!/bin/bash
[ -n "$FAKE_WHISPER_LOG" ] && echo "run $*" >> "$FAKE_WHISPER_LOG"
if [ "$#" -ne 11 ] || [ "$1" != -m ] || [ "$3" != -f ] || [ "$5" != -ojf ] || [ "$6" != -of ] ||
   [ "$8" != -l ] || [ "$9" != auto ] || [ "${10}" != -t ] || [ "${11}" != 4 ]; then
    echo "unexpected arguments: $*" >&2; exit 3
fi
[ -f "$2" ] || { echo "no model" >&2; exit 3; }
header=$(head -c 36 "$4" | od -An -tx1 | tr -d ' \n')
# RIFF, WAVE, "fmt ", PCM (1), one channel, 16000 Hz, 16 bits per sample
if [ "${header:0:8}" != 52494646 ] || [ "${header:16:8}" != 57415645 ] || [ "${header:24:8}" != 666d7420 ] ||
   [ "${header:40:4}" != 0100 ] || [ "${header:44:4}" != 0100 ] || [ "${header:48:8}" != 803e0000 ] ||
   [ "${header:68:4}" != 1000 ]; then
    echo "unexpected audio: $header" >&2; exit 3
fi
[ -n "$FAKE_WHISPER_SLEEP" ] && sleep "$FAKE_WHISPER_SLEEP"
[ -n "$FAKE_WHISPER_OUTPUT" ] && cp "$FAKE_WHISPER_OUTPUT" "$7.json"
exit "${FAKE_WHISPER_EXIT:-0}"
)SH";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Three seconds of 440 Hz tone with exact silence from 1.0 to 2.0 s (WAV, 48 kHz mono).
inline std::filesystem::path make_tone_gap_tone(const std::filesystem::path& out) {
    return make_media(out, {"-f", "lavfi", "-i",
                            "aevalsrc=if(between(t\\,1\\,2)\\,0\\,0.5*sin(2*PI*440*t)):s=48000:d=3", "-c:a",
                            "pcm_s16le"});
}

// Two seconds of black then two of white, no sound (H.264, 64x36, 10 fps).
inline std::filesystem::path make_black_white(const std::filesystem::path& out) {
    return make_media(out, {"-f", "lavfi", "-i", "color=black:s=64x36:r=10:d=2", "-f", "lavfi", "-i",
                            "color=white:s=64x36:r=10:d=2", "-filter_complex", "[0][1]concat=n=2:v=1:a=0", "-c:v",
                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

inline model::Source source_for(const std::filesystem::path& path, model::MediaKind kind, double duration,
                                bool has_audio) {
    model::Source source;
    source.id = "src-1";
    source.name = path.filename().string();
    source.path = path.string();
    source.kind = kind;
    source.duration = duration;
    source.has_audio = has_audio;
    return source;
}

// A test with the stand-in whisper-cli selected, answering `recorded` (written by
// prepare), a model file in place and the tone/silence/tone source; runs() counts the
// recogniser's starts.
class FakeWhisperTest : public ::testing::Test {
protected:
    TestFolder folder;
    std::filesystem::path model = folder.path() / "ggml-base.bin";
    std::filesystem::path output = folder.path() / "recorded.json";
    std::filesystem::path log = folder.path() / "whisper.log";
    EnvGuard whisper{"QUORVELLE_WHISPER_CLI", fake_whisper(folder.path() / "bin" / "whisper-cli").string()};
    EnvGuard whisper_output{"FAKE_WHISPER_OUTPUT", output.string()};
    EnvGuard whisper_log{"FAKE_WHISPER_LOG", log.string()};
    model::Source source;

    void prepare(std::string_view recorded) {
        std::ofstream(model) << "weights";
        std::ofstream(output) << recorded;
        source = source_for(make_tone_gap_tone(folder.path() / "tone.wav"), model::MediaKind::audio, 3.0, true);
    }
    int runs() const {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

}  // namespace quorvelle::test_support
