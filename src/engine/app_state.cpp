#include "engine/app_state.h"

#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "captions/raster/font.h"
#include "common/file.h"
#include "common/log.h"
#include "common/serial_worker.h"
#include "drive/bound.h"
#include "engine/edit.h"
#include "engine/error.h"
#include "engine/saved_file/leftovers.h"
#include "engine/params.h"
#include "engine/saved_file/persist.h"
#include "engine/saved_file/saved_path.h"
#include "model/linked_audio.h"
#include "model/timeline.h"

namespace quorvelle::engine {

AppState::AppState(std::filesystem::path data_dir, model::Project project, std::string token)
    : history(History{.project = std::move(project), .undo = {}, .redo = {}, .path = {}}),
      data_dir(std::move(data_dir)),
      token(std::move(token)),
      own_files{autosave_path()} {
    writers_->settle_with([this](const DriveWrite& write, const DriveWritten& written) {
        settle_late_write(write, written);
    });
}

namespace {

// How a caller wants the answer of a batch or commit, besides the client view.
enum class Form { view_only, value, text };

struct Answered {
    std::shared_ptr<const model::State> view;
    nlohmann::json value;  // Form::value
    std::string text;      // Form::text
};

Result<Answered> answered(const AppState& app, model::State state, Form form) {
    try {
        Answered out;
        out.view = std::make_shared<const model::State>(std::move(state));
        if (form == Form::value) out.value = TRY(to_value(*out.view));
        if (form == Form::text) out.text = app.answer_text(*out.view);
        return out;
    } catch (const std::exception& error) {
        return fail(err(error));
    }
}

// The end of a write whose file and autosave are both in place: the previous file's
// hidden name goes, then the record that vouched for it. The hidden name is on the saved
// file's drive, which may stop answering right after it answered the write, and the
// caller holds the history: the ending is waited for within the drive's bound only, and
// past it goes on alone.
void end_placed_write(DriveWritten& written) {
    if (!written.previous) return;  // nothing on the drive: the record simply goes
    struct Ending {
        std::optional<StagingRecord> record;
        std::optional<StagedFile::Previous> previous;
    };
    auto ending = std::make_shared<Ending>();
    if (written.record) ending->record.emplace(std::move(*written.record));
    ending->previous.emplace(std::move(*written.previous));
    written.record.reset();
    written.previous.reset();
    std::function<bool()> end = [ending] {
        ending->previous.reset();
        ending->record.reset();
        return true;
    };
    (void)drive::within_bound(end);
}

// Below this many records handing the answer to another thread costs more than the
// overlap saves.
constexpr std::size_t overlap_records = 1000;

// The one thread that builds answers beside the file writes. It lives as long as the
// process: its memory (a malloc arena of its own) is reused from commit to commit, where
// a new thread each time would fault in megabytes of fresh pages. Fails with
// std::system_error when the thread cannot be started (and is tried again next time).
SerialWorker& answer_worker() {
    static SerialWorker* worker = new SerialWorker();  // never ends; exit takes it
    return *worker;
}

std::size_t record_count(const model::Project& project) {
    std::size_t count = project.clips.size() + project.audio_clips.size() + project.zooms.size();
    for (const auto& audio : project.audio_clips) count += audio.captions.size();
    return count;
}

// Stores `project`, already linked and valid with its next revision set, as the current
// project: writes it, pushes the previous one on undo, clears redo, and gives the new
// client view (published when `locked` ends) with the answer in `form`. On failure
// nothing in memory changes.
//
// The view and the answer only read the project, and the file writes wait on the disk:
// on a large project they are built on the answer worker while the files are written,
// and thrown away when a write fails.
Result<Answered> store(const AppState& app, HistoryAccess& locked, model::Project project, Form form) {
    auto build = [&app, &project, &locked, form](const std::optional<std::string>& notice) {
        // After this commit undo holds the previous project and redo is empty.
        return answered(app, client_view(project, true, false, locked->path, notice), form);
    };
    // The notice the answer is built with beside the writes: the one that holds now. The
    // writes may change it (the saved file found changed, or written again), and the
    // answer is then built again.
    const std::optional<std::string> notice_before = locked->notice;
    std::future<Result<Answered>> pending;
    if (record_count(project) >= overlap_records) {
        try {
            SerialWorker& worker = answer_worker();
            auto job = std::make_shared<std::packaged_task<Result<Answered>()>>(
                [&build, &notice_before] { return build(notice_before); });
            pending = job->get_future();
            worker.post([job] { (*job)(); });
        } catch (const std::system_error&) {
            // No thread to spare: build the answer after the writes instead.
        }
    }
    const SavedKnown known = known_of(*locked);
    auto persisted = app.persist_checked(project, locked->path, &known);
    // The second thread is done with the project before anything moves it.
    std::optional<Result<Answered>> built;
    if (pending.valid()) built = pending.get();
    TRY(persisted);
    // The edit is stored either way; only where it went differs, and the answer says so.
    History noted;
    noted.path = locked->path;
    noted.notice = notice_before;
    AppState::note_saved_file(noted, *persisted);
    if (noted.notice != notice_before) built.reset();
    Answered out = TRY(built ? std::move(*built) : build(noted.notice));

    AppState::note_saved_file(*locked, *persisted);
    // What the file holds now is on record before the edit is answered: a restart comes
    // back to it only while it holds that (or the autosave's bytes), also when the
    // autosave goes ahead of it (a drive that does not answer).
    if (locked->path) app.remember_saved_file(*locked);
    locked->undo.push_back(std::move(locked->project));
    while (locked->undo.size() > undo_limit) locked->undo.pop_front();
    locked->redo.clear();
    locked->project = std::move(project);
    locked.publish_view(out.view);
    return out;
}

// The batch up to its answer; apply_batch and apply_batch_text differ only in its form.
Result<Answered> run_batch(AppState& app, const nlohmann::json& params, Form form) {
    const nlohmann::json* operations = json_member(params, "operations");
    if (operations == nullptr || !operations->is_array()) {
        return fail("operations must be an array");
    }
    if (operations->empty() || operations->size() > 100) {
        return fail("Batch must contain 1–100 operations");
    }

    HistoryAccess locked = app.history.lock();
    const model::Project& current = locked->project;
    if (const nlohmann::json* expected = json_member(params, "expectedProjectId")) {
        if (!expected->is_string() || expected->get_ref<const std::string&>() != current.id) {
            return fail("Project changed while preparing the edit");
        }
    }
    if (const nlohmann::json* expected = json_member(params, "expectedRevision")) {
        std::optional<std::uint64_t> revision = whole_number(*expected);
        if (!revision || *revision != current.revision) {
            return fail("Stale revision: current revision is " +
                        std::to_string(current.revision));
        }
    }

    model::Project working = current;
    static const nlohmann::json no_params = nlohmann::json::object();
    for (const auto& operation : *operations) {
        const nlohmann::json* method = json_member(operation, "method");
        if (method == nullptr || !method->is_string()) return fail("method must be text");
        const nlohmann::json* operation_params = json_member(operation, "params");
        TRY(apply_edit(working, method->get_ref<const std::string&>(),
                       operation_params != nullptr ? *operation_params : no_params));
        model::sync_linked(working);
        TRY(working.validate(captions::raster::validate_text));
        // Refused here, naming what it moved, rather than by the preview and the export
        // afterwards; what the open project already held past the limit stays as it is.
        TRY(model::check_reach(working, current));
    }

    if (working == current) return answered(app, locked->state(), form);
    // commit would link and validate again; the last operation's pass already holds for
    // the stored project: linking a linked project changes nothing, and neither step
    // looks at the revision.
    working.revision = current.revision + 1;
    return store(app, locked, std::move(working), form);
}

}  // namespace

Result<nlohmann::json> AppState::apply_batch(const nlohmann::json& params) {
    Answered out = TRY(run_batch(*this, params, Form::value));
    return std::move(out.value);
}

Result<std::string> AppState::apply_batch_text(const nlohmann::json& params) {
    Answered out = TRY(run_batch(*this, params, Form::text));
    return std::move(out.text);
}

Result<model::State> AppState::commit(HistoryAccess& locked, model::Project project) {
    project.revision = locked->project.revision + 1;
    model::sync_linked(project);
    TRY(project.validate(captions::raster::validate_text));
    TRY(model::check_reach(project, locked->project));
    Answered out = TRY(store(*this, locked, std::move(project), Form::view_only));
    return *out.view;
}

Result<void> AppState::persist(const model::Project& project,
                               const std::optional<std::string>& path) const {
    TRY(persist_checked(project, path, nullptr));
    return {};
}

void AppState::note_saved_file(History& history, const Persisted& persisted) {
    if (!history.path) return;
    const std::string swept = swept_notice(Swept{persisted.set_aside, persisted.said});
    if (persisted.kept_out) {
        // Another program's file that could not be put back is named where it is kept.
        history.notice = persisted.kept_while_writing.empty()
                             ? kept_out_sentence(*history.path, *persisted.kept_out)
                             : set_aside_while_writing_sentence(*history.path, persisted.kept_while_writing.back());
        history.notice = with_notice(history.notice, swept);
        return;
    }
    history.saved_stamp = persisted.stamp;
    history.saved_digest = persisted.saved_digest;
    history.saved_drive = persisted.drive;
    // Written: what another program wrote into the file meanwhile, kept beside it, and
    // what the sweep before the write set aside are all there is to say.
    const std::optional<std::string> rescued =
        persisted.kept_while_writing.empty()
            ? std::nullopt
            : std::optional<std::string>(rewritten_while_writing_sentence(*history.path, persisted.kept_while_writing));
    history.notice = with_notice(rescued, swept);
}

Result<AppState::Persisted> AppState::persist_checked(const model::Project& project,
                                                      const std::optional<std::string>& path, const SavedKnown* known,
                                                      bool want_digest) const {
    std::string bytes;
    try {
        std::lock_guard texts(file_texts_mutex_);
        bytes = model::encode_file(project, file_texts_);
    } catch (const std::exception& error) {
        return fail(err(error));
    }
    Persisted out;
    if (want_digest) out.autosave_digest = digest_of(bytes);
    // A data folder whose path is no UTF-8 is refused as such; every other failure of the
    // autosave is the disk's or the folder's, said with the folder's name.
    TRY(utf8_path(autosave_path()));
    auto autosave_failed = [&](const std::string& why) { return fail(autosave_failure_sentence(data_dir, why)); };
    if (!path) {
        if (auto saved = save_file(autosave_path(), bytes); !saved) return autosave_failed(saved.error());
        return out;
    }
    // Both files are written and flushed under temporary names before either is
    // replaced, so a full disk refuses the change with both files as they were. The saved
    // file is put in place first: the autosave, which a restart reopens, then never holds
    // a revision the saved file refused. Should the autosave's own rename fail after that,
    // the saved file's previous version is put back. A kill between the two renames leaves
    // the saved file one revision ahead of the autosave: the restart sees they differ and
    // does not come back to it.
    //
    // The autosave, in the data folder, is the edit's durable home: it is staged first,
    // and the saved file's drive is waited for only within its bound. A drive that does
    // not answer by then keeps its write going alone (SavedFileWriters), and the edit is
    // answered with the autosave holding it.
    auto autosave = stage_save_file(autosave_path(), bytes);
    if (!autosave) return autosave_failed(autosave.error());
    // The saved file is checked where it is written, not only when it was chosen: its
    // folder may since have become a link into the data folder.
    DriveWrite job{.data_dir = data_dir,
                   .own = OwnFiles{data_dir, own_files},
                   .path = *path,
                   .bytes = std::make_shared<const std::string>(std::move(bytes)),
                   .known = known ? std::optional<SavedKnown>(*known) : std::nullopt,
                   .revision = project.revision};
    auto written = writers_->write(std::move(job), drive::drive_bound());
    if (!written) {
        if (auto kept = autosave->place(); !kept) return autosave_failed(kept.error());
        out.kept_out = SavedFileStanding{SavedFileStanding::Kind::not_answering, {}, std::nullopt};
        return out;
    }
    if (written->failed) return fail(*written->failed);
    out.set_aside = written->set_aside;
    out.kept_while_writing = written->kept_while_writing;
    if (written->kept_out) {
        if (auto kept = autosave->place(); !kept) return autosave_failed(kept.error());
        out.kept_out = std::move(written->kept_out);
        return out;
    }
    out.stamp = written->stamp;
    out.saved_digest = written->digest;
    out.drive = written->drive;
    if (auto placed = autosave->place(); !placed) {
        // Put back only over the file placed here: another program's file at the path
        // since stays, and the previous one, kept beside it, is named in the answer. The
        // put-back is the saved file's drive's: waited for within its bound only (the
        // caller holds the history), and past it goes on alone.
        std::string failed = autosave_failure_sentence(data_dir, placed.error());
        if (written->previous) {
            auto previous = std::make_shared<StagedFile::Previous>(std::move(*written->previous));
            auto record = std::make_shared<std::optional<StagingRecord>>(std::move(written->record));
            written->previous.reset();
            std::function<std::optional<std::filesystem::path>()> put_back = [previous, record] {
                (void)previous->restore();
                auto kept = previous->kept_aside();
                return kept;
            };
            if (auto kept = drive::within_bound(put_back); kept && *kept) failed += " " + previous_kept_sentence(*path, **kept);
        }
        return fail(failed);
    }
    end_placed_write(*written);
    // The records of other folders are looked at beside an edit, never waited for: what
    // the looks find at once is said with this edit, what they find later when they find
    // it. A save to a path named now sweeps them itself, within the bound, and says all.
    if (known == nullptr) return out;
    Swept others = sweep_staged_leftovers(data_dir, std::chrono::milliseconds(0));
    out.set_aside.insert(out.set_aside.end(), others.kept.begin(), others.kept.end());
    out.said = std::move(others.said);
    return out;
}

std::optional<model::State> AppState::say_swept(const Swept& swept) {
    if (swept.empty()) return std::nullopt;
    HistoryAccess locked = history.lock();
    locked->notice = with_notice(locked->notice, swept_notice(swept));
    return locked->state();
}

void AppState::settle_late_write(const DriveWrite& write, const DriveWritten& written) {
    HistoryAccess locked = history.lock();
    // A path named for a save that was refused is no saved file of the history; what it
    // left that could not be put back is said all the same.
    if (!write.known) {
        if (written.late_kept) locked->notice = with_notice(locked->notice, late_save_kept_sentence(write.path, *written.late_kept));
        return;
    }
    if (locked->path != write.path) return;
    const std::string waiting =
        kept_out_sentence(write.path, SavedFileStanding{SavedFileStanding::Kind::not_answering, {}, std::nullopt});
    if (written.let_go || written.let_go_for) {
        locked->path.reset();
        locked->saved_stamp.reset();
        locked->saved_digest.clear();
        locked->saved_drive.reset();
        const std::string said = written.let_go_for ? written.let_go_for(locked->project) : *written.let_go;
        locked->notice = said.empty() ? std::nullopt : std::optional<std::string>(said);
        return;
    }
    if (written.failed) {
        // The edits stay in the autosave; the notice says why the file did not get them.
        if (locked->notice == waiting) locked->notice = *written.failed;
        return;
    }
    if (written.kept_out) {
        Persisted persisted;
        persisted.kept_out = written.kept_out;
        persisted.set_aside = written.set_aside;
        persisted.kept_while_writing = written.kept_while_writing;
        note_saved_file(*locked, persisted);
        return;
    }
    // The file holds what the core wrote: later edits are written over it, and over it only.
    locked->saved_stamp = written.stamp;
    locked->saved_digest = written.digest;
    locked->saved_drive = written.drive;
    const bool newest = locked->project.revision == write.revision && !written.more;
    if (newest && locked->notice == waiting) locked->notice.reset();
    if (!written.kept_while_writing.empty())
        locked->notice =
            with_notice(locked->notice, rewritten_while_writing_sentence(write.path, written.kept_while_writing));
    if (!written.set_aside.empty()) locked->notice = with_notice(locked->notice, set_aside_notice(written.set_aside));
    remember_saved_file(*locked);
}

void AppState::remember_replacing(const History& history) const {
    if (!history.path || (history.saved_digest.empty() && !opened_)) return;
    opened_.reset();
    const std::string text = saved_path_record(history.project.id, history.path, SavedKnown{{}, {}, history.saved_drive});
    if (text == recorded_) return;
    if (auto kept = atomic_write(data_dir / saved_path_name, text); !kept) {
        log_line("The next start may not come back to " + *history.path + ": " + kept.error());
        return;
    }
    recorded_ = text;
}

void AppState::remember_saved_file(const History& history, const std::optional<OpenedDigests>& opened) const {
    // A file the core knows nothing of yet (a start's look still waiting for its drive)
    // keeps the record the last run left, which that look goes by.
    if (history.path && history.saved_digest.empty()) return;
    // An opening's digests vouch for the file only until it is written (or let go).
    if (opened) opened_ = opened;
    else if (opened_ && (!history.path || history.saved_digest != opened_->file)) opened_.reset();
    const std::string text = history.path ? saved_path_record(history.project.id, history.path, known_of(history), opened_)
                                          : saved_path_record(history.project.id, std::nullopt, SavedKnown{});
    if (text == recorded_) return;
    if (auto kept = atomic_write(data_dir / saved_path_name, text); !kept) {
        log_line("The next start may not come back to " + history.path.value_or("the saved file") + ": " +
                 kept.error());
        return;
    }
    recorded_ = text;
}

void AppState::write_saved_file_now() {
    HistoryAccess locked = history.lock();
    if (!locked->path) return;
    const SavedKnown known = known_of(*locked);
    auto persisted = persist_checked(locked->project, locked->path, &known);
    if (!persisted) {
        locked->notice = with_notice(locked->notice, persisted.error());
        return;
    }
    note_saved_file(*locked, *persisted);
    remember_saved_file(*locked);
}

void AppState::await_saved_file(const std::string& path, std::uint64_t revision,
                                const std::optional<FolderDrive>& drive, std::function<DriveWritten()> look,
                                std::string newest) {
    DriveWrite job{.data_dir = data_dir,
                   .own = OwnFiles{data_dir, own_files},
                   .path = path,
                   .bytes = std::make_shared<const std::string>(std::move(newest)),
                   .known = SavedKnown{std::nullopt, {}, drive},
                   .revision = revision};
    writers_->await_look(std::move(job), std::move(look));
}

SavedFileStanding AppState::saved_file_standing_now(const std::string& path, const SavedKnown& known) const {
    const SavedFileStanding not_answering{SavedFileStanding::Kind::not_answering, {}, std::nullopt};
    if (writers_->busy(path)) return not_answering;
    std::function<SavedFileStanding()> look = [path, known] { return saved_file_standing(path, known); };
    return drive::while_drive_answers(path, look).value_or(not_answering);
}

bool AppState::wait_for_saved_write(const std::string& path, std::chrono::milliseconds within) const {
    return writers_->wait_free(path, within);
}

AppState::~AppState() { writers_->settle_with({}); }

model::State AppState::snapshot() { return *history.view(); }

std::string AppState::answer_text(const model::State& view) const {
    // A reader does not wait for a commit's answer: without the kept texts it writes
    // every record itself, which costs less than the wait.
    std::unique_lock texts(answer_texts_mutex_, std::try_to_lock);
    if (!texts.owns_lock()) return model::to_json_text(view);
    return model::to_json_text(view, answer_texts_);
}

}  // namespace quorvelle::engine
