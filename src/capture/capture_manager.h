#pragma once
// Recording control: the one owner of the recorder processes and of the folder that
// receives new takes ("recordings" in the data directory).
//
// A take is recorded in one of two ways. Two-step: begin_prepare starts the recorder's
// target selection, the request waits (without the capture lock) for "selected", and
// finish_prepare keeps the recorder as the prepared target; start with its selectionId
// then sends the start line. Direct: start without selectionId runs the recorder with
// every option on its command line. Either way stop ends the take and reads its cursor
// file; the engine aligns the microphone and webcam side files (in the background,
// outside every lock a command takes, as ffmpeg may take minutes) and imports the result.
//
// The manager holds at most one pending selection, one prepared target, one start that
// waits for "ready", one running recording, one stop that waits for "finished" and one
// live preview. Callers hold the application's capture lock around every call; the
// waits on the recorder are made without it (CaptureSelectionAttempt::wait,
// StartAttempt::wait, StopAttempt::wait, preview::PreviewAttempt::wait), so status,
// cancel and the looks for waiting takes answer while the recorder starts or finishes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/preview.h"
#include "capture/recorder.h"
#include "common/result.h"
#include "model/project.h"

namespace quorvelle::capture {

// The project a take was recorded for, as its owner record beside the movie names it.
struct TakeOwner {
    std::string project_id;    // "" when no record names one
    std::string project_name;  // as it was when the record was last written
    // The project's saved file as last known (set when the take started, and again each
    // time the project is saved or opened from a file): the take waits for it only while
    // that file exists and holds the project.
    std::optional<std::string> saved_file;
    // A record of an earlier build that says its project was written but names no file:
    // the take waits for its own project, wherever that is.
    bool file_unknown = false;
    // The device of the saved file's folder when the record was written (none in records
    // of earlier builds): a folder seen later on another device is a drive that is away,
    // not a project that is gone.
    std::optional<std::uint64_t> saved_file_device;
    // The project was never written when the take started (a fresh core's untitled project
    // before its first edit): no restart opens it again, and the take comes into the project
    // open then without being said to have gone elsewhere.
    bool never_written = false;
};
// A finished take as the engine's import receives it.
struct CapturedMedia {
    std::filesystem::path path;
    double duration = 0;  // seconds, from the recorder's "finished" event (0 when unfinished)
    std::vector<model::CursorPoint> cursor;
    std::optional<std::filesystem::path> microphone;  // the aligned side files
    std::optional<std::filesystem::path> webcam;
    // A take that failed while recording but left a playable movie: the recorder's
    // sentence for what failed. The take is still imported; the sentence is for the user.
    std::optional<std::string> failure;
    // The recorder ended without "finished" (it was killed): the movie, cut back to its
    // last whole fragment, is the take as far as it plays, and its own length (a probe's)
    // is the take's. Its side recordings are looked at once that length is known
    // (side_tracks_to_align); the cursor file when there is one.
    bool unfinished = false;
    TakeOwner owner;
    // The recorder's "finished" object while the side tracks it names are still to be
    // aligned (side_tracks_to_align, align_side_track); null for an unfinished take and once aligned.
    nlohmann::json finished;
};

// What the take's answers say failed when the recorder gave no sentence of its own.
inline constexpr const char* recorder_killed = "The recorder ended before it could finish the take";
inline constexpr const char* stopped_from_outside = "The recorder was stopped from outside Quorvelle";

// The waiting side of a target selection, held by the capture.prepare request.
class CaptureSelectionAttempt {
public:
    // The "selected" event; "Capture selection cancelled." when the manager cancelled
    // (or dropped) the selection, "Capture selection timed out." after `limit`, or the
    // recorder's own failure. Never kills the recorder.
    Result<nlohmann::json> wait(milliseconds limit);

    const std::string& selection_id() const { return selection_id_; }

private:
    friend class CaptureManager;
    CaptureSelectionAttempt(LineReader lines, std::string selection_id, CancelReceiver cancel)
        : lines_(std::move(lines)), selection_id_(std::move(selection_id)), cancel_(std::move(cancel)) {}

