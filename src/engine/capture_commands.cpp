#include "engine/capture_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "capture/capture_manager.h"
#include "capture_tracks/capture_tracks.h"
#include "common/log.h"
#include "common/sentence.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/params.h"
#include "engine/saved_path.h"
#include "media/probe.h"
#include "process/process.h"

namespace quorvelle::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Handlers that take their own permit answer this whatever the gate's reason.
Result<activity::Permit> capture_permit(AppState& state) {
    auto permit = state.activity.operation();
    if (!permit) return fail("An update is installing");
    return permit;
}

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

// The projects a take may enter, by where its own project can still be opened: from its
// saved file while that file holds it, and also while the file is only out of reach (a
// drive that is away, a folder that cannot be read: it may come back); from nowhere when
// it was never saved, or its file is certainly gone or now holds another project, and
// then the take goes into the project that is current rather than wait for what can
// never come.
struct Placement {
    TakeProject project;
    std::optional<std::string> out_of_reach;  // why its saved file cannot be reached now
};

Placement place(const capture::TakeOwner& owner) {
    if (owner.saved_file) {
        auto reach = project_file_reach(*owner.saved_file, owner.project_id, owner.saved_file_device);
        switch (reach.kind) {
            case ProjectFileReach::Kind::holds:
                return {{owner.project_id, TakeProject::Enters::own_saved, owner.saved_file}, std::nullopt};
            case ProjectFileReach::Kind::may_come_back:
                return {{owner.project_id, TakeProject::Enters::own_saved, owner.saved_file}, std::move(reach.reason)};
            case ProjectFileReach::Kind::gone: break;
        }
        return {{owner.project_id, TakeProject::Enters::current}, std::nullopt};
    }
    if (owner.file_unknown) return {{owner.project_id, TakeProject::Enters::own}, std::nullopt};
    return {{owner.project_id, TakeProject::Enters::current}, std::nullopt};
}

TakeProject take_project(const capture::TakeOwner& owner) { return place(owner).project; }

// One take enters a project at a time: the stop's import, the collection of a take that
// ended by itself, the look for left takes and the aligner's import commit one after the
// other. Held only for a take's commit (the check that it is not in yet and the write of
// its project), never while a movie is probed or ffmpeg aligns: no command waits for
// those. Taken before the capture lock, never after it.
std::mutex& take_imports() {
    static std::mutex imports;
    return imports;
}

// Guards the owner records between a rewrite (a project saved or opened names its file in
// the records of its takes) and their removal once a take is in, so that a rewrite never
// brings back the records of a take already imported. Taken after take_imports, and with
// no other lock held.
std::mutex& take_records() {
    static std::mutex records;
    return records;
}

// A take one import has in hand, from before its probes until its commit is done: the
// probes run without take_imports, and another import that meets the take meanwhile
// leaves it to this one rather than read, cut back or bring it in a second time. The
// stop and the collection of an ended take claim the running take under the capture lock,
// before it stops being the running one, so that no look ever sees it unclaimed.
class Claim {
public:
    // None when another import has the take in hand.
    static std::optional<Claim> take(const std::filesystem::path& movie) {
        std::lock_guard lock(mutex());
        if (!held().insert(movie).second) return std::nullopt;
        return Claim(movie);
    }
    Claim(Claim&& other) noexcept : movie_(std::exchange(other.movie_, std::nullopt)) {}
    Claim& operator=(Claim&& other) noexcept {
        if (this != &other) {
            let_go();
            movie_ = std::exchange(other.movie_, std::nullopt);
        }
        return *this;
    }
    ~Claim() { let_go(); }

private:
    explicit Claim(std::filesystem::path movie) : movie_(std::move(movie)) {}
    void let_go() {
        if (!movie_) return;
        std::lock_guard lock(mutex());
        held().erase(*movie_);
        movie_.reset();
    }
    static std::mutex& mutex() {
        static std::mutex guard;
        return guard;
    }
    static std::set<std::filesystem::path>& held() {
        static std::set<std::filesystem::path> movies;
        return movies;
    }
    std::optional<std::filesystem::path> movie_;
};

