#pragma once
// The recorder's command line: argument words, the recording request and the fixed
// sentences the core compares. Plain logic, no platform calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::capture {

inline constexpr std::string_view usage_sentence =
    "Usage: quorvelle-capture permission|request-permission|sources|record PATH [picker|display|window] [ID|default] [30|60] [audio|silent]";
inline constexpr std::string_view mode_sentence = "Choose picker, display, or window capture at 30 or 60 fps.";
inline constexpr std::string_view path_exists_sentence = "Recording path already exists.";
inline constexpr std::string_view unknown_permission_sentence = "Unknown recording permission.";
inline constexpr std::string_view invalid_preview_sentence = "Invalid preview source";
// The sentence for a screen the recorder may not capture. On X11 that is a display that
// cannot be opened.
inline constexpr std::string_view permission_sentence =
    "Quorvelle cannot open the X display. Start it inside your desktop session (DISPLAY must be set), then reopen "
    "the app.";

// Decimal digits with an optional leading "+", within the unsigned 32-bit range.
std::optional<std::uint32_t> parse_u32(std::string_view word);

// Decimal integer with an optional sign, within the signed 64-bit range.
std::optional<long long> parse_i64(std::string_view word);

// True for the desktop application's identifier and for identifiers that begin with
// "app.quorvelle." and end with "qa"; the recorder's own identifier gives false.
bool is_quorvelle_application(std::string_view identifier);

// What `record` and `prepare` parse from their words (word 0 is the command).
struct RecordingRequest {
    std::string path;
    std::string source_type = "picker";
    std::optional<std::uint32_t> source_id;
    long long fps = 60;
    bool audio = false;
    std::optional<std::string> microphone;
    std::optional<std::string> webcam;
};

// Parses words 1..7; none when the path (word 1) is missing.
std::optional<RecordingRequest> parse_recording_request(const std::vector<std::string>& words);

// The checks that come before anything is created: mode and frame rate. Returns the
// failure sentence, or none when the request passes.
std::optional<std::string> check_recording_request(const RecordingRequest& request);

}  // namespace quorvelle::capture
