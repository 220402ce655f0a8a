// Commands that reach a drive whose server has stopped: the real core answers each once
// the drive bound has passed (the first to meet the drive) or at once (those after it),
// with a sentence that names the drive; a take that waits for its project file there
// waits as one that may come back; refusals leave no thread behind each; and once the
// drive answers the same commands work again. Mounting needs root and the FUSE tools; a
// drive that cannot be had here is skipped, saying why.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/fake_script.h"
#include "media/tools.h"
#include "server/core_process.h"
#include "server/mounted_drive.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace test_support;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// How many threads the process `pid` has now.
int threads_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// How many descriptors the process `pid` has open now.
int fds_of(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// The movies of the takes kept in `folder`.
std::vector<fs::path> capture_movies(const fs::path& folder) {
    std::vector<fs::path> movies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".mp4") movies.push_back(entry.path());
    return movies;
}

// A command's answer and how long it took; none when it did not come within the limit.
struct Timed {
    std::optional<ApiAnswer> answer;
    double seconds = 0;
};

// The real core with the scripted recorder (whose take is a local 2 s movie), the drive,
// and a project P saved on it holding a local movie.
class StoppedDrive : public ::testing::TestWithParam<FileSystem> {
protected:
    void SetUp() override {
        drive_.emplace(GetParam(), temp_.path());
        if (!drive_->mounted()) GTEST_SKIP() << drive_->why_not();
        fake_.script({{"record", json::array({write({{"event", "ready"}}), wait_stop(fake_.file("stop.txt")),
                                              copy_to_movie(fake_.movie_fixture()), write_cursor(),
                                              write({{"event", "finished"}, {"duration", 2}})})}});
        // ffprobe, held before it starts while the hold file is there (a probe under way).
        const std::string ffprobe = (media::binary("ffprobe")).string();
        stub_tool(temp_.path() / "bin" / "ffprobe",
                  "if [ -e '" + hold().string() + "' ]; then : > '" + held().string() + "'; while [ -e '" +
                      hold().string() + "' ]; do sleep 0.05; done; fi\nexec '" + ffprobe + "' \"$@\"");
        core_.emplace(temp_, temp_.path() / "data",
                      std::map<std::string, std::string>{
                          {"QUORVELLE_FFPROBE", (temp_.path() / "bin" / "ffprobe").string()},
                          {"QUORVELLE_TEST_DRIVE_BOUND_MS", std::to_string(bound.count())},
                          {"QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER},
                          {"QV_FAKE_SCRIPT", (fake_.root() / "script.json").string()},
                          {"QV_FAKE_ARGS", (fake_.root() / "args.log").string()},
                          // Inert until a test puts the file there.
                          {"QUORVELLE_TEST_HOLD_AT", "placing edit"},
                          {"QUORVELLE_TEST_HOLD_FILE", hold_edit().string()}});
        ASSERT_TRUE(core_->process.started()) << core_->process.error_output();
    }
    void TearDown() override {
        // Let go before the calls still held are waited for, whatever ended the test.
        go_on();
        for (auto& pending : held_) pending.wait();
    }

    const MountedDrive& drive() const { return *drive_; }
    // Stops the drive's FUSE server until go_on() or the test's end; a server that cannot
    // be stopped fails the test, saying why.
    ::testing::AssertionResult stop_drive() {
        const StoppedServer& stopped = stopped_.emplace(*drive_);
        if (stopped.stopped()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << stopped.why_not();
    }
    void go_on() {
        if (stopped_) stopped_->go_on();
    }
    fs::path hold() const { return temp_.path() / "hold"; }
    fs::path held() const { return temp_.path() / "held"; }
    // Put there, it holds the next edit's write once its file is staged on the drive.
    fs::path hold_edit() const { return temp_.path() / "hold-edit"; }
    CoreProcess& core() { return core_->process; }
    pid_t core_pid() const { return core_->process.pid(); }
    fs::path saved() const { return drive_->root() / "P.quorvelle"; }
    ApiAnswer call(const std::string& method, const json& params = json::object()) {
        return core_->process.call(method, params);
    }
    // GET `target` from the core, as the desktop shell asks for media; the JSON body, when
    // there is one.
    ApiAnswer get(const std::string& target) {
        const json connection = json::parse(read_file(temp_.path() / "data" / "agent-api.json"), nullptr, false);
        const std::string token = connection.is_object() ? connection.value("token", "") : "";
        const Reply reply =
            send(core_->process.port(), Request{"GET", target, {{"Host", core_->process.host()}, {"Authorization", "Bearer " + token}}});
        return {reply.status, json::parse(reply.body, nullptr, false)};
    }
    // P, saved on the drive with a local movie in it.
    void save_p() {
        ASSERT_EQ(call("project.new", {{"name", "P"}}).status, 200);
        ASSERT_EQ(call("media.import", {{"path", fake_.movie_fixture().string()}}).status, 200);
        ASSERT_EQ(call("project.save", {{"path", saved().string()}}).status, 200);
    }
    // A command, waited for within `limit`; one not answered by then is let go of once
    // the drive goes on.
    Timed timed(const std::string& method, const json& params = json::object()) {
        return timed_by([this, method, params] { return call(method, params); });
    }
    Timed timed_get(const std::string& target) {
        return timed_by([this, target] { return get(target); });
    }
    Timed timed_by(std::function<ApiAnswer()> ask) {
        const auto start = Clock::now();
        auto pending = std::async(std::launch::async, std::move(ask));
        Timed out;
        if (pending.wait_for(limit) == std::future_status::ready) {
            out.answer = pending.get();
        } else {
            std::lock_guard lock(held_mutex_);
            held_.push_back(std::move(pending));
        }
        out.seconds = seconds_since(start);
        return out;
    }
    // Until capture.status lists no waiting take, within a hang bound; the last status.
    json status_once_none_wait() {
        const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
        json status;
        do {
            status = call("capture.status").body;
            if (!status.contains("waitingTakes")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < until);
        return status;
    }
    // Whether media.import of `file` succeeds within a hang bound, tried until then: a look
    // at the drive still out when it went on ends once the drive has answered it.
    bool imports_once_answering(const fs::path& file) {
        const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
        for (;;) {
            if (call("media.import", {{"path", file.string()}}).status == 200) return true;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void print(const std::vector<std::pair<std::string, double>>& figures) const {
        std::cout << name_of(GetParam()) << " stopped (bound " << bound.count() / 1000.0 << " s):";
        for (const auto& [name, seconds] : figures) std::cout << "\n  " << name << ": " << seconds << " s";
        std::cout << "\n";
    }

    // The core's bound, and the generous one a command must be answered within: past the
    // core's bound a look is given up, and the drive is looked at a quarter bound apart.
    const std::chrono::milliseconds bound = test_support::hang_bound(std::chrono::milliseconds(500));
    const std::chrono::milliseconds limit = 2 * bound + test_support::hang_bound(std::chrono::seconds(3));
    TestFolder temp_;
    FakeRecorder fake_;

private:
    std::optional<MountedDrive> drive_;
    std::optional<Core> core_;
    std::optional<StoppedServer> stopped_;
    std::mutex held_mutex_;
    std::vector<std::future<ApiAnswer>> held_;
};

TEST_P(StoppedDrive, CommandsAreAnsweredWithinTheBoundNamingTheDrive) {
    const fs::path media = drive().root() / "M.mp4";
    // Written, not copied: a FUSE FAT drive takes no change of mode, which a copy makes.
    std::ofstream(media, std::ios::binary) << read_file(fake_.movie_fixture());
    const fs::path local = temp_.path() / "L.quorvelle";
    // L, saved on the local disk, holds the drive's movie; P, saved on the drive, a local
    // one, and records a take.
    ASSERT_EQ(call("project.new", {{"name", "L"}}).status, 200);
    ASSERT_EQ(call("media.import", {{"path", media.string()}}).status, 200);
    ASSERT_EQ(call("project.save", {{"path", local.string()}}).status, 200);
    save_p();
    auto started = call("capture.start", {{"sourceType", "display"}});
    ASSERT_EQ(started.status, 200) << started.body;

    ASSERT_TRUE(stop_drive());
    const std::string silent = "the drive at " + quoted(drive().root()) + ", which is not answering";
    struct Row {
        const char* name;
        std::string method;
        json params;
        int status;
        std::string error;  // the whole sentence; empty: not looked at
    };
    const Row rows[] = {
        {"capture.stop with the project's file on the drive", "capture.stop", json::object(), 400, ""},
        {"capture.status with a take waiting for that file", "capture.status", json::object(), 200, ""},
        {"media.import of a movie on the drive", "media.import", {{"path", media.string()}}, 400,
         quoted(media) + " is on " + silent + ", so it was not imported; try again once the drive answers."},
        {"export.start into the drive", "export.start", {{"path", (drive().root() / "out.mp4").string()}}, 400,
         quoted(drive().root() / "out.mp4") + " is on " + silent +
             ", so the export did not start; try again once the drive answers, or choose a folder on another "
             "drive."},
        {"project.open of a local project whose media is on the drive", "project.open", {{"path", local.string()}},
         400,
         "The project " + quoted(local) + " was not opened because its media " + quoted(media) + " is on " + silent +
             "; try again once the drive answers."},
    };
    std::vector<std::pair<std::string, double>> figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Timed got = timed(row.method, row.params);
        figures.emplace_back(row.name, got.seconds);
        ASSERT_TRUE(got.answer) << "no answer within " << limit.count() << " ms";
        EXPECT_EQ(got.answer->status, row.status) << got.answer->body;
        if (!row.error.empty()) {
            EXPECT_EQ(got.answer->body.value("error", ""), row.error);
        }
        if (row.method == "capture.stop") {
            EXPECT_NE(got.answer->body.value("error", "").find("is kept at"), std::string::npos) << got.answer->body;
        }
        if (row.method == "capture.status") {
            const auto waiting = got.answer->body.value("waitingTakes", json::array());
            ASSERT_EQ(waiting.size(), 1u) << got.answer->body;
            const std::string why = "(the drive at " + quoted(drive().root()) + " is not answering)";
            EXPECT_NE(waiting[0].value("reason", "").find(why), std::string::npos) << waiting[0];
        }
    }

    // Refusals again and again: the drive keeps at most one look in the kernel, and none
    // of them starts work that would wait there.
    const int before = threads_of(core_pid());
    double slowest = 0;
    for (int refusal = 0; refusal < 20; ++refusal) {
        const Row& row = rows[2 + refusal % 3];
        const Timed got = timed(row.method, row.params);
        slowest = std::max(slowest, got.seconds);
        ASSERT_TRUE(got.answer) << row.name << ": no answer within " << limit.count() << " ms";
        EXPECT_EQ(got.answer->body.value("error", ""), row.error);
    }
    // Each call's connection thread ends a moment after its answer, later still on a
    // loaded machine: wait for them to end, so that only threads that stay are counted.
    int after = threads_of(core_pid());
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(10));
    while (after - before > 2 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = threads_of(core_pid());
    }
    EXPECT_LE(after - before, 2) << "threads before 20 refusals: " << before << ", after: " << after;
    figures.emplace_back("20 refusals, the slowest", slowest);
    print(figures);
    std::cout << "  threads over 20 refusals: " << before << " -> " << after << "\n";

    // Once the drive answers, the take comes into its project and the same commands work.
    go_on();
    const json status = status_once_none_wait();
    EXPECT_FALSE(status.contains("waitingTakes")) << status;
    auto shown = call("project.get").body;
    EXPECT_EQ(shown["project"]["sources"].size(), 2u) << shown;
    EXPECT_TRUE(imports_once_answering(media));
    auto opened = call("project.open", {{"path", local.string()}});
    EXPECT_EQ(opened.status, 200) << opened.body;
}

// A take in the project shown that its saved file refused (its drive was full) is written
// there by the next status that finds the file can take it. While the drive does not
// answer, that status answers within the bound and its look holds no edit; once the drive
// answers, the take reaches the file.
TEST_P(StoppedDrive, AStatusLookingAtTheFileOfATakeShownHoldsNoEdit) {
    save_p();
    auto started = call("capture.start", {{"sourceType", "display"}});
    ASSERT_EQ(started.status, 200) << started.body;
    // Every block of the drive taken, in smaller steps until not one is left.
    std::vector<fs::path> fillers;
    for (const char* block : {"64k", "4k", "1k", "512"}) {
        fillers.push_back(drive().root() / ("filler-" + std::string(block)));
        const std::string fill = "dd if=/dev/zero of='" + fillers.back().string() + "' bs=" + block +
                                 " >/dev/null 2>&1; sync";
        (void)std::system(fill.c_str());
    }
    auto stopped = call("capture.stop");
    for (const auto& filler : fillers) fs::remove(filler);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(stopped.body["project"]["sources"].size(), 2u) << stopped.body;
    ASSERT_TRUE(stopped.body.contains("savedFileNotice")) << "the full drive took the take: " << stopped.body;

    ASSERT_TRUE(stop_drive());
    auto status = std::async(std::launch::async, [this] { return timed("capture.status"); });
    const Timed edit = timed("project.rename", {{"name", "P2"}});
    const Timed looked = status.get();
    print({{"capture.status with a take shown but not in its file", looked.seconds},
           {"project.rename beside it", edit.seconds}});
    ASSERT_TRUE(looked.answer) << "the status: no answer within " << limit.count() << " ms";
    ASSERT_TRUE(edit.answer) << "the rename: no answer within " << limit.count() << " ms";
    EXPECT_EQ(looked.answer->status, 200) << looked.answer->body;
    EXPECT_EQ(looked.answer->body.value("waitingTakes", json::array()).size(), 1u) << looked.answer->body;
    EXPECT_EQ(edit.answer->status, 200) << edit.answer->body;

    go_on();
    const json after = status_once_none_wait();
    EXPECT_FALSE(after.contains("waitingTakes")) << after;
    const auto file = json::parse(read_file(saved()), nullptr, false);
    ASSERT_TRUE(file.is_object()) << read_file(saved());
    EXPECT_EQ(file.value("name", ""), "P2");
    EXPECT_EQ(file["sources"].size(), 2u) << "the take did not reach its file";
}

// A probe that began while the drive answered and whose drive then falls silent is given
// up about a bound later, though the probe itself (ffprobe, with its own 30 s) goes on.
TEST_P(StoppedDrive, AnImportWhoseDriveFallsSilentMidwayIsGivenUp) {
    const fs::path media = drive().root() / "M.mp4";
    std::ofstream(media, std::ios::binary) << read_file(fake_.movie_fixture());
    std::ofstream(hold()) << "";
    auto import = std::async(std::launch::async, [&] { return timed("media.import", {{"path", media.string()}}); });
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
    while (!fs::exists(held()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(held())) << "the probe did not start";
    ASSERT_TRUE(stop_drive());
    const auto stopped = Clock::now();
    fs::remove(hold());
    const Timed got = import.get();
    print({{"media.import, from the drive's stop to the answer", seconds_since(stopped)}});
    ASSERT_TRUE(got.answer) << "no answer within " << limit.count() << " ms";
    EXPECT_EQ(got.answer->body.value("error", ""),
              quoted(media) + " is on the drive at " + quoted(drive().root()) +
                  ", which is not answering, so it was not imported; try again once the drive answers.");

    // Once the drive answers the look still out, the file imports.
    go_on();
    EXPECT_TRUE(imports_once_answering(media));
}

// A shutdown (SIGTERM) during a stop whose take waits for its file on the stopped drive
// waits for that stop, which answers within the bound, and the core exits 0 with the take
// kept for the next start.
TEST_P(StoppedDrive, AShutdownDuringSuchAStopEndsWithinTheBound) {
    save_p();
    auto started = call("capture.start", {{"sourceType", "display"}});
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(stop_drive());
    auto stop = std::async(std::launch::async, [this] { return timed("capture.stop"); });
    // The recorder was told to stop: the stop is under way.
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
    while (!fs::exists(fake_.file("stop.txt")) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(fake_.file("stop.txt"))) << "the stop did not reach the recorder";
    const auto start = Clock::now();
    ::kill(core_pid(), SIGTERM);
    const int exit = core().wait_exit();
    const double took = seconds_since(start);
    const Timed stopped = stop.get();
    print({{"SIGTERM during capture.stop, to the exit", took}, {"capture.stop", stopped.seconds}});
    EXPECT_EQ(exit, 0);
    EXPECT_LT(took, std::chrono::duration<double>(limit).count());
    ASSERT_TRUE(stopped.answer) << "the stop: no answer within " << limit.count() << " ms";
    EXPECT_NE(stopped.answer->body.value("error", "").find("is kept at"), std::string::npos) << stopped.answer->body;
    EXPECT_FALSE(capture_movies(temp_.path() / "data" / "recordings").empty()) << "the take was not kept";
}

// A look stuck on the stopped drive answers for that drive alone: a path that reaches it
// through a link on the local disk is refused naming the stopped drive, and local imports
// and exports are answered as ever; a drive mounted where the stopped one was lazily
// unmounted is another drive, and answers for itself.
TEST_P(StoppedDrive, ALookStuckOnTheDriveAnswersForNoOtherDrive) {
    const fs::path folder = drive().root() / "folder";
    fs::create_directories(folder);
    std::ofstream(folder / "src.mp4", std::ios::binary) << read_file(fake_.movie_fixture());
    const fs::path link = temp_.path() / "lnk";
    fs::create_directory_symlink(folder, link);
    const fs::path local = temp_.path() / "local.mp4";
    fs::copy_file(fake_.movie_fixture(), local);
    fs::create_directories(temp_.path() / "out");
    ASSERT_EQ(call("project.new", {{"name", "L"}}).status, 200);

    ASSERT_TRUE(stop_drive());
    struct Row {
        const char* name;
        std::string method;
        json params;
        int status;
        std::string error;  // the whole sentence; empty: not looked at
    };
    const Row through_link{"media.import through a link into the drive", "media.import",
                           {{"path", (link / "src.mp4").string()}}, 400,
                           quoted(link / "src.mp4") + " is on the drive at " + quoted(drive().root()) +
                               ", which is not answering, so it was not imported; try again once the drive answers."};
    const Row rows[] = {
        through_link,
        {"media.import of a local movie", "media.import", {{"path", local.string()}}, 200, ""},
        {"a second media.import of it", "media.import", {{"path", local.string()}}, 200, ""},
        {"export.start into a local folder", "export.start",
         {{"path", (temp_.path() / "out" / "o.mp4").string()}, {"preset", "fit"}}, 200, ""},
        through_link,
    };
    std::vector<std::pair<std::string, double>> figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Timed got = timed(row.method, row.params);
        figures.emplace_back(row.name, got.seconds);
        ASSERT_TRUE(got.answer) << "no answer within " << limit.count() << " ms";
        EXPECT_EQ(got.answer->status, row.status) << got.answer->body;
        if (!row.error.empty()) {
            EXPECT_EQ(got.answer->body.value("error", ""), row.error);
        }
    }

    // The stopped drive lazily unmounted, and another mounted in its place: its file is
    // imported while the first drive is still stopped.
    ASSERT_EQ(shell::run("umount -l " + shell::quoted(drive().root())), 0);
    ASSERT_EQ(shell::run("mount -t tmpfs -o size=16m tmpfs " + shell::quoted(drive().root())), 0);
    std::ofstream(drive().root() / "src.mp4", std::ios::binary) << read_file(fake_.movie_fixture());
    const Timed other = timed("media.import", {{"path", (drive().root() / "src.mp4").string()}});
    figures.emplace_back("media.import from a drive mounted in its place", other.seconds);
    print(figures);
    ASSERT_TRUE(other.answer) << "no answer within " << limit.count() << " ms";
    EXPECT_EQ(other.answer->status, 200) << other.answer->body;
    // The drive's own unmount at the end takes the one mounted in its place.
}

// A path named for project.save on the stopped drive is refused by the drive's one look:
// refusals again and again start no thread of their own and keep no descriptor, and an
// edit from another client while one waits is answered before it.
TEST_P(StoppedDrive, RefusedNamedSavesLeaveNothingBehindAndHoldNoEdit) {
    ASSERT_EQ(call("project.new", {{"name", "L"}}).status, 200);
    ASSERT_EQ(call("media.import", {{"path", fake_.movie_fixture().string()}}).status, 200);
    const json named{{"path", saved().string()}};
    ASSERT_TRUE(stop_drive());

    auto save = std::async(std::launch::async, [&] { return timed("project.save", named); });
    // A moment for the save to reach the drive's look; the edit is answered first either way.
    std::this_thread::sleep_for(bound / 4);
    const Timed edit = timed("project.rename", {{"name", "L2"}});
    const bool save_still_waiting = save.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    const Timed first = save.get();
    ASSERT_TRUE(edit.answer) << "the rename: no answer within " << limit.count() << " ms";
    EXPECT_EQ(edit.answer->status, 200) << edit.answer->body;
    EXPECT_TRUE(save_still_waiting) << "the rename waited for the named save";
    ASSERT_TRUE(first.answer) << "the save: no answer within " << limit.count() << " ms";
    EXPECT_EQ(first.answer->status, 400) << first.answer->body;

    const int threads_before = threads_of(core_pid());
    const int fds_before = fds_of(core_pid());
    double slowest = 0;
    for (int refusal = 0; refusal < 20; ++refusal) {
        const Timed got = timed("project.save", named);
        slowest = std::max(slowest, got.seconds);
        ASSERT_TRUE(got.answer) << "refusal " << refusal << ": no answer within " << limit.count() << " ms";
        EXPECT_EQ(got.answer->status, 400) << got.answer->body;
    }
    // Connection threads end a moment after their answers: waited for, so that only what
    // stays is counted.
    int threads_after = threads_of(core_pid());
    int fds_after = fds_of(core_pid());
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(10));
    while ((threads_after - threads_before > 2 || fds_after - fds_before > 2) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        threads_after = threads_of(core_pid());
        fds_after = fds_of(core_pid());
    }
    print({{"project.rename while a named save waits", edit.seconds},
           {"the first named save", first.seconds},
           {"20 refused named saves, the slowest", slowest}});
    std::cout << "  threads over 20 refusals: " << threads_before << " -> " << threads_after
              << "\n  descriptors: " << fds_before << " -> " << fds_after << "\n";
    EXPECT_LE(threads_after - threads_before, 2);
    EXPECT_LE(fds_after - fds_before, 2);

    // Once the drive answers, the same save lands.
    go_on();
    const auto by = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
    int status = 0;
    while ((status = call("project.save", named).status) != 200 && Clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status, 200);
}

// The media routes of a source on the stopped drive answer within the bound, saying
// which drive does not answer, and serve it again once it answers.
TEST_P(StoppedDrive, MediaRoutesOfASourceOnTheDriveAnswerWithinTheBound) {
    const fs::path media = drive().root() / "M.mp4";
    std::ofstream(media, std::ios::binary) << read_file(fake_.movie_fixture());
    ASSERT_EQ(call("project.new", {{"name", "L"}}).status, 200);
    const ApiAnswer imported = call("media.import", {{"path", media.string()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string id = imported.body["project"]["sources"][0].value("id", "");
    ASSERT_FALSE(id.empty()) << imported.body;
    for (const std::string route : {"/media/", "/thumbnail/"}) EXPECT_EQ(get(route + id).status, 200) << route;

    ASSERT_TRUE(stop_drive());
    const std::string sentence = quoted(media) + " is on the drive at " + quoted(drive().root()) +
                                 ", which is not answering; try again once the drive answers.";
    std::vector<std::pair<std::string, double>> figures;
    for (int round = 0; round < 2; ++round) {
        for (const std::string route : {"/media/", "/thumbnail/"}) {
            SCOPED_TRACE(route);
            const Timed got = timed_get(route + id);
            figures.emplace_back("GET " + route + "{id}" + (round == 0 ? "" : ", again"), got.seconds);
            ASSERT_TRUE(got.answer) << "no answer within " << limit.count() << " ms";
            EXPECT_EQ(got.answer->status, 503);
            EXPECT_EQ(got.answer->body.value("error", ""), sentence) << got.answer->body;
        }
    }
    print(figures);

    go_on();
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
    int status = 0;
    while ((status = get("/media/" + id).status) != 200 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(status, 200);
}

// A core killed while its write has a file open on the stopped drive cannot end until the
// drive answers, and keeps the data folder until then: the next start says which drive
// holds it. Once the drive answers the old core ends, and the start after it comes up with
// the project's file whole.
TEST_P(StoppedDrive, AStartBesideACoreKilledOnTheDriveNamesTheDrive) {
    save_p();
    std::ofstream(hold_edit()) << "";
    auto edit = std::async(std::launch::async, [this] { return timed("project.rename", {{"name", "P2"}}); });
    const fs::path held_edit = hold_edit().string() + ".held";
    const auto until = Clock::now() + test_support::hang_bound(std::chrono::seconds(30));
    while (!fs::exists(held_edit) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(held_edit)) << "the edit's write was not held with its file staged";
    ASSERT_TRUE(stop_drive());
    ::kill(core_pid(), SIGKILL);
    const fs::path data = temp_.path() / "data";
    const std::map<std::string, std::string> env{{"QUORVELLE_TEST_DRIVE_BOUND_MS", std::to_string(bound.count())}};

    const auto start = Clock::now();
    std::optional<CoreProcess> next;
    next.emplace(data, temp_.path(), env);
    const double took = seconds_since(start);
    const std::string said = next->error_output();
    print({{"the next start, to its answer", took}});
    std::cout << "  it said: " << (next->started() ? "(it started)" : said) << "\n";
    const std::string pid = std::to_string(core_pid());
    if (next->started()) {
        // The killed core ended at once (the drive's server had taken nothing of the write).
        ADD_FAILURE() << "the killed core let the folder go while its drive was stopped";
    } else {
        // The drive named is the first FUSE or network drive that does not answer: this
        // one, unless another test of the machine has stopped one too.
        const std::string begins = "Another Quorvelle core (process " + pid +
                                   ") was ended but still holds the data folder " + quoted(data) +
                                   ": it is waiting for the drive at \"";
        const std::string ends = "\", which is not answering, and lets the folder go once that drive answers. Bring "
                                 "the drive back (or end the program that serves it, or unplug it), then start again; "
                                 "or set QUORVELLE_DATA_DIR to another folder.";
        EXPECT_NE(said.find(begins), std::string::npos) << said;
        EXPECT_NE(said.find(ends), std::string::npos) << said;
        if (said.find(quoted(drive().root())) == std::string::npos)
            std::cout << "  (another stopped drive of this machine was named)\n";
    }
    next.reset();

    go_on();
    (void)core().wait_exit();
    fs::remove(held_edit);
    next.emplace(data, temp_.path(), env);
    ASSERT_TRUE(next->started()) << next->error_output();
    const auto file = json::parse(read_file(saved()), nullptr, false);
    ASSERT_TRUE(file.is_object()) << read_file(saved());
    // The edit held unplaced, or placed by the start that took it up from the autosave.
    const std::string name = file.value("name", "");
    EXPECT_TRUE(name == "P" || name == "P2") << name;
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, StoppedDrive, ::testing::Values(FileSystem::exfat, FileSystem::fat),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return name_of(info.param); });

}  // namespace
}  // namespace quorvelle::test
