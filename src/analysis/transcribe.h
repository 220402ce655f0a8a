#pragma once
// The audio part of a source's analysis: one ffmpeg pass that writes the speech audio
// (16 kHz mono 16-bit PCM WAV) while its silence detector reports the quiet stretches,
// then whisper-cli over that audio, its full-JSON output turned into words and segments.
//
// The audio object has five forms, told apart by `status`:
//   ready        alignment, engine, language, segments, silences, status, words
//   noAudio      segments, silences, status, words (all empty)
//   unavailable  reason (model_missing_reason), segments, status, words
//   error        reason (the failure sentence), segments, status, words
// Keys are held in ascending byte order (nlohmann's default object).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project.h"
#include "process/process.h"

namespace quorvelle::analysis {

// Where a user gets the speech model: the file whisper.cpp's own download script fetches
// for the "base" model.
inline constexpr std::string_view speech_model_address =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";

// Why there is no transcript when the speech model is not at `model_path` (model_path()):
// what the file is, where to get it, and where to put it or how to point at it. No Linux
// package ships the model, so the user is the one who puts it in place.
std::string model_missing_reason(const std::filesystem::path& model_path);
inline constexpr std::string_view transcription_timed_out = "Local transcription timed out";

// The most whisper-cli's output file may hold. Its full JSON takes some 250 bytes a token,
// a few tokens a second of speech: about 5 MB an hour, and the 1200-second limit lets the
// recogniser through a few hours at most. A larger file is a fault, never read whole.
inline constexpr std::size_t transcript_output_limit = std::size_t{64} << 20;
inline constexpr std::string_view transcript_too_large =
    "Local transcription gave more than 64 MB of output, far more than any recording's transcript";

// The silences in ffmpeg's silencedetect report (its standard error): an array of
// {"end", "start"} in report order. Lines split at line feeds; a line may carry a
// progress update joined by a carriage return, so markers are found anywhere in a line.
// The latest "silence_start: " is pending until a "silence_end: " closes it; an end
// without a start and a start never closed add nothing. A value that is not a finite
// number is written as null.
nlohmann::json parse_silences(std::string_view report);

// The ready audio object from whisper-cli's full-JSON output: segments (end capped at
// `duration` when it is finite), one word per token except the special tokens (text of
// at least 2 bytes beginning "[_" or "<|"), `language` from result.language (null when
// absent) and the given silences. A `transcription` or `tokens` that is not an array
// counts as empty; a missing or non-number offset as 0.
nlohmann::json read_recognition(const nlohmann::json& output, double duration, nlohmann::json silences);

// Extracts the sound of `source` to `audio_path` with ffmpeg and recognises it with
// whisper-cli (model `model_path`, output `transcript_base` + ".json", which is removed
// first so an exit without output can never pass off an older transcript). Both children
// race `deadline`; passing it fails with transcription_timed_out. Failures: the system's
// text (ffmpeg cannot start), "Audio decode failed", "whisper-cli is unavailable",
// "Local transcription failed", the system's text (output unreadable), transcript_too_large
// (output over transcript_output_limit, which is then removed), the JSON reader's text
// (output not JSON).
Result<nlohmann::json> transcribe(const model::Source& source, const std::filesystem::path& audio_path,
                                  const std::filesystem::path& model_path,
                                  const std::filesystem::path& transcript_base, process::Clock::time_point deadline);

// The audio step of an analysis run; always gives one of the five forms. No child is
// started for a source without sound or when `model_path` is not a regular file. The
// transcription runs under `limit` (1200 s normally) and "audio.wav" in `folder` is
// removed afterwards whatever the outcome.
nlohmann::json audio_step(const model::Source& source, const std::filesystem::path& folder,
                          const std::filesystem::path& model_path,
                          std::chrono::milliseconds limit = std::chrono::seconds(1200));

}  // namespace quorvelle::analysis
