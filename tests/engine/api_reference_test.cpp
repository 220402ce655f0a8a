// docs/api.md is the user's reference of the command API. It must name every method the
// dispatcher serves (the routed handlers and the edits) and no method it does not serve,
// so that a method added, renamed or removed without its entry fails here.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "chat/commands.h"
#include "engine/dispatch.h"
#include "engine/edit.h"

namespace quorvelle::engine {
namespace {

// The methods a reference documents: each line that is exactly "### `name`" names one.
// Prose, tables and other heading forms do not count, so an entry is always a section
// of its own.
std::set<std::string> documented_methods(const std::string& text) {
    constexpr std::string_view prefix = "### `";
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with(prefix) || line.size() < prefix.size() + 2 || line.back() != '`') continue;
        std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (name.find_first_of("` ") == std::string::npos) names.insert(std::move(name));
    }
    return names;
}

std::set<std::string> served_methods() {
    std::set<std::string> names;
    for (const auto& route : routes()) names.emplace(route.method);
    // The agent's methods, which the server hands to the dispatcher at start-up.
    for (const auto& route : chat::routes()) names.emplace(route.method);
    for (auto method : edit_methods()) names.emplace(method);
    return names;
}

TEST(ApiReference, OnlyWholeMethodHeadingsCountAsEntries) {
    const std::string text =
        "# The API\n"
        "### `project.get`\n"
        "### `history.undo`\r\n"
        "## `project.new`\n"
        "### `timeline.split` and more\n"
        "### project.save\n"
        "| `project.open` | a table row |\n"
        "See `media.import` in prose.\n"
        "#### `edit.batch`\n";
    EXPECT_EQ(documented_methods(text), (std::set<std::string>{"project.get", "history.undo"}));
}

TEST(ApiReference, DocumentsExactlyTheServedMethods) {
    // QUORVELLE_SOURCE_DIR points a test binary at another checkout; by default it reads
    // the tree it was built from.
    const char* named = std::getenv("QUORVELLE_SOURCE_DIR");
    const auto path = std::filesystem::path(named ? named : QUORVELLE_SOURCE_TREE) / "docs" / "api.md";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();

    const auto documented = documented_methods(text.str());
    const auto served = served_methods();
    ASSERT_EQ(edit_methods().size(), 29u);
    for (const auto& method : served) {
        EXPECT_TRUE(documented.contains(method)) << "docs/api.md has no \"### `" << method << "`\" entry";
    }
    for (const auto& method : documented) {
        EXPECT_TRUE(served.contains(method)) << "docs/api.md documents " << method << ", which is not served";
    }
}

}  // namespace
}  // namespace quorvelle::engine
