#include "engine/project_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "captions/raster/font.h"
#include "common/log.h"
#include "capture/capture_manager.h"
#include "common/utf8.h"
#include "common/version.h"
#include "engine/app_state.h"
#include "engine/error.h"
#include "engine/import.h"
#include "engine/saved_file/leftovers.h"
#include "engine/params.h"
#include "drive/bound.h"
#include "engine/saved_file/persist.h"
#include "engine/saved_file/saved_path.h"
#include "engine/takes/left_takes.h"
#include "media/tools.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;

Answer view(HistoryAccess& history) { return to_value(history->state()); }

// Undo and redo are one routine over the two stacks.
enum class Direction { undo, redo };

Answer step(AppState& state, const Params& params, Direction direction) {
    auto history = state.history.lock();
    if (const auto* expected = json_member(params, "expectedRevision")) {
        auto revision = whole_number(*expected);
        if (!revision || *revision != history->project.revision) {
            return fail("Stale revision; inspect the project before undoing.");
        }
    }
    auto& from = direction == Direction::undo ? history->undo : history->redo;
    auto& to = direction == Direction::undo ? history->redo : history->undo;
    if (from.empty()) return fail(direction == Direction::undo ? "Nothing to undo" : "Nothing to redo");

    model::Project restored = from.back();
    restored.revision = history->project.revision + 1;
    // As any commit: a saved file that does not hold what the core wrote keeps its
    // content, the step is kept in the autosave, and the view says so.
    const SavedKnown known = known_of(*history);
    auto persisted = TRY(state.persist_checked(restored, history->path, &known));
    AppState::note_saved_file(*history, persisted);

    from.pop_back();
    to.push_back(std::move(history->project));
    history->project = std::move(restored);
    return view(history);
}

// The output length of clips: the sum of gapBefore + (out - in) / speed.
double output_length(auto first, auto last) {
    double total = 0;
    for (auto it = first; it != last; ++it) total += it->gap_before + (it->out - it->in) / it->speed;
    return total;
}

}  // namespace

Answer project_get(const std::shared_ptr<AppState>& state, Params&) { return to_value(state->snapshot()); }

namespace {

// Whether a poll that asked for `params.revision` is answered "unchanged".
bool unchanged(const Params& params, const model::State& published) {
    if (const auto* asked = json_member(params, "revision")) {
        auto revision = whole_number(*asked);
        return revision && *revision == published.project.revision;
    }
    return false;
}

}  // namespace

Answer project_poll(const std::shared_ptr<AppState>& state, Params& params) {
    auto published = state->history.view();
    if (unchanged(params, *published)) return nlohmann::json{{"unchanged", true}};
    return to_value(*published);
}

Result<std::string> project_get_text(const std::shared_ptr<AppState>& state, Params&) {
    return state->answer_text(*state->history.view());
}

Result<std::string> project_poll_text(const std::shared_ptr<AppState>& state, Params& params) {
    auto published = state->history.view();
    if (unchanged(params, *published)) return std::string(R"({"unchanged":true})");
    return state->answer_text(*published);
}

namespace {

// The answer of a road that sweeps the staging records (an opening, a save): the records
// of every folder are looked at within the bound, holding no lock, and what they set aside
// is said in the answer, with what looks already under way told meanwhile; what a look
// finds later is said when it finds it.
Answer with_sweep_said(AppState& state, nlohmann::json answer) {
    if (auto said = state.say_swept(sweep_staged_leftovers(state.data_dir, drive::drive_bound()))) return to_value(*said);
    auto now = state.history.view();
    const nlohmann::json* shown = json_member(answer, "savedFileNotice");
    const std::optional<std::string> in_answer =
        shown != nullptr && shown->is_string() ? std::optional<std::string>(shown->get<std::string>()) : std::nullopt;
    const nlohmann::json* project = json_member(answer, "project");
    const nlohmann::json* revision = project != nullptr ? json_member(*project, "revision") : nullptr;
    if (now->saved_file_notice != in_answer && revision != nullptr && whole_number(*revision) == now->project.revision)
        return to_value(*now);
    return answer;
}

}  // namespace

