#include "capture/capture_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quorvelle::capture {
namespace {

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

Result<std::filesystem::path> helper_path() {
    if (const char* named = std::getenv("QUORVELLE_CAPTURE_HELPER")) {
        if (is_file(named)) return std::filesystem::path(named);
    }
    auto dir = executable_dir();
    if (!dir.empty()) {
        for (const char* relative : {"quorvelle-capture", "../Resources/quorvelle-capture",
                                     "../Resources/native/bin/quorvelle-capture",
                                     "../Resources/_up_/native/bin/quorvelle-capture"}) {
            auto candidate = dir / relative;
            if (is_file(candidate)) return candidate;
        }
    }
    return fail("The native recorder is missing. Build the native programs (make build) and reopen Quorvelle.");
}

bool available() { return helper_path().has_value(); }

CaptureManager::CaptureManager(const std::filesystem::path& data_dir) : recordings_dir_(data_dir / "recordings") {}

nlohmann::json CaptureManager::status() { return nlohmann::json{{"recording", false}}; }

nlohmann::json CaptureManager::cancel() { return nlohmann::json{{"cancelled", true}}; }

Result<nlohmann::json> CaptureManager::stop() { return fail("There is no recording in progress."); }

}  // namespace quorvelle::capture
