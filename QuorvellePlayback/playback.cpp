// libQuorvellePlayback: the live preview that the desktop shell loads. Its whole outward
// surface is three C functions, whose contract include/quorvelle_playback.h states; the
// host view is an X11 window id passed as the view pointer. Every call is carried onto
// the library's serial thread and waited for, so the registry and the players need no
// lock and no call ever races another.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "quorvelle_playback.h"

#include "main_queue.h"
#include "native_playback.h"
#include "nesting.h"
#include "surfaces.h"

using namespace quorvelle::playback;

// Hosts that load the library by name call through these pointer types.
static_assert(std::is_same_v<decltype(&quorvelle_preview), quorvelle_preview_fn>);
static_assert(std::is_same_v<decltype(&quorvelle_preview_free), quorvelle_preview_free_fn>);
static_assert(std::is_same_v<decltype(&quorvelle_round_recording_window), quorvelle_round_recording_window_fn>);

namespace {

const char* const invalid_reply = R"({"error":"Invalid native preview request"})";
const char* const not_ready_reply = R"({"time":0,"playing":false,"preparing":true,"error":""})";

// One player per host view, for the life of the process; touched on the serial thread only.
std::map<std::uintptr_t, std::shared_ptr<NativePlayback>>& players() {
    static auto* registry = new std::map<std::uintptr_t, std::shared_ptr<NativePlayback>>();
    return *registry;
}

void end_player(std::shared_ptr<NativePlayback> player) {
    if (player) player->destroy();
}

std::string handle(std::uintptr_t view, const char* request) {
    if (view == 0 || !request) return invalid_reply;
    // The project sits two levels down in the request. Deeper text is refused before it
    // is parsed: serialising the project for the player recurses once per level.
    if (nests_deeper_than(request, project_depth_limit + 2)) return invalid_reply;
    nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return invalid_reply;
    auto action_it = parsed.find("action");
    if (action_it == parsed.end() || !action_it->is_string()) return invalid_reply;
    const std::string action = action_it->get<std::string>();
    nlohmann::json params = nlohmann::json::object();
    if (auto it = parsed.find("params"); it != parsed.end() && it->is_object()) params = std::move(*it);
    std::string session;
    if (auto it = params.find("session"); it != params.end() && it->is_string()) session = it->get<std::string>();

    auto& registry = players();
    if (action == "load") {
        auto it = registry.find(view);
        if (it == registry.end() || it->second->session != session) {
            if (it != registry.end()) {
                auto old = std::move(it->second);
                registry.erase(it);
                end_player(std::move(old));
            }
            auto player = NativePlayback::create(static_cast<std::uint32_t>(view));
            player->session = session;
            registry[view] = std::move(player);
        }
    }
    auto it = registry.find(view);
    if (it == registry.end() || it->second->session != session) return not_ready_reply;
    std::shared_ptr<NativePlayback> player = it->second;

    if (action == "destroy") {
        registry.erase(it);
        end_player(std::move(player));
        return "{}";
    }
    if (action == "load") {
        auto project = params.find("project");
        if (project == params.end() || !project->is_object()) return invalid_reply;
        player->load(project->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (action == "command") {
        player->command(params);
    } else if (action == "geometry") {
        player->geometry(params);
    } else if (action != "status") {
        return invalid_reply;
    }
    // Invalid UTF-8 in a text of the status (a file name in an error) is repaired.
    return player->status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" {

char* quorvelle_preview(void* view, const char* request) {
    std::string reply;
    MainQueue::shared().run([&] {
        try {
            reply = handle(reinterpret_cast<std::uintptr_t>(view), request);
        } catch (...) {
            // Nothing may escape into the host: a failure is the failure reply.
            reply = invalid_reply;
        }
    });
    return strdup(reply.c_str());
}

void quorvelle_preview_free(char* reply) { std::free(reply); }

std::uint8_t quorvelle_round_recording_window(void* view) {
    bool rounded = false;
    MainQueue::shared().run([&] {
        try {
            rounded = view && round_top_level(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(view)));
        } catch (...) {
            rounded = false;
        }
    });
    return rounded ? 1 : 0;
}

}  // extern "C"
