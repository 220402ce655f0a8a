// Media entering the open project (media.import, the demo recording, a finished screen
// recording with its side files), the background analysis of sources as they arrive, and
// project.open, which reads a saved project and remembers where it came from.
#include "engine/import.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <tuple>

#include "analysis/analysis_cache.h"
#include "captions/raster/font.h"
#include "common/atomic_write.h"
#include "common/file.h"
#include "common/log.h"
#include "common/utf8.h"
#include "drive/bound.h"
#include "engine/error.h"
#include "engine/folder_opener.h"
#include "engine/saved_file/leftovers.h"
#include "engine/params.h"
#include "engine/saved_file/saved_path.h"
#include "media/lengths.h"
#include "media/probe.h"
#include "media/source.h"
#include "media/tools.h"
#include "process/process.h"
#include "waveform/waveform.h"

#ifndef QUORVELLE_DEVELOPMENT_DEMO
#define QUORVELLE_DEVELOPMENT_DEMO ""
#endif

namespace quorvelle::engine {
namespace {

// Output seconds at which the audio timeline is free: after the video timeline and after
// the latest audio clip.
double timeline_end(const model::Project& project) {
    double end = project.video_duration();
    for (const auto& clip : project.audio_clips) end = std::max(end, clip.start + (clip.out - clip.in) / clip.speed);
    return end;
}

std::string without_suffixes(std::string name, bool mov_too) {
    auto strip = [&](std::string_view suffix) {
        while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name.resize(name.size() - suffix.size());
    };
    strip(".mp4");
    if (mov_too) strip(".mov");
    return name;
}

model::Clip clip_for(const model::Source& source, double out) {
    model::Clip clip;
    clip.id = model::id();
    clip.source_id = source.id;
    clip.name = source.name;
    clip.in = 0;
    clip.out = out;
    clip.speed = 1;
    clip.audio = true;
    return clip;
}

Result<std::filesystem::path> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(os_error(errno));
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

// The demo's cursor track, when its file reads as a list of cursor samples.
std::optional<model::CursorTrack> read_cursor_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    auto samples = model::read_cursor_points(std::move(value));
    if (!samples) return std::nullopt;
    return model::make_cursor(std::move(*samples));
}

Result<nlohmann::json> answer(const model::State& state) { return to_value(state); }

// The refusals of a file that project.open cannot take: each names the file and says
// what to do in one sentence; the system's or the reader's own words follow it.
std::string cannot_read_project(const std::string& path, const std::string& why) {
    return "Cannot open the project " + utf8::quoted(path) + "; choose a project file that exists and can be read: " +
           why;
}

std::string not_a_project(const std::string& path, const std::string& why) {
    return utf8::quoted(path) + " is not a Quorvelle project file; choose a project file saved by Quorvelle: " + why;
}

std::string newer_project(const std::string& path, const std::string& why) {
    return utf8::quoted(path) + " was made by a newer Quorvelle; update Quorvelle to open it: " + why;
}

// The bytes of a project file to open: a regular file of at most 32 MB. A FIFO or a device
// is refused without waiting on it.
Result<std::string> read_project_file(const std::string& path) {
    auto bytes =
        read_file_with_kind(path, ReadLimit{.max_bytes = max_project_bytes, .too_large = "Project file exceeds 32 MB"});
    if (bytes) return std::move(*bytes);
    if (bytes.error().kind == FailureKind::too_large) return fail(std::move(bytes.error().sentence));
    return fail(cannot_read_project(path, bytes.error().sentence));
}

// The reader's complaints quote the values they met ("invalid type: string \"...\""),
// which would hand any JSON file's contents to the caller of project.open: each quoted
// value gives way to its kind.
std::string without_file_values(std::string message) {
    struct Quoted {
        std::string_view opening;  // up to and including the opening delimiter
        char closing;
        std::string_view kind;
    };
    static constexpr Quoted quoted[] = {
        {"string \"", '"', "a string"},
        {"integer `", '`', "an integer"},
        {"floating point `", '`', "a floating point number"},
        {"boolean `", '`', "a boolean"},
        {"unknown variant `", '`', "an unknown variant"},
    };
    for (const auto& q : quoted) {
        for (std::size_t at = message.find(q.opening); at != std::string::npos; at = message.find(q.opening, at)) {
            std::size_t end = at + q.opening.size();
            while (end < message.size() && message[end] != q.closing) end += message[end] == '\\' ? 2 : 1;
            message.replace(at, std::min(end + 1, message.size()) - at, q.kind);
            at += q.kind.size();
        }
    }
    return message;
}

// Every source's file probed again, each keeping its id and so its thumbnail, in the
// sources' order. A file probed before (by this core or, through the data folder's kept
// probes, an earlier one) and unchanged since starts no ffprobe: after a restart most of
// a project's sources are such files, and starting ffprobe is most of what a probe costs.
// The probes that do run go side by side, as many at once as there are cores.
struct Reprobed {
    media::Metadata metadata;
    model::Source source;
};

Result<Reprobed> probe_one_again(const model::Source& stored, const std::filesystem::path& data_dir,
                                 const std::string& project_path) {
    std::function<Result<Reprobed>()> probe = [stored, data_dir]() -> Result<Reprobed> {
        auto metadata = TRY(media::probe_metadata(stored.path, data_dir));
        auto source = TRY(media::probe_again(metadata, stored.path, stored.id, data_dir));
        return Reprobed{std::move(metadata), std::move(source)};
    };
    // A project whose media is on a drive that does not answer is refused, as one whose
    // media is gone is: it would open with sources that show nothing.
    auto probed = drive::while_drive_answers(stored.path, probe);
    if (!probed)
        return fail("The project " + utf8::quoted(project_path) + " was not opened because its media " +
                    probed.error().holding(stored.path) + "; try again once the drive answers.");
    return std::move(*probed);
}

std::vector<Result<Reprobed>> probe_sources(const std::vector<model::Source>& sources,
                                            const std::filesystem::path& data_dir, const std::string& project_path) {
    std::vector<Result<Reprobed>> results(sources.size(), fail("The media was not probed"));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) {
            results[i] = probe_one_again(sources[i], data_dir, project_path);
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(cores, sources.size()); ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to spare: the ones running take the rest
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    return results;
}

Result<model::Project> decode_opened_project(const std::string& path, std::string_view bytes) {
    auto project = model::Project::read_migrated(bytes);
    if (!project) return fail(not_a_project(path, without_file_values(std::move(project.error()))));
    auto valid = project->validate(captions::raster::validate_text);
    if (!valid && project->schema_version > model::current_schema_version) {
        return fail(newer_project(path, valid.error()));
    }
    if (!valid) return fail(not_a_project(path, valid.error()));
    // The tools take a path as a C string and would stop at a NUL, so the media opened
    // would not be the one the file names.
    for (const auto& source : project->sources) {
        if (auto whole = refuse_nul(source.path); !whole) return fail(not_a_project(path, whole.error()));
    }
    return std::move(*project);
}

}  // namespace

