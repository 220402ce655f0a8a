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

// The parameters a method's entry documents: the names in backticks in the first cell of
// each table row of its section, up to the next heading (a shell comment in an example is
// no heading), so that "| `start`, `end` |" documents both. Names in prose do not count.
std::set<std::string> documented_parameters(const std::string& text, std::string_view method) {
    const std::string heading = "### `" + std::string(method) + "`";
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("##")) {
            inside = line == heading;
            continue;
        }
        if (!inside || !line.starts_with("| `")) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
            const std::size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            names.insert(cell.substr(open + 1, close - open - 1));
            open = close;
        }
    }
    return names;
}

std::string reference_text() {
    // QUORVELLE_SOURCE_DIR points a test binary at another checkout; by default it reads
    // the tree it was built from.
    const char* named = std::getenv("QUORVELLE_SOURCE_DIR");
    const auto path = std::filesystem::path(named ? named : QUORVELLE_SOURCE_TREE) / "docs" / "api.md";
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty());

    const auto documented = documented_methods(text);
    const auto served = served_methods();
    ASSERT_EQ(edit_methods().size(), edit_table().size());
    for (const auto& method : served) {
        EXPECT_TRUE(documented.contains(method)) << "docs/api.md has no \"### `" << method << "`\" entry";
    }
    for (const auto& method : documented) {
        EXPECT_TRUE(served.contains(method)) << "docs/api.md documents " << method << ", which is not served";
    }
}

TEST(ApiReference, OnlyTheFirstCellOfTheMethodsOwnTableRowsNamesParameters) {
    const std::string text =
        "### `zoom.add`\n"
        "| `start`, `end` | number | output seconds |\n"
        "| `scale` | number, optional | like `x` |\r\n"
        "Prose naming `follow` does not count.\n"
        "# a shell comment in an example\n"
        "| `speed` | number | still zoom.add's |\n"
        "### `zoom.update`\n"
        "| `id` | text | the zoom |\n";
    EXPECT_EQ(documented_parameters(text, "zoom.add"), (std::set<std::string>{"start", "end", "scale", "speed"}));
    EXPECT_EQ(documented_parameters(text, "zoom.update"), (std::set<std::string>{"id"}));
    EXPECT_EQ(documented_parameters(text, "zoom.delete"), (std::set<std::string>{}));
}

// What the agent is told an edit takes, the user's reference describes too: every
// parameter in an offered edit's schema has a row in that edit's entry.
TEST(ApiReference, DocumentsEveryParameterOfferedToTheAgent) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty());
    for (const auto& edit : edit_table()) {
        if (edit.agent != AgentOffer::offered) continue;
        const auto schema = edit_schema(edit);
        const auto documented = documented_parameters(text, edit.method);
        for (const auto& [name, value] : schema["properties"].items()) {
            EXPECT_TRUE(documented.contains(name))
                << "docs/api.md has no parameter row for `" << name << "` of " << edit.method;
        }
    }
}

}  // namespace
}  // namespace quorvelle::engine
