#include "engine/takes/road.h"

#include <chrono>
#include <utility>

#include "common/log.h"
#include "engine/takes/destination.h"
#include "engine/takes/sentences.h"

namespace quorvelle::engine::takes {

Entered bring_in(const std::shared_ptr<AppState>& state, capture::CapturedMedia media, const TakeProject& project,
                 std::shared_ptr<StopWaiter> waiter) {
    const auto movie = media.path;
    // What the recorder said about the take (its length, its side files and their offsets)
    // outlives this process: a restart while the take waits or aligns reads it the same way.
    if (auto kept = capture::keep_finished_record(media); !kept)
        log_line("The record of the recording " + movie.string() + " could not be written (" + kept.error() + ")");
    if (auto settled = settled_already(*state, project, movie)) return std::move(*settled);
    if (media.unfinished || media.failure) {
        // A take that failed or was killed is as long as its movie plays.
        auto length = movie_length(*state, movie);
        if (!length) return std::unexpected(std::move(length.error()));
        media.duration = *length;
    }
    auto sides = capture::side_tracks_to_align(media);
    if (sides.empty()) {
        media.finished = nullptr;
        auto probe = probe_take(*state, media);
        return enter_probed(*state, media, project, std::move(probe));
    }
    std::string sentence = aligning_sentence(media.failure, movie, side_names(sides));
    Aligner::one().add(state, std::move(media), std::move(sides), std::move(waiter));
    return std::unexpected(NotImported{NotImported::Why::aligning, std::move(sentence)});
}

void collect_ended_take(const std::shared_ptr<AppState>& state) {
    if (!state->capture.lock()->running_take_ended()) return;
    auto permit = state->activity.operation();
    if (!permit) return;
    std::optional<Claim> claim;
    auto media = [&] {
        auto manager = state->capture.lock();
        if (auto running = manager->running_movie()) claim = Claim::take(*running);
        return manager->collect_ended_take();
    }();
    if (!media || !*media) return;
    auto take = std::move(**media);
    read_owner_again(take);
    // Ended by a stop signal: the take is whole, but nobody here asked for its end.
    if (!take.failure) take.failure = capture::stopped_from_outside;
    auto imported = bring_in(state, take, take_project(take.owner));
    const bool waits = !imported && imported.error().why != NotImported::Why::unplayable;
    auto answer = take_answer(std::move(imported), take);
    const std::string kept = kept_sentence(*take.failure);
    if (waits)
        state->capture.lock()->report_ended(answer.error(), take.path, kept,
                                            elsewhere_sentence(take.failure, take.path, take.owner));
    else state->capture.lock()->report_ended(answer ? kept : answer.error());
}

StoppedTake bring_in_stopped(const std::shared_ptr<AppState>& state, capture::CapturedMedia take,
                             std::optional<Claim> claim) {
    auto waiter = std::make_shared<StopWaiter>();
    read_owner_again(take);
    auto imported = bring_in(state, take, take_project(take.owner), waiter);
    claim.reset();
    if (imported || imported.error().why != NotImported::Why::aligning)
        return {take_answer(std::move(imported), take), {}};
    // Its side recordings align in the background. A quick alignment is still part of the
    // stop, which then answers the project with the take in it; a long one (or one behind
    // another take's) is not waited for: the take follows, listed as aligning.
    const auto in_stop = state->capture.lock()->limits().align_in_stop;
    if (Aligner::one().wait_for(waiter, *state, take.path, Aligner::Clock::now() + in_stop)) {
        if (waiter->kept) return {std::nullopt, std::move(*waiter->kept)};
        return {std::move(waiter->answer), {}};
    }
    return {std::nullopt, std::move(imported.error().sentence)};
}

}  // namespace quorvelle::engine::takes