void schedule_analysis(AppState& state, std::vector<model::Source> sources) {
    for (auto& source : sources) {
        std::shared_ptr<analysis::AnalysisCache> cache = state.analysis;
        std::filesystem::path data_dir = state.data_dir;
        std::thread([cache, data_dir, source = std::move(source)] {
            // Whatever the cache answers (analysing, a result, a failure) is dropped here;
            // the next command that asks for the source sees it.
            (void)cache->get(data_dir, source, false);
        }).detach();
    }
}

Result<nlohmann::json> import_media(AppState& state, const std::filesystem::path& path,
                                    std::optional<model::CursorTrack> cursor) {
    // The file belongs to the project open now; the probe below runs unlocked, and a
    // project.new or project.open meanwhile must not receive it.
    const std::uint64_t generation = state.history.lock()->generation;
    std::function<Result<model::Source>()> probe = [path, data_dir = state.data_dir] {
        return media::probe(path, data_dir);
    };
    auto probed = drive::while_drive_answers(path, probe);
    if (!probed)
        return fail(probed.error().holding(path) + ", so it was not imported; try again once the drive answers.");
    auto source = TRY(std::move(*probed));
    if (cursor) source.cursor = std::move(*cursor);

    HistoryAccess locked = state.history.lock();
    if (locked->generation != generation) {
        return fail("The project was replaced while the media was being read; import it again.");
    }
    model::Project project = locked->project;
    if (project.clips.empty() && project.name == "Untitled recording") project.name = without_suffixes(source.name, true);
    if (source.kind == model::MediaKind::video) {
        project.clips.push_back(clip_for(source, source.duration));
    } else {
        model::AudioClip clip;
        clip.id = model::id();
        clip.source_id = source.id;
        clip.name = source.name;
        clip.start = timeline_end(project);
        clip.in = 0;
        clip.out = source.duration;
        clip.speed = 1;
        clip.volume = 1;
        project.audio_clips.push_back(std::move(clip));
    }
    schedule_analysis(state, {source});
    project.sources.push_back(std::move(source));
    auto view = TRY(state.commit(locked, std::move(project)));
    return answer(view);
}

