// An export whose drive's server stops at each step of putting the movie at its name
// (FUSE FAT and exFAT, which offer neither a no-replace rename nor hard links, so the name
// is claimed with an empty file first), then cancelled, or the core ended by SIGTERM or a
// kill: a cancel answered "cancelled" stays cancelled once the drive answers, and after
// the next start the name holds the whole movie or nothing of the export's, with nothing
// left under the hidden temporary name and the user told what was cleared. The server is
// stopped at the chosen call by the preloaded drive calls. Mounting needs root and the
// FUSE tools; a drive that cannot be had here is skipped, saying why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/tools.h"
#include "server/core_process.h"
#include "server/mounted_drive.h"
#include "support/stopped_process.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Ending { cancel, sigterm, kill };

const char* name_of(Ending ending) {
    switch (ending) {
        case Ending::cancel: return "export.cancel";
        case Ending::sigterm: return "SIGTERM";
        case Ending::kill: return "kill -9";
    }
    return "";
}

struct StopCase {
    const char* step;  // the drive calls' moment (drive_calls.c)
    Ending ending;
    bool overwrite;
};

// "after link": the refused hard link is back, the claim of the name waits; "after
// claim": the empty claim is made, its close and the look at it wait; "before rename":
// the rename of the movie over the claim (or, with overwrite, over the user's file) waits.
const StopCase stop_cases[] = {
    {"after link", Ending::cancel, false},     {"after claim", Ending::cancel, false},
    {"before rename", Ending::cancel, false},  {"after claim", Ending::sigterm, false},
    {"after claim", Ending::kill, false},      {"before rename", Ending::sigterm, true},
};

bool plays(const fs::path& path) {
    const std::string command = "'" + media::binary("ffmpeg").string() + "' -v error -xerror -i '" + path.string() +
                                "' -f null - 2>&1";
    return shell::output_of(command).empty();
}

// What the folder holds of the export: the target ("none", "empty", "whole movie" or
// "other file") and the names of anything under the temporary name.
struct Held {
    std::string target;
    std::vector<std::string> temporaries;
    std::string text() const {
        std::string out = target;
        for (const auto& name : temporaries) out += ", " + name;
        return out;
    }
};

Held held_in(const fs::path& folder, const fs::path& target) {
    Held held;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(target, error))) held.target = "none";
    else if (fs::file_size(target, error) == 0) held.target = "empty";
    else if (plays(target)) held.target = "whole movie";
    else held.target = "other file";
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".quorvelle-export-"))
            held.temporaries.push_back(entry.path().filename().string());
    return held;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds at_rest) {
    const auto until = Clock::now() + test_support::hang_bound(at_rest);
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class FusePublishStop : public ::testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override {
        drive_.emplace(GetParam(), temp_.path());
        if (!drive_->mounted()) GTEST_SKIP() << drive_->why_not();
        movie_ = temp_.path() / "clip.mp4";
        ASSERT_EQ(std::system(("'" + media::binary("ffmpeg").string() +
                               "' -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx264 "
                               "-pix_fmt yuv420p '" + movie_.string() + "'").c_str()),
                  0);
    }

    // A core on its own data folder, the drive calls preloaded to stop the drive's server
    // at `step` on `name`, marking `mark` then.
    std::unique_ptr<Core> core(const fs::path& data, const std::string& step, const std::string& name,
                               const fs::path& mark) {
        std::map<std::string, std::string> env{{"QUORVELLE_RENDERER", "cpu"}};
        preload(env, QUORVELLE_DRIVE_CALLS_LIBRARY);
        if (!step.empty()) {
            env["QUORVELLE_TEST_STOP_AT"] = step;
            env["QUORVELLE_TEST_STOP_PID"] = std::to_string(drive_->server());
            env["QUORVELLE_TEST_STOP_NAME"] = name;
            env["QUORVELLE_TEST_STOP_MARK"] = mark.string();
        }
        return std::make_unique<Core>(temp_, data, env);
    }

    TestFolder temp_;
    std::optional<MountedDrive> drive_;
    fs::path movie_;
};

