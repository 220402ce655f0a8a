// Every kind of request that reaches a user's drive, on the real core, with the drive's
// FUSE server stopped before the request or a moment after it was sent: each is answered
// within the bound, what a refused request asked for never lands once the drive answers,
// and the refusals leave no thread or descriptor behind. Then the data folder's lock while
// an ended core still has a task on a stopped drive: a start during the orderly stop, and
// after it, is told which drive that core waits for and never comes up beside it.
// Mounting needs root and the FUSE tools; a drive that cannot be had here is skipped,
// saying why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/tools.h"
#include "server/core_process.h"
#include "server/mounted_drive.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

int entries_of(const fs::path& folder) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}
int threads_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/task"); }
int fds_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/fd"); }

// A 1 s movie made here, with sound, small enough to export in a moment.
bool make_movie(const fs::path& path) {
    const std::string command = "'" + media::binary("ffmpeg").string() +
                                "' -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=1 -f lavfi -i "
                                "sine=duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                                path.string() + "'";
    return std::system(command.c_str()) == 0;
}

// The real core (exports by ffmpeg alone) with a bound shortened for the test.
class DriveRoad : public ::testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override {
        drive_.emplace(GetParam(), temp_.path());
        if (!drive_->mounted()) GTEST_SKIP() << drive_->why_not();
        ASSERT_TRUE(make_movie(temp_.path() / "local.mp4"));
        start_core();
    }
    void TearDown() override {
        for (auto& stopped : stopped_) stopped.second->go_on();
        for (auto& pending : held_) pending.wait();
    }
    void start_core() {
        core_.emplace(temp_, data(), env());
        ASSERT_TRUE(core_->process.started()) << core_->process.error_output();
    }
    std::map<std::string, std::string> env() const {
        return {{"QUORVELLE_TEST_DRIVE_BOUND_MS", std::to_string(bound.count())},
                {"QUORVELLE_RENDERER", "cpu"},
                // Inert until a test puts the file there: then it holds the next edit's
                // write once its file is staged on the drive.
                {"QUORVELLE_TEST_HOLD_AT", "placing edit"},
                {"QUORVELLE_TEST_HOLD_FILE", (temp_.path() / "hold-edit").string()}};
    }
    fs::path data() const { return temp_.path() / "data"; }
    const fs::path& root() const { return drive_->root(); }
    ApiAnswer call(const std::string& method, const json& params = json::object()) {
        return core_->process.call(method, params);
    }
    ApiAnswer get(const std::string& target) {
        const json connection = json::parse(read_file(data() / "agent-api.json"), nullptr, false);
        const std::string token = connection.is_object() ? connection.value("token", "") : "";
        const Reply reply = send(core_->process.port(),
                                 Request{"GET", target, {{"Host", core_->process.host()}, {"Authorization", "Bearer " + token}}});
        return {reply.status, json::parse(reply.body, nullptr, false)};
    }
    ::testing::AssertionResult stop(const MountedDrive& drive) {
        auto& stopped = stopped_[&drive];
        stopped = std::make_unique<StoppedServer>(drive);
        if (stopped->stopped()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << stopped->why_not();
    }
    void go_on(const MountedDrive& drive) {
        if (auto it = stopped_.find(&drive); it != stopped_.end()) it->second->go_on();
    }
    // Keeps a request that got no answer in time until the test ends (the drive goes on
    // first), so that its thread is not waited for here.
    void keep(std::future<ApiAnswer> pending) {
        std::lock_guard lock(held_mutex_);
        held_.push_back(std::move(pending));
    }
    // Until `done` holds or the hang bound passes; whether it held.
    static bool until(const std::function<bool()>& done, std::chrono::seconds at_rest = std::chrono::seconds(30)) {
        const auto by = Clock::now() + test_support::hang_bound(at_rest);
        while (!done()) {
            if (Clock::now() > by) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    const std::chrono::milliseconds bound = test_support::hang_bound(std::chrono::milliseconds(500));
    // Past the core's bound a look is given up; a request is answered within two bounds
    // (a look, then work begun just before the drive fell silent), with room for a busy
    // machine.
    const std::chrono::milliseconds limit = 2 * bound + test_support::hang_bound(std::chrono::seconds(3));
    TestFolder temp_;
    std::optional<MountedDrive> drive_;
    std::optional<MountedDrive> second_;
    std::optional<Core> core_;
    std::map<const MountedDrive*, std::unique_ptr<StoppedServer>> stopped_;

private:
    std::mutex held_mutex_;
    std::vector<std::future<ApiAnswer>> held_;
};

// Each request kind, with the drive stopped before it and 0 to 40 ms after it was sent:
// answered within the limit, and a refused one's file never lands once the drive answers.
TEST_P(DriveRoad, EveryRequestKindIsAnsweredWithinTheBoundAndARefusedOneNeverLands) {
    const fs::path media = root() / "M.mp4";
    std::ofstream(media, std::ios::binary) << read_file(temp_.path() / "local.mp4");
    const fs::path other = root() / "N.mp4";
    std::ofstream(other, std::ios::binary) << read_file(temp_.path() / "local.mp4");
    const fs::path local = temp_.path() / "L.quorvelle";
    ASSERT_EQ(call("project.new", {{"name", "L"}}).status, 200);
    const ApiAnswer imported = call("media.import", {{"path", media.string()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string id = imported.body["project"]["sources"][0].value("id", "");
    ASSERT_EQ(call("project.save", {{"path", local.string()}}).status, 200);
    // Once, so that the rows below ask a drive that answered before.
    ASSERT_EQ(call("media.frames", {{"sourceId", id}, {"times", {0.1}}}).status, 200);

    struct Row {
        const char* name;
        // The request for case `n`, and the file it would make on the drive (none: it
        // makes none there).
        std::function<ApiAnswer(int n)> ask;
        std::function<std::optional<fs::path>(int n)> makes;
    };
    auto none = [](int) { return std::optional<fs::path>(); };
    const Row rows[] = {
        {"media.import", [&](int) { return call("media.import", {{"path", other.string()}}); }, none},
        {"media.frames",
         [&](int n) { return call("media.frames", {{"sourceId", id}, {"times", {0.2 + 0.02 * n}}}); }, none},
        {"GET /media", [&](int) { return get("/media/" + id); }, none},
        {"GET /thumbnail", [&](int) { return get("/thumbnail/" + id); }, none},
        {"project.save {path}",
         [&](int n) { return call("project.save", {{"path", (root() / ("t" + std::to_string(n) + ".quorvelle")).string()}}); },
         [&](int n) { return std::optional<fs::path>(root() / ("t" + std::to_string(n) + ".quorvelle")); }},
        {"project.open", [&](int) { return call("project.open", {{"path", local.string()}}); }, none},
        {"export.start",
         [&](int n) { return call("export.start", {{"path", (root() / ("e" + std::to_string(n) + ".mp4")).string()}}); },
         [&](int n) { return std::optional<fs::path>(root() / ("e" + std::to_string(n) + ".mp4")); }},
        {"media.analysis", [&](int) { return call("media.analysis", {{"sourceId", id}, {"wait", true}}); }, none},
    };
    // Milliseconds after the request was sent that the drive stops; -1: before it.
    const int delays[] = {-1, 0, 10, 20, 40};

    const pid_t core = core_->process.pid();
    const int threads_before = threads_of(core);
    const int fds_before = fds_of(core);
    int n = 0;
    struct Refused {
        const char* name;
        int delay;
        fs::path file;
    };
    std::vector<Refused> refused;
    std::map<std::string, double> slowest;
    std::string export_id;
    for (const Row& row : rows) {
        for (const int delay : delays) {
            SCOPED_TRACE(std::string(row.name) + ", stopped at " + std::to_string(delay) + " ms");
            ++n;
            if (delay < 0) {
                ASSERT_TRUE(stop(*drive_));
            }
            const auto sent = Clock::now();
            auto pending = std::async(std::launch::async, row.ask, n);
            if (delay >= 0) {
                std::this_thread::sleep_until(sent + std::chrono::milliseconds(delay));
                ASSERT_TRUE(stop(*drive_));
            }
            const bool answered = pending.wait_for(limit) == std::future_status::ready;
            const double took = seconds_since(sent);
            slowest[row.name] = std::max(slowest[row.name], took);
            if (!answered) {
                ADD_FAILURE() << "no answer within " << limit.count() << " ms";
                keep(std::move(pending));
            } else {
                const ApiAnswer answer = pending.get();
                // An export that started ends (once the drive answers) before the next one.
                if (answer.status == 200 && answer.body.is_object() && answer.body.contains("id") &&
                    answer.body["id"].is_string())
                    export_id = answer.body["id"].get<std::string>();
                if (answer.status != 200) {
                    const std::string error = answer.body.is_object() ? answer.body.value("error", "") : "";
                    EXPECT_NE(error.find("not answering"), std::string::npos)
                        << answer.status << " " << (answer.body.is_discarded() ? "(no JSON)" : answer.body.dump());
                    if (auto file = row.makes(n)) refused.push_back({row.name, delay, *file});
                }
            }
            go_on(*drive_);
            // The drive answers the core again before the next row.
            ASSERT_TRUE(until([&] { return call("media.import", {{"path", other.string()}}).status == 200; }));
            if (!export_id.empty()) {
                ASSERT_TRUE(until([&] {
                    const json status = call("export.status", {{"id", export_id}}).body;
                    return !status.is_object() || status.value("status", "") != "running";
                }, std::chrono::seconds(120)));
                export_id.clear();
            }
        }
    }
    // What the core still had under way when the drive went on ends a moment later: a
    // save to a new name is written after them on the same drive, and a refused file has
    // had every chance to land by then.
    const fs::path last = root() / "last.quorvelle";
    ASSERT_TRUE(until([&] { return call("project.save", {{"path", last.string()}}).status == 200; }));
    std::this_thread::sleep_for(bound);
    for (const Refused& one : refused) {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(one.file, ec)) << one.name << " refused (drive stopped at " << one.delay
                                               << " ms) landed later: " << one.file;
    }
    int threads_after = threads_of(core);
    int fds_after = fds_of(core);
    (void)until([&] {
        threads_after = threads_of(core);
        fds_after = fds_of(core);
        return threads_after - threads_before <= 2 && fds_after - fds_before <= 2;
    });
    std::cout << name_of(GetParam()) << " stopped (bound " << bound.count() / 1000.0 << " s), slowest answers:";
    for (const auto& [name, seconds] : slowest) std::cout << "\n  " << name << ": " << seconds << " s";
    std::cout << "\n  refused with a file asked for: " << refused.size() << "\n  threads: " << threads_before << " -> "
              << threads_after << ", descriptors: " << fds_before << " -> " << fds_after << "\n";
    EXPECT_LE(threads_after - threads_before, 2);
    EXPECT_LE(fds_after - fds_before, 2);
}

// GET /media of a source whose drive stops once the core has opened the file, before a
// byte of it is read (the kernel's caches of the file dropped, so the reads reach the
// drive): the request still ends within the limit, refused naming the drive or with its
// body ended short, never with the whole file once the drive answers.
TEST_P(DriveRoad, AMediaRequestWhoseDriveStopsOnceTheFileIsOpenEndsWithinTheLimit) {
    const fs::path movie = root() / "served.mp4";
    const std::string bytes = read_file(temp_.path() / "local.mp4");
    std::ofstream(movie, std::ios::binary) << bytes;
    const fs::path armed = temp_.path() / "armed";
    const fs::path mark = temp_.path() / "stopped";
    auto env = this->env();
    preload(env, QUORVELLE_DRIVE_CALLS_LIBRARY);
    env["QUORVELLE_TEST_STOP_AT"] = "after open";
    env["QUORVELLE_TEST_STOP_PID"] = std::to_string(drive_->server());
    env["QUORVELLE_TEST_STOP_NAME"] = movie.filename().string();
    env["QUORVELLE_TEST_STOP_ARMED"] = armed.string();
    env["QUORVELLE_TEST_STOP_MARK"] = mark.string();
    core_.reset();
    core_.emplace(temp_, data(), env);
    ASSERT_TRUE(core_->process.started()) << core_->process.error_output();
    ASSERT_EQ(call("project.new", {{"name", "M"}}).status, 200);
    const ApiAnswer imported = call("media.import", {{"path", movie.string()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string id = imported.body["project"]["sources"][0].value("id", "");
    ASSERT_EQ(get("/thumbnail/" + id).status, 200);
    // The server stopped by the core's own call is let go at the end, whatever happened.
    const pid_t server = drive_->server();
    const std::shared_ptr<void> let_go(nullptr, [server](void*) { ::kill(server, SIGCONT); });
    // The kernel keeps what it read of a file, and a FUSE file's attributes for a second.
    {
        std::ofstream("/proc/sys/vm/drop_caches") << "1";
        const int fd = ::open(movie.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(armed) << "";

    const auto sent = Clock::now();
    auto pending = std::async(std::launch::async, [&] { return get("/media/" + id); });
    const bool answered = pending.wait_for(limit) == std::future_status::ready;
    const double took = seconds_since(sent);
    EXPECT_TRUE(fs::exists(mark)) << "the drive was never stopped";
    if (!answered) {
        ADD_FAILURE() << "no end within " << limit.count() << " ms";
        keep(std::move(pending));
        return;
    }
    const ApiAnswer answer = pending.get();
    std::cout << name_of(GetParam()) << ": " << answer.status << " after " << took << " s (limit "
              << limit.count() / 1000.0 << " s)\n";
    if (answer.status == 503) {
        EXPECT_NE(answer.body.value("error", "").find("not answering"), std::string::npos) << answer.body.dump();
    } else {
        EXPECT_EQ(answer.status, 200);
    }
    // The core answers the next request while the drive is still stopped.
    const auto asked = Clock::now();
    EXPECT_EQ(call("project.get").status, 200);
    EXPECT_LT(seconds_since(asked), limit.count() / 1000.0);
}

// A save through a linked spelling of the folder of a file whose write waited for the
// drive: once the drive answers, the save waits for that write (found by the folder the
// link leads to) instead of being refused at once.
TEST_P(DriveRoad, ASaveThroughALinkedFolderWaitsForTheWriteOfThatFile) {
    const fs::path folder = root() / "f";
    fs::create_directory(folder);
    const fs::path link = temp_.path() / "linked";
    fs::create_directory_symlink(folder, link);
    ASSERT_EQ(call("project.new", {{"name", "P"}}).status, 200);
    ASSERT_EQ(call("media.import", {{"path", (temp_.path() / "local.mp4").string()}}).status, 200);
    ASSERT_EQ(call("project.save", {{"path", (folder / "P.quorvelle").string()}}).status, 200);
    ASSERT_TRUE(stop(*drive_));
    // An edit whose write waits for the drive.
    const ApiAnswer edit = call("project.rename", {{"name", "P2"}});
    EXPECT_EQ(edit.status, 200) << edit.body;
    go_on(*drive_);
    const auto sent = Clock::now();
    const ApiAnswer saved = call("project.save", {{"path", (link / "P.quorvelle").string()}});
    const double took = seconds_since(sent);
    std::cout << name_of(GetParam()) << ": save through the link right after the drive answered: " << took
              << " s, status " << saved.status << "\n";
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_LT(took, (limit.count()) / 1000.0);
}

// A core told to stop while an edit's write has its file open on a stopped drive: every
// start meanwhile, during the orderly stop and after, while a task of that core is still
// on the drive, says that core was ended and names the drive it waits for, not another
// stopped drive of the machine; once the drive answers, the next start comes up.
TEST_P(DriveRoad, AStartBesideAnEndedCoreWithATaskOnADriveNamesThatDrive) {
    const MountedDrive& second = second_.emplace(GetParam(), temp_.path() / "second");
    if (!second.mounted()) GTEST_SKIP() << "a second drive: " << second.why_not();
    ASSERT_EQ(call("project.new", {{"name", "P"}}).status, 200);
    ASSERT_EQ(call("media.import", {{"path", (temp_.path() / "local.mp4").string()}}).status, 200);
    ASSERT_EQ(call("project.save", {{"path", (root() / "P.quorvelle").string()}}).status, 200);
    const fs::path hold = temp_.path() / "hold-edit";
    std::ofstream(hold) << "";
    keep(std::async(std::launch::async, [this] { return call("project.rename", {{"name", "P2"}}); }));
    ASSERT_TRUE(until([&] { return fs::exists(hold.string() + ".held"); }))
        << "the edit's write was not held with its file staged";
    // The other drive stopped first, so that a guess at "the first silent FUSE drive"
    // would name it.
    ASSERT_TRUE(stop(second));
    ASSERT_TRUE(stop(*drive_));
    const pid_t old = core_->process.pid();
    ASSERT_EQ(::kill(old, SIGTERM), 0);
    const auto termed = Clock::now();
    const std::string said = "Another Quorvelle core (process " + std::to_string(old) +
                             ") was ended but still holds the data folder " + quoted(data()) +
                             ": it is waiting for the drive at " + quoted(root()) + ", which is not answering";
    // Whether a thread of the old core still lives (the test, its parent, has not reaped
    // it: once it ended whole it is a zombie of one task).
    auto alive = [old] {
        return threads_of(old) > 1 ||
               read_file("/proc/" + std::to_string(old) + "/stat").find(") Z ") == std::string::npos;
    };
    // The moments are when a user would try again, not bounds of the test.
    int refused = 0;
    for (const int at : {1, 5, 10, 15}) {
        std::this_thread::sleep_until(termed + std::chrono::seconds(at));
        bool lives = alive();
        const auto asked = Clock::now();
        std::optional<CoreProcess> next;
        next.emplace(data(), temp_.path(), env());
        const double took = seconds_since(asked);
        const std::string output = next->error_output();
        // Ended whole while the start looked: it may come up.
        lives = lives && alive();
        std::cout << name_of(GetParam()) << ": start " << seconds_since(termed) << " s after SIGTERM (" << took
                  << " s; old core " << (lives ? "alive" : "ended whole") << "): "
                  << (next->started() ? "came up\n" : output);
        if (next->started()) {
            EXPECT_FALSE(lives) << "a second core came up beside one still on the drive";
            // A core that came up beside a stopped drive may itself wait on it: it is let
            // go of with the drive.
            (void)::kill(next->pid(), SIGKILL);
            break;
        }
        ++refused;
        EXPECT_NE(output.find(said), std::string::npos) << output;
    }
    EXPECT_GT(refused, 0) << "the old core ended whole at once: nothing was tried";
    go_on(second);
    go_on(*drive_);
    fs::remove(hold);
    (void)core_->process.wait_exit();
    CoreProcess after(data(), temp_.path(), env());
    EXPECT_TRUE(after.started()) << after.error_output();
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, DriveRoad, ::testing::Values(FileSystem::exfat, FileSystem::fat),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return name_of(info.param); });

}  // namespace
}  // namespace quorvelle::test
