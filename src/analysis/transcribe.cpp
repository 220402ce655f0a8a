/*
 * Turns a source's sound into one JSON audio object by running two children in turn. transcribe
 * has ffmpeg write a WAV file, reads the quiet stretches from its log with parse_silences, then
 * runs whisper-cli on that file and reads back the JSON it leaves on disk. read_recognition joins
 * that JSON and the silences into the ready form. audio_step wraps the whole run, skips it when
 * there is nothing to run, and turns a failure into a form of its own. Both children share one
 * absolute deadline, so time spent decoding is taken from recognition.
 */
#include "analysis/transcribe.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "common/file.h"
#include "common/json_member.h"
#include "media/probe.h"
#include "media/tools.h"
#include "common/utf8.h"
#include "json/read.h"

namespace quorvelle::analysis {
namespace {

using nlohmann::json;

// Compares plain char values instead of calling std::isspace, so the answer does not depend on the
// locale, and a byte of 0x80 or above is just a non-space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first whitespace-separated word after the first `marker` in `line`, cut at a
// second occurrence of the marker; parsed whole as a decimal number.
std::optional<double> value_after(std::string_view line, std::string_view marker) {
    // With the marker "silence_end: ", the line "silence_end: 12.5 | silence_duration: 0.8" gives
    // 12.5; the text before the marker and after the word is ignored.
    auto at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + marker.size());
    // Keeps a value apart from a repeated marker: "silence_start: 3silence_start: 4" gives 3.
    // Without the cut the word would be "3silence_start:", which does not parse as a whole.
    if (auto again = rest.find(marker); again != std::string_view::npos) rest = rest.substr(0, again);
    std::size_t begin = 0;
    while (begin < rest.size() && is_space(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view word = rest.substr(begin, end - begin);
    // std::from_chars takes a minus sign but no plus sign, so one leading plus is dropped by hand.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops quietly at the first character it cannot use, so the pointer test is what
    // refuses "3.5s" instead of reading it as 3.5.
    if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

// from_chars accepts "inf" and "nan", and JSON has no number for either, so they become null here.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// A member read as a number: missing or not a number counts as 0.
double number_at(const json& object, std::string_view outer, std::string_view inner) {
    if (!object.is_object()) return 0;
    auto a = object.find(outer);
    if (a == object.end() || !a->is_object()) return 0;
    auto b = a->find(inner);
    if (b == a->end() || !b->is_number()) return 0;
    return b->get<double>();
}

// Looks at the very first bytes only: "[_BEG_]" is special, while " [_" with a leading space or a
// lone "[" stays a word.
bool is_special_token(const std::string& text) {
    return text.size() >= 2 && (text.starts_with("[_") || text.starts_with("<|"));
}

// Holds the keys that the forms without a transcript share, so a reader can walk segments and
// words without testing status first.
json empty_form(std::string_view status) {
    return json{{"segments", json::array()}, {"status", status}, {"words", json::array()}};
}

json error_form(std::string_view status, std::string_view reason) {
    json form = empty_form(status);
    form["reason"] = reason;
    return form;
}

// Worked out anew before each child: with 1200 s in all and 200 s spent in ffmpeg, whisper-cli
// gets about 1000 s. The cast drops parts of a millisecond, so 0.4 ms left also counts as zero and
// becomes 1 ms.
std::chrono::milliseconds remaining(process::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - process::Clock::now());
    // process::run treats zero as "no limit"; a passed deadline still has to time out.
    return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

}  // namespace

json parse_silences(std::string_view report) {
    // Owns the bytes that rest and line point into, so it has to outlive the loop.
    const std::string text = utf8::lossy(report);
    json silences = json::array();
    bool has_pending = false;
    double pending = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        // Without a further line feed, substr(0, npos) takes all that is left, so a last line with
        // no line end is still read.
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Starts are looked at before ends, so one line with "silence_start: 1" and then
        // "silence_end: 2" opens and closes a stretch. A value that does not parse leaves the
        // pending start as it was.
        if (auto start = value_after(line, "silence_start: ")) {
            pending = *start;
            has_pending = true;
        }
        if (auto end = value_after(line, "silence_end: "); end && has_pending) {
            silences.push_back(json{{"end", number_or_null(*end)}, {"start", number_or_null(pending)}});
            // A start is used up by its first end: start 1, end 2, end 3 gives only the stretch
            // from 1 to 2.
            has_pending = false;
        }
    }
    return silences;
}

json read_recognition(const json& output, double duration, json silences) {
    json segments = json::array();
    json words = json::array();
    const json* transcription = nullptr;
    if (output.is_object()) {
        auto found = output.find("transcription");
        // Points into output instead of copying what may be a large array; output must stay
        // unchanged while the loop runs.
        if (found != output.end() && found->is_array()) transcription = &*found;
    }
    if (transcription) {
        for (const json& segment : *transcription) {
            // Offsets are in milliseconds: 12340 becomes 12.34 s, which a duration of 12 then caps
            // at 12. An infinite duration caps nothing.
            double end = number_at(segment, "offsets", "to") / 1000.0;
            if (!std::isnan(duration)) end = std::min(end, duration);
            segments.push_back(json{{"end", end},
                                    {"start", number_at(segment, "offsets", "from") / 1000.0},
                                    {"text", json_member_or_null(segment, "text")}});
            // A segment that is not an object has already been added above with both times 0; it
            // just has no tokens to look through.
            if (!segment.is_object()) continue;
            auto tokens = segment.find("tokens");
            if (tokens == segment.end() || !tokens->is_array()) continue;
            for (const json& token : *tokens) {
                json text_value = json_member_or_null(token, "text");
                // A token whose text is not a string still gives a word, with empty text, because
                // an empty string is not a special token.
                std::string text = text_value.is_string() ? text_value.get<std::string>() : std::string();
                if (is_special_token(text)) continue;
                // Whisper's tokens can be pieces of words, so one spoken word may fill several
                // entries here.
                words.push_back(json{{"end", number_at(token, "offsets", "to") / 1000.0},
                                     {"probability", json_member_or_null(token, "p")},
                                     {"start", number_at(token, "offsets", "from") / 1000.0},
                                     {"text", std::move(text)}});
            }
        }
    }
    json language = nullptr;
    if (output.is_object()) language = json_member_or_null(json_member_or_null(output, "result"), "language");
    return json{{"alignment", "tokens"}, {"engine", "whisper.cpp"}, {"language", std::move(language)},
                {"segments", std::move(segments)}, {"silences", std::move(silences)}, {"status", "ready"},
                {"words", std::move(words)}};
}

Result<json> transcribe(const model::Source& source, const std::filesystem::path& audio_path,
                        const std::filesystem::path& model_path, const std::filesystem::path& transcript_base,
                        process::Clock::time_point deadline) {
    // The source path is handed to ffmpeg only as a plain absolute file, never as
    // something ffmpeg could read as a protocol or an option.
    auto input = TRY(media::stored_media_path(source.path));
    // Standard input is an empty pipe: the core's own input is never the children's.
    const std::string_view no_input{};
    // The log level must stay at info, because silencedetect writes its report there. -y
    // overwrites a leftover WAV file; with empty input nobody could answer ffmpeg's question. The
    // filter reports sound below -38 dB that lasts at least 0.4 s, and 16 kHz mono is the rate
    // whisper.cpp works at.
    process::Command decode{media::binary("ffmpeg").string(),
                            {"-v", "info", "-y", "-i", input.string(), "-vn", "-ac", "1", "-ar", "16000", "-af",
                             "silencedetect=noise=-38dB:d=0.4", "-c:a", "pcm_s16le", audio_path.string()}};
    auto decoded = process::run(decode, process::RunOptions{.timeout = remaining(deadline), .input = no_input});
    // Covers runs that process::run could not carry through; a child that ran to its end with a
    // failing exit code is caught by the test after this block.
    if (!decoded) {
        if (decoded.error().kind == process::Failure::timeout) return fail(std::string(transcription_timed_out));
        if (decoded.error().kind == process::Failure::start) return fail(decoded.error().detail);
        return fail("Audio decode failed");
    }
    if (!decoded->exit.success()) return fail("Audio decode failed");
    json silences = parse_silences(decoded->err);

    std::filesystem::path output_path = transcript_base;
    // Appends to the name itself: /= would make a path below the base, and replace_extension would
    // cut a base name that has a dot in it.
    output_path += ".json";
    std::error_code ignored;
    std::filesystem::remove(output_path, ignored);

    // -ojf asks for the full JSON, the form that carries the tokens read_recognition makes words
    // from. -of takes the base without ".json", as whisper-cli adds that itself. -l auto makes it
    // detect the language.
    process::Command recognise{media::binary("whisper-cli").string(),
                               {"-m", model_path.string(), "-f", audio_path.string(), "-ojf", "-of",
                                transcript_base.string(), "-l", "auto", "-t", "4"}};
    // whisper-cli prints its progress and the text itself; the caps only keep a runaway
    // child from filling memory.
    auto recognised = process::run(recognise, process::RunOptions{.timeout = remaining(deadline),
                                                                   .max_stdout = 64u << 20,
                                                                   .max_stderr = 64u << 20,
                                                                   .input = no_input});
    if (!recognised) {
        if (recognised.error().kind == process::Failure::timeout) return fail(std::string(transcription_timed_out));
        if (recognised.error().kind == process::Failure::start) return fail("whisper-cli is unavailable");
        return fail("Local transcription failed");
    }
    if (!recognised->exit.success()) return fail("Local transcription failed");

    // data() passes no length, which works only because transcript_too_large views a whole string
    // literal with its closing zero.
    auto read = read_file_with_kind(output_path,
                                    {.max_bytes = transcript_output_limit, .too_large = transcript_too_large.data()});
    // An output past the cap is no transcript; it is not kept in the analysis folder either.
    if (!read && read.error().kind == FailureKind::too_large) std::filesystem::remove(output_path, ignored);
    // Moves from read, so the test of its failure kind has to come first.
    std::string bytes = TRY(sentence_only(std::move(read)));
    // A child's output is read with the limits of every outside text.
    json output = TRY(quorvelle::json::read(bytes, {.max_depth = quorvelle::json::outside_max_depth,
                                                  .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last}));
    // Reading and parsing the file run under no child's time limit, and remaining grants at least
    // 1 ms, so the deadline is tested once more before the result counts.
    if (process::Clock::now() > deadline) return fail(std::string(transcription_timed_out));
    return read_recognition(output, source.duration, std::move(silences));
}

std::string model_missing_reason(const std::filesystem::path& model_path) {
    return "The local speech model is missing: transcription needs ggml-base.bin, the whisper "
           "speech-recognition model file, which no package ships on Linux. Download it from " +
           std::string(speech_model_address) + " and put it at " + utf8::quoted(model_path.native()) +
           ", or set QUORVELLE_WHISPER_MODEL to where it is.";
}

json audio_step(const model::Source& source, const std::filesystem::path& folder,
                const std::filesystem::path& model_path, std::chrono::milliseconds limit) {
    // Tested before the model, so a source without sound reports noAudio even where the model is
    // missing.
    if (!source.has_audio) {
        json form = empty_form("noAudio");
        // Only the noAudio and ready forms have this key; the forms made by error_form leave it
        // out.
        form["silences"] = json::array();
        return form;
    }
    if (!media::names_regular_file(model_path)) return error_form("unavailable", model_missing_reason(model_path));
    // The names audio.wav and transcript.json are fixed, so two runs at the same time must not
    // share a folder.
    const auto audio_path = folder / "audio.wav";
    auto result = transcribe(source, audio_path, model_path, folder / "transcript", process::Clock::now() + limit);
    std::error_code ignored;
    // The WAV file takes 32,000 bytes a second, about 115 MB an hour, and nothing here needs it
    // once whisper-cli has ended. transcript.json stays in the folder after a success.
    std::filesystem::remove(audio_path, ignored);
    if (!result) return error_form("error", result.error());
    return std::move(*result);
}

}  // namespace quorvelle::analysis
