#include "export/export_manager.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>
#include <utility>

#include "media/tools.h"
#include "common/utf8.h"

namespace quorvelle::exports {
namespace fs = std::filesystem;

namespace {

struct Preset {
    const char* name;
    std::uint32_t short_side;
    Sizing sizing;
};

constexpr Preset option_presets[] = {
    {"fit", 1080, Sizing::fit}, {"480p", 480, Sizing::exact}, {"720p", 720, Sizing::exact},
    {"1080p", 1080, Sizing::exact}, {"4k", 2160, Sizing::exact},
};

const model::Source* find_source(const model::Project& project, const std::string& id) {
    for (const auto& source : project.sources) {
        if (source.id == id) return &source;
    }
    return nullptr;
}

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

const nlohmann::json* member(const nlohmann::json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

Result<nlohmann::json> options(const model::Project& project) {
    if (project.clips.empty()) return fail("Add a recording before exporting");
    const auto& source_id = project.clips.front().source_id;
    const model::Source* source = find_source(project, source_id);
    if (!source) return fail("Source " + source_id + " does not exist");
    nlohmann::json presets = nlohmann::json::array();
    for (const auto& preset : option_presets) {
        Size size = output_size(project.style, preset.short_side, *source, preset.sizing);
        presets.push_back({{"height", size.height}, {"preset", preset.name}, {"width", size.width}});
    }
    return presets;
}

ExportManager::ExportManager(fs::path data_dir)
    : data_dir_(std::move(data_dir)), shared_(std::make_shared<Shared>()) {}

bool ExportManager::is_active() const { return shared_->running.load() != 0; }

Result<nlohmann::json> ExportManager::start(const model::Project& project, const nlohmann::json& params) {
    if (auto valid = project.validate(); !valid) return fail(valid.error());
    if (project.clips.empty()) return fail("Add a recording before exporting");

    const nlohmann::json* path_value = member(params, "path");
    if (!path_value || !path_value->is_string()) return fail("Choose an export path");
    const std::string requested = path_value->get<std::string>();
    // The system would cut the path at a NUL byte and write somewhere else than checked.
    if (requested.find('\0') != std::string::npos) return fail("Choose an export path");

    std::string format = "mp4";
    if (const auto* value = member(params, "format"); value && value->is_string()) format = value->get<std::string>();
    if (format != "mp4" && format != "mov" && format != "gif") return fail("Export format must be mp4, mov, or gif");
    const bool gif = format == "gif";

    ExportQuality quality = ExportQuality::high;
    if (const auto* value = member(params, "quality")) quality = TRY(read_quality(*value));
    if (gif) quality = ExportQuality::high;

    std::string preset = gif ? "480p" : "1080p";
    if (const auto* value = member(params, "preset"); value && value->is_string()) preset = value->get<std::string>();
    std::uint32_t short_side = 0;
    Sizing sizing = Sizing::exact;
    if (preset == "1080p") {
        short_side = 1080;
    } else if (preset == "720p") {
        short_side = 720;
    } else if (preset == "4k") {
        short_side = 2160;
    } else if (preset == "fit") {
        short_side = 1080;
        sizing = Sizing::fit;
    } else if (preset == "480p" && gif) {
        short_side = 480;
    } else {
        return fail("Export preset must be fit, 720p, 1080p, or 4k (GIF also supports 480p)");
    }

    const model::Source* source = TRY(project.source(project.clips.front().source_id));
    Size size = output_size(project.style, short_side, *source, sizing);
    if (size.width > 8192 || size.height > 8192 ||
        static_cast<std::uint64_t>(size.width) * size.height > 36'000'000) {
        return fail("Export canvas exceeds the 8192-pixel limit; choose another aspect ratio or lower resolution");
    }

    std::uint32_t fps = gif ? 15 : 30;
    if (const auto* value = member(params, "fps")) {
        // A float such as 30.0 is not a frame rate, however whole it is.
        if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) {
            return fail("Invalid frame rate");
        }
        std::uint64_t given = value->get<std::uint64_t>();
        bool allowed = gif ? (given == 10 || given == 15 || given == 20 || given == 30 || given == 60)
                           : (given == 30 || given == 60);
        if (!allowed) return fail("Video supports 30/60 fps; GIF supports 10/15/20/30/60 fps");
        fps = static_cast<std::uint32_t>(given);
    }

    bool overwrite = false;
    if (const auto* value = member(params, "overwrite")) {
        if (!value->is_boolean()) return fail("overwrite must be boolean");
        overwrite = value->get<bool>();
    }

    const fs::path requested_path(requested);
    fs::path folder = requested_path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    fs::path canonical_folder = fs::canonical(folder, error);
    if (error) return fail("The export folder does not exist");

    fs::path file_name = requested_path.filename();
    if (file_name.empty() || file_name == "." || file_name == "..") return fail("Choose an export filename");
    const fs::path target = canonical_folder / file_name;

    const fs::path resolved_target = canonical_or_same(target);
    for (const auto& media : project.sources) {
        if (canonical_or_same(fs::path(media.path)) == resolved_target) {
            return fail("Export cannot overwrite source media");
        }
    }

    // Any entry counts, a dangling symbolic link included: publishing would meet it too.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found && !error && !overwrite) {
        return fail("An export already exists at that path. Confirm replacement or choose a new filename");
    }

