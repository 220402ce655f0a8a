#include "engine/takes/left_takes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "common/sentence.h"
#include "engine/history.h"
#include "engine/saved_file/saved_path.h"
#include "engine/takes/aligner.h"
#include "engine/takes/claims.h"
#include "engine/takes/destination.h"
#include "engine/takes/entry.h"
#include "engine/takes/road.h"
#include "engine/takes/room_wait.h"
#include "engine/takes/sentences.h"

namespace quorvelle::engine::takes {
namespace {

enum class Look { at_command, at_start_up };

// Brings in the left takes whose project is the current one, and those whose own project
// can no longer be opened (into the current one, said on standard error and by the
// status); takes with side recordings are handed to the aligner and follow. At start-up
// (and by the watcher of a recorder that was still finishing then) each take left
// waiting is named on standard error. A take another import has in hand is left to it.
std::optional<nlohmann::json> look_for_left_takes(const std::shared_ptr<AppState>& state, Look look) {
    auto permit = state->activity.operation();
    if (!permit) return std::nullopt;
    const auto [recordings, running] = [&] {
        auto manager = state->capture.lock();
        return std::pair(manager->recordings_dir(), manager->running_movie());
    }();
    auto& aligner = Aligner::one();
    std::optional<nlohmann::json> answer;
    for (const auto& movie : capture::take_movies(recordings, running)) {
        // Claimed before anything about the take is read: another import may have brought
        // it in (its records gone) or handed it to the aligner since it was listed.
        const auto claim = Claim::take(movie);
        if (!claim) continue;
        const auto left = capture::left_take(movie);
        if (!left) continue;
        const auto& take = *left;
        if (state->capture.lock()->left_alone(take.movie)) continue;
        const auto held = aligner.seen(*state, take.movie);
        // The aligner has it, until it is aligned and its project is not current.
        if (held && held->phase != Aligner::Phase::aligned) continue;
        if (still_no_room(*state, take.movie)) continue;
        const auto placement = place(take.owner);
        // Looked at before the take is read again: reading it makes its aligned side files
        // anew, and those of a take already in its project are that project's.
        const auto stands = standing(*state, placement.project, take.movie);
        if (stands == Standing::not_its_project) {
            if (look == Look::at_start_up)
                log_line("A recording waits for " + project_named(take.owner) + " to be opened" +
                         (placement.out_of_reach ? " (" + *placement.out_of_reach + ")" : std::string()) +
                         "; it is at " + take.movie.string());
            continue;
        }
        // In the project shown, but its saved file refused the write that would have held
        // it: the file is written again once it can be, and the take is then in. One that
        // an edit wrote there before the file was changed again is in already.
        if (stands == Standing::in_view_only) {
            if (!in_saved_file(*state, take.movie) && !write_saved_file_again(*state)) continue;
            forget_records(take.movie);
            aligner.forget(*state, take.movie);
            state->capture.lock()->left_take_imported(take.movie);
            if (auto view = to_value(*state->history.view())) answer = std::move(*view);
            continue;
        }
        if (stands == Standing::already_in) {
            forget_records(take.movie);
            aligner.forget(*state, take.movie);
            state->capture.lock()->left_take_imported(take.movie);
            continue;
        }
        Entered imported = std::unexpected(NotImported{NotImported::Why::unplayable, {}});
        capture::CapturedMedia media;
        std::vector<GivenUp> given_up;
        if (auto ready = held ? aligner.ready(*state, take.movie) : std::nullopt) {
            media = std::move(ready->media);
            media.owner = take.owner;
            given_up = std::move(ready->given_up);
            // Not probed again while its project's file keeps it out.
            if (auto settled = settled_already(*state, placement.project, take.movie)) {
                imported = std::move(*settled);
            } else {
                auto probe = probe_take(*state, media);
                imported = enter_probed(*state, media, placement.project, std::move(probe));
            }
            if (imported || imported.error().why == NotImported::Why::unplayable) aligner.forget(*state, take.movie);
        } else {
            if (held) continue;
            auto read = capture::take_from_left(take);
            if (!read) {
                // Its records are kept: the movie is named and left for the user.
                const std::string said =
                    "A recording could not be imported (" + without_period(read.error()) + "); it is at " + take.movie.string();
                state->capture.lock()->leave_alone(take.movie, said);
                log_line(said);
                continue;
            }
            media = *read;
            imported = bring_in(state, std::move(*read), placement.project);
        }
        if (!imported) {
            const auto why = imported.error().why;
            if (why == NotImported::Why::unplayable ||
                (look == Look::at_start_up && (why == NotImported::Why::waits_for_room || why == NotImported::Why::kept_out)))
                log_line(imported.error().sentence);
            continue;
        }
        tell_brought(*state, media, *imported, given_up);
        if (!imported->view.empty()) answer = std::move(imported->view);
    }
    return answer;
}

// Why a waiting take is not in its project yet, as capture.status lists it.
std::string waiting_reason(AppState& state, const capture::LeftTake& take, const std::optional<Aligner::Seen>& held) {
    if (held) {
        switch (held->phase) {
            case Aligner::Phase::queued:
            case Aligner::Phase::running:
            case Aligner::Phase::entering:
                return "Its " + held->sides.text + (held->sides.plural ? " are" : " is") + " being aligned.";
            case Aligner::Phase::retry:
                return "Its " + held->sides.text + (held->sides.plural ? " are" : " is") + " tried again (" +
                       as_clause(held->failure) + "); after a third failure the take is added without the recording "
                       "that fails.";
            case Aligner::Phase::aligned: break;
        }
    }
    if (auto why = room_reason(take.movie)) return "It could not be added yet (" + without_period(*why) + ").";
    const auto placement = place(take.owner);
    if (placement.out_of_reach)
        return "Its project file cannot be reached now (" + *placement.out_of_reach +
               "); the take is added when its project is opened from it.";
    // Its project is open, but its saved file does not take writes now.
    const auto published = state.history.view();
    if (published->saved_file_notice && admits(placement.project, published->project, published->project_path))
        return "It is added once its project file can be written again: " + *published->saved_file_notice;
    // Its project is open already, its file within reach (right after a start, before the
    // first look is done): the look under way brings it in.
    if (placement.project.enters != TakeProject::Enters::current &&
        standing(state, placement.project, take.movie) != Standing::not_its_project)
        return "It is being added to the open project.";
    switch (placement.project.enters) {
        case TakeProject::Enters::own_saved:
            return "It is added when its project is opened from " + *take.owner.saved_file + ".";
        case TakeProject::Enters::own: return "It is added when its project is opened.";
        case TakeProject::Enters::current: break;
    }
    return "It is added to the open project at the next look.";
}

}  // namespace

nlohmann::json waiting_takes(AppState& state) {
    const auto [recordings, running] = [&] {
        auto manager = state.capture.lock();
        return std::tuple(manager->recordings_dir(), manager->running_movie());
    }();
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& take : capture::left_takes(recordings, running)) {
        if (state.capture.lock()->left_alone(take.movie)) continue;
        const auto& owner = take.owner;
        const auto held = Aligner::one().seen(state, take.movie);
        const bool aligning = held && held->phase != Aligner::Phase::aligned && held->phase != Aligner::Phase::retry;
        waiting.push_back({{"recording", take.movie.string()},
                           {"project", {{"name", owner.project_name},
                                        {"savedFile", owner.saved_file ? nlohmann::json(*owner.saved_file)
                                                                       : nlohmann::json()}}},
                           {"aligning", aligning},
                           {"reason", waiting_reason(state, take, held)}});
    }
    return waiting;
}

