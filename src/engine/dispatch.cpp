#include "engine/dispatch.h"

#include <optional>

#include "engine/app_state.h"
#include "engine/edit.h"
#include "json/write.h"

namespace quorvelle::engine {

namespace {

// The row of `method` in routes(), or nullptr.
const Route* find_route(std::string_view method) {
    for (const Route& route : routes()) {
        if (route.method == method) return &route;
    }
    return nullptr;
}

}  // namespace

bool gated_by_dispatcher(std::string_view method) {
    if (is_edit(method)) return true;
    const Route* route = find_route(method);
    return route != nullptr && route->gating == Gating::gated;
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
        if (find_route(route.method) == nullptr) added->push_back(route);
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

// Every command reads named parameters: a value that is not an object would read as
// one without any, and a command whose parameters are all optional (project.new) would
// then act on defaults the client never asked for.
Result<void> object_params(const nlohmann::json& params) {
    if (!params.is_object()) return fail("params must be an object");
    return {};
}

// Library exceptions are caught inside the modules; this only keeps a stray one from
// ending the connection thread, and with it the process.
std::string unexpected(const std::exception& e) {
    return std::string("The command failed unexpectedly: ") + e.what();
}

// dispatch with the failure's kind kept.
Fallible<nlohmann::json> run(const std::shared_ptr<AppState>& state, std::string_view method, nlohmann::json params) {
    try {
        auto permit = TRY(permit_for(*state, method));
        if (const Route* route = find_route(method)) {
            TRY(object_params(params));
            return route->handler(state, params);
        }
        if (auto added = added_route(*state, method)) {
            if (added->params == ParamsCheck::dispatcher) TRY(object_params(params));
            return added->handler(state, params);
        }
        if (is_edit(method)) {
            TRY(object_params(params));
            return state->apply_batch(wrap_edit(method, params));
        }
        return fail("Unknown API method: " + std::string(method));
    } catch (const std::exception& e) {
        return fail(unexpected(e));
    }
}

}  // namespace

Result<nlohmann::json> dispatch(const std::shared_ptr<AppState>& state, std::string_view method,
                                nlohmann::json params) {
    return sentence_only(run(state, method, std::move(params)));
}

Fallible<std::string> dispatch_text(const std::shared_ptr<AppState>& state, std::string_view method,
                                  nlohmann::json params) {
    try {
        // A method that writes its own text: the reads of the client view straight from
        // the published view, edit.batch from the records, and a layer above from texts
        // it keeps (the agent's run records), each without a copy of the value.
        TextHandler text = nullptr;
        bool checked_here = is_edit(method);
        if (const Route* route = find_route(method)) {
            text = route->text;
            checked_here = true;
        } else if (auto added = added_route(*state, method)) {
            text = added->text;
            checked_here = added->params == ParamsCheck::dispatcher;
        }
        if (text != nullptr || is_edit(method)) {
            auto permit = TRY(permit_for(*state, method));
            if (checked_here) TRY(object_params(params));
            if (text != nullptr) return text(state, params);
            return state->apply_batch_text(wrap_edit(method, params));
        }
    } catch (const std::exception& e) {
        return fail(unexpected(e));
    }
    auto answer = TRY(run(state, method, std::move(params)));
    return json::write(answer);
}

}  // namespace quorvelle::engine
