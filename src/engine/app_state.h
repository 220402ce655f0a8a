#pragma once
// The shared state of the running core, one instance for the process, shared by every
// connection, background task and agent run.
//
// Locking is plain and visible: each guarded field is reached only through lock(),
// which holds a std::mutex for as long as the returned access lives. Whenever the
// history and the clipboard are both needed, the history is locked first.
//
// Besides the history side it holds the activity gate and the managers of the other
// subsystems; the command API reaches them through engine::dispatch (dispatch.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "activity/gate.h"
#include "analysis/analysis_cache.h"
#include "capture/capture_manager.h"
#include "export/export_manager.h"
#include "common/result.h"
#include "engine/dispatch.h"
#include "engine/history.h"
#include "engine/saved_file/writer.h"
#include "engine/saved_file/saved_path.h"
#include "model/project.h"

namespace quorvelle::engine {

// A value that is only reached while its lock is held.
template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Blocks until the lock is free; the lock is held until the Access is destroyed.
    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

// The history behind two locks, so that reading the project never waits on the disk.
// Writers (edits, undo, imports, the project file commands) take the history lock with
// lock() and hold it across their file writes, one after another, as before. Every time
// a writer lets go of a changed history, the client view is published; readers take
// that published view with view(), under a lock held only to copy a pointer. A reader
// therefore sees the last change that was written to disk, never one still being
// written, and never waits for a write.
class HistoryStore {
public:
    // Holds the history lock while it lives; when it ends after a change, publishes the
    // new client view (still under the lock, so views are published in order).
    class Access {
    public:
        explicit Access(HistoryStore& store) : store_(&store), lock_(store.mutex_) {}
        Access(Access&& other) noexcept : store_(std::exchange(other.store_, nullptr)), lock_(std::move(other.lock_)) {}
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        Access& operator=(Access&&) = delete;
        ~Access() {
            if (!store_) return;
            if (ready_) store_->publish(std::move(ready_));
            else store_->publish_if_changed();
        }
        History& operator*() const { return store_->value_; }
        History* operator->() const { return &store_->value_; }

        // Hands over the client view of the history as this writer leaves it, so that
        // it is published when the access ends instead of being built a second time.
        // The writer changes nothing after this.
        void publish_view(std::shared_ptr<const model::State> view) { ready_ = std::move(view); }

    private:
        HistoryStore* store_;
        std::unique_lock<std::mutex> lock_;
        std::shared_ptr<const model::State> ready_;
    };

    explicit HistoryStore(History history) : value_(std::move(history)) { publish(); }

    // Blocks until no other writer holds the history.
    Access lock() { return Access(*this); }

    // The client view of the last published history. Never waits for a writer.
    std::shared_ptr<const model::State> view() const {
        std::lock_guard lock(view_mutex_);
        return view_;
    }

private:
    void publish() { publish(std::make_shared<const model::State>(value_.state())); }
    void publish(std::shared_ptr<const model::State> next) {
        {
            std::lock_guard lock(view_mutex_);
            view_.swap(next);
        }
        // `next` now holds the view readers saw before; when it was the last reference
        // its project is freed here, after the lock, so readers never wait for that.
    }
    // Every change of the history changes one of these: the revision grows with each
    // stored change, project.open and project.new change the id or the revision, and
    // project.save changes the path; a saved file found changed sets the notice.
    void publish_if_changed() {
        auto published = view();
        const model::State& seen = *published;
        const model::Project& now = value_.project;
        if (seen.project.revision != now.revision || seen.project.id != now.id ||
            seen.can_undo == value_.undo.empty() || seen.can_redo == value_.redo.empty() ||
            seen.project_path != value_.path || seen.saved_file_notice != value_.notice) {
            publish();
        }
    }

    std::mutex mutex_;  // the history lock: writers only
    History value_;
    mutable std::mutex view_mutex_;
    std::shared_ptr<const model::State> view_;
};

using HistoryAccess = HistoryStore::Access;

// What timeline.copy leaves for timeline.paste.
struct Clipboard {
    std::string project_id;                      // the project the clips came from
    std::vector<model::Clip> clips;
    std::vector<model::AudioClip> audio_clips;
    std::vector<model::AudioClip> linked_audio;  // audio linked to the copied clips
};

// Requests under way, counted from when each begins until it is over, for the shutdown to
// wait for. A count, not a lock: its mutex is held only to count or wait.
class UnderWay {
public:
    class Held {
    public:
        explicit Held(UnderWay& counted) : counted_(&counted) {}
        Held(Held&& other) noexcept : counted_(std::exchange(other.counted_, nullptr)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (counted_) counted_->leave();
        }

    private:
        UnderWay* counted_;
    };

