#pragma once
// The one entry of the JSON command API. The POST "/api" route, the start-up task at
// shutdown and the AI agent's tools all call dispatch() with a method name and its
// parameters.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/result.h"

namespace quorvelle::engine {

class AppState;

// A command handler. `params` is the command's parameter value, owned by the call; a
// handler may read it or move it on. Handlers that start background work keep `state`.
// A handler whose failures are all the request's own answers a plain Result; one that
// can fail with a kind the caller decides on (busy: a time-out on a busy machine, asked
// again later) answers a Fallible. Either form, a function or a lambda without captures,
// makes a Handler.
class Handler {
public:
    using Plain = Result<nlohmann::json> (*)(const std::shared_ptr<AppState>& state, nlohmann::json& params);
    using Kinded = Fallible<nlohmann::json> (*)(const std::shared_ptr<AppState>& state, nlohmann::json& params);

    template <class F>
        requires std::is_convertible_v<F, Plain> || std::is_convertible_v<F, Kinded>
    constexpr Handler(F handler) {
        if constexpr (std::is_convertible_v<F, Kinded>) {
            kinded_ = handler;
        } else {
            plain_ = handler;
        }
    }

    // A plain handler's failure is of the plain kind.
    Fallible<nlohmann::json> operator()(const std::shared_ptr<AppState>& state, nlohmann::json& params) const {
        if (kinded_ != nullptr) return kinded_(state, params);
        return plain_(state, params);
    }

private:
    Plain plain_ = nullptr;
    Kinded kinded_ = nullptr;
};

// A handler that answers with the JSON text the API sends, written straight from its own
// records instead of through a JSON value.
using TextHandler = Result<std::string> (*)(const std::shared_ptr<AppState>& state, nlohmann::json& params);

// Whether the dispatcher takes a permit of the activity gate before a method's handler
// runs: the commands that change or replace the project, or bring media into it, are
// gated, so that an update of the application never installs under them.
enum class Gating { ungated, gated };

// `text`, when set, answers dispatch_text in place of `handler`.
struct Route {
    std::string_view method;
    Handler handler;
    Gating gating = Gating::ungated;
    TextHandler text = nullptr;
};

// The methods served by a handler of their own, in one table (routes.cpp) that also says
// which of them are gated. Each subsystem below the engine adds its rows there; the
// edits have no row, they become batches.
std::span<const Route> routes();

// A method served by a layer above the engine (the agent's chat.* commands). The engine
// includes nothing of those layers, so whoever starts the core hands their methods to the
// state with add_routes. `text`, when set, answers dispatch_text in place of `handler`.
// Who refuses parameters that are not an object: the dispatcher, with the sentence of
// every engine command, or the handler with its own.
enum class ParamsCheck { dispatcher, handler };

struct AddedRoute {
    std::string_view method;
    Handler handler;
    TextHandler text;
    ParamsCheck params = ParamsCheck::dispatcher;
};

// Adds `table` to the methods `state` serves: dispatch looks there after routes() and
// before the edits. A row naming a method of routes() is left out (the engine's own
// method would win anyway). `table` must outlive the state. Locks state.added_routes.
void add_routes(AppState& state, std::span<const AddedRoute> table);

// True for the methods that take an activity permit in the dispatcher before their
// handler runs: every edit, and the rows of routes() marked gated. The added routes are
// never gated.
bool gated_by_dispatcher(std::string_view method);

// A single edit as a batch of one: {"operations": [{"method", "params": a copy of the
// whole params}]}, plus "expectedRevision" (a copy, whatever its type) when params is an
// object holding it. "expectedProjectId" is never carried over.
nlohmann::json wrap_edit(std::string_view method, const nlohmann::json& params);

// Runs one command: takes a permit when the method is gated (a refusal answers "An
// update or media operation is in progress" before anything else happens), runs the
// handler whose name matches exactly (routes(), then the added routes) or, for an edit,
// applies it as a batch of one, and gives the permit back when the result is complete.
// One of the engine's own methods whose params are not a JSON object fails with "params
// must be an object" before its handler runs (an added route reads its own); an unknown method fails with "Unknown API method: "
// and the method as received. Never throws. The failure leaves as its sentence alone: the
// callers of this road (the agent's tools, the start-up task) only pass it on.
Result<nlohmann::json> dispatch(const std::shared_ptr<AppState>& state, std::string_view method,
                                nlohmann::json params);

// dispatch with its answer as the JSON text the API sends: the bytes json::write gives of
// dispatch's value. A route with a text handler (the engine's or an added one) answers
// through it, behind the same permit, and a single edit writes its client view straight from the records
// (AppState::apply_batch_text) instead of building the value first. A failure carries
// the kind its handler gave it (busy for media.frames' time-outs), every other one the
// plain kind, so that the API answers by kind.
Fallible<std::string> dispatch_text(const std::shared_ptr<AppState>& state, std::string_view method,
                                  nlohmann::json params);

}  // namespace quorvelle::engine
