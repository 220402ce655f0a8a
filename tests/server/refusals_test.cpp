// Black-box: the sentences the real core answers when it refuses what a user hands it.
// Each names the file it is about, quoted on one line, and says what to do; the system's
// or the reader's own words follow.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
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

// The names in `folder` and in the folders below it, sorted; the data folder left out.
std::vector<std::string> names_below(const fs::path& folder, const fs::path& data) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == data) {
            it.disable_recursion_pending();
            continue;
        }
        names.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void write_project(const fs::path& file, const model::Project& project) {
    std::ofstream(file, std::ios::binary) << model::encode_file(project);
}

struct Refusal {
    std::string method;
    nlohmann::json params;
    std::string sentence;
};

// A folder no file can be made in, whoever asks: a read-only tmpfs mounted over it where
// the test may mount (as root here), else a folder without write permission for a user
// other than root (root passes permission bits). Empty when neither can be had.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& path) : path_(path) {
        fs::create_directories(path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) {
            mounted_ = true;
            how_ = "a read-only tmpfs";
        } else if (::geteuid() != 0) {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            how_ = "a folder without write permission";
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
    }
    // How the folder was made read-only; empty when it could not be.
    const std::string& how() const { return how_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string how_;
};

TEST(CoreRefusals, NameTheFileAndSayWhatToDo) {
    TestFolder temp;
    const fs::path folder = temp.path();
    const fs::path data = folder / "data";
    fs::create_directories(data);
    fs::create_directories(folder / "a folder");

    // The open project: one clip that starts 10 s into its source, at the timeline's start,
    // played at 0.3 times its speed, so the timeline lasts 33.333… s.
    model::Project fixture = test_support::project_of({folder / "take.mp4"}, 20, 320, 240);
    fixture.clips[0].in = 10;
    fixture.clips[0].speed = 0.3;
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

    const ReadOnlyFolder read_only(folder / "read-only");

    // The folder opener the core finds first on its PATH; "mode" says what it does.
    const fs::path opener = folder / "opener";
    fs::create_directories(opener);
    const std::string opener_script = R"SH(#!/bin/sh
dir=$(dirname "$0")
case "$(cat "$dir/mode")" in
complain) echo "xdg-open: no method available for opening '$1'" >&2; echo "and a second line" >&2; exit 3 ;;
quiet) exit 4 ;;
leaves-a-child) ( sleep 1; echo "a file manager's warning" >&2; echo "and its output"; touch "$dir/child-lived" ) & exit 0 ;;
esac
exit 0
)SH";
    std::ofstream(opener / "xdg-open") << opener_script;
    fs::permissions(opener / "xdg-open", fs::perms::owner_all);
    const char* system_path = std::getenv("PATH");
    const std::string path_variable = opener.string() + ":" + (system_path ? system_path : "/usr/bin:/bin");

    const fs::path model = data / "ggml-base.bin";
    Core core(temp, data,
              {{"QUORVELLE_DISABLE_ACCOUNTS", "1"}, {"QUORVELLE_WHISPER_MODEL", model.string()}, {"PATH", path_variable}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto& api = core.process;
    // The project saved, as the user would before exporting next to it.
    const fs::path open_project = folder / "open.quorvelle";
    ASSERT_EQ(api.call("project.save", {{"path", open_project.string()}}).status, 200);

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
        {"timeline.trim", {{"clipId", clip_id}, {"in", -1}},
         "The in point is before the start of the recording; choose an in point of 0 s or later"},
        // The timeline's length as a user would type it, not 33.333333333333336.
        {"timeline.cut", {{"start", 30}, {"end", 40.00049}},
         "Cut range 30..40 is outside the current OUTPUT timeline 0..33.333. No edit applied."},
        {"export.start", {{"path", (folder / "out").string()}, {"format", "mp4"}},
         quoted(folder / "out") + " has no extension; use a .mp4 filename for this format"},
        {"export.start", {{"path", (folder / "missing" / "movie.mp4").string()}},
         "The export folder " + quoted(folder / "missing") + " does not exist; choose an existing folder"},
        {"export.start", {{"path", open_project.string()}, {"overwrite", true}},
         "Export cannot overwrite the open project " + quoted(open_project) + "; choose another filename"},
    };
    // Refused at the start, not once the export has rendered.
    if (!read_only.how().empty()) {
        refusals.push_back({"export.start", {{"path", (folder / "read-only" / "movie.mp4").string()}},
                            "Cannot write to the export folder " + quoted(folder / "read-only") +
                                "; choose a folder you can write to: " +
                                (::geteuid() == 0 ? "Read-only file system (os error 30)"
                                                  : "Permission denied (os error 13)")});
    } else {
        std::cout << "[ NOTE ] no read-only export folder: this test can neither mount nor run as another user "
                     "than root\n";
    }
    for (const char* method : {"chat.status", "chat.history", "chat.poll", "chat.cancel"}) {
        for (const nlohmann::json& params : {nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(1),
                                             nlohmann::json(nullptr)}) {
            refusals.push_back({method, params, "params must be an object"});
        }
    }

    const auto before = api.call("project.get").body;
    const auto names_before = names_below(folder, data);
    const std::string saved_before = read_file(open_project);
    for (const auto& refusal : refusals) {
        auto answer = api.call(refusal.method, refusal.params);
        EXPECT_EQ(answer.status, 400) << refusal.method << " " << refusal.params.dump();
        EXPECT_EQ(answer.body, (nlohmann::json{{"error", refusal.sentence}}))
            << refusal.method << " " << refusal.params.dump();
    }
    // Nothing was taken: the open project is the one the core started with. Nothing was
    // written either: no export ran to leave its movie, a temporary or a partial file
    // beside a target the core could write (the project's own folder among them), no
    // missing folder was made, and the saved project kept its bytes.
    EXPECT_EQ(api.call("project.get").body, before);
    EXPECT_EQ(names_below(folder, data), names_before);
    EXPECT_EQ(read_file(open_project), saved_before);

    // Without the speech model a source's audio analysis says where the model goes.
    auto imported = api.call("media.import", {{"path", movie.string()}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string source_id = imported.body["project"]["sources"].back()["id"];
    auto analysis = api.call("media.analysis", {{"sourceId", source_id}, {"wait", true}});
    ASSERT_EQ(analysis.status, 200) << analysis.body;
    EXPECT_EQ(analysis.body["audio"]["status"], "unavailable");
    EXPECT_EQ(analysis.body["audio"]["reason"],
              "The local speech model is missing: transcription needs ggml-base.bin, the whisper speech-recognition "
              "model file, which no package ships on Linux. Download it from "
              "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin and put it at " +
                  quoted(model) + ", or set QUORVELLE_WHISPER_MODEL to where it is.");

    // system.reveal answers what the opener did, and what the opener says stays out of
    // the core's error output.
    const fs::path shown = fs::canonical(folder);
    const std::string cannot_show = "Cannot show the folder " + quoted(shown) + " because xdg-open ";
    const std::string or_yourself = ", or open the folder in your file manager: ";
    const std::string failed =
        cannot_show + "failed; set a default file manager for folders (xdg-mime default NAME.desktop "
                      "inode/directory)" + or_yourself;
    struct Reveal {
        std::string mode;  // what the stand-in opener does; "not a program" replaces it
        nlohmann::json answer;
    };
    const Reveal reveals[] = {
        {"complain", {{"error", failed + "xdg-open: no method available for opening '" + shown.string() + "'"}}},
        {"quiet", {{"error", failed + "xdg-open ended with exit status 4"}}},
        {"not a program", {{"error", cannot_show + "could not start; install xdg-utils" + or_yourself +
                                         "Exec format error (os error 8)"}}},
        {"opens", {{"opened", true}}},
        // The opener ends at once; what it started writes later and goes on living.
        {"leaves-a-child", {{"opened", true}}},
    };
    for (const auto& reveal : reveals) {
        SCOPED_TRACE(reveal.mode);
        if (reveal.mode == "not a program") {
            std::ofstream(opener / "xdg-open", std::ios::trunc) << "not a program";
        } else {
            std::ofstream(opener / "xdg-open", std::ios::trunc) << opener_script;
        }
        std::ofstream(opener / "mode", std::ios::trunc) << reveal.mode;
        const std::string logged = api.error_output();
        auto answer = api.call("system.reveal", {{"path", open_project.string()}});
        EXPECT_EQ(answer.status, reveal.answer.contains("error") ? 400 : 200);
        EXPECT_EQ(answer.body, reveal.answer);
        if (reveal.mode == "leaves-a-child") {
            for (int i = 0; i < 6000 && !fs::exists(opener / "child-lived"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(fs::exists(opener / "child-lived")) << "the opener's child died writing its output";
        }
        EXPECT_EQ(api.error_output(), logged);
    }
}

}  // namespace
}  // namespace quorvelle::test