    Held enter() {
        std::lock_guard lock(mutex_);
        ++count_;
        return Held(*this);
    }
    // Whether every request counted is over by `deadline`.
    bool wait_done(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return done_.wait_until(lock, deadline, [this] { return count_ == 0; });
    }

private:
    void leave() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

// The working copy of the project is written here in the data directory.
inline constexpr const char* autosave_name = "autosave.quorvelle";

class AppState {
public:
    // The history starts with `project`, both stacks empty and no saved path.
    AppState(std::filesystem::path data_dir, model::Project project, std::string token);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // A saved file's write still under way past its bound tells this state no more.
    ~AppState();

    HistoryStore history;
    activity::ActivityGate activity;
    const std::filesystem::path data_dir;
    exports::ExportManager exports{data_dir};
    std::shared_ptr<account::Account> account = std::make_shared<account::Account>();
    std::shared_ptr<analysis::AnalysisCache> analysis = std::make_shared<analysis::AnalysisCache>();
    Guarded<capture::CaptureManager> capture{data_dir};
    // The capture.stop requests under way, each from before it asks the recorder to stop
    // until its take is in (or why not is known). The shutdown waits for them before it
    // ends any child a stop needs (the take's probes), so that a stop it let start is
    // answered with its take.
    UnderWay stops;
    // Every API request from when its body was read until its answer is written: the
    // shutdown's last step waits for them (a start it ended answers the shutdown's
    // sentence), so that no request it let in is left without an answer.
    UnderWay answers;
    const std::string token;
    Guarded<std::optional<Clipboard>> clipboard;
    std::atomic<std::uint16_t> port{0};  // 0 until the listener is bound
    // The core's files that a save or an export never replaces, besides everything in
    // the data folder (check_target): the autosave, and what whoever starts the core adds
    // before it shares the state (the lock, the connection file, settings).
    std::vector<std::filesystem::path> own_files;
    // The methods served by a layer above the engine (the agent's chat.* commands), handed
    // over by whoever starts the core (add_routes in dispatch.h). The lock is held only to
    // find a route, never while its handler runs.
    Guarded<std::vector<AddedRoute>> added_routes;

