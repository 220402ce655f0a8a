#include "process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "support/test_folder.h"
#include "support/time_limit.h"

using namespace quorvelle::process;
using namespace std::chrono_literals;

namespace {

Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ProcessRun, CollectsBothStreamsAndTheExitStatus) {
    auto result = run(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->out, "out");
    EXPECT_EQ(result->err, "err");
    EXPECT_TRUE(result->exit.exited);
    EXPECT_EQ(result->exit.code, 3);
    EXPECT_FALSE(result->exit.success());
}

TEST(ProcessRun, ReportsDeathBySignalAsFailure) {
    auto result = run(shell("kill -TERM $$"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->exit.exited);
    EXPECT_EQ(result->exit.signal, SIGTERM);
    EXPECT_FALSE(result->exit.success());
}

TEST(ProcessRun, PassesArgumentsUnchangedWithoutAShell) {
    auto result = run(Command{"/bin/echo", {"a b", "*", "$HOME", "'q'"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "a b * $HOME 'q'\n");
}

TEST(ProcessRun, MissingProgramIsAStartFailureWithTheSystemText) {
    for (const char* program : {"/nonexistent/tool", "quorvelle-no-such-tool"}) {
        auto result = run(Command{program, {}});
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().kind, Failure::start);
        EXPECT_EQ(result.error().detail, "No such file or directory (os error 2)");
    }
}

TEST(ProcessRun, TimeOutKillsTheChildAndReturnsWithoutWaitingForIt) {
    auto started = Clock::now();
    auto result = run(shell("echo $$; exec sleep 600"), RunOptions{.timeout = 300ms});
    auto took = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Failure::timeout);
    EXPECT_LT(took, 120s);  // far short of the child's ten minutes, on any machine
}

// A caller that can use part of the work gets what both streams had brought when the
// deadline passed; the run still fails.
TEST(ProcessRun, ATimedOutRunLeavesWhatItCollectedWhenAsked) {
    Collected part;
    // Long enough for the shell to print on a loaded machine; it then sleeps far longer.
    auto result = run(shell("printf done-part; printf said >&2; exec sleep 600"),
                      RunOptions{.timeout = 10s, .timed_out = &part});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Failure::timeout);
    EXPECT_EQ(part.out, "done-part");
    EXPECT_EQ(part.err, "said");
}

TEST(ProcessRun, LargeOutputOnBothStreamsAtOnceDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, written at the same time.
    auto result = run(shell("head -c 819200 /dev/zero & head -c 819200 /dev/zero >&2; wait"), RunOptions{.timeout = 60s});
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->out.size(), 819200u);
    EXPECT_EQ(result->err.size(), 819200u);
}

TEST(ProcessRun, PipesInputWhileCollectingOutput) {
    std::string input(1 << 20, 'x');
    input += "end";
    auto result = run(Command{"/bin/cat", {}}, RunOptions{.timeout = 20s, .input = input});
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->out, input);
}

TEST(ProcessRun, InputRefusedByTheChildIsAnError) {
    std::string input(1 << 20, 'x');
    auto result = run(shell("exec 0<&-; sleep 0.2"), RunOptions{.timeout = 20s, .input = input});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Failure::io);
}

TEST(ProcessRun, OutputLimitKillsTheChild) {
    auto started = Clock::now();
    auto result = run(Command{"/bin/cat", {"/dev/zero"}}, RunOptions{.timeout = 600s, .max_stdout = 100000});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Failure::output_limit);
    EXPECT_LT(Clock::now() - started, 120s);
}

TEST(ProcessChild, DroppingTheHandleKillsAndReapsTheChild) {
    pid_t pid;
    {
        auto child = Child::spawn(Command{"/bin/sleep", {"30"}}, Child::Streams{});
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(process_alive(pid));
    }
    // Reaped (by the drop or by its background reaper) within a moment: no zombie left.
    auto until = Clock::now() + 5s;
    while (process_alive(pid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(pid));
    int status;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // not our child any more
}

TEST(ProcessChild, WaitStopsAtTheDeadline) {
    auto child = Child::spawn(Command{"/bin/sleep", {"30"}}, Child::Streams{});
    ASSERT_TRUE(child);
    auto exit = child->wait(Clock::now() + 100ms);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->has_value());
}