bool admits(const TakeProject& take, const model::Project& project, const std::optional<std::string>& saved_path) {
    switch (take.enters) {
        // A copy without its saved file is replaced by the file's next opening, and the
        // take with it: it waits for the file instead.
        case TakeProject::Enters::own_saved:
            return project.id == take.project_id && saved_path && take.saved_file &&
                   same_saved_file(*saved_path, *take.saved_file);
        case TakeProject::Enters::own: return project.id == take.project_id;
        case TakeProject::Enters::current: return true;
    }
    return false;
}

std::expected<nlohmann::json, RecordingNotAdded> import_recording(AppState& state,
                                                                 const CapturedRecording& recording) {
    auto probed = probe_recording(state, recording);
    if (!probed) return std::unexpected(std::move(probed.error()));
    return commit_recording(state, recording, std::move(*probed));
}

std::expected<ProbedRecording, RecordingNotAdded> probe_recording(AppState& state,
                                                                  const CapturedRecording& recording) {
    auto failed = [](std::string sentence) {
        return std::unexpected(RecordingNotAdded{RecordingNotAdded::Why::failed, std::move(sentence)});
    };
    auto metadata = media::probe_metadata(recording.movie, state.data_dir);
    if (!metadata) return failed(std::move(metadata.error()));
    const double d = recording.duration;
    bool agrees = std::isfinite(d) && d > 0 && d <= 86400 && metadata->stream_duration &&
                  std::isfinite(*metadata->stream_duration) && std::fabs(*metadata->stream_duration - d) <= 0.01 &&
                  metadata->start_time && std::isfinite(*metadata->start_time) &&
                  std::fabs(*metadata->start_time) <= 0.01;
    if (!agrees) return failed("The saved recording video duration does not match its capture clock.");
    metadata->duration = d;
    auto movie = media::source_from_metadata(*metadata, recording.movie, state.data_dir);
    if (!movie) return failed(std::move(movie.error()));
    movie->cursor = recording.cursor;

    std::vector<model::Source> sources;
    model::RecordingTracks tracks;
    for (auto [file, name, id] : {std::tuple{&recording.microphone, " — Microphone", &tracks.microphone},
                                  std::tuple{&recording.webcam, " — Webcam", &tracks.webcam}}) {
        if (!*file) continue;
        auto side = media::probe(**file, state.data_dir);
        if (!side) return failed(std::move(side.error()));
        side->name = movie->name + name;
        *id = side->id;
        sources.push_back(std::move(*side));
    }
    movie->recording = tracks;
    model::Clip clip = clip_for(*movie, d);
    sources.push_back(std::move(*movie));
    return ProbedRecording{std::move(sources), std::move(clip)};
}

