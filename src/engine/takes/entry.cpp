#include "engine/takes/entry.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "common/file.h"
#include "common/log.h"
#include "drive/bound.h"
#include "engine/takes/claims.h"
#include "engine/takes/destination.h"
#include "engine/saved_file/saved_path.h"
#include "engine/takes/room_wait.h"
#include "json/read.h"
#include "media/probe.h"
#include "process/process.h"

namespace quorvelle::engine::takes {
namespace {

// The saved file of the history as an earlier look under its lock found it, so that the
// file is looked at without that lock (every edit takes it) and what was found is used
// only while the history still has that file as the core knew it.
struct SavedAsLooked {
    std::string path;
    SavedKnown known;
    std::optional<std::string> notice;
    bool still(const History& history) const {
        const SavedKnown now = known_of(history);
        return history.path == path && now.stamp == known.stamp && now.digest == known.digest &&
               now.drive.has_value() == known.drive.has_value() && (!now.drive || now.drive->same_as(*known.drive));
    }
};
std::optional<SavedAsLooked> saved_file_of(AppState& state) {
    HistoryAccess locked = state.history.lock();
    if (!locked->path) return std::nullopt;
    return SavedAsLooked{*locked->path, known_of(*locked), locked->notice};
}

// A probe the shutdown ended: the take is not blamed, and keeps its records.
NotImported cut_short() { return {NotImported::Why::cut_short, "The core is shutting down."}; }

CapturedRecording to_recording(capture::CapturedMedia media, TakeProject project) {
    CapturedRecording recording;
    recording.movie = std::move(media.path);
    recording.duration = media.duration;
    recording.cursor = model::make_cursor(std::move(media.cursor));
    recording.microphone = std::move(media.microphone);
    recording.webcam = std::move(media.webcam);
    recording.project = std::move(project);
    return recording;
}

// The commit of enter_probed, under take_imports.
Entered enter(AppState& state, const capture::CapturedMedia& media, const TakeProject& project, TakeProbe probe) {
    const auto movie = media.path;
    if (auto settled = settled_already(state, project, movie)) return std::move(*settled);
    const auto recording = to_recording(media, project);
    auto imported = probe.probed ? commit_recording(state, recording, std::move(*probe.probed))
                                 : std::expected<nlohmann::json, RecordingNotAdded>(std::unexpected(probe.probed.error()));
    if (!imported) {
        if (imported.error().why == RecordingNotAdded::Why::not_its_project)
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        if (imported.error().why == RecordingNotAdded::Why::kept_out)
            return std::unexpected(NotImported{NotImported::Why::kept_out, imported.error().sentence});
        if (probe.unplayable) return std::unexpected(std::move(*probe.unplayable));
        if (!probe.probed && process::shutting_down()) return std::unexpected(cut_short());
        note_no_room(state, movie, imported.error().sentence);
        return std::unexpected(NotImported{NotImported::Why::waits_for_room, imported.error().sentence});
    }
    note_room_found(movie);
    // The commit wrote the project (and its saved file, when it has one; a project that
    // has a saved file is entered only while open from it): the take is in a project that
    // opens again, for good, and its records can go. Should the saved file have refused
    // the write after all (changed at that very moment), the take is in the autosave
    // alone: its records stay until the file holds it.
    if (!imported->contains("savedFileNotice")) forget_records(movie);
    const bool elsewhere = (*imported)["project"].value("id", std::string()) != project.project_id;
    return Brought{std::move(*imported), elsewhere};
}

}  // namespace

std::optional<Entered> settled_already(AppState& state, const TakeProject& project, const std::filesystem::path& movie) {
    switch (standing(state, project, movie)) {
        case Standing::not_its_project:
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        case Standing::in_view_only:
            return std::unexpected(
                NotImported{NotImported::Why::kept_out, state.history.view()->saved_file_notice.value_or("")});
        case Standing::already_in:
            forget_records(movie);
            return Brought{nlohmann::json::object(), false};
        case Standing::comes_in: break;
    }
    const auto saved = saved_file_of(state);
    if (!saved || !admits(project, state.history.view()->project, saved->path)) return std::nullopt;
    const auto file = state.saved_file_standing_now(saved->path, saved->known);
    using Kind = SavedFileStanding::Kind;
    if (file.kind == Kind::holds || file.kind == Kind::gone) return std::nullopt;
    HistoryAccess locked = state.history.lock();
    // Another file meanwhile: the commit looks at it again.
    if (!saved->still(*locked) || !admits(project, locked->project, locked->path)) return std::nullopt;
    locked->notice = kept_out_sentence(*locked->path, file);
    return std::unexpected(NotImported{NotImported::Why::kept_out, *locked->notice});
}

bool write_saved_file_again(AppState& state) {
    const auto saved = saved_file_of(state);
    if (!saved) return !state.history.lock()->notice;
    if (!saved->notice) return true;
    // Looked at first, so that a file that still takes no writes costs no autosave write,
    // and without the history lock, which every edit takes, while its drive is waited for.
    const auto file = state.saved_file_standing_now(saved->path, saved->known);
    HistoryAccess locked = state.history.lock();
    // Another file or another write meanwhile: the next look tries again.
    if (!saved->still(*locked)) return false;
    if (!locked->notice) return true;
    using Kind = SavedFileStanding::Kind;
    if (file.kind != Kind::holds && file.kind != Kind::gone) {
        locked->notice = kept_out_sentence(*locked->path, file);
        return false;
    }
    auto persisted = state.persist_checked(locked->project, locked->path, &saved->known);
    if (!persisted) return false;
    AppState::note_saved_file(*locked, *persisted);
    return !locked->notice;
}

bool in_saved_file(AppState& state, const std::filesystem::path& movie) {
    const auto published = state.history.view();
    if (!published->project_path) return false;
    const std::filesystem::path saved(*published->project_path);
    std::function<Result<std::string>()> read = [saved] {
        return read_file(saved, ReadLimit{.max_bytes = max_project_bytes, .too_large = "too large"});
    };
    // A drive that does not answer says nothing of what the file holds.
    auto bytes = drive::while_drive_answers(saved, read).value_or(fail("not answering"));
    if (!bytes) return false;
    auto file = json::read(*bytes);
    if (!file || !file->is_object() || file->value("id", nlohmann::json()) != published->project.id) return false;
    const auto sources = file->find("sources");
    if (sources == file->end() || !sources->is_array()) return false;
    return std::any_of(sources->begin(), sources->end(), [&](const nlohmann::json& source) {
        return source.is_object() && source.value("path", nlohmann::json()) == movie.string();
    });
}

std::expected<double, NotImported> movie_length(AppState& state, const std::filesystem::path& movie) {
    auto metadata = media::probe_metadata(movie);
    const bool plays = metadata && !metadata->audio_only && metadata->stream_duration && *metadata->stream_duration > 0;
    if (plays) return *metadata->stream_duration;
    if (!metadata && process::shutting_down()) return std::unexpected(cut_short());
    NotImported unplayable{NotImported::Why::unplayable,
                           "The recording at " + movie.string() + " does not play: " +
                               (metadata ? std::string("it holds no video.") : metadata.error())};
    state.capture.lock()->leave_alone(movie, unplayable.sentence);
    return std::unexpected(std::move(unplayable));
}

TakeProbe probe_take(AppState& state, const capture::CapturedMedia& media) {
    // The probes do not depend on the project; the commit checks that.
    TakeProbe probe{probe_recording(state, to_recording(media, TakeProject{})), std::nullopt};
    if (probe.probed || media.unfinished || media.failure) return probe;
    // Ended by the shutdown, the probe says nothing about the movie.
    if (process::shutting_down()) return probe;
    // A finished take whose clock disagrees with its movie stays as it is, whatever a
    // later look does.
    auto length = movie_length(state, media.path);
    if (!length) probe.unplayable = std::move(length.error());
    else if (std::fabs(*length - media.duration) > 0.01) {
        // Listed by the status with the import's sentence from now on: a stop that already
        // answered that the take follows is not the last word on it. The sentence says
        // where the take stays, as the user has to find it.
        const std::string said = left_out_sentence(probe.probed.error().sentence, media.path);
        state.capture.lock()->leave_alone(media.path, said);
        probe.unplayable = NotImported{NotImported::Why::unplayable, said};
    }
    return probe;
}

Entered enter_probed(AppState& state, capture::CapturedMedia& media, TakeProject project, TakeProbe probe) {
    std::lock_guard imports(take_imports());
    const auto before = media.owner;
    if (auto owner = capture::read_take_owner(media.path)) media.owner = std::move(*owner);
    if (!same_place(before, media.owner)) project = place(media.owner).project;
    return enter(state, media, project, std::move(probe));
}

Result<nlohmann::json> take_answer(Entered imported, const capture::CapturedMedia& media,
                                   const std::vector<GivenUp>& given_up) {
    if (!imported) {
        switch (imported.error().why) {
            case NotImported::Why::waits_for_room:
                return fail(waiting_sentence(media.failure, media.path, imported.error().sentence));
            case NotImported::Why::not_its_project: return fail(take_waits_sentence(media.failure));
            case NotImported::Why::kept_out:
                return fail(kept_out_take_sentence(media.failure, media.path, imported.error().sentence));
            // Said whole where the take was handed to the aligner.
            case NotImported::Why::aligning:
            case NotImported::Why::sides_wait: return fail(imported.error().sentence);
            case NotImported::Why::unplayable: return fail(imported.error().sentence);
            case NotImported::Why::cut_short: return fail(cut_short_sentence(media.failure, media.path));
        }
    }
    if (imported->elsewhere) return fail(elsewhere_sentence(media.failure, media.path, media.owner));
    if (!given_up.empty()) return fail(given_up_sentence(media.failure, media.path, given_up));
    if (media.failure) return fail(kept_sentence(*media.failure));
    return std::move(imported->view);
}

void tell_brought(AppState& state, const capture::CapturedMedia& media, const Brought& brought,
                  const std::vector<GivenUp>& given_up) {
    std::optional<std::string> said;
    if (!given_up.empty()) said = given_up_sentence(media.failure, media.path, given_up);
    else if (brought.elsewhere) said = elsewhere_sentence(std::nullopt, media.path, media.owner);
    if (said) log_line(*said);
    auto manager = state.capture.lock();
    // A take that ended by itself and waited: the status now says what was kept.
    const bool was_waiting = manager->left_take_imported(media.path, brought.elsewhere);
    if (!said || manager->running_movie()) return;
    // A side recording given up is said in any case; a take that went elsewhere, unless
    // the waiting take's own sentence already says so.
    if (!given_up.empty() || !was_waiting) manager->report_ended(*said);
}

void read_owner_again(capture::CapturedMedia& take) {
    if (auto owner = capture::read_take_owner(take.path)) take.owner = std::move(*owner);
}

}  // namespace quorvelle::engine::takes
