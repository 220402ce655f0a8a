#pragma once
// Exports: the job table shared by the command handlers and the job tasks, export.start,
// and the steps of one export (the ffmpeg runner, the ffmpeg-only compositor, the caption
// overlay, the GIF passes and publishing).
//
// At most one export runs at a time. Each runs on a detached thread of its own inside
// its work folder (data directory / "exports" / job id), which it removes when it ends.
// Copies of a manager share the job table and the running count.
//
// Where the pieces live: export_manager.cpp the job table and a job's life, options.cpp
// the reading of export.start, job_steps.cpp the steps of one export, ffmpeg_run.cpp one
// ffmpeg step, ffmpeg_plan.cpp and ffmpeg_composition.cpp the ffmpeg-only path,
// publish.cpp the finished file's way to its target.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "export/ffmpeg_plan.h"
#include "export/job.h"
#include "export/options.h"
#include "export/publish_record.h"
#include "frame/quality.h"
#include "model/project.h"
#include "render/video.h"
#include "render/vulkan_compositor.h"

namespace quorvelle::exports {

class ExportManager;

// How an export may compose, as the environment says when the job starts; read once
// there, so that a job's path never changes while it runs.
struct RenderEnvironment {
    // QUORVELLE_RENDERER=cpu exactly: the ffmpeg-only path even where a GPU could compose.
    bool ffmpeg_only = false;
    // QUORVELLE_TEST_ALLOW_SOFTWARE_GPU=1 exactly: a CPU Vulkan device may compose. It
    // composes more slowly than the ffmpeg-only path, so the product never uses one;
    // end-to-end tests allow it to run the GPU path on machines without a GPU.
    render::SoftwareAdapters software = render::SoftwareAdapters::refuse;

    // The two variables as the process's environment holds them now.
    static RenderEnvironment read();
};

// Everything one export job needs, fixed when it starts.
struct RenderRequest {
    std::string job_id;
    ExportFormat format = ExportFormat::mp4;
    model::Project project;
    std::filesystem::path target;  // canonical folder joined with the requested file name
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    frame::ExportQuality quality = frame::ExportQuality::high;
    bool overwrite = false;
    std::shared_ptr<std::atomic<bool>> cancel;
    // What the job measured of the shown sources before rendering. Pictures shown turned
    // are turned by the render itself, the same way on every path and ffmpeg version.
    MeasuredSources measured{};
    // How the ffmpeg-only path spreads over the cores; empty: as the machine allows.
    std::optional<Parallelism> parallelism{};
    RenderEnvironment environment{};
    // The core's files besides the data folder that publishing never replaces.
    std::vector<std::filesystem::path> own_files{};
    // Where the open project is saved, asked again when the file is put in place.
    SavedProjectPath saved_path{};
    // The record of what publishing puts beside the target, made before the target's
    // folder is first written to (the checks try it with a file of the temporary name).
    std::shared_ptr<PublishRecord> record{};
};

// A generous guess of the finished file's size, from the output size, frame rate,
// length, quality and format; what the folders must have room for before rendering.
std::uint64_t estimated_export_bytes(const RenderRequest& request);

// The bytes free for this user on a file system as statvfs describes it; none where it
// does not say (it reports no blocks at all).
std::optional<std::uint64_t> free_bytes(const struct statvfs& info);

// Fails with "Not enough free space <what>: the export needs about N MB, M MB free"
// when the folder's file system has less than `needed` bytes free for this user; a
// folder whose free space is unknown (statvfs fails, or free_bytes has none) passes.
Result<void> check_room(const std::filesystem::path& folder, std::uint64_t needed, const std::string& what);

class ExportManager {
public:
    // An empty job table and a running count of 0. Never fails.
    explicit ExportManager(std::filesystem::path data_dir);

    // True while an export runs.
    bool is_active() const;

    // Checks an export request against the project snapshot, in the order users meet the
    // problems (validation, clips, path, format, quality, preset, size, frame rate,
    // overwrite, folder, file name, a target that is not a regular file or is one of the
    // core's own files (those below the data folder's subfolders and `own_files`), source
    // media, the open project's saved file (`saved_path`), existing file, extension,
    // ffmpeg, a running export), then starts the job on its own thread and answers its
    // JSON. A refusal creates nothing and starts nothing. The job asks `saved_path` again
    // when it puts the file in place.
    Result<nlohmann::json> start(const model::Project& project, const nlohmann::json& params,
                                 std::span<const std::filesystem::path> own_files = {},
                                 SavedProjectPath saved_path = {});

