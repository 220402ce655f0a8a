/*
 * Checks three functions that depend on text or process state: parse_env turns text into key/value
 * pairs, load_env puts values from env files into the process environment, and data_dir picks a
 * folder from environment variables. The parser and folder tests walk tables of cases, while the
 * load_env tests build real files in a temporary folder and read the result back with getenv.
 * Environment and working directory belong to the whole process, so the LoadEnv fixture clears and
 * restores what its tests touch, and the data_dir test does the same for its own variables.
 */
#include "config/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <fstream>

#include "support/test_folder.h"

namespace quorvelle::config {
namespace {

namespace fs = std::filesystem;

// The expected pairs are a vector, not a map, so the comparison also covers order and repeated
// keys.
struct ParseCase {
    const char* text;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST(ParseEnv, ReadsTheCommonSyntax) {
    setenv("QV_TEST_FROM_ENV", "outer", 1);
    // A # opens a comment only after a space, so E keeps "no#comment". Single quotes keep $A and
    // \n as typed, while double quotes turn \n into a line break. The open quote of P makes that
    // line malformed, so not even the later Q is returned.
    const ParseCase cases[] = {
        {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
        {"# comment\n\nexport C=3\n", {{"C", "3"}}},
        {"D=value # trailing comment\nE=no#comment\n", {{"D", "value"}, {"E", "no#comment"}}},
        {"F='single $A \\n kept'\n", {{"F", "single $A \\n kept"}}},
        {"G=\"line\\nbreak \\\"q\\\"\" # c\n", {{"G", "line\nbreak \"q\""}}},
        {"H=\"two\nlines\"\n", {{"H", "two\nlines"}}},
        {"I=x\nJ=${I}y\nK=$I-$QV_TEST_FROM_ENV\n", {{"I", "x"}, {"J", "xy"}, {"K", "x-outer"}}},
        {"L=\r\nM=crlf\r\n", {{"L", ""}, {"M", "crlf"}}},
        // Reading stops at the first malformed line; what came before is kept.
        {"N=1\nnot an assignment\nO=2\n", {{"N", "1"}}},
        {"P=\"unterminated\nQ=1\n", {}},
        {"R=1\n1BAD=2\n", {{"R", "1"}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_env(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        for (auto& a : parsed) got.emplace_back(a.key, a.value);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

class LoadEnv : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        // A value inherited from the shell would win over the files and change the results.
        for (const char* name : {"QV_A", "QV_B", "QV_C", "QV_D", "QUORVELLE_ENV_FILE"}) unsetenv(name);
    }
    // Values set by load_env outlive the test, and the working directory must leave the temporary
    // folder before folder_ is destroyed.
    void TearDown() override {
        fs::current_path(old_cwd_);
        for (const char* name : {"QV_A", "QV_B", "QV_C", "QV_D", "QUORVELLE_ENV_FILE"}) unsetenv(name);
    }
    void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        // Set explicitly because the umask would otherwise strip bits from a mode such as 0666.
        chmod(path.c_str(), mode);
    }
    static std::string get(const char* name) {
        const char* v = std::getenv(name);
        // The marker keeps an unset variable distinct from an empty one.
        return v ? v : "<unset>";
    }
    quorvelle::test_support::TestFolder folder_{"qv-env"};
    // Initialised from folder_, so it must stay declared after it.
    fs::path root_ = folder_.path();
    fs::path old_cwd_;
};

// Each variable settles one step of the order: QV_A named file over data folder, QV_B real
// environment over both, QV_C data folder over working directory, QV_D found only in the last.
TEST_F(LoadEnv, EarlierSourcesWinAndTheEnvironmentWinsOverAll) {
    write(root_ / "named.env", "QV_A=named\nQV_B=named\n");
    write(root_ / "data/.env", "QV_A=data\nQV_B=data\nQV_C=data\n");
    write(root_ / "work/.env", "QV_C=work\nQV_D=work\n");
    setenv("QUORVELLE_ENV_FILE", (root_ / "named.env").c_str(), 1);
    setenv("QV_B", "real", 1);
    fs::current_path(root_ / "work");
    load_env(root_ / "data");
    EXPECT_EQ(get("QV_A"), "named");
    EXPECT_EQ(get("QV_B"), "real");
    EXPECT_EQ(get("QV_C"), "data");
    EXPECT_EQ(get("QV_D"), "work");
}

TEST_F(LoadEnv, FindsTheNearestAncestorAndSkipsUntrustedOnes) {
    write(root_ / ".env", "QV_A=root\n");
    write(root_ / "a/.env", "QV_A=writable-by-others\nQV_B=writable-by-others\n", 0666);
    write(root_ / "a/b/.env", "QV_A=someone-else\nQV_C=someone-else\n");
    // Giving a file to another user needs privilege on Linux, so the test stops here without it.
    ASSERT_EQ(chown((root_ / "a/b/.env").c_str(), 65534, 65534), 0);
    fs::create_directories(root_ / "a/b/c");
    fs::current_path(root_ / "a/b/c");
    load_env(root_ / "no-data-dir");
    // The nearer files belong to another user or may be changed by anyone, so they are
    // passed over for the next one up.
    EXPECT_EQ(get("QV_A"), "root");
    // QV_B and QV_C occur only in the skipped files, so they would reveal a file that was read
    // after the accepted one.
    EXPECT_EQ(get("QV_B"), "<unset>");
    EXPECT_EQ(get("QV_C"), "<unset>");
}

TEST_F(LoadEnv, MissingFilesAndDirectoriesArePassedOver) {
    setenv("QUORVELLE_ENV_FILE", (root_ / "missing.env").c_str(), 1);
    fs::create_directories(root_ / "dir.env");
    write(root_ / "work/.env", "QV_A=ok\n");
    fs::current_path(root_ / "work");
    // This data folder exists but holds no .env, and the named file is missing, so the search goes
    // on to the working directory.
    load_env(root_ / "dir.env");
    EXPECT_EQ(get("QV_A"), "ok");
}

TEST(DataDir, FollowsTheEnvironment) {
    struct Case {
        const char* data_dir;  // nullptr: unset
        const char* xdg_data_home;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"", "/xdg", "/home/someone", ""},
        {"/data", "/xdg", "/home/someone", "/data"},
        {nullptr, "/xdg", "/home/someone", "/xdg/app.quorvelle.desktop"},
        {nullptr, "relative/xdg", "/home/someone", "/home/someone/.local/share/app.quorvelle.desktop"},
        {nullptr, "", "/home/someone", "/home/someone/.local/share/app.quorvelle.desktop"},
        {nullptr, nullptr, "/home/someone", "/home/someone/.local/share/app.quorvelle.desktop"},
        {nullptr, nullptr, nullptr, "./.local/share/app.quorvelle.desktop"},
    };
    const char* names[] = {"QUORVELLE_DATA_DIR", "XDG_DATA_HOME", "HOME"};
    // Copies are kept because setenv may invalidate getenv's pointers; an empty optional means the
    // variable was unset.
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) {
        if (const char* value = std::getenv(names[i])) saved[i] = value;
    }
    for (const auto& c : cases) {
        const char* values[] = {c.data_dir, c.xdg_data_home, c.home};
        for (int i = 0; i < 3; ++i) {
            // Null and "" differ: an empty QUORVELLE_DATA_DIR is still used as given, while an
            // empty or relative XDG_DATA_HOME falls back to HOME.
            if (values[i]) setenv(names[i], values[i], 1);
            else unsetenv(names[i]);
        }
        EXPECT_EQ(data_dir(), fs::path(c.expected))
            << (c.data_dir ? c.data_dir : "-") << " " << (c.xdg_data_home ? c.xdg_data_home : "-") << " "
            << (c.home ? c.home : "-");
    }
    for (int i = 0; i < 3; ++i) {
        if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
        else unsetenv(names[i]);
    }
}

}  // namespace
}  // namespace quorvelle::config
