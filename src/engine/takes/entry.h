#pragma once
// A take entering a project: its probes (run before any lock), its commit (under
// take_imports alone), what becomes of its records, and what is answered or said about it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_manager.h"
#include "common/result.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/takes/sentences.h"

namespace quorvelle::engine::takes {

// Why a take did not come in, and whether a later look may still bring it in.
struct NotImported {
    enum class Why {
        unplayable,       // the movie does not play, or disagrees with its clock: left alone
        waits_for_room,   // the movie plays, only the project could not take it yet
        not_its_project,  // another project is current: the take waits for its own
        aligning,         // its side recordings are aligned in the background; it follows
        sides_wait,       // a side recording that plays failed to align: tried again later
        kept_out,         // its project is open, but the project's saved file takes no
                          // writes now: it comes in once the file is back as the core left
                          // it, or is saved or opened (the sentence is the file's own)
        cut_short,        // the core is shutting down and ended the probes: nothing is
                          // known against the movie; its records stay for the next start
    };
    Why why;
    std::string sentence;
};

// A take brought in: the client view after it (empty when it was in already), and
// whether it went into another project than its own (whose own can no longer be opened).
struct Brought {
    nlohmann::json view;
    bool elsewhere = false;
};

using Entered = std::expected<Brought, NotImported>;

// What the take's standing settles before any import: it waits for its own project, or
// for its project's saved file while it is in the project shown alone (never entered a
// second time), or it is in already (its records are then only left over, and removed).
// Nothing when it comes in. A take whose project is open while its saved file takes no writes (changed
// outside, read-only, out of reach) is kept out before any probe, so that a take that
// waits for its file costs no probe at each look; the file's sentence becomes the
// history's notice, as an edit's would.
std::optional<Entered> settled_already(AppState& state, const TakeProject& project, const std::filesystem::path& movie);

// The project shown, which holds a take its saved file refused, written to that file
// again once the file stands as the core left it (or is gone): whether the file holds the
// project now. Never writes over a file the core did not write; takes the history lock.
bool write_saved_file_again(AppState& state);

// Whether the saved file of the project shown, as it is now, holds the project with the
// take `movie` among its sources (an edit wrote it there before the file was changed
// again): the take is in its file, and only its records are left over.
bool in_saved_file(AppState& state, const std::filesystem::path& movie);

// How long the movie of a take that failed or was killed plays; one that does not play
// is left alone by this process.
std::expected<double, NotImported> movie_length(AppState& state, const std::filesystem::path& movie);

// What a take's files are found to be before take_imports is taken: the probes and
// thumbnails of its movie and aligned side files (ffprobe and ffmpeg run), and, when they
// fail, whether the movie is the reason (it does not play, or a finished take's movie
// disagrees with its clock: the take is then left alone by this process).
struct TakeProbe {
    std::expected<ProbedRecording, RecordingNotAdded> probed;
    std::optional<NotImported> unplayable;
};
TakeProbe probe_take(AppState& state, const capture::CapturedMedia& media);

// Commits a probed take whose side recordings are aligned (or that has none) into a
// project it may enter, and removes its records once it is there. Takes take_imports for
// the commit alone. The take's record is read again first (a project saved or opened
// while the take was probed may have named its file there: the take then goes where the
// record now says), and its standing looked at again (another import may have brought it
// in, or another project been put in place, meanwhile). While another project is current
// the take and its records are left as they are. When the movie plays but the import
// fails (the autosave cannot be written on a full disk), the records stay and a later
// look brings the take in; a movie that does not play is left alone by this process.
Entered enter_probed(AppState& state, capture::CapturedMedia& media, TakeProject project, TakeProbe probe);

// The answer for a take that ended (stopped, failed or killed) and was brought in, or not.
Result<nlohmann::json> take_answer(Entered imported, const capture::CapturedMedia& media,
                                   const std::vector<GivenUp>& given_up = {});

// What is said about a take that came in on its own (a look, the aligner), when no
// command answers for it: on standard error and by the status until the next take.
void tell_brought(AppState& state, const capture::CapturedMedia& media, const Brought& brought,
                  const std::vector<GivenUp>& given_up);

// The take's owner as its record says now: a save or an opening since the take started
// may have named the project's file there.
void read_owner_again(capture::CapturedMedia& take);

}  // namespace quorvelle::engine::takes
