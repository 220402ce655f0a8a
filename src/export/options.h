#pragma once
// What an export can be asked for: the output formats, the size presets (one table for
// export.options and export.start), and export.start's parameters read into a typed
// request, each wrong option with its own sentence.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/result.h"
#include "frame/geometry.h"
#include "frame/quality.h"
#include "model/project.h"

namespace quorvelle::exports {

enum class ExportFormat { mp4, mov, gif };

// "mp4", "mov" or "gif": the name clients send and the file extension.
std::string_view to_string(ExportFormat format);

// The format of exactly that name, or nothing.
std::optional<ExportFormat> format_named(std::string_view name);

// One size preset: the canvas's short side, and whether the canvas is then scaled to fit
// within 1920 × 1080. A GIF-only preset is offered by export.options for every format
// but taken by export.start for a GIF only.
struct SizePreset {
    std::string_view name;
    std::uint32_t short_side = 0;
    frame::Sizing sizing = frame::Sizing::exact;
    bool gif_only = false;
};

// "fit", "480p" (GIF only), "720p", "1080p", "4k", in the order export.options lists them.
std::span<const SizePreset> size_presets();

// The preset sizes that export.options offers, for the project's first clip's source
// (for a "source" canvas, at the shape its file shows it: ffprobe measures it):
// [{"height", "preset", "width"}] for every size preset. Fails with "Add a recording
// before exporting" or "Source <id> does not exist".
Result<nlohmann::json> options(const model::Project& project);

// export.start's options, read and checked.
struct StartOptions {
    std::string path;  // as given; never holds a NUL byte
    ExportFormat format = ExportFormat::mp4;
    frame::ExportQuality quality = frame::ExportQuality::high;  // always high for a GIF
    frame::Size size;                                           // the output size of the preset
    std::uint32_t fps = 30;
    bool overwrite = false;
};

// Reads export.start's parameters in the order users meet their problems: path, format,
// quality, preset (and the size of the canvas it gives), frame rate, overwrite. The first
// wrong one fails with its sentence. `project` is valid and has a clip.
Result<StartOptions> read_start_options(const model::Project& project, const nlohmann::json& params);

// Where the open project is saved at the moment of asking (nothing for a project never
// saved): the user keeps working while an export runs, and may save onto its target.
using SavedProjectPath = std::function<std::optional<std::filesystem::path>()>;

// An export never takes the place of the open project's saved file: the next edit would
// write the project over the movie, and the project would be gone meanwhile. The sentence
// names the target, quoted on one line: Export cannot overwrite the open project "PATH";
// choose another filename.
std::string open_project_sentence(const std::filesystem::path& target);

// The sentence of an export folder that takes no new file, at export.start and again when
// the export is written: Cannot write to the export folder "FOLDER"; choose a folder you
// can write to: `why` (the system's words).
std::string cannot_write_folder_sentence(const std::filesystem::path& folder, const std::string& why);

// Fails with open_project_sentence when the target in `folder` is `saved` (the same name
// in the same folder, or a link there to it), or with the system's sentence when that
// cannot be told.
Result<void> refuse_open_project(const TargetFolder& folder, const std::optional<std::filesystem::path>& saved);

// The file an export writes: the requested path's folder made canonical joined with its
// file name. Each refusal names the path or its folder as given, quoted on one line, and
// says what to do. Fails, in this order, with: The export folder "FOLDER" does not exist;
// choose an existing folder (or, when the folder cannot be reached for another reason,
// cannot_write_folder_sentence); "PATH" names a folder, not a file; choose an export
// filename; check_target's sentences (a target that is not a regular file, or one of the
// core's `own` files); Export cannot overwrite the source media "PATH"; choose another
// filename; open_project_sentence (the target is `saved`, the open project's file); An
// export already exists at "PATH". Confirm replacement or choose a new filename (unless
// `options.overwrite`); "PATH" has no extension (or: does not end in .FORMAT); use a
// .FORMAT filename for this format; and cannot_write_folder_sentence when a file cannot be made in the
// folder (tried for real: a temporary file is created there and removed, so a read-only
// mount is refused also for root, whom permission bits do not stop).
Result<std::filesystem::path> export_target(const model::Project& project, const StartOptions& options,
                                            const OwnFiles& own, const std::optional<std::filesystem::path>& saved);

}  // namespace quorvelle::exports