    // start() in three steps, so that a caller can wait for the target's drive within a
    // bound of its own: check_request makes the checks that touch no drive (validation,
    // clips, the parameters), target_for those of the target and its folder (tried for
    // real; it touches nothing else but the data folder's name and may run on any thread),
    // start_checked the rest, and starts the job.
    Result<StartOptions> check_request(const model::Project& project, const nlohmann::json& params) const;
    Result<std::filesystem::path> target_for(const model::Project& project, const StartOptions& options,
                                             std::span<const std::filesystem::path> own_files,
                                             const SavedProjectPath& saved_path) const;
    Result<nlohmann::json> start_checked(const model::Project& project, const StartOptions& options,
                                         const std::filesystem::path& target,
                                         std::span<const std::filesystem::path> own_files,
                                         SavedProjectPath saved_path = {});

    // The job as JSON, with the current remaining-time estimate while it runs;
    // "Export job not found" for an unknown id.
    Result<nlohmann::json> status(const std::string& id);
    // Marks a running job cancelled at once and raises its cancel flag (its task stops
    // its children and removes its files), then waits up to cancel_wait for the task to
    // let go of the export slot, so that a start sent after the answer is accepted;
    // answers the job. "Export job not found" for an unknown id.
    Result<nlohmann::json> cancel(const std::string& id);

    // How long cancel() waits for a cancelled job's task to end, and how long a start
    // waits for it when the running job has been cancelled: a task notices its flag
    // within 100 ms in every step (one that cannot be stopped is left behind) and only
    // has its children and work folder left to remove.
    static constexpr std::chrono::seconds cancel_wait{5};

    // Cancels every running job as cancel() does (for the core's shutdown); each job's
    // task then stops its children and removes its files.
    void cancel_all();

    // True when some completed job's path has the same components as `canonical_path`.
    bool can_reveal(const std::filesystem::path& canonical_path);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // How the record of a publish (PublishRecord) names the drive of the target's folder,
    // given that folder open; set once at start-up by the layer that knows drives. Until
    // then records name none.
    void describe_drives_with(std::function<nlohmann::json(int folder)> describe);
    // The record of job `job_id`'s publish into `folder` (absolute) for `target`, made now.
    Result<std::shared_ptr<PublishRecord>> record_publish(const std::string& job_id, const std::filesystem::path& folder,
                                                          int folder_fd, const std::string& target, ExportFormat format,
                                                          bool overwrite);

    // ---- steps of a running export (used by the job task and its tests) ----

    // Moves the job to a new stage: its progress becomes at least `base` and a new
    // tracker starts. Unknown ids are ignored.
    void stage(const std::string& job_id, std::string name, double base, double span, bool estimate);
    // Reports a fraction of the current stage; the job's progress only grows and stays
    // at most 0.999. Unknown ids are ignored.
    void progress(const std::string& job_id, double value);

    // Runs one ffmpeg step with the common arguments and "-progress pipe:1 -nostats",
    // reporting base + span × (output time / duration) as stage progress and checking
    // the cancel flag at least every 100 ms. Failures: export_cancelled_sentence,
    // "Cannot start FFmpeg: …", "FFmpeg export failed: " + the last 4000 characters of
    // its standard error. `frames_written`, when given, receives the count of video frames
    // the step wrote (from the same stream). A step whose frame count and output time stay
    // where they are for the watch's bound is killed and fails with
    // render::video::stalled_sentence.
    Result<void> run(const std::string& job_id, const std::atomic<bool>& cancel, const std::vector<std::string>& args,
                     double base, double span, double duration, const render::video::Watch& watch = {},
                     std::int64_t* frames_written = nullptr);
    // As run, with each fraction of the step done (0 to 1, by output time, and by frames
    // when `expected_frames` is known) handed to `on_fraction` instead of the job: for
    // steps that run side by side.
    Result<void> run_with(const std::atomic<bool>& cancel, const std::vector<std::string>& args, double duration,
                          const std::function<void(double)>& on_fraction, const render::video::Watch& watch = {},
                          std::int64_t* frames_written = nullptr, std::int64_t expected_frames = 0);