TEST(ProcessStream, HandsOutputOverInPiecesAsItArrives) {
    std::size_t total = 0, largest = 0, pieces = 0;
    auto exit = stream(shell("head -c 100000 /dev/zero; echo oops >&2"), StreamOptions{.timeout = 20s, .chunk_size = 16384},
                       [&](std::string_view piece) {
                           total += piece.size();
                           largest = std::max(largest, piece.size());
                           ++pieces;
                           return true;
                       });
    ASSERT_TRUE(exit) << exit.error().detail;
    EXPECT_TRUE(exit->success());
    EXPECT_EQ(total, 100000u);
    EXPECT_LE(largest, 16384u);
    EXPECT_GE(pieces, 7u);
}

TEST(ProcessStream, TimesOut) {
    auto exit = stream(Command{"/bin/sleep", {"30"}}, StreamOptions{.timeout = 200ms}, [](std::string_view) { return true; });
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().kind, Failure::timeout);
}

TEST(ProcessChild, HoldsOnlyItsStandardStreamsAndLeadsItsOwnGroup) {
    // A descriptor the core opened without close-on-exec (as a library might).
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto child = Child::spawn(Command{"/bin/sleep", {"30"}}, Child::Streams{Child::Stdio::null, Child::Stdio::pipe,
                                                                         Child::Stdio::pipe});
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().detail;
    const std::string proc = "/proc/" + std::to_string(child->pid());
    // Looked at from outside once it runs the program (a shell listing its own
    // descriptors would see its pipeline's pipes, still open for a moment on a busy machine).
    // The program's own start holds a descriptor for a moment too (the loader opening its
    // libraries), which a busy machine lets us see; one the child inherited stays for its
    // life, so the listing is read until it settles or the bound runs out.
    const std::vector<int> standard_streams = {0, 1, 2};
    std::vector<int> fds;
    const auto deadline = std::chrono::steady_clock::now() + quorvelle::test_support::hang_bound(6s);
    for (;;) {
        fds.clear();
        std::error_code ec;
        if (std::filesystem::read_symlink(proc + "/exe", ec).filename() == "sleep") {
            for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec))
                fds.push_back(std::stoi(entry.path().filename().string()));
            std::sort(fds.begin(), fds.end());
        }
        if (fds == standard_streams || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fds, standard_streams);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command's closing parenthesis: state, parent, group.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, parent, group;
    fields >> state >> parent >> group;
    EXPECT_EQ(group, std::to_string(child->pid()));
}

// True when the process is gone or a zombie of init's.
bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ProcessChild, OutlivesTheThreadThatStartedItAndIsKilledWithItsGroupUnlessAlone) {
    for (auto stop : {Child::Stop::with_its_group, Child::Stop::alone}) {
        const bool group = stop == Child::Stop::with_its_group;
        std::optional<Child> child;
        std::thread([&] {
            auto started = Child::spawn(shell("sleep 30 & echo $!; wait"),
                                        {.input = Child::Stdio::null, .output = Child::Stdio::pipe,
                                         .error = Child::Stdio::null, .stop = stop});
            ASSERT_TRUE(started);
            child.emplace(std::move(*started));
        }).join();
        ASSERT_TRUE(child);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(process_alive(child->pid())) << group;
        std::string grandchild;
        char c;
        while (::read(child->output_fd(), &c, 1) == 1 && c != '\n') grandchild += c;
        ASSERT_FALSE(grandchild.empty());
        pid_t sleeper = std::stoi(grandchild);

        child->kill();
        auto exit = child->wait(Clock::now() + 5s);
        ASSERT_TRUE(exit && *exit);
        if (group) {
            EXPECT_TRUE(ended(sleeper));
        } else {
            EXPECT_TRUE(process_alive(sleeper));
            ::kill(sleeper, SIGKILL);
        }
    }
}

