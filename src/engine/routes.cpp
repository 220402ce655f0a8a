// The method table of the command API: every method with a handler of its own, and
// which of them the dispatcher gates. Edits (engine::is_edit) have no row; the
// dispatcher turns them into a batch of one, always gated.
#include "analysis/transcript.h"
#include "drive/bound.h"
#include "engine/caption_commands.h"
#include "engine/capture_commands.h"
#include "engine/dispatch.h"
#include "engine/frames.h"
#include "engine/import.h"
#include "engine/params.h"
#include "engine/project_commands.h"
#include "engine/service_commands.h"
#include "engine/tighten_commands.h"

namespace quorvelle::engine {

// The source's analysis from the cache, which reads the source's file on its drive: a
// drive that does not answer refuses the request within the bound. The work owns what it
// touches; past the bound it goes on alone, and its result stays in the cache.
Answer analysed(AppState& state, const model::Source& source, bool wait) {
    std::function<Answer()> work = [cache = state.analysis, data_dir = state.data_dir, source, wait] {
        return cache->get(data_dir, source, wait);
    };
    auto done = drive::while_drive_answers(std::filesystem::path(source.path), std::move(work));
    if (!done)
        return fail(done.error().holding(source.path) + ", so it was not analysed; try again once the drive answers.");
    return std::move(*done);
}

// The analysis handlers look the source up in the current project and wait on (or peek
// at) the process-wide analysis cache, which runs each source's analysis once.
Answer media_analysis(const std::shared_ptr<AppState>& state, nlohmann::json& params) {
    auto source_id = TRY(string(params, "sourceId"));
    auto source = TRY(find_source(*state, source_id));
    const bool wait = params.is_object() && params.contains("wait") && params["wait"] == true;
    return analysed(*state, source, wait);
}

Answer media_transcript(const std::shared_ptr<AppState>& state, nlohmann::json& params) {
    return analysis::transcript(
        params, [&](const std::string& id) { return find_source(*state, id); },
        [&](const model::Source& source) { return analysed(*state, source, true); });
}

std::span<const Route> routes() {
    using enum Gating;
    static constexpr Route table[] = {
        {"project.get", project_get, ungated, project_get_text},
        {"project.poll", project_poll, ungated, project_poll_text},
        {"project.new", project_new, gated},
        {"project.save", project_save, gated},
        {"history.undo", history_undo, gated},
        {"history.redo", history_redo, gated},
        {"edit.batch", edit_batch, gated,
         [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return s->apply_batch_text(p); }},
        {"timeline.copy", timeline_copy},
        {"timeline.paste", timeline_paste},
        {"capture.devices", capture_devices},
        {"capture.sources", capture_sources},
        {"capture.open_settings", capture_open_settings},
        {"capture.status", capture_status},
        {"capture.prepare", capture_prepare},
        {"capture.start", capture_start},
        {"capture.stop", capture_stop},
        {"capture.cancel", capture_cancel},
        {"capture.preview", capture_preview},
        {"capture.preview_cancel", capture_preview_cancel},
        {"timeline.tighten_pauses", tighten_pauses, gated},
        {"media.analysis", media_analysis},
        {"media.transcript", media_transcript},
        {"captions.get", captions_get},
        {"captions.generate", captions_generate, gated},
        {"captions.preview", captions_preview},
        {"export.options", export_options},
        {"export.start", export_start},
        {"export.status", export_status},
        {"export.cancel", export_cancel},
        {"account.status", account_status},
        {"account.login", account_login},
        {"account.logout", account_logout},
        {"system.info", system_info},
        {"system.connection", system_connection},
        {"system.reveal", [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return system_reveal(*s, p); }},
        {"project.open", project_open_command, gated},
        {"media.import", [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return media_import(*s, p); }, gated},
        {"media.demo", [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return media_demo(*s, p); }, gated},
        {"media.frames", [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return frames(*s, p); }},
        {"media.waveform", [](const std::shared_ptr<AppState>& s, nlohmann::json& p) { return media_waveform(*s, p); }},
    };
    return table;
}

}  // namespace quorvelle::engine
