#include "engine/edit.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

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

std::span<const std::string_view> edit_methods() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& [name, edit] : own_edits) all.push_back(name);
        for (const auto& entry : routed_edits()) all.push_back(entry.method);
        return all;
    }();
    return names;
}

bool is_edit(std::string_view method) {
    auto names = edit_methods();
    return std::find(names.begin(), names.end(), method) != names.end();
}

}  // namespace quorvelle::engine