// A job's cancel reaches the children started deep inside the code it calls: under a
// CancelScope whose flag is raised, a run or stream under way kills its child and fails as
// cancelled, a wait kills and reaps the child it waits for, and no child starts any more.
// Outside the scope (or under an outer one whose flag is down) children run as before.
TEST(ProcessCancelScope, ARaisedFlagStopsTheChildrenOfItsThreadAndStartsNone) {
    quorvelle::test_support::TestFolder folder;
    enum class Way { run, stream, wait };
    const struct {
        Way way;
        bool raised_first;  // raised before the child would start, or once it has started
    } cases[] = {{Way::run, false},    {Way::run, true},  {Way::stream, false},
                 {Way::stream, true}, {Way::wait, false}, {Way::wait, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(c.way) << ", raised first " << c.raised_first);
        const std::filesystem::path pid_file = folder.path() / ("pid-" + std::to_string(n++));
        const Command held = shell("echo $$ > '" + pid_file.string() + "'; exec sleep 600");
        std::atomic<bool> flag{c.raised_first};
        // The flag goes up once the child has said that it runs.
        std::atomic<pid_t> started{0};
        std::thread raiser([&] {
            if (c.raised_first) return;
            const auto until = Clock::now() + quorvelle::test_support::hang_bound(10s);
            pid_t pid = 0;
            while (pid <= 0 && Clock::now() < until) {
                std::this_thread::sleep_for(5ms);
                std::ifstream(pid_file) >> pid;
            }
            started = pid;
            flag = true;
        });
        Failure kind = Failure::io;
        std::optional<Exit> waited;
        {
            CancelScope scope(flag);
            // A scope that missed the flag would leave these to their bound and fail them
            // as timed out.
            const auto bound = quorvelle::test_support::hang_bound(60s);
            if (c.way == Way::run) {
                auto result = run(held, {.timeout = bound});
                ASSERT_FALSE(result);
                kind = result.error().kind;
            } else if (c.way == Way::stream) {
                auto result = stream(held, {.timeout = bound}, [](std::string_view) { return true; });
                ASSERT_FALSE(result);
                kind = result.error().kind;
            } else {
                auto child = Child::spawn(held, {Child::Stdio::null, Child::Stdio::null, Child::Stdio::null});
                if (!child) {
                    kind = child.error().kind;
                } else {
                    auto exit = child->wait(Clock::now() + bound);
                    ASSERT_TRUE(exit && *exit) << "the child was not killed";
                    waited = **exit;
                }
            }
        }
        raiser.join();
        if (c.raised_first) {
            EXPECT_EQ(kind, Failure::cancelled);
            EXPECT_FALSE(std::filesystem::exists(pid_file));  // nothing was started
            continue;
        }
        if (c.way == Way::wait) {
            ASSERT_TRUE(waited);
            EXPECT_EQ(waited->signal, SIGKILL);
        } else {
            EXPECT_EQ(kind, Failure::cancelled);
        }
        ASSERT_GT(started.load(), 0);
        const auto until = Clock::now() + quorvelle::test_support::hang_bound(10s);
        while (process_alive(started) && Clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(process_alive(started));
    }

    // Scopes nest: the innermost flag is watched, and the outer one is back after it.
    std::atomic<bool> down{false}, up{true};
    CancelScope outer(down);
    {
        CancelScope inner(up);
        auto refused = run(shell("true"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Failure::cancelled);
    }
    auto ran = run(shell("printf ok"));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "ok");
}

TEST(ProcessShutdown, NoChildStartsOnceTheCoreStopsThem) {
    // The last suite of this file: the refusal lasts for the rest of the process.
    auto running = Child::spawn(shell("exec sleep 600"), {Child::Stdio::null, Child::Stdio::null, Child::Stdio::null});
    ASSERT_TRUE(running);
    // A child that ends by itself once its input closes (a recorder finishing its take) is
    // left to do so: killed, it would lose what it still writes.
    auto finishing = Child::spawn(shell("exec cat > /dev/null"),
                                  {.input = Child::Stdio::pipe,
                                   .output = Child::Stdio::null,
                                   .error = Child::Stdio::null,
                                   .orphan = Child::Orphan::ends_itself});
    ASSERT_TRUE(finishing);
    EXPECT_EQ(stop_all_children(), 1u);
    auto exit = running->wait(Clock::now() + 120s);
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->signal, SIGKILL);
    EXPECT_EQ(live_children(), 0u);
    EXPECT_TRUE(process_alive(finishing->pid()));
    finishing->close_input();
    auto finished = finishing->wait(Clock::now() + 120s);
    ASSERT_TRUE(finished && *finished);
    EXPECT_TRUE((*finished)->success());
    auto refused = run(shell("true"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::start);
    EXPECT_EQ(refused.error().detail, "The core is shutting down");
    EXPECT_EQ(live_children(), 0u);
}

// The core narrows its own file-creation mask to keep the data folder private; a program
// opened for the user gets the mask the process started with, every other child the
// core's.
TEST(ProcessChild, ProgramsOpenedForTheUserStartWithTheMaskTheProcessStartedWith) {
    const mode_t at_start = quorvelle::umask_at_start();
    const mode_t narrowed = at_start == 077 ? 027 : 077;
    const mode_t before = ::umask(narrowed);
    char pattern[] = "/tmp/process-mask-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto mask_of = [&](bool for_user) {
        auto child = Child::spawn(Command{"/bin/sh", {"-c", "umask > \"$0\"", pattern}},
                                  {.input = Child::Stdio::null,
                                   .output = Child::Stdio::null,
                                   .error = Child::Stdio::null,
                                   .for_user = for_user});
        EXPECT_TRUE(child);
        if (!child) return -1;
        auto exit = child->wait(Clock::now() + 10s);
        EXPECT_TRUE(exit && *exit && (*exit)->success());
        std::ifstream in(pattern);
        std::string text;
        in >> text;
        return static_cast<int>(std::stoul(text, nullptr, 8));
    };
    EXPECT_EQ(mask_of(true), static_cast<int>(at_start));
    EXPECT_EQ(mask_of(false), static_cast<int>(narrowed));
    EXPECT_EQ(::umask(before), narrowed) << "the core's own mask stays as it was";
    ::unlink(pattern);
}

