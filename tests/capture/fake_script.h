#pragma once
// Drives the fake recorder: each test writes the script of what the "recorder" prints,
// reads and writes per command, points QUORVELLE_CAPTURE_HELPER at the fake, and reads
// back the argument lists it was started with.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/fixtures.h"
#include "media/test_folder.h"

namespace quorvelle::test_support {

class FakeRecorder {
public:
    FakeRecorder() {
        ::setenv("QUORVELLE_CAPTURE_HELPER", QV_FAKE_RECORDER, 1);
        ::setenv("QV_FAKE_SCRIPT", script_.c_str(), 1);
        ::setenv("QV_FAKE_ARGS", args_.c_str(), 1);
        script(nlohmann::json::object());
    }

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path file(const std::string& name) const { return folder_.path() / name; }

    // Replaces the whole script: {"<command>": [steps...]}.
    void script(const nlohmann::json& commands) { std::ofstream(script_) << commands.dump(); }

    // The argument lists of every start so far, oldest first.
    std::vector<nlohmann::json> invocations() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(args_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    // A real 2-second movie the fake copies into place as the take.
    const std::filesystem::path& movie_fixture() {
        if (movie_.empty()) movie_ = make_clip(folder_.path() / "fixture.mp4", 2.0);
        return movie_;
    }

private:
    TestFolder folder_;
    std::filesystem::path script_ = folder_.path() / "script.json";
    std::filesystem::path args_ = folder_.path() / "args.log";
    std::filesystem::path movie_;
};

// Script steps.
inline nlohmann::json write(const nlohmann::json& event) { return {{"write", event.dump()}}; }
inline nlohmann::json write_text(const std::string& text) { return {{"write", text}}; }
inline nlohmann::json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }
inline nlohmann::json exit_with(int code) { return {{"exit", code}}; }
inline nlohmann::json wait_file(const std::filesystem::path& file) { return {{"wait_file", file.string()}}; }
inline nlohmann::json read_line_to(const std::filesystem::path& file) { return {{"read_line", file.string()}}; }
inline nlohmann::json wait_stop(const std::filesystem::path& file) { return {{"wait_stop", file.string()}}; }
inline nlohmann::json copy_to_movie(const std::filesystem::path& from, const std::string& suffix = "") {
    return {{"copy", {{"from", from.string()}, {"to", "{movie}" + suffix}}}};
}
inline nlohmann::json write_cursor(const std::string& text = R"([{"t":0,"x":0.25,"y":0.5,"click":false}])") {
    return {{"write_file", {{"path", "{movie}.cursor.json"}, {"text", text}}}};
}

}  // namespace quorvelle::test_support