    LineReader lines_;
    std::string selection_id_;
    CancelReceiver cancel_;
};

// The waiting side of a capture.start, held by the request while the lock is free.
class StartAttempt {
public:
    // The "ready" event; the start's cancelled sentence when the manager ended the start
    // (capture.cancel, a stop, a shutdown), its timed-out sentence after the limit, or the
    // recorder's own failure. Never kills the recorder (finish_start does).
    Result<nlohmann::json> wait();

private:
    friend class CaptureManager;
    StartAttempt(LineReader lines, std::string start_id, CancelReceiver cancel, milliseconds limit,
                 std::string timed_out, std::string cancelled)
        : lines_(std::move(lines)), start_id_(std::move(start_id)), cancel_(std::move(cancel)), limit_(limit),
          timed_out_(std::move(timed_out)), cancelled_(std::move(cancelled)) {}

    LineReader lines_;
    std::string start_id_;
    CancelReceiver cancel_;
    milliseconds limit_;
    std::string timed_out_;
    std::string cancelled_;
};

// A recording whose recorder runs (or ran) the take.
struct RunningCapture {
    RecorderProcess recorder;
    LineReader lines;
    std::filesystem::path path;
    std::string started_at;
    std::optional<std::string> failure;  // the first "error" event read so far
    TakeOwner owner;
    bool seen_ended = false;  // running_take_ended saw the recorder gone
};

// The waiting side of a capture.stop: the take left the manager ("stop" is written), and
// its recorder is waited for without the lock.
class StopAttempt {
public:
    // The take as CaptureManager::stop describes it. On failure a recorder that still
    // runs is let go (not killed): it may still be writing the movie the user wants.
    Result<CapturedMedia> wait();
    const std::filesystem::path& movie() const { return take_.path; }

private:
    friend class CaptureManager;
    StopAttempt(RunningCapture take, TimeLimits limits, std::optional<std::string> write_failure)
        : take_(std::move(take)), limits_(limits), write_failure_(std::move(write_failure)) {}

    RunningCapture take_;
    TimeLimits limits_;
    std::optional<std::string> write_failure_;
};

class CaptureManager {
public:
    // Sets the recordings folder to "recordings" in the data directory; creates nothing.
    explicit CaptureManager(const std::filesystem::path& data_dir, TimeLimits limits = {});

    const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
    const TimeLimits& limits() const { return limits_; }
    preview::PreviewManager& previews() { return previews_; }

    // {"recording": false} at rest; {"recording": false, "selecting": true} during a
    // selection; {"recording": false, "selection": {...}} with a prepared target;
    // {"recording": false, "starting": true} while a start waits for "ready";
    // {"recording": true, "startedAt": "..."} while recording; {"recording": false,
    // "stopping": true} while a stop waits for the recorder to finish; {"recording": false,
    // "error": "The screen recording stopped unexpectedly. ..."} when running_take_ended
    // saw the recorder of the running recording gone and its take could not be collected
    // (an update was installing), then the sentence report_ended gave. Whether the
    // recorder ended is running_take_ended's last answer, never a newer look, so a status
    // agrees with the check its caller made. First reaps an abandoned preview and
    // selection.
    nlohmann::json status();

    // Checks the parameters (`sourceType` "display" | "window" | "area", `sourceId`),
    // ends any preview, selection and prepared target, and starts the recorder's target
    // selection. The caller releases the lock, waits on the attempt, and relocks for
    // finish_prepare.
    Result<CaptureSelectionAttempt> begin_prepare(const nlohmann::json& params);

    // Keeps the selected recorder as the prepared target and answers the "selected"
    // event without `event`, with `selectionId`. A stale attempt (cancelled or replaced)
    // gives "Capture selection cancelled."; a failed wait kills the recorder and passes
    // the failure on.
    Result<nlohmann::json> finish_prepare(CaptureSelectionAttempt attempt, Result<nlohmann::json> waited);

    // Starts recording, the prepared target with `selectionId`, otherwise directly.
    // Answers {"recording": true, "startedAt": "..."}. A failed start kills and reaps
    // its recorder; nothing half-started stays in the manager. `owner` names the
    // project the take is for: it is written beside the movie, so a take that the
    // recorder finishes after this process died can be imported into it later.
    // begin_start, StartAttempt::wait and finish_start in one, the lock held throughout.
    Result<nlohmann::json> start(const nlohmann::json& params, const TakeOwner& owner = {});