std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state) {
    // A take whose recorder ended while nobody asked is one of them: it would otherwise
    // wait, as the running one, for a status to see its end.
    collect_ended_take(state);
    return look_for_left_takes(state, Look::at_command);
}

void name_saved_file(const std::shared_ptr<AppState>& state, const std::string& project_id,
                     const std::string& project_name, const std::optional<std::string>& previous,
                     const std::string& saved_file) {
    // A take still starting has no record yet: it takes the file from the manager. Told
    // first, so that a record written meanwhile is on disk for the look below.
    const auto recordings = [&] {
        auto manager = state->capture.lock();
        manager->name_saved_file(project_id, project_name, previous, saved_file,
                                 [](const std::string& a, const std::string& b) { return same_saved_file(a, b); });
        return manager->recordings_dir();
    }();
    std::lock_guard records(take_records());
    for (const auto& movie : capture::take_movies(recordings)) {
        auto owner = capture::read_take_owner(movie);
        if (!owner || owner->project_id != project_id) continue;
        // Only the takes of the file saved from follow it.
        const bool its_file = owner->saved_file ? previous && same_saved_file(*owner->saved_file, *previous)
                                                : !previous;
        if (!its_file) continue;
        owner->project_name = project_name;
        owner->saved_file = saved_file;
        owner->file_unknown = false;
        owner->never_written = false;
        if (auto written = capture::write_take_owner(movie, *owner); !written)
            log_line("The record of the recording " + movie.string() + " could not name " + saved_file + " (" +
                     written.error() + ")");
    }
}

std::shared_future<void> watch_left_takes(const std::shared_ptr<AppState>& state) {
    std::promise<void> first_look;
    std::shared_future<void> looked = first_look.get_future().share();
    const auto recordings = state->capture.lock()->recordings_dir();
    const auto limit = state->capture.lock()->limits().finish_while_writing;
    std::thread([weak = std::weak_ptr<AppState>(state), recordings, limit, first_look = std::move(first_look)]() mutable {
        if (auto state = weak.lock()) (void)look_for_left_takes(state, Look::at_start_up);
        first_look.set_value();
        std::vector<std::filesystem::path> finishing = capture::take_movies(recordings);
        std::erase_if(finishing, [](const auto& movie) { return !capture::recorder_holds(movie); });
        if (finishing.empty()) return;
        // A recorder of an earlier core still finishes its take: look again once it is done.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (std::any_of(finishing.begin(), finishing.end(), capture::recorder_holds)) continue;
            if (auto state = weak.lock()) (void)look_for_left_takes(state, Look::at_start_up);
            return;
        }
    }).detach();
    return looked;
}

}  // namespace quorvelle::engine::takes
