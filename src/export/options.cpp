#include "export/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "common/json_member.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "media/probe.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

constexpr SizePreset presets[] = {
    {"fit", 1080, frame::Sizing::fit, false},     {"480p", 480, frame::Sizing::exact, true},
    {"720p", 720, frame::Sizing::exact, false},   {"1080p", 1080, frame::Sizing::exact, false},
    {"4k", 2160, frame::Sizing::exact, false},
};

constexpr ExportFormat formats[] = {ExportFormat::mp4, ExportFormat::mov, ExportFormat::gif};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The canonical form of a path, or the path itself when it cannot be resolved.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

// The first clip's source with the shape it is shown at, for a "source" canvas: a take
// recorded on its side is stored at its stream's own size, while the render draws it
// upright at the size its first picture decodes to, and so is it measured here. A file
// that cannot be measured keeps its stored size; other canvases need no measuring.
model::Source as_shown(const model::Style& style, const model::Source& source) {
    model::Source shown = source;
    if (style.aspect_ratio != "source" || source.kind != model::MediaKind::video) return shown;
    const auto path = media::stored_media_path(source.path);
    if (const auto size = path ? media::display_size(*path) : std::nullopt) {
        shown.width = size->width;
        shown.height = size->height;
    }
    return shown;
}

// ---- one reader per option of export.start; `value` is null when the option is absent ----

Result<void> read_path(const nlohmann::json* value, const model::Project&, StartOptions& options) {
    if (!value || !value->is_string()) return fail("Choose an export path");
    options.path = value->get<std::string>();
    return refuse_nul(options.path);
}

Result<void> read_format(const nlohmann::json* value, const model::Project&, StartOptions& options) {
    std::string name = "mp4";
    if (value && value->is_string()) name = value->get<std::string>();
    const auto format = format_named(name);
    if (!format) return fail("Export format must be mp4, mov, or gif");
    options.format = *format;
    return {};
}

Result<void> read_quality(const nlohmann::json* value, const model::Project&, StartOptions& options) {
    if (value) options.quality = TRY(frame::read_quality(*value));
    if (options.format == ExportFormat::gif) options.quality = frame::ExportQuality::high;
    return {};
}

Result<void> read_preset(const nlohmann::json* value, const model::Project& project, StartOptions& options) {
    const bool gif = options.format == ExportFormat::gif;
    std::string name = gif ? "480p" : "1080p";
    if (value && value->is_string()) name = value->get<std::string>();
    const auto preset = std::find_if(std::begin(presets), std::end(presets), [&](const SizePreset& candidate) {
        return candidate.name == name && (gif || !candidate.gif_only);
    });
    if (preset == std::end(presets)) {
        return fail("Export preset must be fit, 720p, 1080p, or 4k (GIF also supports 480p)");
    }
    const model::Source* source = TRY(project.source(project.clips.front().source_id));
    const frame::Size size =
        frame::output_size(project.style, preset->short_side, as_shown(project.style, *source), preset->sizing);
    if (size.width > 8192 || size.height > 8192 ||
        static_cast<std::uint64_t>(size.width) * size.height > 36'000'000) {
        return fail("Export canvas exceeds the 8192-pixel limit; choose another aspect ratio or lower resolution");
    }
    options.size = size;
    return {};
}

Result<void> read_fps(const nlohmann::json* value, const model::Project&, StartOptions& options) {
    const bool gif = options.format == ExportFormat::gif;
    options.fps = gif ? 15 : 30;
    if (!value) return {};
    // A float such as 30.0 is not a frame rate, however whole it is.
    if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
        return fail("Invalid frame rate");
    }
    const std::uint64_t given = value->get<std::uint64_t>();
    const bool allowed = gif ? (given == 10 || given == 15 || given == 20 || given == 30 || given == 60)
                             : (given == 30 || given == 60);
    if (!allowed) return fail("Video supports 30/60 fps; GIF supports 10/15/20/30/60 fps");
    options.fps = static_cast<std::uint32_t>(given);
    return {};
}

Result<void> read_overwrite(const nlohmann::json* value, const model::Project&, StartOptions& options) {
    if (!value) return {};
    if (!value->is_boolean()) return fail("overwrite must be boolean");
    options.overwrite = value->get<bool>();
    return {};
}