std::expected<nlohmann::json, RecordingNotAdded> commit_recording(AppState& state, const CapturedRecording& recording,
                                                                 ProbedRecording probed) {
    auto failed = [](std::string sentence) {
        return std::unexpected(RecordingNotAdded{RecordingNotAdded::Why::failed, std::move(sentence)});
    };
    auto& sources = probed.sources;
    auto& clip = probed.clip;
    // The saved file is looked at on its drive before the history lock is taken, so that a
    // drive that does not answer holds no edit meanwhile; the look counts for the commit
    // while the history still names that file as the core knew it then (an edit meanwhile
    // wrote it: looked at again).
    struct Looked {
        std::string path;
        std::string digest;
        SavedFileStanding standing;
    };
    std::optional<Looked> looked;
    auto look_at_saved_file = [&] {
        std::optional<std::string> path;
        SavedKnown known;
        {
            HistoryAccess now = state.history.lock();
            if (now->path) {
                path = *now->path;
                known = known_of(*now);
            }
        }
        looked.reset();
        if (path) looked = Looked{*path, known.digest, state.saved_file_standing_now(*path, known)};
    };
    auto stale = [&](const History& now) {
        return now.path && (!looked || looked->path != *now.path || looked->digest != now.saved_digest);
    };
    look_at_saved_file();
    std::optional<HistoryAccess> held;
    held.emplace(state.history.lock());
    for (int again = 0; again < 3 && stale(**held); ++again) {
        held.reset();
        look_at_saved_file();
        held.emplace(state.history.lock());
    }
    HistoryAccess locked = std::move(*held);
    held.reset();
    // Checked with the commit, under the same lock: the files were read without it, and a
    // project put in place meanwhile is not the take's.
    if (recording.project && !admits(*recording.project, locked->project, locked->path))
        return std::unexpected(RecordingNotAdded{RecordingNotAdded::Why::not_its_project,
                                                 "The project was replaced while the recording was being read."});
    // A take enters a project with a saved file only where the commit writes that file:
    // kept in the autosave alone, it would be in no file the user opens.
    if (locked->path) {
        // Edits that kept changing the file while it was looked at: its drive answered each
        // look, and the commit's own write checks the file again.
        const auto standing =
            stale(*locked) ? SavedFileStanding{SavedFileStanding::Kind::holds, {}, std::nullopt} : looked->standing;
        using Kind = SavedFileStanding::Kind;
        if (standing.kind != Kind::holds && standing.kind != Kind::gone) {
            // Said as an edit's would be: the client sees why the file is not written.
            locked->notice = kept_out_sentence(*locked->path, standing);
            return std::unexpected(RecordingNotAdded{RecordingNotAdded::Why::kept_out, *locked->notice});
        }
    }
    model::Project project = locked->project;
    if (project.clips.empty() && project.name == "Untitled recording")
        project.name = without_suffixes(sources.back().name, false);
    project.clips.push_back(std::move(clip));
    for (const auto& source : sources) project.sources.push_back(source);
    auto view = state.commit(locked, std::move(project));
    if (!view) return failed(std::move(view.error()));
    schedule_analysis(state, std::move(sources));
    auto value = answer(*view);
    if (!value) return failed(std::move(value.error()));
    return std::move(*value);
}

Result<model::Source> find_source(AppState& state, const std::string& source_id) {
    auto published = state.history.view();
    auto source = TRY(published->project.source(source_id));
    return *source;
}

Result<nlohmann::json> media_import(AppState& state, const nlohmann::json& params) {
    auto path = TRY(path_text(params, "path"));
    return import_media(state, path);
}

