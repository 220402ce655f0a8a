// The edit-operation document the agent's edit tools are made from. The model receives
// it, so its text is pinned by a recorded copy (edit_operations.json beside this file):
// a change to any edit's parameters for the agent shows up here as a deliberate diff of
// that copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat/agent/catalogue.h"
#include "engine/edit.h"

using namespace quorvelle::chat::agent;
namespace engine = quorvelle::engine;
using nlohmann::json;

namespace {

// QUORVELLE_SOURCE_DIR points a test binary at another checkout; by default it reads the
// tree it was built from.
json recorded_operations() {
    const char* named = std::getenv("QUORVELLE_SOURCE_DIR");
    const auto path = std::filesystem::path(named ? named : QUORVELLE_SOURCE_TREE) / "tests" / "chat" /
                      "edit_operations.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return json();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

}  // namespace

TEST(EditOperationSchema, IsTheRecordedDocument) {
    const json recorded = recorded_operations();
    ASSERT_TRUE(recorded.is_object());
    // Compared as nlohmann writes it: member order inside an object is not part of the
    // document, every value, array order and number is.
    const json generated = edit_operation_schema();
    EXPECT_EQ(generated.dump(), recorded.dump())
        << "what the agent would now be sent differs from tests/chat/edit_operations.json by this patch; "
           "when the change is meant, make the same change there:\n"
        << json::diff(recorded, generated).dump(2);
}

// The document is the edit table seen by the agent: each operation names an edit the
// agent is offered, once, in table order, with that row's parameter schema; nothing
// else is offered, and a withheld edit never is.
TEST(EditOperationSchema, OffersExactlyTheOfferedEditsOfTheTableInOrder) {
    const json document = edit_operation_schema();
    ASSERT_TRUE(document["oneOf"].is_array());
    std::vector<std::string> offered;
    for (const auto& edit : engine::edit_table()) {
        if (edit.agent == engine::AgentOffer::offered) offered.emplace_back(edit.method);
    }
    std::vector<std::string> named;
    for (const auto& operation : document["oneOf"]) {
        const std::string method = operation["properties"]["method"]["const"].get<std::string>();
        named.push_back(method);
        const engine::EditMethod* edit = engine::find_edit(method);
        ASSERT_NE(edit, nullptr) << method << " is not an edit";
        EXPECT_EQ(edit->agent, engine::AgentOffer::offered) << method;
        EXPECT_EQ(operation["properties"]["params"], engine::edit_schema(*edit)) << method;
    }
    EXPECT_EQ(named, offered);
}
