/*
 * Finds the path an outside tool is started with by trying candidates in turn and returning at the
 * first hit. The environment and the file system are read afresh on each call, so no result is
 * shared between calls. The one-argument binary() runs the same search with the standard folders
 * as its last resort.
 */
#include "media/tools.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace quorvelle::media {
namespace {

const std::array<std::filesystem::path, 3> standard_folders = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};

const char* utf8_variable(const char* name) {
    const char* value = std::getenv(name);
    // Unset and invalid UTF-8 look alike to the caller, so binary() moves on to its next step for
    // both.
    if (value == nullptr || !utf8::is_valid(value)) return nullptr;
    return value;
}

}  // namespace

bool names_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::filesystem::path binary(std::string_view name, std::span<const std::filesystem::path> fallback_folders) {
    std::string variable = "QUORVELLE_";
    // std::toupper is undefined for negative values, hence the unsigned cast; "whisper-cli" gives
    // QUORVELLE_WHISPER_CLI.
    for (char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* value = utf8_variable(variable.c_str())) return value;

    if (const char* resources = utf8_variable("QUORVELLE_RESOURCE_DIR")) {
        auto candidate = std::filesystem::path(resources) / "bin" / name;
        if (names_regular_file(candidate)) return candidate;
    }

    if (const char* path = std::getenv("PATH")) {
        std::string_view entries(path);
        for (;;) {
            auto colon = entries.find(':');
            std::string_view entry = entries.substr(0, colon);
            // An empty entry stands for the working directory: the bare name is tested.
            auto candidate = entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
            if (names_regular_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            // With "/a:" the rest is now empty, and the next round tests it as an empty entry
            // before stopping.
            entries.remove_prefix(colon + 1);
        }
    }

    for (const auto& folder : fallback_folders) {
        auto candidate = folder / name;
        if (names_regular_file(candidate)) return candidate;
    }
    return std::filesystem::path(name);
}

std::filesystem::path binary(std::string_view name) { return binary(name, standard_folders); }

bool ffmpeg_available() {
    // binary() may return an override that names nothing or the bare name, so its answer is tested
    // again.
    return names_regular_file(binary("ffmpeg")) && names_regular_file(binary("ffprobe"));
}

}  // namespace quorvelle::media