struct StartOption {
    std::string_view key;
    Result<void> (*read)(const nlohmann::json* value, const model::Project& project, StartOptions& options);
};

// Read in this order: later options depend on the format, and users meet the problems so.
constexpr StartOption start_options[] = {
    {"path", read_path}, {"format", read_format}, {"quality", read_quality},
    {"preset", read_preset}, {"fps", read_fps}, {"overwrite", read_overwrite},
};

}  // namespace

std::string_view to_string(ExportFormat format) {
    switch (format) {
        case ExportFormat::mp4: return "mp4";
        case ExportFormat::mov: return "mov";
        case ExportFormat::gif: return "gif";
    }
    return "mp4";
}

std::optional<ExportFormat> format_named(std::string_view name) {
    for (ExportFormat format : formats) {
        if (to_string(format) == name) return format;
    }
    return std::nullopt;
}

std::span<const SizePreset> size_presets() { return presets; }

Result<nlohmann::json> options(const model::Project& project) {
    if (project.clips.empty()) return fail("Add a recording before exporting");
    const model::Source shown = as_shown(project.style, *TRY(project.source(project.clips.front().source_id)));
    nlohmann::json answer = nlohmann::json::array();
    for (const SizePreset& preset : presets) {
        const frame::Size size = frame::output_size(project.style, preset.short_side, shown, preset.sizing);
        answer.push_back({{"height", size.height}, {"preset", preset.name}, {"width", size.width}});
    }
    return answer;
}

Result<StartOptions> read_start_options(const model::Project& project, const nlohmann::json& params) {
    StartOptions options;
    for (const StartOption& option : start_options) TRY(option.read(json_member(params, option.key), project, options));
    return options;
}

std::string open_project_sentence(const fs::path& target) {
    return "Export cannot overwrite the open project " + utf8::quoted(target.native()) + "; choose another filename";
}

std::string cannot_write_folder_sentence(const fs::path& folder, const std::string& why) {
    return "Cannot write to the export folder " + utf8::quoted(folder.native()) + "; choose a folder you can write to: " +
           why;
}

Result<void> refuse_open_project(const TargetFolder& folder, const std::optional<fs::path>& saved) {
    if (saved && TRY(folder.names(*saved))) return fail(open_project_sentence(folder.target()));
    return {};
}

namespace {

// `most`: the folder's limit in bytes, when it is known.
std::string name_too_long_sentence(const std::string& quoted_path, long most) {
    const std::string limit = most > 0 ? " (at most " + std::to_string(most) + " bytes)" : "";
    return quoted_path + " has a longer filename than the export folder takes" + limit + "; choose a shorter filename";
}

std::string refused_characters_sentence(const std::string& quoted_path) {
    return "The export folder's file system does not take the characters of the filename " + quoted_path +
           "; choose a filename of letters, digits, spaces, dots and dashes";
}

// A name longer than the folder's file system takes would only fail once the export has
// rendered, at the link that publishes it.
Result<void> check_name_length(const fs::path& folder, const fs::path& file_name, const std::string& quoted_path) {
    errno = 0;
    const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // No limit, or none that can be learnt: the probe below still meets one.
    if (most <= 0) return {};
    if (file_name.native().size() > static_cast<std::size_t>(most)) return fail(name_too_long_sentence(quoted_path, most));
    return {};
}

// The characters of `name` other than ASCII letters and digits, each once (a multi-byte
// UTF-8 character whole), at most `room` bytes of them: what a file system may refuse in
// a name (FAT and exFAT refuse : * ? " < > | and \).
std::string unusual_characters(const std::string& name, std::size_t room) {
    std::string found;
    for (std::size_t at = 0; at < name.size();) {
        std::size_t length = 1;
        while (at + length < name.size() && (static_cast<unsigned char>(name[at + length]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(name[at]) & 0x80) != 0) {
            ++length;
        }
        const std::string character = name.substr(at, length);
        at += length;
        if (length == 1 && std::isalnum(static_cast<unsigned char>(character[0]))) continue;
        if (found.find(character) != std::string::npos) continue;
        if (found.size() + character.size() > room) break;
        found += character;
    }
    return found;
}

// Whether the folder takes a new file, found by making one: permission bits say nothing
// to root, and a read-only mount refuses everyone whatever the bits say. The file has a
// temporary file's name, so a crash between the two calls leaves nothing a clean-up
// would not remove; it carries the unusual characters of the export's own name, so that a
// file system that refuses one of them says so now rather than once the export has
// rendered.
Result<void> check_writable(const fs::path& folder, const fs::path& named, const fs::path& file_name,
                            const std::string& quoted_path) {
    const std::string temporary = new_temporary_in(folder).filename().string();
    const std::string_view suffix = ".tmp";
    const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t room =
        most > 0 && static_cast<std::size_t>(most) > temporary.size() ? static_cast<std::size_t>(most) - temporary.size()
                                                                      : 0;
    const std::string probe_name = temporary.substr(0, temporary.size() - suffix.size()) +
                                   unusual_characters(file_name.string(), room) + std::string(suffix);
    auto made = [](const fs::path& probe) {
        if (!UniqueFd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))) return errno;
        ::unlink(probe.c_str());
        return 0;
    };
    const int error = made(folder / probe_name);
    if (error == 0) return {};
    if (error == ENAMETOOLONG) return fail(name_too_long_sentence(quoted_path, most));
    // A file system refuses a character as it likes (the kernel's FAT with EINVAL, a FUSE
    // one with EPERM): a plain name that goes where this one does not tells them apart
    // from a folder that takes no file at all.
    if (temporary != probe_name && made(folder / temporary) == 0) return fail(refused_characters_sentence(quoted_path));
    return fail(cannot_write_folder_sentence(named, os_error(error)));
}

}  // namespace