    // The first half of start: checks the parameters, starts the recorder (or sends the
    // prepared one its start line) and keeps it as the start under way; the caller
    // releases the lock, waits on the attempt, and relocks for finish_start. While a
    // start or a stop is under way another start or a selection is refused with "A
    // recording is already in progress.".
    Result<StartAttempt> begin_start(const nlohmann::json& params, const TakeOwner& owner = {});
    // The recording begins when the wait saw "ready" and the start is still the one under
    // way; otherwise its recorder is killed and reaped (a start ended meanwhile was killed
    // by whoever ended it) and the wait's sentence is the answer.
    Result<nlohmann::json> finish_start(StartAttempt attempt, Result<nlohmann::json> ready);

    // Ends the running recording and returns the take, its side tracks still to be
    // aligned (align_side_track, in the background). The events the recorder has
    // already written are read whether or not "stop" could still be written (a recorder
    // that ended by a signal or a failure has said all it will). A take that ended with a
    // failure but left a playable movie is returned with `failure` set; one whose recorder
    // ended without "finished" but left a movie is returned unfinished. The recording
    // leaves the manager whatever the outcome; on failure its recorder is let go (not
    // killed) and every file it wrote stays on disk. The take's records stay beside the
    // movie (see LeftTake) until the engine has imported it. With nothing running, the
    // failure is the report of the take that ended by itself, else "There is no recording
    // in progress.". A start still waiting for "ready" is ended as cancel() ends it.
    // begin_stop, StopAttempt::wait and end_stop in one, the lock held throughout.
    Result<CapturedMedia> stop();

    // The first half of stop: takes the running recording out of the manager, writes
    // "stop", and keeps the take as the stop under way (status says "stopping") until
    // end_stop. The caller waits on the attempt without the lock.
    Result<StopAttempt> begin_stop();
    // The stop of `movie` is over (whatever its outcome).
    void end_stop(const std::filesystem::path& movie);

    // The take of a running recording whose recorder has ended by itself (a signal, a
    // failure mid-take), collected as stop() collects it; none when there is no such
    // recording. From then on, until the next start or selection, status() reports
    // {"recording": false, "error": ...} with the recorder's failure sentence (the
    // stopped-unexpectedly sentence when it gave none).
    std::optional<Result<CapturedMedia>> collect_ended_take();
    // Whether the recorder of the running recording has ended; status() answers by the
    // last result of this check.
    bool running_take_ended();

    // What status() (and a stop with nothing running) says about the take that ended by
    // itself, once the engine knows whether it was imported; kept until the next start
    // or selection.
    // `waiting` names a take that could not enter the project yet, and `once_imported`
    // what is said instead once a later look brought it in (left_take_imported), or
    // `once_elsewhere` once it went into another project (its own no longer opens).
    void report_ended(std::string sentence, std::optional<std::filesystem::path> waiting = std::nullopt,
                      std::string once_imported = {}, std::string once_elsewhere = {});
    // Whether `movie` was that waiting take.
    bool left_take_imported(const std::filesystem::path& movie, bool elsewhere = false);
    // What status() says from now on about that waiting take, when `movie` is it (its
    // side files are being aligned, or could not be yet).
    void waiting_take_changed(const std::filesystem::path& movie, std::string sentence);

    // The project `project_id`, open from `previous` (none: never saved), was saved to
    // `saved_file`: a start under way whose take is for that file (or for no file, when
    // there was none) writes its owner record with this file and name. Its take has no
    // record yet for the save to rename.
    void name_saved_file(const std::string& project_id, const std::string& project_name,
                         const std::optional<std::string>& previous, const std::string& saved_file,
                         bool (*same_file)(const std::string&, const std::string&));

    // The movie of the running recording (or of the one being stopped), whose records are
    // this process's own.
    std::optional<std::filesystem::path> running_movie() const;
    // Whether a start waits for "ready" or a stop for "finished".
    bool busy() const { return starting_.has_value() || stopping_.has_value(); }

