// The core and the real recorder together on a virtual desktop: the recorder's lists
// answer through the commands, and a display take goes from capture.start to a source
// whose length agrees with the recorder's clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "engine/app_state.h"
#include "engine/dispatch.h"
#include "media/test_folder.h"
#include "native_capture/harness.h"

using namespace quorvelle;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(RealRecorder, ADisplayTakeBecomesASourceOfTheProject) {
    qvtest::Desktop desktop;
    desktop.open_window({"--class", "Anim", "--title", "moving", "--size", "640x360", "--animate"});
    for (const auto& [name, value] : desktop.env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUORVELLE_CAPTURE_HELPER", qvtest::recorder_path().c_str(), 1);

    test_support::TestFolder folder;
    fs::create_directories(folder.path() / "data");
    auto state = std::make_shared<engine::AppState>(folder.path() / "data", model::Project::make_default(),
                                                    std::string(64, 'a'));
    auto sources = engine::dispatch(state, "capture.sources", json::object());
    ASSERT_TRUE(sources) << sources.error();
    ASSERT_FALSE((*sources)["displays"].empty()) << sources->dump();
    const json display = (*sources)["displays"][0]["id"];

    auto started = engine::dispatch(state, "capture.start", {{"sourceType", "display"}, {"sourceId", display}, {"fps", 30}});
    ASSERT_TRUE(started) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto stopped = engine::dispatch(state, "capture.stop", json::object());
    ASSERT_TRUE(stopped) << stopped.error();

    const auto& project = (*stopped)["project"];
    ASSERT_EQ(project["sources"].size(), 1u) << project.dump();
    const auto& source = project["sources"][0];
    EXPECT_GT(source["duration"].get<double>(), 1.0);
    EXPECT_EQ(source["width"], 1920);
    EXPECT_TRUE(fs::path(source["path"].get<std::string>()).parent_path() == folder.path() / "data" / "recordings");
    EXPECT_FALSE(source["cursor"].empty());
    ASSERT_EQ(project["clips"].size(), 1u);
}