    // The whole export inside `work`: composition (on the GPU unless the request's
    // environment asks for the ffmpeg-only path, a source is larger than a GPU texture or
    // no hardware GPU can be used, in which case the reason goes to standard error),
    // captions, GIF passes, publishing.
    Result<void> render_inner(const std::string& job_id, const std::filesystem::path& work,
                              const RenderRequest& request);
    // The movie made inside `work` before publishing: the GPU or the ffmpeg-only
    // composition, then the GIF passes for a GIF.
    Result<std::filesystem::path> render_work(const RenderRequest& request, const std::string& job_id,
                                              const std::filesystem::path& work,
                                              const std::optional<std::filesystem::path>& caption_list);
    // The GPU path: the composed video (captions burnt in), then for video formats the
    // audio track and the two muxed together. Answers work / "video.mp4" for a GIF,
    // else the joined movie.
    Result<std::filesystem::path> render_gpu(const RenderRequest& request, const std::string& job_id,
                                             const std::filesystem::path& work, render::Compositor compositor,
                                             const std::optional<std::filesystem::path>& caption_list);
    // The ffmpeg-only compositor, captions burnt in: runs the steps of plan_ffmpeg_runs
    // while the sound is made, then answers the path of the finished movie with audio,
    // or for a GIF the joined video without it.
    Result<std::filesystem::path> render_cpu(const RenderRequest& request, const std::string& job_id,
                                             const std::filesystem::path& work,
                                             const std::optional<std::filesystem::path>& caption_list);
    // The palette and GIF passes: answers work / "final.gif".
    Result<std::filesystem::path> encode_gif(const std::string& job_id, const std::atomic<bool>& cancel,
                                             const model::Project& project, const std::filesystem::path& input,
                                             const std::filesystem::path& work, std::uint32_t fps);
    // The temporary name of a job's movie beside its target.
    static std::string temporary_name(const std::string& job_id, ExportFormat format);

    // Moves (or, across file systems, copies) `result` beside the target as
    // ".quorvelle-export-<id>.<format>", flushes it to stable storage, then renames it
    // onto the target (overwrite) or links it there without replacing anything, and
    // flushes the folder: a job that completed keeps its file through a power cut. The
    // temporary file never stays behind. The target's folder is opened once and every
    // step goes through it; before the temporary file is made and again right before the
    // rename, the open project's saved file (`saved_path`, asked each time) is refused
    // with open_project_sentence, and a target in the data folder or on one of
    // `own_files` with check_target's sentences. The temporary file and a claim at the
    // target are on `record` (made here when none is given) before they exist. A cancel
    // is looked at right before each call that may give the movie its name, however long
    // the calls before it waited on the drive: once it is raised nothing takes the name.
    // While such a call is under way (it may wait on a drive that stopped), a cancel of
    // the job waits for it: the job answers as it then stands, and is cancelled only if
    // the call did not give the name.
    Result<void> publish(const std::filesystem::path& result, const std::filesystem::path& target,
                         const std::string& job_id, ExportFormat format, const std::atomic<bool>& cancel,
                         bool overwrite, std::span<const std::filesystem::path> own_files = {},
                         const SavedProjectPath& saved_path = {}, std::shared_ptr<PublishRecord> record = {});

    // Runs the job task to its end on the calling thread: work folder, render, clean-up,
    // outcome record. start() runs it on a detached thread.
    void render(RenderRequest request);

private:
    struct Entry {
        Job job;
        progress::Progress tracker;
        std::shared_ptr<std::atomic<bool>> cancel;
        // A call that may give the movie its name is under way: a cancel now is only
        // asked (cancel_asked), and takes effect if the call does not give the name.
        bool landing = false;
        bool cancel_asked = false;
    };
    struct Shared {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> jobs;
        std::atomic<std::uint64_t> running{0};  // changed under mutex
        std::condition_variable ended;          // a job task let go of its slot
        std::function<nlohmann::json(int)> describe_drive;
    };

    // Cancels a running entry, or asks it to cancel while it lands (under the mutex).
    static void cancel_entry(Entry& entry);
    // Whether job `job_id` may make a call that may give its movie its name now: false once
    // it is cancelled; otherwise it is landing from here until landing_missed.
    bool may_land(const std::string& job_id, const std::atomic<bool>& cancel);
    // The call did not give the name: a cancel asked meanwhile takes effect.
    void landing_missed(const std::string& job_id);

    // Enters a new running job in the table, or fails with "An export is already running"
    // (after waiting up to cancel_wait when every running job has been cancelled).
    Result<void> add_running(const Job& job, std::shared_ptr<std::atomic<bool>> cancel, ExportFormat format);

    std::filesystem::path data_dir_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvelle::exports