    // Takes that cannot enter any project (the movie does not play, or disagrees with its
    // clock, or its records do not read): not probed again by this process, and listed by
    // left_out_takes with `sentence`, the import's own, while their movie is there.
    bool left_alone(const std::filesystem::path& movie) const { return left_out_.contains(movie); }
    std::optional<std::string> left_out_reason(const std::filesystem::path& movie) const {
        auto found = left_out_.find(movie);
        if (found == left_out_.end()) return std::nullopt;
        return found->second;
    }
    void leave_alone(const std::filesystem::path& movie, std::string sentence) {
        left_out_.insert_or_assign(movie, std::move(sentence));
    }
    // Those takes whose movie is still there, oldest first, as capture.status lists them:
    // {"recording": movie, "files": [the movie and its side recordings on disk], "reason":
    // the import's sentence}. Looks at the disk; quick.
    nlohmann::json left_out_takes() const;

    // The shutdown begins: from now on begin_prepare, begin_start and a preview refuse
    // with `shutting_down`, and the live preview, a pending selection, a prepared target
    // and a start still waiting for "ready" are ended (their recorder killed, nothing of
    // the take left; the waiting request answers `shutting_down`). A running recording
    // and a stop are left to the shutdown.
    void close();
    bool closed() const { return closed_; }

    // Ends the live preview, the pending selection (its waiter answers "Capture selection
    // cancelled."), the prepared target and a start still waiting for "ready" (its
    // recorder killed; the start answers that it was cancelled); a running recording and
    // a stop are left alone. Answers {"cancelled": true}.
    nlohmann::json cancel();

private:
    struct PendingCapture {
        RecorderProcess recorder;  // its standard input kept open for the start line
        std::filesystem::path path;
        std::string selection_id;
        CancelSender cancel;
    };
    struct PreparedCapture {
        RecorderProcess recorder;
        LineReader lines;
        std::filesystem::path path;
        std::string selection_id;
        nlohmann::json selection;  // what capture.prepare answered
    };
    struct StartingCapture {
        RecorderProcess recorder;
        std::filesystem::path path;
        std::string start_id;
        CancelSender cancel;
    };

    Result<StartAttempt> start_prepared(const nlohmann::json& params);
    Result<StartAttempt> start_direct(const nlohmann::json& params);
    StartAttempt keep_starting(RecorderProcess recorder, LineReader lines, std::filesystem::path path,
                               milliseconds limit, std::string timed_out, std::string cancelled);
    void end_start();
    nlohmann::json begin_running(RecorderProcess recorder, LineReader lines, std::filesystem::path path);

