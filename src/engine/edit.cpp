#include "engine/edit.h"

#include <array>
#include <string>
#include <utility>

#include "engine/look_edits.h"
#include "engine/placement.h"
#include "engine/timeline_edits.h"

namespace quorvelle::engine {
namespace {

using OwnEdit = Result<void> (*)(model::Project&, const nlohmann::json&);

constexpr std::array<std::pair<std::string_view, OwnEdit>, 16> own_edits = {{
    {"timeline.split", timeline_split},
    {"timeline.trim", timeline_trim},
    {"timeline.move", timeline_move},
    {"timeline.speed", timeline_speed},
    {"timeline.insert", timeline_insert},
    {"timeline.delete", timeline_delete},
    {"timeline.duplicate", timeline_duplicate},
    {"timeline.cut", timeline_cut},
    {"timeline.cut_ranges", timeline_cut_ranges},
    {"zoom.add", zoom_add},
    {"zoom.auto", zoom_auto},
    {"zoom.update", zoom_update},
    {"zoom.delete", zoom_delete},
    {"style.update", style_update},
    {"webcam.update", webcam_update},
    {"project.rename", project_rename},
}};

OwnEdit own_edit(std::string_view method) {
    for (const auto& [name, edit] : own_edits) {
        if (name == method) return edit;
    }
    return nullptr;
}

}  // namespace

Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params) {
    if (OwnEdit edit = own_edit(method)) return edit(project, params);
    if (const RoutedEditEntry* entry = routed_edit(method)) {
        if (entry->handler == nullptr) return fail(std::string(entry->unavailable));
        return entry->handler(project, method, params);
    }
    return fail(std::string(method) + " is not an editable operation");
}

bool is_edit(std::string_view method) {
    return own_edit(method) != nullptr || routed_edit(method) != nullptr;
}

}  // namespace quorvelle::engine
