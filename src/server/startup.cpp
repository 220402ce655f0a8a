#include "server/startup.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "engine/app_state.h"
#include "engine/import.h"
#include "engine/dispatch.h"
#include "engine/error.h"
#include "json/write.h"
#include "model/project.h"
#include "server/connection_file.h"
#include "server/http.h"

namespace quorvelle::server {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

model::Project load_autosave(const fs::path& data_dir) {
    const fs::path autosave = data_dir / engine::autosave_name;
    auto bytes = read_whole(autosave);
    if (!bytes) return model::Project::make_default();
    auto project = model::Project::decode(*bytes);
    std::string reason;
    if (!project) {
        reason = project.error();
    } else if (auto valid = project->validate(); !valid) {
        reason = valid.error();
    } else {
        return std::move(*project);
    }
    // Keep the unreadable file for the user rather than overwriting it at the first edit,
    // and say where it went: standard output carries only the listening line.
    const fs::path aside = data_dir / ("autosave-invalid-" + model::id() + ".json");
    std::error_code ec;
    fs::rename(autosave, aside, ec);
    if (ec) {
        std::cerr << "The autosaved project could not be read (" << reason << ") nor moved aside ("
                  << ec.message() << "); starting with an empty project." << std::endl;
    } else {
        std::cerr << "The autosaved project could not be read (" << reason << "); it was moved to "
                  << aside.string() << " and the core starts with an empty project." << std::endl;
    }
    return model::Project::make_default();
}

}  // namespace

Result<std::shared_ptr<engine::AppState>> load_state(const fs::path& data_dir) {
    if (!data_dir.empty()) {
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) return fail(engine::err(ec));
    }
    auto project = load_autosave(data_dir);
    auto sources = project.sources;
    auto state = std::make_shared<engine::AppState>(data_dir, std::move(project), new_token());
    // Every source of the autosave is analysed in the background from the start.
    engine::schedule_analysis(*state, std::move(sources));
    return state;
}

std::optional<fs::path> media_path(engine::AppState& state, const std::string& id, bool thumbnail) {
    auto history = state.history.lock();
    auto source = history->project.source(id);
    if (!source) return std::nullopt;
    if (thumbnail) {
        if (!(*source)->thumbnail) return std::nullopt;
        return fs::path(*(*source)->thumbnail);
    }
    return fs::path((*source)->path);
}

Result<std::uint16_t> start(const std::shared_ptr<engine::AppState>& state) {
    if (auto port = state->port.load()) return port;
    auto listener = TRY(Listener::bind_loopback());
    state->port.store(listener.port());

    auto services = std::make_shared<Services>();
    services->token = state->token;
    services->dispatch = [state](const std::string& method, nlohmann::json params) {
        return engine::dispatch(state, method, std::move(params));
    };
    services->media_path = [state](const std::string& id, bool thumbnail) {
        return media_path(*state, id, thumbnail);
    };
    services->write_json = [](const nlohmann::json& value) { return json::write(value); };

    TRY(write_connection_file(connection_path(state->data_dir), static_cast<std::uint32_t>(::getpid()),
                              listener.port(), state->token));
    listener.serve(std::move(services));
    return listener.port();
}

}  // namespace quorvelle::server