void forget_records(const std::filesystem::path& movie) {
    std::lock_guard records(take_records());
    capture::forget_left_take(movie);
}

// Takes that could not enter their project (its autosave could not be written), with the
// room the data folder had then and why: a later look tries again only once there is
// more, so a status asked every second on a full disk does not probe and import each time.
struct RoomWait {
    std::uintmax_t room = 0;
    std::string why;
};
struct WaitingForRoom {
    std::mutex mutex;
    std::map<std::filesystem::path, RoomWait> takes;
};
WaitingForRoom& waiting_for_room() {
    static WaitingForRoom waiting;
    return waiting;
}

std::uintmax_t room_in(const std::filesystem::path& folder) {
    std::error_code ec;
    auto space = std::filesystem::space(folder, ec);
    return ec ? 0 : space.available;
}

// Whether a take kept out by a full disk is still to be left alone (no more room since).
bool still_no_room(AppState& state, const std::filesystem::path& movie) {
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    auto found = waiting.takes.find(movie);
    return found != waiting.takes.end() && room_in(state.data_dir) <= found->second.room;
}

std::optional<std::string> room_reason(const std::filesystem::path& movie) {
    auto& waiting = waiting_for_room();
    std::lock_guard lock(waiting.mutex);
    auto found = waiting.takes.find(movie);
    if (found == waiting.takes.end()) return std::nullopt;
    return found->second.why;
}

// A text of another program (ffmpeg's ends with a line feed) as a clause in a sentence.
std::string as_clause(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
    return text;
}

// The answer for a take that was kept through a failure: the reason, then the outcome.
std::string kept_sentence(const std::string& reason) {
    return without_period(reason) + "; the take was kept and added to the project.";
}

// The start of a sentence about a kept take: the reason first, when there is one.
std::string the_take(const std::optional<std::string>& reason) {
    return reason ? without_period(*reason) + "; the take" : std::string("The take");
}

// The answer for a take whose own project can no longer be opened, so that it went into
// the project that is open now.
std::string elsewhere_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                               const std::string& project_name) {
    const std::string take = reason ? without_period(*reason) + "; the take at " : std::string("The take at ");
    const std::string own = project_name.empty() ? "its own project" : "its own project (" + project_name + ")";
    return take + movie.string() + " was added to the open project because " + own + " can no longer be opened.";
}

// The side recordings a take has, as the sentences about it name them.
struct SideNames {
    std::string text = "side recordings";  // "microphone recording", "webcam recording", or both
    bool plural = true;
};

SideNames side_names(const std::vector<capture::SideTrack>& tracks) {
    if (tracks.size() == 1) return {tracks.front().track + " recording", false};
    if (tracks.size() == 2) return {tracks[0].track + " and " + tracks[1].track + " recordings", true};
    return {};
}

// The answer for a take whose side recordings failed to align: it stays out of the
// project, with its records and side files, until a later attempt aligns them.
std::string side_tracks_wait_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                                      const SideNames& sides, const std::string& why) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project once its " +
           sides.text + (sides.plural ? " are" : " is") + " aligned; it is tried again (" + as_clause(why) + ").";
}

// The answer for a take whose side recordings are being aligned in the background.
std::string aligning_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const SideNames& sides) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project once its " +
           sides.text + (sides.plural ? " are" : " is") + " aligned.";
}

// The answer for a take that waits while another project is current.
std::string take_waits_sentence(const std::optional<std::string>& reason = std::nullopt) {
    return the_take(reason) + " is kept and will be added to its project when that project is opened.";
}

// The answer for a take that could not enter the project yet (its autosave could not be
// written): where it waits, and why.
std::string waiting_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                             const std::string& why) {
    return the_take(reason) + " is kept at " + movie.string() + " and is added to the project once it can be saved (" +
           without_period(why) + ").";
}

// A side recording that failed to align three times: the take went in without it.
struct GivenUp {
    std::string track;
    std::string side_file;
    std::string why;
};

