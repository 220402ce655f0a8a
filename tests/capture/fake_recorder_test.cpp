// The scripted stand-in recorder keeps the contract the capture tests rely on.

#include <stdlib.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/test_folder.h"
#include "process/process.h"

namespace quorvelle::capture {
namespace {

using nlohmann::json;
using test_support::read_text;
using test_support::TestFolder;
using namespace std::chrono_literals;


// Runs the fake recorder as a real child process and checks its output, exit code and the files it
// leaves. A test hands script() a JSON object that maps a command to its list of steps; script()
// saves it and puts its path in the environment, where the next child finds it. run() then starts
// the child with a command and optional input and collects the result. The environment belongs to
// the whole process, so script() must precede run(), and TearDown clears both variables for the
// next test.
class FakeRecorder : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("QV_FAKE_ARGS"); }
    void TearDown() override {
        ::unsetenv("QV_FAKE_SCRIPT");
        ::unsetenv("QV_FAKE_ARGS");
    }

    void script(const json& value) {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before a child can read it.
        std::ofstream(folder.path() / "script.json") << value.dump();
        ::setenv("QV_FAKE_SCRIPT", (folder.path() / "script.json").c_str(), 1);
    }

    process::Collected run(std::vector<std::string> args, std::string_view input = "") {
        auto run = process::run(process::Command{QV_FAKE_RECORDER, std::move(args)},
                                process::RunOptions{.timeout = 20s, .input = input});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
        // return one; a failed start yields an empty Collected.
        EXPECT_TRUE(run) << run.error().detail;
        return run ? *run : process::Collected{};
    }

    TestFolder folder;
};

TEST_F(FakeRecorder, PlaysAPreparedRecording) {
    auto dir = folder.path().string();
    std::ofstream(folder.path() / "tone.m4a") << "tone bytes";
    // The steps run in order against the input given below: read_line takes the start line,
    // wait_stop passes over "noise" and ends at "stop", and "after" is left unread. write ends its
    // text with a newline while write_raw does not, so the two raw pieces form one "ready" line.
    // The exit step ends the run with code 3 before the last write.
    script({{"prepare",
             {{{"write", R"({"event":"selecting"})"}},
              {{"write", R"({"event":"selected","name":"Display 1"})"}},
              {{"read_line", dir + "/start.txt"}},
              {{"write_raw", R"({"event":"ready")"}},
              {{"write_raw", "}\n"}},
              {{"wait_stop", dir + "/stop.txt"}},
              {{"copy", {{"from", dir + "/tone.m4a"}, {"to", "{movie}.microphone-original.m4a"}}}},
              {{"write_file", {{"path", "{movie}.cursor.json"}, {"text", "[]"}}}},
              {{"write", R"({"event":"finished","duration":1.5,"movie":"{movie}"})"}},
              {{"exit", 3}},
              {{"write", "never written"}}}}});
    ::setenv("QV_FAKE_ARGS", (folder.path() / "args.txt").c_str(), 1);

    // No step creates this file; its path replaces {movie} in the steps and is the stem of the
    // side files.
    std::string movie = dir + "/take.mp4";
    auto result = run({"prepare", movie, "display", "default"}, "{\"action\":\"start\",\"fps\":60}\nnoise\nstop\nafter\n");
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.code, 3);
    EXPECT_EQ(result.out, "{\"event\":\"selecting\"}\n{\"event\":\"selected\",\"name\":\"Display 1\"}\n{\"event\":\"ready\"}\n"
                          "{\"event\":\"finished\",\"duration\":1.5,\"movie\":\"" + movie + "\"}\n");
    EXPECT_EQ(read_text(folder.path() / "start.txt"), "{\"action\":\"start\",\"fps\":60}");
    EXPECT_EQ(read_text(folder.path() / "stop.txt"), "stop");
    EXPECT_EQ(read_text(movie + ".microphone-original.m4a"), "tone bytes");
    EXPECT_EQ(read_text(movie + ".cursor.json"), "[]");
    EXPECT_EQ(read_text(folder.path() / "args.txt"), json({"prepare", movie, "display", "default"}).dump() + "\n");

    // Every invocation adds its line.
    run({"record", movie, "picker", "default", "30", "audio", "off", "off"});
    // The script has no "record" entry, so this also shows that arguments are logged for a command
    // without steps.
    EXPECT_EQ(read_text(folder.path() / "args.txt"),
              json({"prepare", movie, "display", "default"}).dump() + "\n" +
                  json({"record", movie, "picker", "default", "30", "audio", "off", "off"}).dump() + "\n");
}