Answer project_open_command(const std::shared_ptr<AppState>& state, Params& params) {
    auto opened = TRY(with_sweep_said(*state, TRY(project_open(*state, params))));
    // The records of waiting takes are left as they are: a take waits for the file its
    // project was saved to, and another file that holds the same project (a copy, an
    // older save) is not that file. A take recorded for this project while another one was
    // open comes in now when this is its file.
    if (auto with_takes = takes::import_left_takes(state)) return std::move(*with_takes);
    return opened;
}

Answer project_new(const std::shared_ptr<AppState>& state, Params& params) {
    auto history = state->history.lock();
    model::Project project = model::Project::make_default();
    if (has(params, "name")) project.name = TRY(string(params, "name"));
    project.revision = history->project.revision + 1;
    TRY(project.validate(captions::raster::validate_text));
    TRY(state->persist(project, std::nullopt));
    // A new project has no sources, so there is no analysis to schedule.
    history->project = std::move(project);
    history->undo.clear();
    history->redo.clear();
    history->path.reset();
    history->saved_stamp.reset();
    history->saved_digest.clear();
    history->saved_drive.reset();
    history->notice.reset();
    ++history->generation;
    // Should this record not be written, the old one names the project replaced here: a
    // restart finds another in the autosave and comes back without a saved file all the same.
    state->remember_saved_file(*history);
    return view(history);
}

namespace {

// The looks at a path named for project.save: the path made absolute (its folder
// resolved, its file name as given) and the file it stands for (a link followed).
struct Looked {
    std::string absolute;
    fs::path written;
};

// Looks at a path named for project.save on its drive, before the history lock is taken:
// waited for within the drive's bound by the drive's one look, so that a drive that does
// not answer refuses the save at once (after the first refusal's bound), starts no thread
// of its own per refusal and holds no edit meanwhile.
Result<Looked> look_at_named(const AppState& state, const std::string& given) {
    const fs::path path(given);
    std::function<Result<Looked>()> look = [path, given, own = OwnFiles{state.data_dir, state.own_files}]()
        -> Result<Looked> {
        auto resolved = absolute_saved_path(given);
        if (!resolved) {
            std::error_code ec;
            fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
            if (!fs::exists(parent, ec) || !fs::is_directory(parent, ec)) return fail("The save folder does not exist");
            return fail(cannot_save(path, resolved.error()));
        }
        std::string absolute = TRY(utf8_path(*resolved));
        TRY(check_target(path, own));
        fs::path written = through_links(absolute);
        return Looked{std::move(absolute), std::move(written)};
    };
    auto looked = drive::while_drive_answers(path, look);
    if (!looked) {
        const SavedFileStanding not_answering{SavedFileStanding::Kind::not_answering, {}, std::nullopt};
        return fail(not_saved_sentence(given, not_answering));
    }
    return std::move(*looked);
}

// What is left of a request's bound until `deadline`; a moment at least, in which a
// write that has just ended is seen as ended.
std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::min(drive::drive_bound() / 10, std::chrono::milliseconds(50)));
}