// The answer for a take that entered its project without side recordings that would not
// align; they stay on disk.
std::string given_up_sentence(const std::optional<std::string>& reason, const std::filesystem::path& movie,
                              const std::vector<GivenUp>& given_up) {
    const std::string start = reason ? without_period(*reason) + "; the take at " : std::string("The take at ");
    std::string tracks, whys, files;
    for (const auto& side : given_up) {
        tracks += (tracks.empty() ? "" : " and ") + side.track;
        whys += (whys.empty() ? "" : "; ") + as_clause(side.why);
        files += (files.empty() ? "" : " and ") + side.side_file;
    }
    const bool one = given_up.size() == 1;
    return start + movie.string() + " was added to the project without its " + tracks +
           (one ? " recording (" : " recordings (") + whys + (one ? "), which stays at " : "), which stay at ") + files +
           ".";
}

bool in_project(const model::Project& project, const std::filesystem::path& movie) {
    for (const auto& source : project.sources) {
        std::error_code ec;
        if (std::filesystem::equivalent(source.path, movie, ec)) return true;
    }
    return false;
}

// Where a take stands against the current project.
enum class Standing { not_its_project, already_in, comes_in };

Standing standing(AppState& state, const TakeProject& project, const std::filesystem::path& movie) {
    const auto published = state.history.view();
    if (!admits(project, published->project, published->project_path)) return Standing::not_its_project;
    if (!in_project(published->project, movie)) return Standing::comes_in;
    // In the project shown, but not yet in its saved file (kept in the autosave while the
    // file is out of reach or changed): it waits, records and all, for the file to hold it.
    if (published->project_path && published->saved_file_notice) return Standing::not_its_project;
    return Standing::already_in;
}

