#include "engine/dispatch.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/app_state.h"
#include "engine/edit.h"
#include "engine/project_commands.h"
#include "json/write.h"

namespace quorvelle::engine {

bool gated_by_dispatcher(std::string_view method) {
    static constexpr std::array<std::string_view, 10> gated = {
        "edit.batch",   "project.new", "project.open", "project.save",      "history.undo",
        "history.redo", "media.import", "media.demo",  "captions.generate", "timeline.tighten_pauses",
    };
    if (is_edit(method)) return true;
    for (auto name : gated) {
        if (name == method) return true;
    }
    return false;
}

nlohmann::json wrap_edit(std::string_view method, const nlohmann::json& params) {
    nlohmann::json operation = {{"method", method}, {"params", params}};
    nlohmann::json batch = {{"operations", nlohmann::json::array({std::move(operation)})}};
    if (params.is_object()) {
        auto expected = params.find("expectedRevision");
        if (expected != params.end()) batch["expectedRevision"] = *expected;
    }
    return batch;
}

void add_routes(AppState& state, std::span<const AddedRoute> table) {
    auto added = state.added_routes.lock();
    for (const AddedRoute& route : table) {
        // The engine's own methods always win: a row naming one would never be reached,
        // so it is left out here rather than checked for at every request.
        const bool own = std::ranges::any_of(routes(), [&](const Route& r) { return r.method == route.method; });
        if (!own) added->push_back(route);
    }
}

namespace {

// The added route of `method`, copied out so that its handler runs without the lock.
std::optional<AddedRoute> added_route(AppState& state, std::string_view method) {
    auto added = state.added_routes.lock();
    for (const auto& route : *added) {
        if (route.method == method) return route;
    }
    return std::nullopt;
}

// The permit of a gated method, taken before its handler runs; none for the others.
Result<std::optional<activity::Permit>> permit_for(AppState& state, std::string_view method) {
    std::optional<activity::Permit> permit;
    if (gated_by_dispatcher(method)) {
        auto granted = state.activity.operation();
        if (!granted) return fail("An update or media operation is in progress");
        permit.emplace(std::move(*granted));
    }
    return permit;
}

// Library exceptions are caught inside the modules; this only keeps a stray one from
// ending the connection thread, and with it the process.
std::string unexpected(const std::exception& e) {
    return std::string("The command failed unexpectedly: ") + e.what();
}

}  // namespace

Result<nlohmann::json> dispatch(const std::shared_ptr<AppState>& state, std::string_view method,
                                nlohmann::json params) {
    try {
        auto permit = TRY(permit_for(*state, method));
        for (const auto& route : routes()) {
            if (route.method == method) return route.handler(state, params);
        }
        if (auto added = added_route(*state, method)) return added->handler(state, params);
        if (is_edit(method)) return state->apply_batch(wrap_edit(method, params));
        return fail("Unknown API method: " + std::string(method));
    } catch (const std::exception& e) {
        return fail(unexpected(e));
    }
}

Result<std::string> dispatch_text(const std::shared_ptr<AppState>& state, std::string_view method,
                                  nlohmann::json params) {
    // The reads of the client view are written straight from the published view too.
    if (method == "project.get" || method == "project.poll") {
        try {
            return method == "project.get" ? project_get_text(state, params) : project_poll_text(state, params);
        } catch (const std::exception& e) {
            return fail(unexpected(e));
        }
    }
    // A method of a layer above may write its answer from texts it keeps (the agent's run
    // records), without a copy of the value.
    if (auto added = added_route(*state, method); added && added->text) {
        try {
            return added->text(state, params);
        } catch (const std::exception& e) {
            return fail(unexpected(e));
        }
    }
    const bool batch = method == "edit.batch";
    if (!batch && !is_edit(method)) {
        auto answer = TRY(dispatch(state, method, std::move(params)));
        return json::write(answer);
    }
    try {
        auto permit = TRY(permit_for(*state, method));
        return state->apply_batch_text(batch ? params : wrap_edit(method, params));
    } catch (const std::exception& e) {
        return fail(unexpected(e));
    }
}

}  // namespace quorvelle::engine
