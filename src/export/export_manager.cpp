/*
 * Keeps the table of export jobs and carries a job from request to outcome. A start passes the
 * request checks, the target checks and add_running, which takes the single slot; a detached
 * thread then runs render, whose result goes back into the table under the job's id. The table,
 * the running count and the drive callback sit in one block behind one mutex, shared by the copies
 * of a manager. Cancelling and publishing meet in the landing flag: may_land raises it before a
 * call that may name the movie, landing_missed lowers it, and a cancel in between is only noted.
 */
#include "export/export_manager.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "captions/raster/font.h"
#include "media/tools.h"
#include "common/utf8.h"
#include "model/timeline.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

ExportManager::ExportManager(fs::path data_dir)
    : data_dir_(std::move(data_dir)), shared_(std::make_shared<Shared>()) {}

RenderEnvironment RenderEnvironment::read() {
    const auto is = [](const char* name, std::string_view value) {
        const char* set = std::getenv(name);
        // getenv gives null for an unset variable, so that is tested before the text is compared.
        // The match is exact: "CPU" or "cpu " leaves the setting off.
        return set && std::string_view(set) == value;
    };
    return {.ffmpeg_only = is("QUORVELLE_RENDERER", "cpu"),
            .software = is("QUORVELLE_TEST_ALLOW_SOFTWARE_GPU", "1") ? render::SoftwareAdapters::allow
                                                                      : render::SoftwareAdapters::refuse};
}

// Reads the atomic count without the mutex. A cancelled job still counts until its thread has
// removed the work folder and let go of the slot.
bool ExportManager::is_active() const { return shared_->running.load() != 0; }

Result<nlohmann::json> ExportManager::start(const model::Project& project, const nlohmann::json& params,
                                            std::span<const fs::path> own_files, SavedProjectPath saved_path) {
    const StartOptions options = TRY(check_request(project, params));
    const fs::path target = TRY(target_for(project, options, own_files, saved_path));
    return start_checked(project, options, target, own_files, std::move(saved_path));
}

Result<StartOptions> ExportManager::check_request(const model::Project& project, const nlohmann::json& params) const {
    if (auto valid = project.validate(captions::raster::validate_text); !valid) return fail(valid.error());
    if (project.clips.empty()) return fail("Add a recording before exporting");
    // The edits keep every time inside the limit, but a project file may hold any finite
    // time, and a timeline reaching past it is one no export finishes: its sound would be
    // written on without end.
    TRY(model::check_reach(project));
    return read_start_options(project, params);
}

Result<fs::path> ExportManager::target_for(const model::Project& project, const StartOptions& options,
                                           std::span<const fs::path> own_files,
                                           const SavedProjectPath& saved_path) const {
    const OwnFiles own{data_dir_, {own_files.begin(), own_files.end()}};
    // An empty callback means there is no way to ask for a saved project, which is passed on as no
    // path.
    return export_target(project, options, own, saved_path ? saved_path() : std::nullopt);
}

Result<nlohmann::json> ExportManager::start_checked(const model::Project& project, const StartOptions& options,
                                                    const fs::path& target, std::span<const fs::path> own_files,
                                                    SavedProjectPath saved_path) {
    if (!media::ffmpeg_available()) return fail("Install FFmpeg to export recordings");

    Job job;
    job.id = model::id();
    // Text for the JSON answer and for can_reveal; the render works with `target` itself, whose
    // bytes need not be valid UTF-8.
    job.path = utf8::lossy(target.string());
    // One flag with two holders: the table entry, where a cancel raises it, and the request, where
    // the render looks at it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The slot is taken before the thread exists, so a refused start leaves nothing to undo.
    TRY(add_running(job, cancel, options.format));

    RenderRequest request{
        .job_id = job.id,
        .format = options.format,
        .project = project,
        .target = target,
        .width = options.size.width,
        .height = options.size.height,
        .fps = options.fps,
        .quality = options.quality,
        .overwrite = options.overwrite,
        .cancel = std::move(cancel),
        .measured = {},
        .parallelism = std::nullopt,
        .environment = RenderEnvironment::read(),
        .own_files = {own_files.begin(), own_files.end()},
        .saved_path = std::move(saved_path),
    };
    // The lambda holds its own copy of the manager, which keeps the shared table alive however
    // long the detached thread outlives the caller's object. It is mutable so that the request can
    // be moved out of it.
    std::thread([manager = *this, request = std::move(request)]() mutable {
        manager.render(std::move(request));
        // An export frees many small blocks in the arenas of its threads (the compositor's,
        // the decoders' readers'); glibc keeps their pages unless asked, and the process
        // would grow export after export though its live heap does not.
        ::malloc_trim(0);
    }).detach();
    return to_json(job);
}