// Why a take did not come in, and whether a later look may still bring it in.
struct NotImported {
    enum class Why {
        unplayable,       // the movie does not play, or disagrees with its clock: left alone
        waits_for_room,   // the movie plays, only the project could not take it yet
        not_its_project,  // another project is current: the take waits for its own
        aligning,         // its side recordings are aligned in the background; it follows
        sides_wait,       // a side recording that plays failed to align: tried again later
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
// it is in already (its records are then only left over). Nothing when it comes in.
std::optional<Entered> settled_already(AppState& state, const TakeProject& project, const std::filesystem::path& movie) {
    switch (standing(state, project, movie)) {
        case Standing::not_its_project:
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        case Standing::already_in:
            forget_records(movie);
            return Brought{nlohmann::json::object(), false};
        case Standing::comes_in: break;
    }
    return std::nullopt;
}

// How long the movie of a take that failed or was killed plays; one that does not play
// is left alone by this process.
std::expected<double, NotImported> movie_length(AppState& state, const std::filesystem::path& movie) {
    auto metadata = media::probe_metadata(movie);
    const bool plays = metadata && !metadata->audio_only && metadata->stream_duration && *metadata->stream_duration > 0;
    if (plays) return *metadata->stream_duration;
    state.capture.lock()->leave_alone(movie);
    return std::unexpected(NotImported{NotImported::Why::unplayable,
                                       "The recording at " + movie.string() + " does not play: " +
                                           (metadata ? std::string("it holds no video.") : metadata.error())});
}

// What a take's files are found to be before take_imports is taken: the probes and
// thumbnails of its movie and aligned side files (ffprobe and ffmpeg run), and, when they
// fail, whether the movie is the reason (it does not play, or a finished take's movie
// disagrees with its clock: the take is then left alone by this process).
using Probed = std::expected<ProbedRecording, RecordingNotAdded>;
struct TakeProbe {
    Probed probed;
    std::optional<NotImported> unplayable;
};

TakeProbe probe_take(AppState& state, const capture::CapturedMedia& media) {
    // The probes do not depend on the project; the commit checks that.
    TakeProbe probe{probe_recording(state, to_recording(media, TakeProject{})), std::nullopt};
    if (probe.probed || media.unfinished || media.failure) return probe;
    // A finished take whose clock disagrees with its movie stays as it is, whatever a
    // later look does.
    auto length = movie_length(state, media.path);
    if (!length) probe.unplayable = std::move(length.error());
    else if (std::fabs(*length - media.duration) > 0.01) {
        state.capture.lock()->leave_alone(media.path);
        probe.unplayable = NotImported{NotImported::Why::unplayable, probe.probed.error().sentence};
    }
    return probe;
}

// Commits a probed take whose side recordings are aligned (or that has none) into a
// project it may enter, and removes its records once it is there. Called under
// take_imports, which it needs for this alone: the take's standing is looked at again
// here, since another import may have brought it in, or another project been put in
// place, while it was probed. While another project is current the take and its records
// are left as they are. When the movie plays but the import fails (the autosave cannot be
// written on a full disk), the records stay and a later look brings the take in; a movie
// that does not play is left alone by this process.
Entered enter(AppState& state, const capture::CapturedMedia& media, const TakeProject& project, TakeProbe probe) {
    const auto movie = media.path;
    if (auto settled = settled_already(state, project, movie)) return std::move(*settled);
    const auto recording = to_recording(media, project);
    auto imported = probe.probed ? commit_recording(state, recording, std::move(*probe.probed))
                                 : std::expected<nlohmann::json, RecordingNotAdded>(std::unexpected(probe.probed.error()));
    if (!imported) {
        if (imported.error().why == RecordingNotAdded::Why::not_its_project)
            return std::unexpected(NotImported{NotImported::Why::not_its_project, take_waits_sentence()});
        if (probe.unplayable) return std::unexpected(std::move(*probe.unplayable));
        {
            auto& waiting = waiting_for_room();
            std::lock_guard lock(waiting.mutex);
            waiting.takes[movie] = {room_in(state.data_dir), imported.error().sentence};
        }
        return std::unexpected(NotImported{NotImported::Why::waits_for_room, imported.error().sentence});
    }
    {
        auto& waiting = waiting_for_room();
        std::lock_guard lock(waiting.mutex);
        waiting.takes.erase(movie);
    }
    // The commit wrote the project (and its saved file, when it has one; a project that
    // has a saved file is entered only while open from it): the take is in a project that
    // opens again, for good, and its records can go. Should the saved file have refused
    // the write after all (changed at that very moment), the take is in the autosave
    // alone: its records stay until the file holds it.
    if (!imported->contains("savedFileNotice")) forget_records(movie);
    const bool elsewhere = (*imported)["project"].value("id", std::string()) != project.project_id;
    return Brought{std::move(*imported), elsewhere};
}

// Whether two records of a take send it to the same place.
bool same_place(const capture::TakeOwner& a, const capture::TakeOwner& b) {
    return a.project_id == b.project_id && a.saved_file == b.saved_file && a.file_unknown == b.file_unknown &&
           a.saved_file_device == b.saved_file_device;
}

// Commits a probed take (see enter) under take_imports, taken here. The take's record is
// read again first: a project saved or opened while the take was probed may have named its
// file there, and the take then goes where the record now says.
Entered enter_probed(AppState& state, capture::CapturedMedia& media, TakeProject project, TakeProbe probe) {
    std::lock_guard imports(take_imports());
    const auto before = media.owner;
    if (auto owner = capture::read_take_owner(media.path)) media.owner = std::move(*owner);
    if (!same_place(before, media.owner)) project = place(media.owner).project;
    return enter(state, media, project, std::move(probe));
}

// The answer for a take that ended (stopped, failed or killed) and was handed to bring_in.
Answer take_answer(Entered imported, const capture::CapturedMedia& media, const std::vector<GivenUp>& given_up = {}) {
    if (!imported) {
        switch (imported.error().why) {
            case NotImported::Why::waits_for_room:
                return fail(waiting_sentence(media.failure, media.path, imported.error().sentence));
            case NotImported::Why::not_its_project: return fail(take_waits_sentence(media.failure));
            // Said whole where the take was handed to the aligner.
            case NotImported::Why::aligning:
            case NotImported::Why::sides_wait: return fail(imported.error().sentence);
            case NotImported::Why::unplayable: return fail(imported.error().sentence);
        }
    }
    if (imported->elsewhere) return fail(elsewhere_sentence(media.failure, media.path, media.owner.project_name));
    if (!given_up.empty()) return fail(given_up_sentence(media.failure, media.path, given_up));
    if (media.failure) return fail(kept_sentence(*media.failure));
    return std::move(imported->view);
}

// What is said about a take that came in on its own (a look, the aligner), when no
// command answers for it: on standard error and by the status until the next take.
void tell_brought(AppState& state, const capture::CapturedMedia& media, const Brought& brought,
                  const std::vector<GivenUp>& given_up) {
    std::optional<std::string> said;
    if (!given_up.empty()) said = given_up_sentence(media.failure, media.path, given_up);
    else if (brought.elsewhere) said = elsewhere_sentence(std::nullopt, media.path, media.owner.project_name);
    if (said) log_line(*said);
    auto manager = state.capture.lock();
    // A take that ended by itself and waited: the status now says what was kept.
    const bool was_waiting = manager->left_take_imported(media.path, brought.elsewhere);
    if (!said || manager->running_movie()) return;
    // A side recording given up is said in any case; a take that went elsewhere, unless
    // the waiting take's own sentence already says so.
    if (!given_up.empty() || !was_waiting) manager->report_ended(*said);
}

// The take's owner as its record says now: a save or an opening since the take started
// may have named the project's file there.
void read_owner_again(capture::CapturedMedia& take) {
    if (auto owner = capture::read_take_owner(take.path)) take.owner = std::move(*owner);
}

// ---- the aligner ----

// A stop that waits a moment for its own take's side recordings: what it answers, once
// the aligner knows. Guarded by the aligner's lock.
struct StopWaiter {
    bool listening = true;
    std::optional<Answer> answer;     // the take's outcome, once it entered (or could not)
    std::optional<std::string> kept;  // or: kept out while its side recordings are tried again, and why
};

// Side recordings are aligned here, on a thread of its own and one take at a time,
// outside every lock a command takes: ffmpeg may run for minutes per track, and no
// command waits for it. A take whose alignment fails is tried again at most once per
// align_retry; the third failure of a side recording gives it up and the take enters its
// project without it (the side file stays on disk). An aligned take enters through the
// same import as any other, holding take_imports only for that.
class Aligner {
public:
    enum class Phase {
        queued,    // waits for its turn
        running,   // ffmpeg runs for it
        retry,     // failed; runs again at next_run
        entering,  // aligned; the aligner imports it now
        aligned,   // aligned; its project was not current, a look brings it in
    };
    struct Seen {
        Phase phase;
        std::string failure;  // the last failure's reason
        SideNames sides;      // the side recordings it was handed with
    };
    // An aligned take taken out for a look to bring in.
    struct Ready {
        capture::CapturedMedia media;
        std::vector<GivenUp> given_up;
    };