    // What a layer above the engine keeps for the life of this state (the agent keeps its
    // run table here): one T per state, made on first use and reached by its type, so the
    // engine holds it without including that layer. The lock is held only to find it.
    template <class T>
    T& attached() {
        std::lock_guard lock(attached_mutex_);
        std::shared_ptr<void>& slot = attached_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    // Applies an edit batch ({operations: [{method, params}], expectedProjectId?,
    // expectedRevision?}) all or nothing and answers the client view as a JSON value.
    // Takes the history lock for the whole batch, file writes included. On any failure
    // the project, the stacks, the saved path and the files on disk stay as they were
    // (except when the saved file cannot be written after the autosave was; see commit).
    Result<nlohmann::json> apply_batch(const nlohmann::json& params);

    // apply_batch with its answer as JSON text: the bytes json::write gives of
    // apply_batch's value, written straight from the client view (the API's road).
    Result<std::string> apply_batch_text(const nlohmann::json& params);

    // Stores `project` (derived from the current one) as the next revision: re-links its
    // audio, validates it, writes it (persist), pushes the previous project on undo
    // (at most undo_limit kept), clears redo and answers the new client view. The caller
    // holds the history lock. When validation or a write fails nothing changes, in
    // memory or on disk.
    Result<model::State> commit(HistoryAccess& history, model::Project project);

    // Writes the project file bytes to the autosave and, when `path` is given, to that
    // file. A failure leaves both files as they were; a crash at any moment leaves the
    // autosave at a revision the saved file also took (see the definition). The saved
    // file is refused (check_target's sentences) where, at the moment of the write, it
    // would land on one of the core's own files or in the data folder.
    Result<void> persist(const model::Project& project,
                         const std::optional<std::string>& path) const;

    // What persist_checked did with the files.
    struct Persisted {
        // The saved file was not written, and why (saved_file_standing, or unwritable):
        // only the autosave was.
        std::optional<SavedFileStanding> kept_out;
        std::optional<FileStamp> stamp;  // the saved file as this write left it
        std::string saved_digest;        // digest_of the bytes written there
        std::optional<FolderDrive> drive;  // the drive of the saved file's folder then
        std::string autosave_digest;     // digest_of the bytes written, when asked for
        // Files of other programs found at the saved file's staging names and kept beside
        // it under visible names (never removed).
        std::vector<std::filesystem::path> set_aside;
        // What another program put at the saved file, or wrote into it, during this write,
        // kept beside it under a visible name.
        std::vector<std::filesystem::path> kept_while_writing;
        // What the sweep of other folders' records said besides (a folder moved).
        std::vector<std::string> said;
    };

    // persist, where with `known` the saved file is written only while it holds what the
    // core wrote there, or is gone (saved_file_standing; the replacement goes only over
    // the very file looked at, StagedFile::place_over); in every other case, and when the
    // saved file cannot be written, the autosave alone is written and the answer says why
    // in `kept_out`. The saved file's drive is waited for at most drive_bound(): past it
    // (or while an earlier write of that file is still under way) the autosave alone is
    // written and `kept_out` says the drive is not answering; an edit's write goes on
    // once the drive answers, with the newest edit, and settles the history then
    // (settle_late_write), while a path named for this save is never written late. Without `known` the saved file is written whatever it holds (a path
    // the user named for this save), unless it is read-only. A failure is the autosave's
    // (autosave_failure_sentence) or, without `known`, the saved file's.
    Result<Persisted> persist_checked(const model::Project& project, const std::optional<std::string>& path,
                                      const SavedKnown* known, bool want_digest = false) const;

    // Records in the history what persist_checked did with its saved file: the notice when
    // the file was kept out, else the new stamp and digest, and no notice.
    static void note_saved_file(History& history, const Persisted& persisted);

    // The client view of the last stored change; never waits for a running edit.
    model::State snapshot();

    // The JSON text of a client view as the API sends it (the bytes json::write gives of
    // to_value), reusing the texts of the records that were in the last answer.
    std::string answer_text(const model::State& view) const;

    std::filesystem::path autosave_path() const { return data_dir / autosave_name; }

    // Says in the history's notice what a sweep of the staging records found; gives the
    // client view then, none when it found nothing.
    std::optional<model::State> say_swept(const Swept& swept);

    // saved_file_standing within the drive's bound: not_answering while a write of the
    // file is still under way or when the drive does not answer in time.
    SavedFileStanding saved_file_standing_now(const std::string& path, const SavedKnown& known) const;

    // Whether a write of the saved file `path` is still under way past its bound.
    bool saved_file_busy(const std::string& path) const { return writers_->busy(path); }

    // Waits within `within` (the drive's bound, or what a request has left of it) for a
    // write of the saved file `path` under way to end (with the edits that wait for it);
    // whether none is under way then. Called without the history lock, which that write
    // takes to tell what it did.
    bool wait_for_saved_write(const std::string& path, std::chrono::milliseconds within) const;

    // The saved file `path` (on `drive`) that the start keeps while its look at the file,
    // still under way on a drive that did not answer in time, gives what it holds
    // (`look`): meanwhile edits are kept in the autosave as for any late write, and once
    // the look holds the file is known as it found it and the newest edit written there;
    // when it does not, the history lets the file go with the look's sentence. `revision`
    // is the project's at the start.
    // `newest`: the bytes the start holds, written there once the look holds (unless the
    // file holds them already or a newer edit came).
    void await_saved_file(const std::string& path, std::uint64_t revision, const std::optional<FolderDrive>& drive,
                          std::function<DriveWritten()> look, std::string newest);

    // Writes the project shown to its saved file now, as an edit would (the start's, when
    // the file holds what the core last wrote there and the autosave is ahead of it).
    void write_saved_file_now();

    // Records what the core knows of the saved file now (remember_saved_path: its drive,
    // stamp and digest) where that differs from what this core last recorded: after every
    // write of the file, late or not, and after a save, an opening or a new project, so
    // that a stop at any moment leaves a record that tells the file as the core left it.
    // `opened`: the digests an opening leaves, kept until the file is written. The caller
    // holds the history lock. A failure is logged (the edit stands; the next start may not
    // come back to the file).
    void remember_saved_file(const History& history,
                             const std::optional<OpenedDigests>& opened = std::nullopt) const;

    // Before the project shown is replaced by one read from a file: the record keeps the
    // saved file but no longer what the core wrote there, so that a restart comes back to
    // it only while it holds what the autosave holds. The caller holds the history lock.
    void remember_replacing(const History& history) const;

    // Waits for the saved files' writes under way until `deadline`; gives those whose drive
    // still has not answered, with the revision each did not get.
    std::vector<SavedFileWriters::Unwritten> wait_for_writes(std::chrono::steady_clock::time_point deadline) {
        return writers_->wait_idle(deadline);
    }

private:
    // Tells the history what a saved file's write nobody waited for did: the file's new
    // stamp (and no notice, once it holds the newest revision), or why it was kept out.
    void settle_late_write(const DriveWrite& write, const DriveWritten& written);
    std::shared_ptr<SavedFileWriters> writers_ = std::make_shared<SavedFileWriters>();
    // The record remember_saved_file last wrote, and the digests of the opening it keeps
    // (under the history lock).
    mutable std::string recorded_;
    mutable std::optional<OpenedDigests> opened_;
    // The texts of the records last written to the project file and to an answer: a
    // commit encodes again only what it changed (model::WrittenRecords).
    mutable std::mutex file_texts_mutex_;
    mutable model::WrittenRecords file_texts_;
    mutable std::mutex answer_texts_mutex_;
    mutable model::WrittenRecords answer_texts_;
    std::mutex attached_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> attached_;
};

}  // namespace quorvelle::engine
