#include "engine/takes/aligner.h"

#include <algorithm>
#include <thread>

#include "capture_tracks/capture_tracks.h"
#include "common/log.h"
#include "engine/takes/destination.h"
#include "engine/takes/entry.h"
#include "process/process.h"

namespace quorvelle::engine::takes {

Aligner& Aligner::one() {
    static Aligner* aligner = new Aligner();  // its thread runs for the life of the process
    return *aligner;
}

Aligner::Aligner() { std::thread([this] { run(); }).detach(); }

void Aligner::add(const std::shared_ptr<AppState>& state, capture::CapturedMedia media,
                  std::vector<capture::SideTrack> tracks, std::shared_ptr<StopWaiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        Key key{state.get(), media.path};
        Job job;
        job.state = state;
        job.media = std::move(media);
        job.sides = side_names(tracks);
        job.tracks = std::move(tracks);
        job.next_run = Clock::now();
        job.from_stop = waiter != nullptr;
        job.waiter = std::move(waiter);
        jobs_.insert_or_assign(std::move(key), std::move(job));
    }
    changed_.notify_all();
}

std::optional<Aligner::Seen> Aligner::seen(const AppState& state, const std::filesystem::path& movie) {
    std::lock_guard lock(mutex_);
    auto found = find(state, movie);
    if (found == jobs_.end()) return std::nullopt;
    return Seen{found->second.phase, found->second.failure, found->second.sides};
}

std::optional<Aligner::Ready> Aligner::ready(const AppState& state, const std::filesystem::path& movie) {
    std::lock_guard lock(mutex_);
    auto found = find(state, movie);
    if (found == jobs_.end() || found->second.phase != Phase::aligned) return std::nullopt;
    return Ready{found->second.media, found->second.given_up};
}

void Aligner::forget(const AppState& state, const std::filesystem::path& movie) {
    std::lock_guard lock(mutex_);
    if (auto found = find(state, movie); found != jobs_.end()) jobs_.erase(found);
}

bool Aligner::wait_for(const std::shared_ptr<StopWaiter>& waiter, const AppState& state,
                       const std::filesystem::path& movie, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (waiter->answer || waiter->kept) return true;
        const bool another_first = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& job) {
            return job.first != Key{&state, movie} &&
                   (job.second.phase == Phase::running || job.second.phase == Phase::entering);
        });
        if (another_first || Clock::now() >= until) {
            waiter->listening = false;
            return false;
        }
        changed_.wait_until(lock, until);
    }
}

bool Aligner::wait_settled(const AppState& state, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    auto settled = [&] {
        return std::none_of(jobs_.begin(), jobs_.end(), [&](const auto& job) {
            if (job.first.first != &state || !job.second.from_stop) return false;
            const Job& held = job.second;
            return held.phase == Phase::running || held.phase == Phase::entering ||
                   (held.phase == Phase::queued && held.next_run <= until);
        });
    };
    return changed_.wait_until(lock, until, settled);
}

// The job of `movie` for `state`; a job of a state that is gone (its address may be
// another's now) is dropped.
std::map<Aligner::Key, Aligner::Job>::iterator Aligner::find(const AppState& state,
                                                             const std::filesystem::path& movie) {
    auto found = jobs_.find(Key{&state, movie});
    if (found != jobs_.end() && found->second.state.expired()) {
        jobs_.erase(found);
        return jobs_.end();
    }
    return found;
}

// Tells a stop that still listens; false when none does.
bool Aligner::answer_stop(Job& job, Result<nlohmann::json> answer) {
    if (!job.waiter || !job.waiter->listening) return false;
    job.waiter->answer = std::move(answer);
    job.waiter.reset();
    return true;
}

bool Aligner::tell_stop_kept(Job& job, std::string sentence) {
    if (!job.waiter || !job.waiter->listening) return false;
    job.waiter->kept = std::move(sentence);
    job.waiter.reset();
    return true;
}

void Aligner::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto due = jobs_.end();
        auto earliest = Clock::time_point::max();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (it->second.phase != Phase::queued && it->second.phase != Phase::retry) continue;
            if (due == jobs_.end() || it->second.next_run < due->second.next_run) due = it;
            earliest = std::min(earliest, it->second.next_run);
        }
        if (due == jobs_.end() || due->second.next_run > Clock::now()) {
            if (earliest == Clock::time_point::max()) changed_.wait(lock);
            else changed_.wait_until(lock, earliest);
            continue;
        }
        auto state = due->second.state.lock();
        if (!state) {
            jobs_.erase(due);
            continue;
        }
        const Key key = due->first;
        due->second.phase = Phase::running;
        lock.unlock();
        changed_.notify_all();
        align(state, key);
        lock.lock();
    }
}