    static Aligner& one() {
        static Aligner* aligner = new Aligner();  // its thread runs for the life of the process
        return *aligner;
    }

    void add(const std::shared_ptr<AppState>& state, capture::CapturedMedia media,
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
            job.waiter = std::move(waiter);
            jobs_.insert_or_assign(std::move(key), std::move(job));
        }
        changed_.notify_all();
    }

    std::optional<Seen> seen(const AppState& state, const std::filesystem::path& movie) {
        std::lock_guard lock(mutex_);
        auto found = find(state, movie);
        if (found == jobs_.end()) return std::nullopt;
        return Seen{found->second.phase, found->second.failure, found->second.sides};
    }

    std::optional<Ready> ready(const AppState& state, const std::filesystem::path& movie) {
        std::lock_guard lock(mutex_);
        auto found = find(state, movie);
        if (found == jobs_.end() || found->second.phase != Phase::aligned) return std::nullopt;
        return Ready{found->second.media, found->second.given_up};
    }

    void forget(const AppState& state, const std::filesystem::path& movie) {
        std::lock_guard lock(mutex_);
        if (auto found = find(state, movie); found != jobs_.end()) jobs_.erase(found);
    }

    // Whether the stop heard of its take by `until` (then `waiter` holds what); false when
    // it did not, or when another take aligns first (its answer would wait for that one).
    bool wait_for(const std::shared_ptr<StopWaiter>& waiter, const AppState& state, const std::filesystem::path& movie,
                  Clock::time_point until) {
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

private:
    using Key = std::pair<const AppState*, std::filesystem::path>;
    struct Job {
        std::weak_ptr<AppState> state;
        capture::CapturedMedia media;              // its aligned side files set as they come
        std::vector<capture::SideTrack> tracks;    // still to align, in order
        SideNames sides;                           // all it was handed with
        std::vector<GivenUp> given_up;
        int failures = 0;                          // of the first track still to align
        std::string failure;                       // the last failure's reason
        Clock::time_point next_run;
        Phase phase = Phase::queued;
        std::shared_ptr<StopWaiter> waiter;
    };

    Aligner() { std::thread([this] { run(); }).detach(); }

    // The job of `movie` for `state`; a job of a state that is gone (its address may be
    // another's now) is dropped.
    std::map<Key, Job>::iterator find(const AppState& state, const std::filesystem::path& movie) {
        auto found = jobs_.find(Key{&state, movie});
        if (found != jobs_.end() && found->second.state.expired()) {
            jobs_.erase(found);
            return jobs_.end();
        }
        return found;
    }

    // Tells a stop that still listens; false when none does.
    bool answer_stop(Job& job, Answer answer) {
        if (!job.waiter || !job.waiter->listening) return false;
        job.waiter->answer = std::move(answer);
        job.waiter.reset();
        return true;
    }
    bool tell_stop_kept(Job& job, std::string sentence) {
        if (!job.waiter || !job.waiter->listening) return false;
        job.waiter->kept = std::move(sentence);
        job.waiter.reset();
        return true;
    }

    void run() {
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

    // One attempt at a take: its side recordings in order, until one fails; then, when
    // none is left, its import.
    void align(const std::shared_ptr<AppState>& state, const Key& key) {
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
            // Every take, also one that ended with a failure, gives a side recording up
            // only after its third failure, and says so.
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
        auto probe = probe_take(*state, media);
        auto entered = enter_probed(*state, media, take_project(media.owner), std::move(probe));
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
        else if (entered.error().why == NotImported::Why::unplayable) log_line(entered.error().sentence);
    }

    std::mutex mutex_;  // guards jobs_ and the stop waiters; taken after take_imports
    std::condition_variable changed_;
    std::map<Key, Job> jobs_;
};

// Brings one take into a project it may enter (see place). Its side recordings are
// aligned in the background (Aligner): the take then follows, and this answers
// `aligning` (`waiter`, when given, hears the outcome). A take the recorder did not
// finish takes its movie's own length and keeps the side recordings that can be cut
// back to a playable file. Called with the take claimed and without take_imports: its
// probes run first, and take_imports covers its commit alone (enter_probed).
Entered bring_in(const std::shared_ptr<AppState>& state, capture::CapturedMedia media, const TakeProject& project,
                 std::shared_ptr<StopWaiter> waiter = nullptr) {
    const auto movie = media.path;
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

// A take whose recorder ended by itself (a stop signal, a failure mid-take, a kill) is
// imported as soon as it is seen; status and stop then say what became of it. Only its
// commit waits for another take's.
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
                                            elsewhere_sentence(take.failure, take.path, take.owner.project_name));
    else state->capture.lock()->report_ended(answer ? kept : answer.error());
}

// Where a waiting take's project can be opened, for the log and the status.
std::string project_named(const capture::TakeOwner& owner) {
    std::string text = owner.project_name.empty() ? "its project" : "its project \"" + owner.project_name + "\"";
    if (owner.saved_file) text += " (" + *owner.saved_file + ")";
    return text;
}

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
    for (auto& take : capture::left_takes(recordings, running)) {
        // Claimed before anything about the take is looked at: another import may have
        // brought it in (or handed it to the aligner) since it was listed.
        const auto claim = Claim::take(take.movie);
        if (!claim) continue;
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
            auto probe = probe_take(*state, media);
            imported = enter_probed(*state, media, placement.project, std::move(probe));
            if (imported || imported.error().why == NotImported::Why::unplayable) aligner.forget(*state, take.movie);
        } else {
            if (held) continue;
            auto read = capture::take_from_left(take);
            if (!read) {
                // Its records are kept: the movie is named and left for the user.
                state->capture.lock()->leave_alone(take.movie);
                log_line("A recording could not be imported (" + read.error() + "); it is at " + take.movie.string());
                continue;
            }
            media = *read;
            imported = bring_in(state, std::move(*read), placement.project);
        }
        if (!imported) {
            const auto why = imported.error().why;
            if (why == NotImported::Why::unplayable || (look == Look::at_start_up && why == NotImported::Why::waits_for_room))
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

// The takes that wait for their project, as capture.status lists them.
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

}  // namespace

std::optional<nlohmann::json> import_left_takes(const std::shared_ptr<AppState>& state) {
    // A take whose recorder ended while nobody asked is one of them: it would otherwise
    // wait, as the running one, for a status to see its end.
    collect_ended_take(state);
    return look_for_left_takes(state, Look::at_command);
}

void name_saved_file(const std::shared_ptr<AppState>& state, const std::string& project_id,
                     const std::string& project_name, const std::optional<std::string>& previous,
                     const std::string& saved_file) {
    const auto recordings = state->capture.lock()->recordings_dir();
    std::lock_guard records(take_records());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".owner.json";
        if (!name.ends_with(suffix)) continue;
        const std::filesystem::path movie = it->path().parent_path() / name.substr(0, name.size() - suffix.size());
        auto owner = capture::read_take_owner(movie);
        if (!owner || owner->project_id != project_id) continue;
        // Only the takes of the file saved from follow it.
        const bool its_file = owner->saved_file ? previous && same_saved_file(*owner->saved_file, *previous)
                                                : !previous;
        if (!its_file) continue;
        owner->project_name = project_name;
        owner->saved_file = saved_file;
        owner->file_unknown = false;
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
        std::vector<std::filesystem::path> finishing;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            constexpr std::string_view suffix = ".owner.json";
            if (!name.ends_with(suffix)) continue;
            std::filesystem::path movie = it->path().parent_path() / name.substr(0, name.size() - suffix.size());
            if (capture::recorder_holds(movie)) finishing.push_back(movie);
        }
        if (finishing.empty()) return;
        // A recorder of an earlier core still finishes its take: look again once it is done.
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (std::any_of(finishing.begin(), finishing.end(), capture::recorder_holds)) continue;
            if (auto state = weak.lock()) (void)look_for_left_takes(state, Look::at_start_up);
            return;
        }
    }).detach();
    return looked;
}