Result<fs::path> export_target(const model::Project& project, const StartOptions& options, const OwnFiles& own,
                               const std::optional<fs::path>& saved) {
    const fs::path requested_path(options.path);
    fs::path folder = requested_path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string quoted_path = utf8::quoted(requested_path.native());
    std::error_code error;
    const fs::path canonical_folder = fs::canonical(folder, error);
    // The file system's errors are the system's error numbers.
    if (error && (error.value() == ENOENT || error.value() == ENOTDIR)) {
        return fail("The export folder " + utf8::quoted(folder.native()) + " does not exist; choose an existing folder");
    }
    if (error) return fail(cannot_write_folder_sentence(folder, os_error(error.value())));
    // A file resolves as well as a folder does; what it is is told here, for every
    // request alike, rather than by the first system call that meets it.
    if (!fs::is_directory(canonical_folder, error)) {
        return fail("The export folder " + utf8::quoted(folder.native()) +
                    " is a file, not a folder; choose an existing folder");
    }

    const fs::path file_name = requested_path.filename();
    const fs::path target = canonical_folder / file_name;
    // A folder named without its trailing slash is a folder all the same.
    if (file_name.empty() || file_name == "." || file_name == ".." || fs::is_directory(target, error)) {
        return fail(quoted_path + " names a folder, not a file; choose an export filename");
    }
    TRY(check_name_length(canonical_folder, file_name, quoted_path));
    TRY(check_target(requested_path, own));

    const fs::path resolved_target = canonical_or_same(target);
    for (const auto& media : project.sources) {
        if (canonical_or_same(fs::path(media.path)) == resolved_target) {
            return fail("Export cannot overwrite the source media " + quoted_path + "; choose another filename");
        }
    }
    if (saved) {
        auto opened = TargetFolder::open(requested_path);
        if (!opened) return fail(cannot_write_folder_sentence(folder, opened.error()));
        TRY(refuse_open_project(*opened, saved));
    }

    // Any entry counts, a dangling symbolic link included: publishing would meet it too.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found && !error && !options.overwrite) {
        return fail("An export already exists at " + quoted_path + ". Confirm replacement or choose a new filename");
    }

    // A name without an extension would leave the file's kind to guesswork in every
    // program that opens it later.
    std::string extension = target.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const std::string_view format = to_string(options.format);
    if ((extension.empty() || utf8::is_valid(extension)) && !equal_ignoring_ascii_case(extension, format)) {
        const std::string dot_format = "." + std::string(format);
        const std::string what = extension.empty() ? " has no extension" : " does not end in " + dot_format;
        return fail(quoted_path + what + "; use a " + dot_format + " filename for this format");
    }
    // Last, as the only check that writes: a folder that takes no file is said now, not
    // once the export has rendered.
    TRY(check_writable(canonical_folder, folder, file_name, quoted_path));
    return target;
}

}  // namespace quorvelle::exports