// One attempt at a take: its side recordings in order, until one fails; then, when none
// is left, its import.
void Aligner::align(const std::shared_ptr<AppState>& state, const Key& key) {
    auto permit = state->activity.operation();
    std::unique_lock lock(mutex_);
    auto found = jobs_.find(key);
    if (found == jobs_.end()) return;
    Job* job = &found->second;
    if (!permit) {
        // An update installs: the take waits for it, not for a failure.
        job->phase = Phase::queued;
        job->next_run = Clock::now() + std::chrono::seconds(1);
        return;
    }
    capture::CapturedMedia media = job->media;
    std::vector<capture::SideTrack> tracks = job->tracks;
    std::vector<GivenUp> given_up = job->given_up;
    int failures = job->failures;
    lock.unlock();

    const auto limits = state->capture.lock()->limits();
    std::optional<std::string> failed;
    bool core_stops = false;
    while (!tracks.empty()) {
        const auto& side = tracks.front();
        auto aligned = capture::align_side_track(media, side, limits.align);
        if (aligned) {
            tracks.erase(tracks.begin());
            failures = 0;
            continue;
        }
        // The core's own stop kills ffmpeg: that is no failure of the recording, which
        // stays as it is, with its records, for the next start to align.
        if (process::shutting_down()) {
            core_stops = true;
            break;
        }
        // Every take, also one that ended with a failure, gives a side recording up only
        // after its third failure, and says so.
        if (++failures >= 3) {
            given_up.push_back({side.track, capture_tracks::side_file(media.path, side.track), aligned.error()});
            tracks.erase(tracks.begin());
            failures = 0;
            continue;
        }
        failed = aligned.error();
        break;
    }

    lock.lock();
    found = jobs_.find(key);
    if (found == jobs_.end()) return;
    job = &found->second;
    if (core_stops) {
        // Never run again by this process (no child starts any more).
        job->phase = Phase::queued;
        job->next_run = Clock::time_point::max();
        return;
    }
    job->media = media;
    job->tracks = tracks;
    job->given_up = given_up;
    job->failures = failures;
    if (failed) {
        job->phase = Phase::retry;
        job->failure = *failed;
        job->next_run = Clock::now() + limits.align_retry;
        const std::string sentence = side_tracks_wait_sentence(media.failure, media.path, job->sides, *failed);
        const bool answered = tell_stop_kept(*job, sentence);
        lock.unlock();
        changed_.notify_all();
        if (!answered) log_line(sentence);
        state->capture.lock()->waiting_take_changed(media.path, sentence);
        return;
    }
    job->phase = Phase::entering;
    lock.unlock();

    media.finished = nullptr;
    // The import's probes (ffprobe, thumbnails) run before take_imports, so that no
    // command waits for them; the lock covers the commit alone.
    read_owner_again(media);
    // A take kept out by its project's file is not probed while it waits.
    auto entered = [&]() -> Entered {
        if (auto settled = settled_already(*state, take_project(media.owner), media.path)) return std::move(*settled);
        auto probe = probe_take(*state, media);
        return enter_probed(*state, media, take_project(media.owner), std::move(probe));
    }();
    lock.lock();
    found = jobs_.find(key);
    if (found == jobs_.end()) return;
    job = &found->second;
    const bool done = entered || entered.error().why == NotImported::Why::unplayable;
    const bool answered = answer_stop(*job, take_answer(entered, media, given_up));
    if (done) jobs_.erase(key);
    else job->phase = Phase::aligned;
    lock.unlock();
    changed_.notify_all();
    if (answered) return;
    if (entered) tell_brought(*state, media, *entered, given_up);
    else if (entered.error().why == NotImported::Why::unplayable) {
        // The stop answered that the take follows: the status lists it as left out (the
        // probe marked it so), and a take that ended by itself says so in its own report.
        log_line(entered.error().sentence);
        state->capture.lock()->waiting_take_changed(media.path, entered.error().sentence);
    }
}

}  // namespace quorvelle::engine::takes