Answer capture_devices(const std::shared_ptr<AppState>&, Params&) { return capture::devices(); }

Answer capture_sources(const std::shared_ptr<AppState>&, Params&) { return capture::sources(); }

Answer capture_open_settings(const std::shared_ptr<AppState>&, Params& params) {
    auto permission = TRY(string(params, "permission"));
    return capture::open_settings(permission);
}

Answer capture_status(const std::shared_ptr<AppState>& state, Params&) {
    // A take another command brings in is left to it: the status waits at most for the
    // commit of another take, never for its probes.
    collect_ended_take(state);
    (void)look_for_left_takes(state, Look::at_command);
    auto status = state->capture.lock()->status();
    if (auto waiting = waiting_takes(*state); !waiting.empty()) status["waitingTakes"] = std::move(waiting);
    return status;
}

Answer capture_prepare(const std::shared_ptr<AppState>& state, Params& params) {
    auto permit = TRY(capture_permit(*state));
    const auto& given = params;
    capture::milliseconds limit{};
    auto attempt = [&] {
        auto manager = state->capture.lock();
        limit = manager->limits().selection;
        return manager->begin_prepare(given);
    }();
    if (!attempt) return fail(attempt.error());
    // The lock is free while the user chooses, so status, cancel and start can run.
    auto selected = attempt->wait(limit);
    return state->capture.lock()->finish_prepare(std::move(*attempt), std::move(selected));
}