// The test for a free slot and the taking of it happen under one lock, so two starts at the same
// moment cannot both get through.
Result<void> ExportManager::add_running(const Job& job, std::shared_ptr<std::atomic<bool>> cancel, ExportFormat format) {
    std::unique_lock lock(shared_->mutex);
    // A job that answers "cancelled" may still be stopping its children: a client that
    // saw that answer is not told that an export is running.
    const bool all_cancelled = std::all_of(shared_->jobs.begin(), shared_->jobs.end(), [](const auto& item) {
        const Entry& entry = item.second;
        return entry.job.status != JobStatus::running || entry.cancel->load();
    });
    if (shared_->running.load() != 0 && all_cancelled) {
        // Waiting releases the mutex, which the ending job needs to record its outcome and lower
        // the count.
        shared_->ended.wait_for(lock, cancel_wait, [&] { return shared_->running.load() == 0; });
    }
    if (shared_->running.load() != 0) return fail("An export is already running");
    // Keeps the table from growing without bound: with 101 entries, the next start drops the ended
    // jobs before adding its own. The dropped ids then answer "Export job not found" and no longer
    // count for can_reveal.
    if (shared_->jobs.size() >= 101) {
        std::erase_if(shared_->jobs, [](const auto& item) { return item.second.job.status != JobStatus::running; });
    }
    shared_->running.fetch_add(1);
    const bool gif = format == ExportFormat::gif;
    shared_->jobs.insert_or_assign(job.id, Entry{job, progress::Progress(!gif, gif ? 0.2 : 0.99), std::move(cancel)});
    return {};
}

Result<nlohmann::json> ExportManager::status(const std::string& id) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(id);
    if (it == shared_->jobs.end()) return fail("Export job not found");
    // The estimate is put into a copy, so the table's entry stays as the render left it.
    Job copy = it->second.job;
    if (copy.status == JobStatus::running) copy.remaining_seconds = it->second.tracker.remaining();
    return to_json(copy);
}

Result<nlohmann::json> ExportManager::cancel(const std::string& id) {
    std::unique_lock lock(shared_->mutex);
    auto it = shared_->jobs.find(id);
    if (it == shared_->jobs.end()) return fail("Export job not found");
    Entry& entry = it->second;
    if (entry.job.status != JobStatus::running) return to_json(entry.job);
    cancel_entry(entry);
    // Copied before the wait, because the mutex is released meanwhile and another start may prune
    // the table. Neither `entry` nor `it` may be used after the wait; the job is looked up again
    // by id, and this copy answers if it is gone.
    Job answer = entry.job;
    // Only one job runs at a time, so its end is the count falling to 0. The answer is
    // the job as it then stands ("completed" when the render finished first).
    shared_->ended.wait_for(lock, cancel_wait, [&] { return shared_->running.load() == 0; });
    if (auto ended = shared_->jobs.find(id); ended != shared_->jobs.end()) answer = ended->second.job;
    return to_json(answer);
}

// Unlike cancel(), this returns without waiting for the job's thread to end.
void ExportManager::cancel_all() {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, entry] : shared_->jobs) {
        if (entry.job.status != JobStatus::running) continue;
        cancel_entry(entry);
    }
}

void ExportManager::cancel_entry(Entry& entry) {
    // A call under way that may give the movie its name cannot be taken back once it
    // returns, and may wait on a drive that stopped for as long as it stays stopped: a job
    // answered "cancelled" then could still land. It stays running until that call is
    // back; the cancel takes effect only if the call did not give the name.
    if (entry.landing) {
        entry.cancel_asked = true;
        return;
    }
    entry.cancel->store(true);
    entry.job.status = JobStatus::cancelled;
}

bool ExportManager::may_land(const std::string& job_id, const std::atomic<bool>& cancel) {
    std::lock_guard lock(shared_->mutex);
    if (cancel.load()) return false;
    auto it = shared_->jobs.find(job_id);
    // A job without a table entry has only the caller's flag to stop it, so it may go ahead.
    if (it == shared_->jobs.end()) return true;
    Entry& entry = it->second;
    if (entry.cancel->load() || entry.job.status != JobStatus::running) return false;
    // Set under the same lock as the checks above, so a cancel comes either before them and stops
    // the call, or after them and is held back.
    entry.landing = true;
    return true;
}

