#include "server/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "capture/recorder.h"
#include "captions/raster/font.h"
#include "chat/commands.h"
#include "common/file.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/dispatch.h"
#include "drive/bound.h"
#include "engine/error.h"
#include "engine/saved_file/leftovers.h"
#include "engine/saved_file/saved_path.h"
#include "engine/takes/aligner.h"
#include "json/write.h"
#include "media/thumbnails.h"
#include "model/project.h"
#include "server/connection_file.h"
#include "server/data_lock.h"
#include "server/http.h"
#include "process/process.h"

namespace quorvelle::server {
namespace {

namespace fs = std::filesystem;

// Whether the API's listener holds no request (Listener::idle_probe), for the shutdown's
// last wait; empty until the core serves. One core serves per process.
std::mutex listener_idle_mutex;
std::function<bool()> listener_idle_probe;

void set_listener_idle(std::function<bool()> probe) {
    std::lock_guard lock(listener_idle_mutex);
    listener_idle_probe = std::move(probe);
}

std::function<bool()> listener_idle() {
    std::lock_guard lock(listener_idle_mutex);
    return listener_idle_probe;
}

// Closes the API's door at the end of the shutdown (Listener::door_closer); empty until
// the core serves.
std::function<void(std::chrono::milliseconds)> listener_door;

void set_listener_door(std::function<void(std::chrono::milliseconds)> closer) {
    std::lock_guard lock(listener_idle_mutex);
    listener_door = std::move(closer);
}

void close_listener_door(std::chrono::milliseconds bound) {
    std::function<void(std::chrono::milliseconds)> closer;
    {
        std::lock_guard lock(listener_idle_mutex);
        closer = listener_door;
    }
    if (closer) closer(bound);
}

// The autosave's bytes, when it is a regular file; anything else (missing, a folder, a
// FIFO or device put in its place) counts as no autosave and is never waited on.
std::optional<std::string> read_whole(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The data folder holds projects and recordings: it is private to the user (0700), also
// when it existed before with wider rights. Missing parents are made as usual.
Result<void> create_private_folder(fs::path folder) {
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // "data/"
    auto failed = [&folder](const std::string& reason) {
        return fail("Cannot prepare the data folder " + folder.string() + ": " + reason);
    };
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        const fs::path parent = folder.parent_path();
        if (!parent.empty()) {
            fs::create_directories(parent, ec);
            if (ec) return failed(engine::err(ec));
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(os_error(errno));
        if (!fs::is_directory(folder, ec)) return failed(os_error(ENOTDIR));
    }
    if (::chmod(folder.c_str(), 0700) != 0) return failed(os_error(errno));
    return {};
}

// The autosaved project, and the bytes it was read from (empty for a new project).
model::Project load_autosave(const fs::path& data_dir, std::string& read) {
    const fs::path autosave = data_dir / engine::autosave_name;
    auto bytes = read_whole(autosave);
    if (!bytes) return model::Project::make_default();
    auto project = model::Project::decode(*bytes, captions::raster::validate_text);
    std::string reason;
    if (!project) {
        reason = project.error();
    } else if (auto valid = project->validate(captions::raster::validate_text); !valid) {
        reason = valid.error();
    } else {
        read = std::move(*bytes);
        return std::move(*project);
    }
    // Keep the unreadable file for the user rather than overwriting it at the first edit,
    // and say where it went: standard output carries only the listening line.
    const fs::path aside = data_dir / ("autosave-invalid-" + model::id() + ".json");
    std::error_code ec;
    fs::rename(autosave, aside, ec);
    if (ec) {
        log_line("The autosaved project could not be read (" + reason + ") nor moved aside (" + ec.message() +
                 "); starting with an empty project.");
    } else {
        log_line("The autosaved project could not be read (" + reason + "); it was moved to " + aside.string() +
                 " and the core starts with an empty project.");
    }
    return model::Project::make_default();
}

}  // namespace

Result<std::shared_ptr<engine::AppState>> load_state(const fs::path& data_dir) {
    if (!data_dir.empty()) TRY(create_private_folder(data_dir));
    // One core per data folder, before anything in it is read, cleaned or written.
    TRY(lock_data_folder(data_dir, connection_path(data_dir)));
    // From here the road to the user's drives keeps the record of those its work still
    // waits on, which a start beside this core reads should this one be ended.
    drive::keep_record_in(data_dir);
    std::string autosave_bytes;
    auto project = load_autosave(data_dir, autosave_bytes);
    auto sources = project.sources;
    // Back to where the project was saved, while that file holds exactly what the autosave
    // holds: edits after a restart reach the saved file again, and so do the takes a killed
    // core left. A file changed while the core was down (a backup put back) is left as it
    // is, and the user is told.
    // Within the drive's bound too: a saved file whose drive does not answer is not come
    // back to, and the notice says so; the autosave holds the project all the same.
    // The saved file is only read, and the sweep below touches only staging names: the two
    // wait for their drives side by side.
    const auto deadline = std::chrono::steady_clock::now() + drive::drive_bound();
    // The writes a stop caught before their end, read before the sweep below ends their
    // records: bytes they placed at the saved file are the core's own.
    std::function<engine::RestoredPath()> restore = [data_dir, project, bytes = autosave_bytes,
                                                     staged = engine::staged_writes(data_dir)] {
        return engine::restore_saved_path(data_dir, project, bytes, staged);
    };
    auto restoring = std::make_shared<std::future<engine::RestoredPath>>(drive::on_own_thread(restore));
    // No save or export of this process runs yet. The staging records are looked at
    // within a drive's bound: a drive that does not answer never holds the start, and what
    // its records hold is said once it answers (tell_late_sweeps, below).
    const engine::Swept swept = engine::clear_crash_leftovers(data_dir, drive::drive_bound());
    engine::RestoredPath saved;
    // A saved file whose drive does not answer in time stays the project's saved file,
    // with the notice that its drive is not answering: the look goes on, and once it holds
    // the newest edit is written there (AppState::await_saved_file).
    std::optional<engine::RecordedPath> look_goes_on;
    if (restoring->wait_until(deadline) == std::future_status::ready) {
        saved = restoring->get();
    } else if (auto recorded = engine::recorded_saved_path(data_dir, project.id)) {
        saved.path = recorded->path;
        saved.drive = recorded->drive;
        saved.notice = engine::kept_out_sentence(
            recorded->path,
            engine::SavedFileStanding{engine::SavedFileStanding::Kind::not_answering, {}, std::nullopt});
        look_goes_on = std::move(recorded);
    } else {
        saved.notice = engine::not_coming_back_sentence(data_dir);
    }
    const std::uint64_t revision = project.revision;
    if (saved.notice) log_line(*saved.notice);
    const bool behind = saved.behind;
    // Thumbnails stay for every project, not only this one, within the folder's bound.
    media::bound_thumbnails(data_dir);
    auto state = std::make_shared<engine::AppState>(data_dir, std::move(project), new_token());
    {
        auto history = state->history.lock();
        history->path = std::move(saved.path);
        history->saved_stamp = saved.stamp;
        history->saved_digest = std::move(saved.digest);
        history->saved_drive = std::move(saved.drive);
        history->notice = std::move(saved.notice);
        // Files of others found under a staging name are said at once: kept, never removed.
        history->notice = engine::with_notice(history->notice, engine::swept_notice(swept));
    }
    if (look_goes_on) {
        state->await_saved_file(look_goes_on->path, revision, look_goes_on->drive, [restoring] {
            engine::RestoredPath back = restoring->get();
            engine::DriveWritten found;
            if (back.path) {
                found.stamp = back.stamp;
                found.digest = std::move(back.digest);
                found.drive = std::move(back.drive);
            } else if (back.notice_for) {
                found.let_go_for = std::move(back.notice_for);
            } else {
                found.let_go = back.notice.value_or(std::string());
            }
            return found;
        }, std::move(autosave_bytes));
    }
    // What the looks of drives that answered late find is said when they find it.
    std::weak_ptr<engine::AppState> told = state;
    engine::tell_late_sweeps(data_dir, [told](const engine::Swept& found) {
        if (auto alive = told.lock()) (void)alive->say_swept(found);
    });
    // A save or an export that replaced these would let a second core in on the folder,
    // hide this one from its clients or rewrite its settings.
    state->own_files.insert(state->own_files.end(),
                            {data_dir / data_lock_name, connection_path(data_dir), data_dir / ".env"});
    // An export's publish record names the drive of its folder as the staging records do,
    // so that the start after a stop judges both alike.
    state->exports.describe_drives_with(engine::drive_fields);
    // The file holds what this core last wrote there, and the autosave went on ahead of it
    // (its drive did not answer, or the core stopped first): the newest is written there
    // now, as an edit would write it.
    if (behind) state->write_saved_file_now();
    // The agent sits above the engine: its chat.* methods are handed over here, before
    // the state is shared with any other thread.
    engine::add_routes(*state, chat::routes());
    // Every source of the autosave is analysed in the background from the start.
    engine::schedule_analysis(*state, std::move(sources));
    // Left takes are looked at once the core listens (engine::takes::watch_left_takes).
    return state;
}

void shut_down(const std::shared_ptr<engine::AppState>& state, ShutdownLimits limits) {
    // On record first: a start during this stop, while work here still waits on a drive,
    // is told that this core was ended and which drive it waits for.
    drive::mark_ending();
    const auto take_deadline = std::chrono::steady_clock::now() + limits.take;
    // Said before anything waits: a start, a selection or a preview asked from now on hears
    // the shutdown's sentence, not what the take the thread below ends would have said, and
    // a device or source listing ends its recorder and says the same at once, rather than
    // wait for the kill of the children further down.
    capture::begin_shutdown();
    // From here no recorder starts: capture.start, capture.prepare and capture.preview are
    // refused, and a start still waiting for the recorder (no take began, nothing of it
    // stays) or a preview is ended, all under the capture lock, so that no start slips in
    // after this look. A running recording is stopped so that its take is finished and
    // imported before exit. The stop runs on a thread of its own (and so does the look,
    // which waits for the capture lock), so that a recorder that does not finish never
    // holds the shutdown past its bound. The manager is asked directly: the status command
    // would also bring in left takes, which is no work for a shutdown.
    auto capture_done = std::make_shared<std::promise<void>>();
    auto captured = capture_done->get_future();
    std::thread([state, capture_done] {
        const bool stop = [&] {
            auto manager = state->capture.lock();
            manager->close();
            return !manager->busy() && manager->running_movie().has_value();
        }();
        if (stop) (void)engine::dispatch(state, "capture.stop", nlohmann::json::object());
        capture_done->set_value();
    }).detach();
    // A stop under way (a client's, or the one above) ends once its take is in: its import
    // probes the take, so no child is ended before that, up to the bound. Past it, the take
    // keeps its records beside the movie and the next start brings it in; its recorder,
    // which ends by itself, is left to finish the movie.
    if (captured.wait_until(take_deadline) == std::future_status::ready) (void)state->stops.wait_done(take_deadline);
    // A stopped take whose side recordings outlasted its stop's short wait is aligned and
    // brought in by the aligner: that is its import too.
    (void)engine::takes::Aligner::one().wait_settled(*state, take_deadline);
    state->exports.cancel_all();
    const auto deadline = std::chrono::steady_clock::now() + limits.children;
    // A job between two steps could start its next child after a first kill: the kill
    // repeats until every job has cleaned up after itself.
    for (;;) {
        process::stop_all_children();
        if (!state->exports.is_active() && process::live_children() == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A stop whose import was cut short answers that its take is kept, when that comes
    // at once; one still waiting for its recorder is not waited for.
    (void)state->stops.wait_done(std::chrono::steady_clock::now() + limits.answer);
    // A saved file's write still waiting for its drive is given a short while; past it the
    // autosave keeps what the file did not get, and the log says which file and revision.
    for (const auto& unwritten : state->wait_for_writes(std::chrono::steady_clock::now() + limits.writes))
        log_line(fmt::format("{} did not get revision {} of the project: its drive is not answering. The autosave "
                             "holds it, and the next start writes it there once the drive answers.",
                             utf8::quoted(unwritten.path), unwritten.revision));
    // Last, the API stops taking connections: one that connects from here is refused, and
    // every one that had reached the listener is taken in (a connection left in its queue
    // would be reset at exit, with no answer). Then every request still under way, or
    // arrived and not yet read, is given a short while for its answer: one the shutdown
    // ended (a start waiting for its recorder, a preview, a selection) answers its
    // sentence at once, and one that came in meanwhile is refused or answered quickly.
    const auto answers_by = std::chrono::steady_clock::now() + limits.answer;
    close_listener_door(limits.answer);
    const auto idle = listener_idle();
    while (state->answers.wait_done(answers_by) && idle && !idle() && std::chrono::steady_clock::now() < answers_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

MediaFile media_file(engine::AppState& state, const std::string& id, bool thumbnail) {
    auto published = state.history.view();
    auto found = published->project.source(id);
    if (!found) return {};
    // The work owns what it touches: past the bound it goes on alone.
    const model::Source source = **found;
    const fs::path data_dir = state.data_dir;
    std::function<MediaFile()> work = [source, data_dir, thumbnail]() -> MediaFile {
        if (thumbnail) {
            // Made again here when its file changed or when it could not be made before.
            auto made = media::thumbnail(source, data_dir);
            if (!made || !*made) return {};
            return {open_served_file(**made), **made, {}};
        }
        const fs::path path = source.path;
        return {open_served_file(path), path, {}};
    };
    auto done = drive::while_drive_answers(fs::path(source.path), std::move(work));
    if (!done) return {{}, {}, done.error().holding(source.path) + "; try again once the drive answers."};
    return std::move(*done);
}

Result<std::uint16_t> start(const std::shared_ptr<engine::AppState>& state) {
    if (auto port = state->port.load()) return port;
    auto bound = Listener::bind_loopback();
    if (!bound) return fail("Cannot listen on 127.0.0.1: " + bound.error());
    auto listener = std::move(*bound);
    state->port.store(listener.port());

    auto services = std::make_shared<Services>();
    services->token = state->token;
    services->dispatch = [state](const std::string& method, nlohmann::json params) {
        return engine::dispatch_text(state, method, std::move(params));
    };
    // Every request counts as under way until its answer is written, and a client's stop
    // as a stop too: the shutdown waits for them, so that a start it ended answers its
    // sentence and the client of a stop hears what became of its take.
    services->hold_answer = [state](const std::string& method) -> std::shared_ptr<void> {
        struct Holds {
            engine::UnderWay::Held answer;
            std::optional<engine::UnderWay::Held> stop;
        };
        auto holds = std::make_shared<Holds>(state->answers.enter(), std::nullopt);
        if (method == "capture.stop") holds->stop.emplace(state->stops.enter());
        return holds;
    };
    services->media_file = [state](const std::string& id, bool thumbnail) {
        return media_file(*state, id, thumbnail);
    };
    services->write_json = [](const nlohmann::json& value) { return json::write(value); };

    TRY(write_connection_file(connection_path(state->data_dir), static_cast<std::uint32_t>(::getpid()),
                              listener.port(), state->token));
    set_listener_idle(listener.idle_probe());
    set_listener_door(listener.door_closer());
    listener.serve(std::move(services));
    return listener.port();
}

}  // namespace quorvelle::server