Result<nlohmann::json> media_demo(AppState& state, const nlohmann::json&) {
    std::vector<std::filesystem::path> candidates;
    if (const char* resources = std::getenv("QUORVELLE_RESOURCE_DIR"))
        candidates.push_back(std::filesystem::path(resources) / "demo.mp4");
    if (std::string_view(QUORVELLE_DEVELOPMENT_DEMO).size() > 0) candidates.emplace_back(QUORVELLE_DEVELOPMENT_DEMO);
    for (const auto& movie : candidates) {
        if (!media::names_regular_file(movie)) continue;
        auto cursor = read_cursor_file(movie.parent_path() / "demo.cursor.json");
        return import_media(state, movie, std::move(cursor));
    }
    return fail("Demo media is unavailable");
}

Result<nlohmann::json> project_open(AppState& state, const nlohmann::json& params) {
    auto path = TRY(path_text(params, "path"));
    // What is read of the file's drive is waited for within its bound: a drive that does
    // not answer refuses the opening rather than holding the command.
    struct Read {
        std::optional<FileStamp> stamp;
        std::string bytes;
        bool copy = false;
        std::string absolute;
        std::optional<FolderDrive> drive;
    };
    std::function<Result<Read>()> read = [path, own = OwnFiles{state.data_dir, state.own_files}]() -> Result<Read> {
        Read out;
        // The file as it is before it is read: should it change while it is read (or
        // later), its stamp differs and no edit writes over it.
        out.stamp = stamp_of(path);
        // A folder answers the system's own error for reading it ("Is a directory"), never
        // a parse message about an empty text.
        out.bytes = TRY(read_project_file(path));
        // Whether the file lies in the data folder (or is one of the core's own files), and
        // is then opened as a copy. Where that cannot be told (a folder on the way refuses
        // the climb, no descriptor left), the open is refused: guessing "inside" would open
        // the user's own file as a copy whose edits never reach it, guessing "outside" would
        // have edits written into the data folder.
        auto folder = TargetFolder::open(path);
        auto own_file = folder ? folder->is_own_file(own) : Result<bool>(fail(folder.error()));
        if (!own_file)
            return fail("Could not check whether the project file lies in the data folder: " + own_file.error());
        out.copy = *own_file;
        // Remembered as the absolute path, so that a restart in another working folder (and
        // every edit) reaches this very file.
        out.absolute = TRY(absolute_saved_path(path));
        out.drive = folder_drive(out.absolute);
        return out;
    };
    // A write of this file under way (edits answered while its drive did not answer, the
    // newest written once it does) ends first: what is read is then the newest the history
    // answered, and no late write lands over the file opened. One bound for the request:
    // the file's folder is resolved on its drive, and the write (found by the path so
    // resolved, whatever spelling the request used) is waited for what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + drive::drive_bound();
    std::function<Result<std::string>()> resolve = [path]() -> Result<std::string> {
        return absolute_saved_path(path);
    };
    auto resolved = drive::while_drive_answers(path, resolve);
    if (!resolved) return fail(not_answering_open_sentence(path));
    if (*resolved) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto moment = std::min(drive::drive_bound() / 10, std::chrono::milliseconds(50));
        if (!state.wait_for_saved_write(**resolved, std::max(left, moment))) return fail(not_answering_open_sentence(path));
    }
    const std::uint64_t revision_read = state.history.view()->project.revision;
    auto looked = drive::while_drive_answers(path, read);
    if (!looked) return fail(not_answering_open_sentence(path));
    if (!*looked) return fail(looked->error());
    const auto stamp = (*looked)->stamp;
    const std::string bytes = std::move((*looked)->bytes);
    auto project = TRY(decode_opened_project(path, bytes));

    auto reprobed = probe_sources(project.sources, state.data_dir, path);
    for (std::size_t i = 0; i < project.sources.size(); ++i) {
        auto& source = project.sources[i];
        if (!reprobed[i]) return fail(std::move(reprobed[i].error()));
        const auto& [metadata, probed] = *reprobed[i];
        // A source turned a quarter may be stored with its shown size (as builds that
        // stored it so wrote it): the same picture, not a changed one.
        const bool same_size = (probed.width == source.width && probed.height == source.height) ||
                               (metadata.quarter_turned && probed.width == source.height &&
                                probed.height == source.width);
        if (!same_size || !media::same_length(metadata, probed.path, source.duration)) {
            return fail("Media changed: " + source.name);
        }
        source.path = probed.path;
        source.thumbnail = probed.thumbnail;
    }

    const bool copy = (*looked)->copy;
    const std::string absolute = (*looked)->absolute;
    HistoryAccess locked = state.history.lock();
    // A write of this file begun since the wait (an edit meanwhile) may have put newer bytes
    // there than those read: one still under way refuses the opening as above, one done
    // asks for the opening again. No late write of it is under way past this point.
    if (state.saved_file_busy(absolute)) return fail(not_answering_open_sentence(path));
    if (locked->path == absolute && locked->project.revision != revision_read)
        return fail(edited_while_opening_sentence(path));
    project.revision = locked->project.revision + 1;
    // The autosave is about to hold a project read from another file, not an edit of the
    // saved one: the record stops vouching for what the core wrote there first, so that a
    // stop before the opening's own record does not take that file for one the autosave
    // is merely ahead of (and write the opened project over it).
    state.remember_replacing(*locked);
    auto persisted = TRY(state.persist_checked(project, std::nullopt, nullptr, true));
    locked->project = std::move(project);
    locked->undo.clear();
    locked->redo.clear();
    // A file in the data folder (a set-aside autosave being recovered) is opened as a
    // copy: edits must never be written back there, so it is not remembered as the
    // saved file and the user saves the project elsewhere.
    const bool remembered = !copy;
    locked->path = remembered ? std::optional<std::string>(absolute) : std::nullopt;
    locked->saved_stamp = remembered ? stamp : std::nullopt;
    locked->saved_digest = remembered ? digest_of(bytes) : std::string();
    locked->saved_drive = remembered ? (*looked)->drive : std::nullopt;
    locked->notice.reset();
    ++locked->generation;
    // A restart comes back to this file (or, for a copy, to no file) while it holds the
    // bytes read here and the autosave those written here. Written after the autosave: a
    // kill between the two finds the record of the project before, whose file does not
    // hold what the autosave now holds, and comes back with no saved file.
    stop_here_in_tests("open");
    const std::optional<OpenedDigests> digests =
        remembered ? std::optional<OpenedDigests>(OpenedDigests{digest_of(bytes), persisted.autosave_digest})
                   : std::nullopt;
    state.remember_saved_file(*locked, digests);
    return answer(locked->state());
}

