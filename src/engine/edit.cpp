#include "engine/edit.h"

#include <string>
#include <vector>

namespace quorvelle::engine {

Result<void> apply_edit(model::Project& project, std::string_view method,
                        const nlohmann::json& params) {
    const EditMethod* edit = find_edit(method);
    if (edit == nullptr) return fail(std::string(method) + " is not an editable operation");
    if (edit->handler == nullptr) return fail(std::string(edit->unavailable));
    return edit->handler(project, method, params);
}

std::span<const std::string_view> edit_methods() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& edit : edit_table()) all.push_back(edit.method);
        return all;
    }();
    return names;
}

bool is_edit(std::string_view method) { return find_edit(method) != nullptr; }

const EditMethod* find_edit(std::string_view method) {
    for (const auto& edit : edit_table()) {
        if (edit.method == method) return &edit;
    }
    return nullptr;
}

}  // namespace quorvelle::engine
