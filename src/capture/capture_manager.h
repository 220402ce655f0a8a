#pragma once
// Recording control: the owner of the recordings folder and of the recorder processes.
// This is the manager's resting state: no recording runs, none is prepared or being
// selected, and the recorder is looked up where a build puts it.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::capture {

// The recorder program: QUORVELLE_CAPTURE_HELPER when set, else "quorvelle-capture" and
// the packaged locations next to the running program. The first candidate that is an
// existing file wins; none gives a sentence that begins "The native recorder is missing.".
Result<std::filesystem::path> helper_path();

// True when helper_path finds the recorder.
bool available();

// Callers hold the application's capture lock around every call.
class CaptureManager {
public:
    // Sets the recordings folder to "recordings" in the data directory; creates nothing.
    explicit CaptureManager(const std::filesystem::path& data_dir);

    const std::filesystem::path& recordings_dir() const { return recordings_dir_; }

    // The recording status. With nothing running, prepared or being selected:
    // {"recording": false}.
    nlohmann::json status();

    // Cancels a pending selection, preview or prepared recording (a running recording is
    // left alone); answers {"cancelled": true}. Never fails.
    nlohmann::json cancel();

    // Ends the running recording; "There is no recording in progress." when none runs.
    Result<nlohmann::json> stop();

private:
    std::filesystem::path recordings_dir_;
};

}  // namespace quorvelle::capture