TEST_P(FusePublishStop, ACancelOrAStopAtEachStepLeavesTheWholeMovieOrNothingAtTheName) {
    int row = 0;
    for (const StopCase& c : stop_cases) {
        ++row;
        const std::string label = std::string(c.step) + " | " + name_of(c.ending) + (c.overwrite ? " | overwrite" : "");
        SCOPED_TRACE(label);
        const fs::path data = temp_.path() / ("data-" + std::to_string(row));
        const std::string name = "movie-" + std::to_string(row) + ".mp4";
        const fs::path target = drive_->root() / name;
        const fs::path mark = temp_.path() / ("stopped-" + std::to_string(row));
        if (c.overwrite) std::ofstream(target, std::ios::binary) << "the user's earlier file";
        const pid_t server = drive_->server();
        ASSERT_GT(server, 0);

        auto first = core(data, c.step, name, mark);
        ASSERT_TRUE(first->process.started()) << first->process.error_output();
        ASSERT_EQ(first->process.call("media.import", {{"path", movie_.string()}}).status, 200);
        const ApiAnswer started = first->process.call(
            "export.start", {{"path", target.string()}, {"preset", "fit"}, {"overwrite", c.overwrite}});
        ASSERT_EQ(started.status, 200) << started.body;
        const std::string id = started.body.value("id", "");
        ASSERT_TRUE(wait_for([&] { return fs::exists(mark); }, std::chrono::seconds(120)))
            << "the export never reached the step; " << first->process.error_output();

        std::string answered = "-";
        std::string final_status = "-";
        if (c.ending == Ending::cancel) {
            const ApiAnswer cancelled = first->process.call("export.cancel", {{"id", id}});
            answered = cancelled.body.value("status", "");
            ::kill(server, SIGCONT);
            json status;
            ASSERT_TRUE(wait_for([&] {
                status = first->process.call("export.status", {{"id", id}}).body;
                return status.value("status", "") != "running";
            }, std::chrono::seconds(60))) << status;
            final_status = status.value("status", "");
            // A job answered cancelled has let go of the export slot, but what it made on
            // the drive goes only once the drive answers its last calls: that is waited for.
            EXPECT_TRUE(wait_for([&] {
                const Held now = held_in(drive_->root(), target);
                return now.temporaries.empty() && now.target != "empty";
            }, std::chrono::seconds(30))) << held_in(drive_->root(), target).text();
            // Once answered cancelled, never anything else; answered while the rename was
            // under way, the job is what that rename made of it.
            if (answered == "cancelled") {
                EXPECT_EQ(final_status, "cancelled") << status;
            } else {
                EXPECT_EQ(answered, "running") << cancelled.body;
            }
        } else {
            ::kill(first->process.pid(), c.ending == Ending::sigterm ? SIGTERM : SIGKILL);
            // The core ends as far as it can: its main thread gone, a call of its own still in
            // the stopped drive.
            EXPECT_TRUE(wait_for([&] {
                const char state = test_support::state_of(first->process.pid());
                return state == 'Z' || state == ' ';
            }, std::chrono::seconds(60)));
            ::kill(server, SIGCONT);
            first->process.wait_exit();
        }
        const Held answered_drive = held_in(drive_->root(), target);
        first.reset();

        auto next = core(data, "", "", {});
        ASSERT_TRUE(next->process.started()) << next->process.error_output();
        const json view = next->process.call("project.get").body;
        const Held restarted = held_in(drive_->root(), target);
        std::cout << "[table] " << name_of(GetParam()) << " | " << label << " | cancel answered " << answered
                  << " | job " << final_status << " | after the drive answers: " << answered_drive.text()
                  << " | after the next start: " << restarted.text() << " | notice: "
                  << view.value("savedFileNotice", "") << "\n";

        EXPECT_TRUE(restarted.temporaries.empty());
        if (c.overwrite) {
            EXPECT_TRUE(restarted.target == "whole movie" || restarted.target == "other file") << restarted.target;
        } else {
            EXPECT_TRUE(restarted.target == "whole movie" || restarted.target == "none") << restarted.target;
        }
        if (final_status == "cancelled") {
            EXPECT_EQ(answered_drive.target, c.overwrite ? "other file" : "none");
            EXPECT_TRUE(answered_drive.temporaries.empty());
        }
        if (final_status == "completed") {
            EXPECT_EQ(answered_drive.target, "whole movie");
        }
        // What a stop left beside the name is cleared at the start, and said.
        const bool cleared = !answered_drive.temporaries.empty() || answered_drive.target == "empty";
        if (cleared) {
            EXPECT_NE(view.value("savedFileNotice", "").find("nothing of that export is at that name"), std::string::npos)
                << view;
        }
        EXPECT_TRUE(!fs::exists(data / "publishing") || fs::is_empty(data / "publishing")) << "a record stayed";
        std::error_code ignored;
        fs::remove(target, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, FusePublishStop, ::testing::Values(FileSystem::exfat, FileSystem::fat),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return name_of(info.param); });

}  // namespace
}  // namespace quorvelle::test