// The counters show every byte a child moved through its read and write calls, from the
// page cache and into it alike (and those of the children it has reaped), while it runs.
TEST(ProcessChild, IoCountersShowWhatItReadAndWroteWhileItRuns) {
    if (!io_counters(::getpid())) GTEST_SKIP() << "this kernel keeps no I/O counters (/proc/PID/io)";
    const std::string folder = ::testing::TempDir() + "io-counters-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string cached = folder + "/cached", written = folder + "/written";
    std::ofstream(cached) << std::string(100000, 'x');
    // It copies the file just written (so from the cache) to /dev/null, and 3 × 64 KiB of
    // /dev/zero to a file, then waits: each side of each copy shows.
    auto child = Child::spawn(shell("dd if=" + cached + " of=/dev/null bs=64k 2>/dev/null; dd if=/dev/zero of=" +
                                    written + " bs=64k count=3 2>/dev/null; read line"),
                              {Child::Stdio::pipe, Child::Stdio::null, Child::Stdio::null});
    ASSERT_TRUE(child) << child.error().detail;
    const std::uint64_t moved = 100000 + 3 * 65536;
    std::optional<IoCounters> seen;
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        seen = io_counters(child->pid());
        ASSERT_TRUE(seen);
        if (seen->read >= moved && seen->written >= moved) break;
    }
    EXPECT_GE(seen->read, moved);
    EXPECT_GE(seen->written, moved);
    child->close_input();
    ASSERT_TRUE(child->wait(Clock::now() + 10s));
    std::remove(cached.c_str());
    std::remove(written.c_str());
    ::rmdir(folder.c_str());
}
