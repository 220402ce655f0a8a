#pragma once
// The life of the core process between its entry and serving: the shared state from the
// data directory, and the local API on a loopback port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "server/http.h"

namespace quorvelle::engine {
class AppState;
}

namespace quorvelle::server {

// Creates the data directory (with its parents) and builds the shared state around the
// autosaved project: a missing or unreadable "autosave.quorvelle" gives a new empty
// project; one that does not decode or validate is renamed to "autosave-invalid-" + a new
// id + ".json" beside it and an empty project is used; one line on standard error says
// why and where the file went (or that the rename failed). The state serves the agent's
// chat.* methods besides the engine's own.
// Before it reads anything it takes the data folder's lock for the life of the process
// (`lock_data_folder`). Nothing else is written. Fails when the directory cannot be
// created or another core holds it.
Result<std::shared_ptr<engine::AppState>> load_state(const std::filesystem::path& data_dir);

// Binds 127.0.0.1 on a free port, records it in the state, writes the connection file
// and starts serving in the background; gives the port. When the state already has a
// port, gives it and does nothing else.
Result<std::uint16_t> start(const std::shared_ptr<engine::AppState>& state);

// How long each step of the shutdown waits at most.
struct ShutdownLimits {
    // A stop under way, or the one the shutdown makes: the recorder's finish (its own
    // limit is 30 s) and the take's import, probes included.
    std::chrono::milliseconds take = std::chrono::seconds(45);
    // The exports and children, once they were told to end.
    std::chrono::milliseconds children = std::chrono::seconds(10);
    // A stop whose import the end of the children cut short, for its answer.
    std::chrono::milliseconds answer = std::chrono::seconds(2);
    // A saved file's write still waiting for its drive.
    std::chrono::milliseconds writes = std::chrono::seconds(2);
};

// The orderly end of the core after SIGINT or SIGTERM: from its first moment
// capture.start, capture.prepare and capture.preview are refused (capture::shutting_down),
// whatever take is running, and the device and source listings answer the same, ending a
// recorder they still wait for (capture::begin_shutdown);
// a start still waiting for the recorder, a preview, a selection and a prepared target are
// ended (their recorder
// killed, nothing of the take left), a running recording is stopped, and every stop under way (a
// client's, or that one) is waited for until its take is in its project (its side
// recordings aligned, when the stop answered before that); then running
// exports are cancelled, no further child starts and every child still running is killed
// and reaped (a recorder finishing its take is left to end by itself), each export's work
// folder removed. A take whose stop outlasts `limits.take` keeps its records beside its
// movie, and the next start brings it in. Last, a saved file's write still waiting for
// its drive is waited for up to `limits.writes`; the files that did not get their newest
// revision are named in the log's last lines. Last, the API's listener stops taking
// connections (later clients are refused, none that reached it is left unread), and every
// request still under way (one that came before the shutdown or during it) is given up to
// `limits.answer` to write its answer, so that a start the shutdown ended answers
// capture::shutting_down.
void shut_down(const std::shared_ptr<engine::AppState>& state, ShutdownLimits limits = {});

// The media file or thumbnail of the current project's source `id` (looked up in the
// published view), opened; nothing for an unknown source, a source without thumbnail or a
// file that cannot be opened. A thumbnail that is missing or older than its media file is
// made first (media::thumbnail). The media file's drive is looked at and the file opened
// (or the thumbnail made) on a thread of their own within the drive bound: past it the
// answer says the drive is not answering (MediaFile::unavailable).
MediaFile media_file(engine::AppState& state, const std::string& id, bool thumbnail);

}  // namespace quorvelle::server
