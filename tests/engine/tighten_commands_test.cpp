#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "captions/raster/font.h"
#include "engine/app_state.h"
#include "model/linked_audio.h"
#include "model/valid_project.h"
#include "engine/tighten_commands.h"
#include "support/test_folder.h"

using namespace quorvelle;
using nlohmann::json;

namespace {

class TightenPauses : public ::testing::Test {
protected:
    void SetUp() override {
        model::Project project = quorvelle::testing::valid_project();
        model::sync_linked(project);
        state_ = std::make_shared<engine::AppState>(dir_, project, "token");
    }

    // The core's services with a stand-in analysis: the narration's source pauses from 3
    // to 6 seconds (output 5 to 8).
    workflows::PacingServices services() {
        auto services = engine::pacing_services(*state_);
        services.analysis = [](const model::Source& source) -> Result<json> {
            if (source.id != "voice") return json{{"audio", {{"status", "ready"}, {"silences", json::array()}}}};
            return json{{"audio", {{"status", "ready"}, {"silences", {{{"start", 3}, {"end", 6}}}}}}};
        };
        return services;
    }

    test_support::TestFolder folder_{"quorvelle-pacing"};
    std::filesystem::path dir_ = folder_.path();
    std::shared_ptr<engine::AppState> state_;
};

}  // namespace

TEST_F(TightenPauses, ADryRunReportsTheCutAndTheRealRunMakesItOneUndoStep) {
    const json params = {{"expectedRevision", 0}, {"audioIds", {"narration"}}, {"keep", 0.5}};
    json dry = params;
    dry["dryRun"] = true;
    const auto report = workflows::prepare_pacing(services(), dry)->apply(services());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ((*report)["pacing"]["cuts"], json::array({{{"start", 5.25}, {"end", 7.75}}}));
    EXPECT_EQ((*report)["pacing"]["applied"], false);
    EXPECT_EQ(state_->snapshot().project.revision, 0u);

    const auto plan = workflows::prepare_pacing(services(), params);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto answer = plan->apply(services());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["pacing"]["applied"], true);
    EXPECT_EQ((*answer)["canUndo"], true);
    const model::State after = state_->snapshot();
    EXPECT_EQ(after.project.revision, 1u);
    // The whole timeline lost 2.5 s: the clip is cut in two, its linked audio follows.
    EXPECT_NEAR(after.project.duration(), 7.5, 1e-9);
    EXPECT_EQ(after.project.clips.size(), 2u);
    EXPECT_TRUE(after.project.validate(captions::raster::validate_text).has_value());
}

// The running core asks the real analysis cache, which cannot read a media file that is
// not there: its sentence comes back and the project stays as it was.
TEST_F(TightenPauses, UnreadableMediaChangesNothing) {
    json params = {{"expectedRevision", 0}};
    const auto answer = engine::tighten_pauses(state_, params);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(state_->snapshot().project.revision, 0u);
}