Answer capture_start(const std::shared_ptr<AppState>& state, Params& params) {
    collect_ended_take(state);
    (void)import_left_takes(state);
    auto permit = TRY(capture_permit(*state));
    // The project the take is for and where it is saved: should the take outlive this
    // project, it waits for that file, and only while the file holds the project.
    const auto published = state->history.view();
    const capture::TakeOwner owner{published->project.id, published->project.name, published->project_path, false,
                                   std::nullopt};
    return state->capture.lock()->start(params, owner);
}

Answer capture_stop(const std::shared_ptr<AppState>& state, Params&) {
    auto permit = state->activity.operation();
    if (!permit) return fail(permit.error());
    capture::CapturedMedia take;
    auto waiter = std::make_shared<StopWaiter>();
    // Set when the take is kept out while its side recordings align: the stop succeeded,
    // and this says where the take is and when it follows.
    std::optional<std::string> kept;
    // The take is in this stop's hand from before it stops running until its import is
    // done, so that no look brings it in meanwhile.
    std::optional<Claim> claim;
    auto answer = [&]() -> std::optional<Answer> {
        auto media = [&] {
            auto manager = state->capture.lock();
            if (auto running = manager->running_movie()) claim = Claim::take(*running);
            // Seen gone before this stop asked for its end (and not collected, as an
            // update was installing): the status said it ended, and so does this answer.
            const bool ended_before = manager->running_take_ended();
            auto stopped = manager->stop();
            if (stopped && ended_before && !stopped->failure) stopped->failure = capture::stopped_from_outside;
            return stopped;
        }();
        if (!media) return fail(media.error());
        // A take that failed while recording (or whose recorder was killed) is imported
        // all the same; the answer then says why it ended and that it was kept.
        take = std::move(*media);
        read_owner_again(take);
        auto imported = bring_in(state, take, take_project(take.owner), waiter);
        if (!imported && imported.error().why == NotImported::Why::aligning) {
            kept = std::move(imported.error().sentence);
            return std::nullopt;
        }
        return take_answer(std::move(imported), take);
    }();
    claim.reset();
    if (!answer) {
        // Its side recordings align in the background. A quick alignment is still part of
        // the stop, which then answers the project with the take in it; a long one (or one
        // behind another take's) is not waited for: the take follows, listed as aligning.
        const auto in_stop = state->capture.lock()->limits().align_in_stop;
        if (Aligner::one().wait_for(waiter, *state, take.path, Clock::now() + in_stop)) {
            if (waiter->kept) kept = std::move(waiter->kept);
            else {
                answer = std::move(waiter->answer);
                kept.reset();
            }
        }
    }
    // Takes waiting for this project (one a full disk kept out earlier) come in too; a
    // successful answer then shows them.
    auto later = import_left_takes(state);
    if (!answer) {
        // The take is kept and follows on its own: the project as it is now, with the
        // sentence as a message and the take among the waiting ones.
        nlohmann::json view = TRY(to_value(*state->history.view()));
        view["message"] = *kept;
        if (auto waiting = waiting_takes(*state); !waiting.empty()) view["waitingTakes"] = std::move(waiting);
        return view;
    }
    if (*answer && later) return std::move(*later);
    return std::move(*answer);
}

