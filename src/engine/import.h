#pragma once
// Media entering the open project: an imported file (media.import), the demo recording
// (media.demo) and a finished screen recording with its side files; and the background
// analysis of sources as they arrive.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "engine/app_state.h"
#include "model/project.h"

namespace quorvelle::engine {

// Probes `path` (before taking the history lock), makes its source (with `cursor` as its
// cursor track when given), renames an empty "Untitled recording" project after the
// file (trailing ".mp4" then ".mov" removed), appends a clip for a video source or an
// audio clip at the end of the timeline for an audio source, schedules the source's
// analysis and commits. Answers the client view. Failures: the probe's sentence, the
// commit's sentence; nothing changes then.
Result<nlohmann::json> import_media(AppState& state, const std::filesystem::path& path,
                                    std::optional<model::CursorTrack> cursor = std::nullopt);

// The projects a take may enter, by where its own project can still be opened.
struct TakeProject {
    std::string project_id;  // the project it was recorded for
    enum class Enters {
        own_saved,  // its saved file exists: only its project, and only while open from that file
        own,        // only its project, wherever that is (a record that names no file)
        current,    // its project can be opened nowhere else: whichever project is current
    };
    Enters enters = Enters::own;
    // The file its project was last saved to (own_saved): a copy of it, or an older save,
    // holds the same project but is not where the take belongs.
    std::optional<std::string> saved_file = std::nullopt;
};

// Whether the current `project`, saved at `saved_path` (none: not saved), is one `take`
// may enter.
bool admits(const TakeProject& take, const model::Project& project, const std::optional<std::string>& saved_path);

// What recording control hands over after the recorder finished.
struct CapturedRecording {
    std::filesystem::path movie;
    double duration = 0;  // seconds by the recorder's own clock
    model::CursorTrack cursor = model::empty_cursor();
    std::optional<std::filesystem::path> microphone;  // the aligned side files
    std::optional<std::filesystem::path> webcam;
    // The projects it may enter; none: whichever is current at the commit.
    std::optional<TakeProject> project;
};

// Why a recording was not added: a failure (nothing changed), or its project is not the
// current one at the commit (the take waits; nothing changed).
struct RecordingNotAdded {
    // kept_out: the project is the take's, but its saved file does not take writes now
    // (changed outside, read-only, out of reach); the sentence is the file's own.
    enum class Why { failed, not_its_project, kept_out };
    Why why = Why::failed;
    std::string sentence;
};

// Adds a finished recording: its movie must agree with the capture clock D (D finite in
// (0, 86400], the video stream's duration within 0.01 s of D, its start time within
// 0.01 s of 0; else "The saved recording video duration does not match its capture
// clock."), the source takes D as its duration and the cursor track; the side files
// become companion sources named "<name> — Microphone" / "<name> — Webcam". One clip is
// appended and committed; analysis is scheduled for the new sources after the commit.
// The check that the current project is one `recording.project` admits is made under
// the history lock with the commit, so a project opened or made while the files were
// read never receives the take: the answer is then not_its_project ("The project was
// replaced while the recording was being read.").
std::expected<nlohmann::json, RecordingNotAdded> import_recording(AppState& state,
                                                                 const CapturedRecording& recording);

// import_recording in two steps, so that a caller holding a lock of its own for the commit
// probes without it: the probes and thumbnails (slow: ffprobe and ffmpeg run) make the
// sources and the clip; the commit checks the project and stores them. A project with a
// saved file takes a take only while that file holds what the core wrote there, or is
// gone (saved_file_standing): otherwise the take waits (kept_out, with the file's
// sentence, which the history also keeps as its notice), since it would be in no file.
struct ProbedRecording {
    std::vector<model::Source> sources;  // microphone, webcam, recording
    model::Clip clip;
};
std::expected<ProbedRecording, RecordingNotAdded> probe_recording(AppState& state,
                                                                  const CapturedRecording& recording);
std::expected<nlohmann::json, RecordingNotAdded> commit_recording(AppState& state, const CapturedRecording& recording,
                                                                 ProbedRecording probed);

// Starts, for each source in order, a detached task that asks the analysis cache for it
// without waiting and drops the answer. Returns at once; never fails. May be called with
// the history lock held.
void schedule_analysis(AppState& state, std::vector<model::Source> sources);

// ---- command handlers ----

// media.import: `path` (text).
Result<nlohmann::json> media_import(AppState& state, const nlohmann::json& params);

// media.demo: "demo.mp4" in $QUORVELLE_RESOURCE_DIR, else the build's generated demo;
// "Demo media is unavailable" without one. "demo.cursor.json" beside it gives the cursor
// track when it reads as a list of cursor samples.
Result<nlohmann::json> media_demo(AppState& state, const nlohmann::json& params);

// project.open: `path` (text). Reads (at most 32 MiB: "Project file exceeds 32 MB"),
// decodes and validates the file, probes every source again ("Media changed: " + name
// when its size changed or its duration moved by more than 0.5 s; a stream shown turned
// a quarter may be stored with its size either way round), then makes it the
// current project at the next revision with empty stacks and `path`, made absolute, as
// its saved path, stamped as it was read (see History::saved_stamp).
Result<nlohmann::json> project_open(AppState& state, const nlohmann::json& params);

// system.reveal: `path` (text); only the saved project or a completed export's file
// ("Only saved projects and completed exports can be revealed"). Opens its folder with
// show_folder and answers {"opened": true}, or show_folder's sentence when the opener
// cannot start or fails.
Result<nlohmann::json> system_reveal(AppState& state, const nlohmann::json& params);

// media.waveform: `sourceId` (text); the source's waveform as JSON.
Result<nlohmann::json> media_waveform(AppState& state, const nlohmann::json& params);

// A copy of the current project's source with this id, or "Source <id> does not exist".
Result<model::Source> find_source(AppState& state, const std::string& source_id);

}  // namespace quorvelle::engine