void ExportManager::landing_missed(const std::string& job_id) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(job_id);
    if (it == shared_->jobs.end()) return;
    Entry& entry = it->second;
    // Lowered before cancel_entry is called, which would otherwise see the job still landing and
    // merely note the cancel again.
    entry.landing = false;
    if (std::exchange(entry.cancel_asked, false)) cancel_entry(entry);
}

void ExportManager::describe_drives_with(std::function<nlohmann::json(int folder)> describe) {
    std::lock_guard lock(shared_->mutex);
    shared_->describe_drive = std::move(describe);
}

std::string ExportManager::temporary_name(const std::string& job_id, ExportFormat format) {
    return ".quorvelle-export-" + job_id + "." + std::string(to_string(format));
}

Result<std::shared_ptr<PublishRecord>> ExportManager::record_publish(const std::string& job_id, const fs::path& folder,
                                                                     int folder_fd, const std::string& target,
                                                                     ExportFormat format, bool overwrite) {
    // The callback is copied under the lock and called outside it, so a slow drive does not hold
    // up status or cancel calls.
    std::function<nlohmann::json(int)> describe;
    {
        std::lock_guard lock(shared_->mutex);
        describe = shared_->describe_drive;
    }
    // Without a callback or an open folder the record gets a null drive.
    nlohmann::json drive = describe && folder_fd >= 0 ? describe(folder_fd) : nlohmann::json();
    return PublishRecord::make(data_dir_, job_id, folder, target, temporary_name(job_id, format), overwrite,
                               std::move(drive));
}

bool ExportManager::can_reveal(const fs::path& canonical_path) {
    std::lock_guard lock(shared_->mutex);
    return std::any_of(shared_->jobs.begin(), shared_->jobs.end(), [&](const auto& item) {
        const Job& job = item.second.job;
        // fs::path equality compares component by component.
        return job.status == JobStatus::completed && fs::path(job.path) == canonical_path;
    });
}

void ExportManager::stage(const std::string& job_id, std::string name, double base, double span, bool estimate) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(job_id);
    if (it == shared_->jobs.end()) return;
    Entry& entry = it->second;
    entry.job.stage = std::move(name);
    // The shown progress never steps back: a job at 0.35 entering a stage with base 0.2 stays at
    // 0.35, while the new tracker starts from 0.2.
    entry.job.progress = std::max(entry.job.progress, base);
    entry.tracker = progress::Progress(estimate, base, span);
}

void ExportManager::progress(const std::string& job_id, double value) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(job_id);
    if (it == shared_->jobs.end()) return;
    Entry& entry = it->second;
    double overall = entry.tracker.update(value);
    // The cap keeps 1.0 for render, which sets it once the outcome is known to be a success; an
    // update of 1.0 shows as 0.999.
    entry.job.progress = std::min(std::max(entry.job.progress, overall), 0.999);
}

void ExportManager::render(RenderRequest request) {
    const fs::path work = data_dir_ / "exports" / request.job_id;
    Result<void> outcome;
    std::error_code error;
    fs::create_directories(work, error);
    if (error) {
        outcome = fail(error.message());
    } else {
        outcome = render_inner(request.job_id, work, request);
    }
    // Clean-up comes before the slot is released, so whoever waits for the count to reach 0 finds
    // the removal already attempted. Its error is not looked at and does not change the outcome.
    fs::remove_all(work, error);

    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->jobs.find(request.job_id);
        if (it != shared_->jobs.end()) {
            Entry& entry = it->second;
            // Success is tested first: if the movie was finished despite a late cancel, the job
            // ends as completed, replacing a "cancelled" already set. The flag is tested next,
            // because a cancelled render also returns a failure and would otherwise read as
            // failed.
            if (outcome) {
                entry.job.status = JobStatus::completed;
                entry.job.progress = 1.0;
                entry.job.remaining_seconds = 0.0;
            } else if (entry.cancel->load()) {
                entry.job.status = JobStatus::cancelled;
            } else {
                entry.job.status = JobStatus::failed;
                entry.job.error = outcome.error();
            }
        }
        // Lowered under the mutex together with the status, so a waiter cannot miss the change
        // between testing the count and going to sleep, nor see a free slot beside a job still
        // marked running.
        shared_->running.fetch_sub(1);
    }
    shared_->ended.notify_all();
}

}  // namespace quorvelle::exports