TEST_F(FakeRecorder, NoticesTheEndOfInput) {
    auto dir = folder.path().string();
    // The input has no newline and no "stop": read_line must accept the unfinished line, and both
    // waits must return at the end of input instead of lasting until the 20 s timeout.
    script({{"record",
             {{{"read_line", dir + "/line.txt"}},
              {{"wait_stop", dir + "/stop.txt"}},
              {{"wait_stop", nullptr}},
              {{"write_repeat", {{"text", "ab"}, {"count", 40000}}}}}}});
    auto result = run({"record", dir + "/take.mp4", "display", "1", "60", "silent", "off", "off"}, "partial line");
    EXPECT_TRUE(result.exit.success());
    EXPECT_EQ(read_text(folder.path() / "line.txt"), "partial line");
    EXPECT_EQ(read_text(folder.path() / "stop.txt"), "eof");
    // 2 characters times 40000 is 80000, so no newline is added between or after the repeats.
    EXPECT_EQ(result.out.size(), 80000u);
    EXPECT_EQ(result.out.substr(0, 4), "abab");
}

TEST_F(FakeRecorder, AnswersAnErrorLineWithoutAScript) {
    const std::string error = "{\"event\":\"error\",\"error\":\"fake recorder: no script for devices\"}\n";
    auto without = run({"devices"});
    EXPECT_EQ(without.exit.code, 1);
    EXPECT_EQ(without.out, error);

    // json::array makes the single step a list explicitly, since compilers differ on braces around
    // one element.
    script({{"sources", json::array({{{"write", "{}"}}})}});
    auto unscripted = run({"devices"});
    EXPECT_EQ(unscripted.exit.code, 1);
    EXPECT_EQ(unscripted.out, error);

    ::setenv("QV_FAKE_SCRIPT", (folder.path() / "missing.json").c_str(), 1);
    EXPECT_EQ(run({"devices"}).out, error);

    // script() also points QV_FAKE_SCRIPT back from missing.json to the rewritten file.
    script({{"sources", json::array({{{"write", R"({"displays":[],"windows":[]})"}}})}});
    auto sources = run({"sources"});
    EXPECT_TRUE(sources.exit.success());
    EXPECT_EQ(sources.out, "{\"displays\":[],\"windows\":[]}\n");
}

TEST_F(FakeRecorder, KeepsGoingWhenItsOutputIsClosed) {
    auto dir = folder.path().string();
    // A million bytes exceed the 64 KiB a Linux pipe holds by default, so the child is still
    // writing when the reader goes away.
    script({{"preview",
             {{{"write_repeat", {{"text", "x"}, {"count", 1'000'000}}}}, {{"write_file", {{"path", dir + "/done.txt"}, {"text", "done"}}}}}}});
    auto child = process::Child::spawn(process::Command{QV_FAKE_RECORDER, {"preview", "display", "1"}},
                                       {.input = process::Child::Stdio::null, .output = process::Child::Stdio::pipe,
                                        .error = process::Child::Stdio::null});
    ASSERT_TRUE(child) << child.error().detail;
    // With the reading end closed, further writes fail, and an unhandled SIGPIPE would kill the
    // child; done.txt proves that the step after the failed write still ran.
    child->close_output();
    auto exit = child->wait(process::Clock::now() + 20s);
    ASSERT_TRUE(exit && exit->has_value());
    EXPECT_TRUE((*exit)->success());
    EXPECT_EQ(read_text(folder.path() / "done.txt"), "done");
}

}  // namespace
}  // namespace quorvelle::capture
