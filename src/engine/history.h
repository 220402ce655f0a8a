#pragma once
// The open project with its undo and redo stacks and the path of its saved file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/result.h"
#include "engine/saved_file/folder_drive.h"
#include "engine/saved_file/saved_path.h"
#include "model/project.h"

namespace quorvelle::engine {

// Undo keeps at most this many earlier projects; the oldest is dropped beyond it.
inline constexpr std::size_t undo_limit = 100;

// A file as the core last wrote or read it (see quorvelle::FileStamp): taken from the
// descriptor the core wrote through, with the change time, so that a file put at the
// path by anyone, or rewritten in place with its time put back, no longer matches.
using quorvelle::FileStamp;

struct History {
    model::Project project;            // the current project
    std::deque<model::Project> undo;   // earlier projects, oldest first
    std::deque<model::Project> redo;   // projects taken back by undo, newest last
    std::optional<std::string> path;   // the saved file (absolute), absent when never saved
    // The saved file as the core last wrote or read it: a write over it goes ahead only
    // while it is still so (or gone). None with a path: unknown, so it is not written over.
    std::optional<FileStamp> saved_stamp = std::nullopt;
    // The digest (digest_of) of the bytes the core last wrote to or read from the saved
    // file: a file whose stamp moved but that holds exactly these bytes (a drive taken
    // away and brought back, a copy put back) still holds what the core wrote.
    std::string saved_digest = {};
    // The drive the saved file's folder was on when the core last wrote or read the file:
    // a folder found on another (a bind mount unmounted, its bare mount point left) is
    // out of reach, never a place to write a new file.
    std::optional<FolderDrive> saved_drive = std::nullopt;
    // Said to the client with every view (savedFileNotice) while it holds: why the saved
    // file is not being written, or why a restart did not come back to it.
    std::optional<std::string> notice = std::nullopt;
    // Grows each time project.new or project.open puts another project in place, so that
    // work begun on one project (an import still probing) can tell it has been replaced.
    std::uint64_t generation = 0;

    // The client view: captions placed on the output timeline, a copy of the project,
    // whether undo and redo are possible, and the saved path. Takes no lock; the caller
    // holds the history lock.
    model::State state() const;
};

// The client view of `project` with those flags, saved path and notice: its captions
// placed on the output timeline and a copy of it. History::state is this of the
// history's fields.
model::State client_view(const model::Project& project, bool can_undo, bool can_redo,
                         const std::optional<std::string>& path, const std::optional<std::string>& notice);

// The client view as a JSON value (keys in ascending byte order), or the JSON layer's
// failure as a sentence.
Result<nlohmann::json> to_value(const model::State& state);

// What the history knows of its saved file.
inline SavedKnown known_of(const History& history) {
    return SavedKnown{history.saved_stamp, history.saved_digest, history.saved_drive};
}

}  // namespace quorvelle::engine