    std::string extension = target.extension().string();
    if (!extension.empty()) {
        extension.erase(0, 1);
        if (utf8::is_valid(extension) && !equal_ignoring_ascii_case(extension, format)) {
            return fail("Use a ." + format + " filename for this format");
        }
    }

    if (!media::ffmpeg_available()) return fail("Install FFmpeg to export recordings");

    Job job;
    job.id = model::id();
    job.path = utf8::lossy(target.string());
    auto cancel = std::make_shared<std::atomic<bool>>(false);

    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running.load() != 0) return fail("An export is already running");
        if (shared_->jobs.size() >= 101) {
            std::erase_if(shared_->jobs, [](const auto& item) { return item.second.job.status != JobStatus::running; });
        }
        shared_->running.fetch_add(1);
        shared_->jobs.insert_or_assign(job.id, Entry{job, progress::Progress(!gif, gif ? 0.2 : 0.99), cancel});
    }

    RenderRequest request;
    request.job_id = job.id;
    request.format = format;
    request.project = project;
    request.target = target;
    request.width = size.width;
    request.height = size.height;
    request.fps = fps;
    request.quality = quality;
    request.overwrite = overwrite;
    request.cancel = cancel;
    std::thread([manager = *this, request = std::move(request)]() mutable { manager.render(std::move(request)); })
        .detach();
    return to_json(job);
}

Result<nlohmann::json> ExportManager::status(const std::string& id) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(id);
    if (it == shared_->jobs.end()) return fail("Export job not found");
    Job copy = it->second.job;
    if (copy.status == JobStatus::running) copy.remaining_seconds = it->second.tracker.remaining();
    return to_json(copy);
}

Result<nlohmann::json> ExportManager::cancel(const std::string& id) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(id);
    if (it == shared_->jobs.end()) return fail("Export job not found");
    Entry& entry = it->second;
    if (entry.job.status == JobStatus::running) {
        entry.cancel->store(true);
        entry.job.status = JobStatus::cancelled;
    }
    return to_json(entry.job);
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
    entry.job.progress = std::max(entry.job.progress, base);
    entry.tracker = progress::Progress(estimate, base, span);
}

void ExportManager::progress(const std::string& job_id, double value) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(job_id);
    if (it == shared_->jobs.end()) return;
    Entry& entry = it->second;
    double overall = entry.tracker.update(value);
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
    fs::remove_all(work, error);

    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->jobs.find(request.job_id);
        if (it != shared_->jobs.end()) {
            Entry& entry = it->second;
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
    }
    shared_->running.fetch_sub(1);
}

}  // namespace quorvelle::exports
