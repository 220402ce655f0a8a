// Black-box: the sentences the real core answers when it refuses what a user hands it.
// Each names the file it is about, quoted on one line, and says what to do; the system's
// or the reader's own words follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/config.h"
#include "media/fixtures.h"
#include "model/project.h"
#include "server/core_process.h"

namespace quorvelle::test {
namespace {

const std::string not_a_project = " is not a Quorvelle project file; choose a project file saved by Quorvelle: ";
const std::string choose_media = "; choose a video or audio file (a project file opens with project.open)";

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

void write_project(const fs::path& file, const model::Project& project) {
    std::ofstream(file, std::ios::binary) << model::encode_file(project);
}

struct Refusal {
    std::string method;
    nlohmann::json params;
    std::string sentence;
};

TEST(CoreRefusals, NameTheFileAndSayWhatToDo) {
    TestFolder temp;
    const fs::path folder = temp.path();
    const fs::path data = folder / "data";
    fs::create_directories(data);
    fs::create_directories(folder / "a folder");

    // The open project: one clip that starts 10 s into its source, at the timeline's start.
    model::Project fixture = test_support::project_of({folder / "take.mp4"}, 20, 320, 240);
    fixture.clips[0].in = 10;
    const std::string clip_id = fixture.clips[0].id;
    write_project(data / "autosave.quorvelle", fixture);

    std::ofstream(folder / "notes.txt") << "hello";
    std::ofstream(folder / "empty.quorvelle");
    const fs::path movie = test_support::make_clip(folder / "movie.mp4", 1.0);
    const fs::path picture = test_support::make_media(
        folder / "still.png", {"-f", "lavfi", "-i", "color=red:size=16x16", "-frames:v", "1"});
    write_project(folder / "saved.quorvelle", fixture);
    std::ofstream(folder / "two\nlines.mp4") << "hello";

    model::Project newer = fixture;
    newer.schema_version = 6;
    write_project(folder / "newer.quorvelle", newer);
    // A path cut at its NUL would name another file than the one the project holds.
    model::Project cut = fixture;
    cut.sources[0].path = (folder / "take.mp4").string() + std::string(1, '\0') + "/../elsewhere.mp4";
    write_project(folder / "cut.quorvelle", cut);

    const fs::path model = data / "ggml-base.bin";
    Core core(temp, data, {{"QUORVELLE_DISABLE_ACCOUNTS", "1"}, {"QUORVELLE_WHISPER_MODEL", model.string()}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto& api = core.process;

    const std::string configure = account::configure_advice;
    std::vector<Refusal> refusals = {
        {"project.open", {{"path", (folder / "missing.quorvelle").string()}},
         "Cannot open the project " + quoted(folder / "missing.quorvelle") +
             "; choose a project file that exists and can be read: No such file or directory (os error 2)"},
        {"project.open", {{"path", (folder / "a folder").string()}},
         "Cannot open the project " + quoted(folder / "a folder") +
             "; choose a project file that exists and can be read: Is a directory (os error 21)"},
        {"project.open", {{"path", (folder / "notes.txt").string()}},
         quoted(folder / "notes.txt") + not_a_project + "expected value at line 1 column 1"},
        {"project.open", {{"path", (folder / "empty.quorvelle").string()}},
         quoted(folder / "empty.quorvelle") + not_a_project + "EOF while parsing a value at line 1 column 0"},
        {"project.open", {{"path", movie.string()}}, quoted(movie) + not_a_project + "expected value at line 1 column 1"},
        {"project.open", {{"path", (folder / "newer.quorvelle").string()}},
         quoted(folder / "newer.quorvelle") +
             " was made by a newer Quorvelle; update Quorvelle to open it: Unsupported project schema version: 6"},
        {"project.open", {{"path", (folder / "cut.quorvelle").string()}},
         quoted(folder / "cut.quorvelle") + not_a_project + "File paths cannot contain a NUL character"},
        {"project.save", {{"path", "/sys/saved.quorvelle"}},
         "Cannot save the project as \"/sys/saved.quorvelle\"; choose a folder you can write to: Permission denied "
         "(os error 13)"},
        {"media.import", {{"path", picture.string()}},
         "Cannot use " + quoted(picture) + " as media" + choose_media + ": Video duration is unavailable"},
        // ffprobe takes a project file for JSON captions, and says where that fails.
        {"media.import", {{"path", (folder / "saved.quorvelle").string()}},
         "Cannot read this media " + quoted(folder / "saved.quorvelle") + choose_media +
             ": Syntax error near offset 21."},
        {"media.import", {{"path", (folder / "two\nlines.mp4").string()}},
         "Cannot read this media \"" + folder.string() + "/two\\nlines.mp4\"" + choose_media +
             ": moov atom not found"},
        {"account.login", nlohmann::json::object(),
         "Account services are not configured for this build. " + configure},
        {"chat.start", {{"message", "Tighten the intro"}}, "AI is not configured in this build. " + configure},
        {"chat.send", {{"message", "Tighten the intro"}}, "AI is not configured in this build. " + configure},
        {"timeline.trim", {{"clipId", clip_id}, {"in", 5}, {"ripple", false}},
         "Without ripple this trim would start the clip before 0 s; choose a later in point or trim with ripple"},
        {"export.start", {{"path", (folder / "out").string()}, {"format", "mp4"}}, "Use a .mp4 filename for this format"},
    };
    for (const char* method : {"chat.status", "chat.history", "chat.poll", "chat.cancel"}) {
        for (const nlohmann::json& params : {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(1),
                                             nlohmann::json(nullptr)}) {
            refusals.push_back({method, params, "params must be an object"});
        }
    }

    const auto before = api.call("project.get").body;
    for (const auto& refusal : refusals) {
        auto answer = api.call(refusal.method, refusal.params);
        EXPECT_EQ(answer.status, 400) << refusal.method << " " << refusal.params.dump();
        EXPECT_EQ(answer.body, (nlohmann::json{{"error", refusal.sentence}}))
            << refusal.method << " " << refusal.params.dump();
    }
    // Nothing was taken: the open project is the one the core started with.
    EXPECT_EQ(api.call("project.get").body, before);
    EXPECT_FALSE(fs::exists(folder / "out"));

    // Without the speech model a source's audio analysis says where the model goes.
    auto imported = api.call("media.import", {{"path", movie.string()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string source_id = imported.body["project"]["sources"].back()["id"];
    auto analysis = api.call("media.analysis", {{"sourceId", source_id}, {"wait", true}});
    ASSERT_EQ(analysis.status, 200) << analysis.body;
    EXPECT_EQ(analysis.body["audio"]["status"], "unavailable");
    EXPECT_EQ(analysis.body["audio"]["reason"],
              "The local speech model is missing. Put ggml-base.bin at " + quoted(model) +
                  " or set QUORVELLE_WHISPER_MODEL to where it is; no package ships it on Linux.");
}

}  // namespace
}  // namespace quorvelle::test
