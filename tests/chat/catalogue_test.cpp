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

#include "chat/agent/catalogue.h"

using namespace quorvelle::chat::agent;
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
    EXPECT_EQ(edit_operation_schema().dump(), recorded.dump());
}