    std::filesystem::path recordings_dir_;
    TimeLimits limits_;
    preview::PreviewManager previews_;
    std::optional<PendingCapture> pending_;
    std::optional<PreparedCapture> prepared_;
    std::optional<StartingCapture> starting_;
    std::optional<RunningCapture> running_;
    std::optional<std::filesystem::path> stopping_;  // the movie of the stop under way
    TakeOwner starting_owner_;  // the project of the take being started
    std::optional<std::string> ended_failure_;  // what status() reports after collect_ended_take
    std::optional<std::filesystem::path> ended_waiting_;
    std::string ended_once_imported_;
    std::string ended_once_elsewhere_;
    std::map<std::filesystem::path, std::string> left_out_;
    bool closed_ = false;
};

// The take's cursor file (the movie path + ".cursor.json") as samples.
Result<std::vector<model::CursorPoint>> read_cursor_file(const std::filesystem::path& movie);

// The take described by the recorder's "finished" object: its duration and cursor
// samples, its side tracks not yet aligned (`finished` keeps the object for
// side_tracks_to_align). When the object carries "error" (the take failed while recording),
// a missing cursor file is left out rather than failing the take, and the sentence
// becomes `failure`.
Result<CapturedMedia> take_from_finished(const std::filesystem::path& movie, const nlohmann::json& finished);

// The take of a recorder that ended without "finished": the movie cut back to its last
// whole fragment, the cursor file's samples when it reads (else none), `failure` or
// recorder_killed as the failure. "The screen recording contains no video frames." when
// no movie is left.
Result<CapturedMedia> unfinished_take(const std::filesystem::path& movie, std::optional<std::string> failure);

// One side recording of a take still to be aligned to its movie: the track's name and
// the record ({track: {"path", "offset"}}) that capture_tracks::align reads.
struct SideTrack {
    std::string track;  // "microphone" or "webcam"
    nlohmann::json record;
};

// The side recordings of `media` that are to be aligned, microphone first. A finished
// take: those its "finished" object names; one marked "unfinished" (cut short by a full
// disk) is first cut back to its whole fragments, and left out (removed, with a log line
// naming it) when it holds none. An unfinished take (whose `duration` is now
// its movie's length): each side file left beside the movie, cut back to its whole
// fragments, at the offset the recorder wrote when the recording began (its side offsets
// record; a take of an earlier recorder has none, and its side files are taken to start
// with the movie). A side file with no whole fragment is removed with a log line naming
// it, so no undecodable file stays behind. Quick: runs no ffmpeg.
std::vector<SideTrack> side_tracks_to_align(CapturedMedia& media);

// Writes the take's "finished" object beside its movie ("<movie>.finished.json", 0600)
// when the recorder left none there, so that a core that stops while the take waits or
// aligns finds its length, side files and offsets where this one did and treats it the
// same way. Called before the take is placed or aligned; an unfinished take has no such
// object and writes nothing.
Result<void> keep_finished_record(const CapturedMedia& media);

// Aligns one side recording and sets it on the take. An aligned file of an earlier
// attempt is made again (ffmpeg never overwrites, and one cut short by a crash must not
// stand for the track); on failure none is left and the side file stays. Blocks for the
// ffmpeg run (up to `align_limit`), so it is called without any lock a command takes.
Result<void> align_side_track(CapturedMedia& media, const SideTrack& side, milliseconds align_limit);

// The record in which the recorder writes, as soon as the take's first frame is written,
// where each side recording starts against it: "<movie>.sides.json", with the members
// "microphone" and "webcam" as the "finished" event gives them ({"path", "offset"}).
std::filesystem::path side_offsets_file(const std::filesystem::path& movie);

// A take whose records wait beside its movie until it is imported: the core writes
// "<movie>.owner.json" when the take starts, the recorder "<movie>.finished.json" when it
// finished it (and the side offsets record when its side recordings began). They are
// removed only once the take is in its project.
struct LeftTake {
    std::filesystem::path movie;
    TakeOwner owner;              // as the owner record names it; none: no project, no file
    nlohmann::json finished;      // the recorder's "finished" object; null when it never wrote one
};

// The movies in `recordings_dir` with a record beside them (an owner record, or the
// recorder's finished record), a recorder still writing them or not, `except` left out;
// in the order of their names, so the oldest comes first. Reads no record.
std::vector<std::filesystem::path> take_movies(const std::filesystem::path& recordings_dir,
                                               const std::optional<std::filesystem::path>& except = std::nullopt);

// The left takes in `recordings_dir` whose recorder is gone (one still writing holds a
// lock on its movie and is left for a later look), `except` left out.
std::vector<LeftTake> left_takes(const std::filesystem::path& recordings_dir,
                                 const std::optional<std::filesystem::path>& except = std::nullopt);

// The left take of `movie` as its records say now; none once they are gone (it was
// imported), or while its movie is not there or a recorder still writes it.
std::optional<LeftTake> left_take(const std::filesystem::path& movie);

// True while a recorder still writes `movie` (it holds the movie's lock until it ends).
bool recorder_holds(const std::filesystem::path& movie);

// The take its records describe: as the recorder finished it (side tracks not yet
// aligned), else as unfinished_take.
Result<CapturedMedia> take_from_left(const LeftTake& take);

// The owner record beside `movie`, when there is one that reads.
std::optional<TakeOwner> read_take_owner(const std::filesystem::path& movie);

// Writes the owner record beside `movie` (0600, whole or not at all).
Result<void> write_take_owner(const std::filesystem::path& movie, const TakeOwner& owner);

// Removes the records beside a take once it was imported.
void forget_left_take(const std::filesystem::path& movie);

}  // namespace quorvelle::capture