// project.save under the history lock; the saved file, when one was written, in `saved`,
// and the one the project was open from or saved to before, in `previous`.
Answer save_under_lock(AppState& state, const std::optional<Looked>& named_look,
                       std::optional<std::string>& saved, std::optional<std::string>& previous) {
    const bool named = named_look.has_value();
    auto history = state.history.lock();
    if (!named_look && !history->path) {
        TRY(state.persist(history->project, std::nullopt));
        return view(history);
    }
    const Looked looked = named_look ? *named_look : Looked{*history->path, fs::path(*history->path)};
    const std::string absolute = looked.absolute;
    const fs::path written = looked.written;
    for (const auto& source : history->project.sources) {
        if (fs::path(source.path) == written || fs::path(source.path) == fs::path(absolute))
            return fail("A project cannot overwrite its source media");
    }

    // Without a path the save goes to the saved file only while it holds what the core
    // last wrote or read there: a file changed since is someone else's now, and one out of
    // reach or read-only is not written either. Naming the file is the user's choice to
    // write over it (never over a read-only one).
    const SavedKnown known = known_of(*history);
    auto persisted = TRY(state.persist_checked(history->project, absolute, named ? nullptr : &known));
    // What the sweep of the file's folder set aside is said, whatever became of the save.
    const std::string found = persisted.set_aside.empty() ? std::string() : set_aside_notice(persisted.set_aside);
    if (persisted.kept_out) {
        // A path named for this save that was not written leaves the saved file's notice.
        if (!named) AppState::note_saved_file(*history, persisted);
        else {
            history->notice = with_notice(history->notice, found);
            if (!persisted.kept_while_writing.empty())
                history->notice = with_notice(
                    history->notice, set_aside_while_writing_sentence(absolute, persisted.kept_while_writing.back()));
        }
        // Without a path, a drive that does not answer holds the save as it holds an edit:
        // the newest is written once it answers, which the answer and the notice both say.
        if (!named && persisted.kept_out->kind == SavedFileStanding::Kind::not_answering) {
            state.remember_saved_file(*history);
            return fail(pending_save_sentence(absolute));
        }
        return fail(not_saved_sentence(absolute, *persisted.kept_out));
    }
    previous = history->path;
    history->path = absolute;
    AppState::note_saved_file(*history, persisted);
    // Remembered after the files are written, and both hold the same bytes then: a kill
    // before this comes back to the file the record named, only while it holds what the
    // autosave holds.
    state.remember_saved_file(*history);
    saved = absolute;
    return view(history);
}

}  // namespace

Answer project_save(const std::shared_ptr<AppState>& state, Params& params) {
    std::optional<std::string> saved;
    std::optional<std::string> previous;
    // A path named here is remembered as an absolute path (its folder resolved once, here,
    // its file name as given): a restart in another working folder, and every later edit,
    // must reach this very file. The remembered one is so already, and is not looked at
    // here, so that a save while its drive does not answer (or while a write to it is
    // still waiting for that drive) answers at once, as an edit does.
    std::optional<Looked> named_look;
    if (has(params, "path")) {
        // One bound for the request: the look, then what is left of it for a write of the
        // file under way (edits answered while its drive did not answer), which ends first,
        // outside the history lock it takes to tell what it did; one still under way then
        // refuses the save (a second writer of one file). The write is found by the path
        // the look resolved, whatever spelling (a linked folder) the request used.
        const auto deadline = std::chrono::steady_clock::now() + drive::drive_bound();
        const std::string given = TRY(path_text(params, "path"));
        const fs::path name = fs::path(given).filename();
        if (name.empty() || name == "." || name == "..") return fail("Choose a project filename");
        named_look = TRY(look_at_named(*state, given));
        (void)state->wait_for_saved_write(named_look->absolute, left_of(deadline));
    }
    auto answer = save_under_lock(*state, named_look, saved, previous);
    if (answer) answer = with_sweep_said(*state, std::move(*answer));
    // The project's takes that wait (or still record) for the file it was open from now
    // wait for this file; those of another file holding the same project do not.
    if (answer && saved) {
        takes::name_saved_file(state, (*answer)["project"]["id"].get<std::string>(),
                               (*answer)["project"]["name"].get<std::string>(), previous, *saved);
        // Those that waited for this very file come in now.
        if (auto with_takes = takes::import_left_takes(state)) return std::move(*with_takes);
    }
    return answer;
}

Answer history_undo(const std::shared_ptr<AppState>& state, Params& params) {
    return step(*state, params, Direction::undo);
}

Answer history_redo(const std::shared_ptr<AppState>& state, Params& params) {
    return step(*state, params, Direction::redo);
}