Answer capture_cancel(const std::shared_ptr<AppState>& state, Params&) { return state->capture.lock()->cancel(); }

Answer capture_preview(const std::shared_ptr<AppState>& state, Params& params) {
    auto permit = TRY(capture_permit(*state));
    const auto& given = params;
    capture::milliseconds limit{};
    auto attempt = [&]() -> Result<capture::preview::PreviewAttempt> {
        auto manager = state->capture.lock();
        limit = manager->limits().preview;
        auto status = manager->status();
        if (status["recording"] == true || status.value("selecting", false)) {
            return fail("Preview unavailable during recording or selection");
        }
        return manager->previews().begin(given);
    }();
    if (!attempt) return fail(attempt.error());
    auto reply = attempt->wait(limit);
    return state->capture.lock()->previews().finish(attempt->attempt_id(), std::move(reply));
}

Answer capture_preview_cancel(const std::shared_ptr<AppState>& state, Params& params) {
    std::optional<std::string> request_id;
    if (params.is_object()) {
        auto given = params.find("requestId");
        if (given != params.end() && given->is_string()) request_id = given->get<std::string>();
    }
    state->capture.lock()->previews().cancel_if(request_id);
    return nlohmann::json{{"cancelled", true}};
}

}  // namespace quorvelle::engine