Result<nlohmann::json> system_reveal(AppState& state, const nlohmann::json& params) {
    auto path = TRY(path_text(params, "path"));
    auto target = TRY(real_path(path));

    std::optional<std::string> saved;
    saved = state.history.view()->project_path;
    bool allowed = false;
    if (saved) {
        auto canonical = real_path(*saved);
        allowed = canonical && *canonical == target;
    }
    if (!allowed) allowed = state.exports.can_reveal(target);
    if (!allowed) return fail("Only saved projects and completed exports can be revealed");

    // The answer tells what the opener did: a folder that could not be shown is no
    // success.
    TRY(show_folder(target.parent_path()));
    return nlohmann::json{{"opened", true}};
}

Result<nlohmann::json> media_waveform(AppState& state, const nlohmann::json& params) {
    auto source_id = TRY(string(params, "sourceId"));
    auto source = TRY(find_source(state, source_id));
    // The waveform is read from the source on its drive, within the bound.
    std::function<Result<nlohmann::json>()> work = [data_dir = state.data_dir, source]() -> Result<nlohmann::json> {
        auto wave = TRY(waveform::get(data_dir, source));
        return waveform::to_json(wave);
    };
    auto done = drive::while_drive_answers(std::filesystem::path(source.path), std::move(work));
    if (!done)
        return fail(done.error().holding(source.path) + ", so its waveform was not read; try again once the drive "
                    "answers.");
    return std::move(*done);
}

}  // namespace quorvelle::engine