Answer edit_batch(const std::shared_ptr<AppState>& state, Params& params) { return state->apply_batch(params); }

Answer timeline_copy(const std::shared_ptr<AppState>& state, Params& params) {
    auto ids = TRY(clip_ids(params));
    std::set<std::string> wanted(ids.begin(), ids.end());

    auto published = state->history.view();
    const auto& project = published->project;
    Clipboard record;
    record.project_id = project.id;
    for (const auto& clip : project.clips) {
        if (wanted.count(clip.id)) record.clips.push_back(clip);
    }
    for (const auto& audio : project.audio_clips) {
        if (wanted.count(audio.id)) record.audio_clips.push_back(audio);
    }
    if (record.clips.size() + record.audio_clips.size() != ids.size() ||
        (!record.clips.empty() && !record.audio_clips.empty())) {
        return fail("Select existing clips from one track to copy");
    }
    for (const auto& audio : project.audio_clips) {
        if (audio.linked_clip_id && wanted.count(*audio.linked_clip_id)) record.linked_audio.push_back(audio);
    }
    auto clipboard = state->clipboard.lock();
    *clipboard = std::move(record);
    return nlohmann::json{{"clipCount", ids.size()}};
}

Answer timeline_paste(const std::shared_ptr<AppState>& state, Params& params) {
    std::optional<Clipboard> record;
    {
        auto clipboard = state->clipboard.lock();
        record = *clipboard;
    }
    if (!record) return fail("Copy a clip first");

    auto history = state->history.lock();
    if (record->project_id != history->project.id) return fail("The copied clips belong to another project");
    model::Project project = history->project;

    if (!record->audio_clips.empty()) {
        double at = TRY(optional_number(params, "at", project.duration()));
        double base = record->audio_clips.front().start;
        for (const auto& audio : record->audio_clips) base = std::min(base, audio.start);
        for (auto audio : record->audio_clips) {
            audio.id = model::id();
            audio.start = at + audio.start - base;
            audio.linked_clip_id.reset();
            project.audio_clips.push_back(std::move(audio));
        }
    } else {
        std::size_t index = project.clips.size();
        if (const auto* after = json_member(params, "afterClipId"); after && after->is_string()) {
            const auto& after_id = after->get_ref<const std::string&>();
            auto found = std::find_if(project.clips.begin(), project.clips.end(),
                                      [&](const model::Clip& clip) { return clip.id == after_id; });
            if (found == project.clips.end()) return fail("Paste location no longer exists");
            index = static_cast<std::size_t>(found - project.clips.begin()) + 1;
        }
        std::vector<model::Clip> pasted = record->clips;
        for (auto& clip : pasted) {
            std::string old_id = clip.id;
            clip.id = model::id();
            for (const auto& linked : record->linked_audio) {
                if (linked.linked_clip_id != old_id) continue;
                auto copy = linked;
                copy.id = model::id();
                copy.linked_clip_id = clip.id;
                project.audio_clips.push_back(std::move(copy));
            }
        }
        const double insertion = output_length(project.clips.begin(), project.clips.begin() + index);
        const double length = output_length(pasted.begin(), pasted.end());
        for (auto& zoom : project.zooms) {
            if (zoom.start >= insertion) {
                zoom.start += length;
                zoom.end += length;
            } else if (zoom.end > insertion) {
                zoom.end += length;
            }
        }
        project.clips.insert(project.clips.begin() + index, pasted.begin(), pasted.end());
    }
    auto committed = TRY(state->commit(history, std::move(project)));
    return to_value(committed);
}

Answer system_info(const std::shared_ptr<AppState>& state, Params&) {
    return nlohmann::json{{"apiPort", state->port.load()},
                          {"capture", capture::available()},
                          {"ffmpeg", media::ffmpeg_available()},
                          {"version", core_version}};
}

Answer system_connection(const std::shared_ptr<AppState>& state, Params&) {
    return nlohmann::json{{"port", state->port.load()}, {"token", state->token}};
}

}  // namespace quorvelle::engine
