// Black-box tests of the quorvelle_server program: start-up, the connection file, the
// autosave, shutdown, and the project, history and clipboard commands over HTTP.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "captions/raster/font.h"
#include "model/project.h"
#include "server/core_process.h"

namespace quorvelle::test {
namespace {

model::Project fixture_project(const fs::path& media) {
    model::Project project = model::Project::make_default();
    project.name = "Fixture";
    model::Source source;
    source.kind = model::MediaKind::video;
    source.id = "screen";
    source.name = "movie.mp4";
    source.path = media.string();
    source.duration = 100;
    source.width = 1920;
    source.height = 1080;
    source.fps = 30;
    source.has_audio = true;
    project.sources.push_back(source);
    for (int i = 0; i < 3; ++i) {
        model::Clip clip;
        clip.id = "c" + std::to_string(i);
        clip.source_id = "screen";
        clip.name = "movie.mp4";
        clip.in = 10.0 * i;
        clip.out = 10.0 * i + 10;
        project.clips.push_back(clip);
    }
    model::AudioClip linked;
    linked.id = "a0";
    linked.source_id = "screen";
    linked.name = "movie.mp4";
    linked.start = 0;
    linked.in = 0;
    linked.out = 10;
    linked.linked_clip_id = "c0";
    project.audio_clips.push_back(linked);
    model::Zoom early;
    early.id = "z-early";
    early.start = 1;
    early.end = 2;
    model::Zoom late;
    late.id = "z-late";
    late.start = 22;
    late.end = 25;
    project.zooms = {early, late};
    return project;
}

TEST(CoreStartup, PrintsOneLineWritesAPrivateConnectionFileAndExitsOnInterrupt) {
    TestFolder temp;
    auto data = temp.path() / "data" / "nested";  // created with its parents
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.line() << core.process.error_output();
    EXPECT_TRUE(std::regex_match(core.process.line(), std::regex("Quorvelle core listening on http://127\\.0\\.0\\.1:[0-9]+\n")));

    auto file = data / "agent-api.json";
    auto text = read_file(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("\\{\n  \"pid\": ([0-9]+),\n  \"port\": ([0-9]+),\n  \"token\": \"([0-9a-f]{64})\",\n  \"version\": \"0\\.1\\.3\"\n\\}")))
        << text;
    EXPECT_EQ(std::stoi(m[1]), core.process.pid());
    EXPECT_EQ(std::stoi(m[2]), core.process.port());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside it, and no project is written at start-up: the
    // folder holds the connection file and the lock that keeps other cores out.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"agent-api.json", "core.lock"}));

    auto health = core.process.get("/health", {{"Authorization", "Bearer " + std::string(m[3])}});
    EXPECT_EQ(health.body, R"({"ok":true,"version":"0.1.3"})");
    EXPECT_EQ(core.process.get("/health").status, 401);
    auto connection = core.process.call("system.connection");
    EXPECT_EQ(connection.body, (nlohmann::json{{"port", core.process.port()}, {"token", std::string(m[3])}}));
    EXPECT_EQ(core.process.call("project.new").status, 200);

    EXPECT_EQ(core.process.interrupt(), 0);
    EXPECT_EQ(core.process.rest_of_output(), "") << "standard output holds the listening line alone";
    // An orderly exit takes the connection file away: no client finds a port that is gone.
    EXPECT_FALSE(fs::exists(file));
}

TEST(CoreStartup, OneCorePerDataFolderAndNoStaleLockAfterACrash) {
    TestFolder temp;
    auto data = temp.path() / "data";
    auto file = data / "agent-api.json";
    Core first(temp, data);
    ASSERT_TRUE(first.process.started()) << first.process.error_output();
    const auto owner = read_file(file);

    // A second core on the folder stops at once, whichever connection file it was given,
    // and names the running core in one plain sentence (no "Error: " and no quoting of the
    // whole); the first keeps its connection file and serves on.
    const std::pair<const char*, std::map<std::string, std::string>> seconds[] = {
        {"same connection file", {}},
        {"own connection file", {{"QUORVELLE_CONNECTION_FILE", (temp.path() / "second.json").string()}}},
    };
    for (const auto& [name, env] : seconds) {
        CoreProcess second(data, temp.path(), env);
        EXPECT_FALSE(second.started()) << name;
        EXPECT_EQ(second.wait_exit(), 1) << name;
        EXPECT_EQ(second.error_output(),
                  "Another Quorvelle core (process " + std::to_string(first.process.pid()) +
                      ") already uses the data folder \"" + data.string() + "\" and its connection file is \"" +
                      file.string() + "\"; stop it first or set QUORVELLE_DATA_DIR to another folder.\n")
            << name;
    }
    EXPECT_FALSE(fs::exists(temp.path() / "second.json"));
    EXPECT_EQ(read_file(file), owner);
    EXPECT_EQ(first.process.call("project.new", {{"name", "Still here"}}).status, 200);

    // A core that dies leaves no lock behind: the next one starts and owns the file.
    ::kill(first.process.pid(), SIGKILL);
    first.process.wait_exit();
    Core next(temp, data);
    ASSERT_TRUE(next.process.started()) << next.process.error_output();
    EXPECT_EQ(connection_of(file)["pid"], next.process.pid());
    EXPECT_EQ(next.process.call("project.get").body["project"]["name"], "Still here");
    EXPECT_EQ(next.process.interrupt(), 0);
}

TEST(CoreStartup, SetsACorruptAutosaveAsideAndStartsEmpty) {
    TestFolder temp;
    auto data = temp.path() / "data";
    fs::create_directories(data);
    for (const std::string& bytes : {std::string("{not json"), std::string(R"({"schemaVersion":99})")}) {
        std::ofstream(data / "autosave.quorvelle") << bytes;
        Core core(temp, data);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto state = core.process.call("project.get");
        EXPECT_EQ(state.body["project"]["revision"], 0);
        EXPECT_EQ(state.body["project"]["clips"], nlohmann::json::array());
        EXPECT_FALSE(fs::exists(data / "autosave.quorvelle"));
        int set_aside = 0;
        for (const auto& entry : fs::directory_iterator(data)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("autosave-invalid-") && read_file(entry.path()) == bytes) {
                EXPECT_TRUE(std::regex_match(name, std::regex("autosave-invalid-[0-9a-f-]{36}\\.json"))) << name;
                // The user learns where the project went without opening the data folder.
                EXPECT_NE(core.process.error_output().find("moved to " + entry.path().string()), std::string::npos)
                    << core.process.error_output();
                ++set_aside;
            }
        }
        EXPECT_EQ(set_aside, 1) << bytes;
        EXPECT_EQ(core.process.interrupt(), 0);
    }
}

TEST(CoreStartup, ReloadsTheAutosaveAndReadsItsDataDirectoryDotEnv) {
    TestFolder temp;
    auto data = temp.path() / "data";
    fs::create_directories(data);
    std::ofstream(data / ".env") << "QUORVELLE_CONNECTION_FILE=" << (temp.path() / "elsewhere/conn.json").string()
                                 << "\nQUORVELLE_DATA_DIR=" << (temp.path() / "ignored").string() << "\n";
    std::string id;
    {
        Core core(temp, data, {}, temp.path() / "elsewhere/conn.json");
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        EXPECT_FALSE(fs::exists(data / "agent-api.json"));
        auto made = core.process.call("project.new", {{"name", "Kept"}});
        ASSERT_EQ(made.status, 200) << made.body;
        id = made.body["project"]["id"];
        EXPECT_EQ(core.process.interrupt(), 0);
    }
    EXPECT_FALSE(fs::exists(temp.path() / "ignored"));
    Core again(temp, data, {}, temp.path() / "elsewhere/conn.json");
    ASSERT_TRUE(again.process.started());
    auto state = again.process.call("project.get");
    EXPECT_EQ(state.body["project"]["id"], id);
    EXPECT_EQ(state.body["project"]["name"], "Kept");
    EXPECT_EQ(state.body["project"]["revision"], 1);
    EXPECT_EQ(state.body["canUndo"], false);
}

// A restart, after a clean stop or a kill, comes back to the saved file only while that
// file holds exactly what the autosave holds: the next edit reaches it, and a save
// without a path writes it. A file deleted, replaced by another project, or put back from
// a backup while the core was down is not taken back and not written; the view and the
// log say why. Neither is a file left one step apart from the autosave by a kill between
// the two writes of an edit or of an opening. A path saved as a relative one is the file
// in the folder the core ran in then, whichever folder it runs in now.
TEST(CoreStartup, ARestartComesBackToTheSavedFileOnlyWhileItHoldsTheAutosave) {
    // How the core stops: an interrupt, a kill, or a kill it makes at a point between two
    // writes (inside an edit; inside the opening of a same-id copy of the saved file).
    enum class Stop { interrupt, kill, kill_inside_edit, kill_inside_open };
    enum class File { kept, deleted, holds_another, never_saved, backup_restored, saved_relative, folder_gone };
    struct Case {
        Stop stop;
        File file;
        bool back;         // the restart comes back to the saved file
        std::string name;  // the project's name after the restart
    };
    const Case cases[] = {
        {Stop::interrupt, File::kept, true, "A edited"},
        {Stop::kill, File::kept, true, "A edited"},
        {Stop::kill, File::deleted, false, "A edited"},
        {Stop::interrupt, File::holds_another, false, "A edited"},
        {Stop::kill, File::never_saved, false, "A edited"},
        {Stop::interrupt, File::backup_restored, false, "A edited"},
        {Stop::kill, File::backup_restored, false, "A edited"},
        {Stop::kill_inside_edit, File::kept, false, "A"},
        // The copy holds the project as first saved (name "A"); the autosave took it.
        {Stop::kill_inside_open, File::kept, false, "A"},
        {Stop::kill, File::saved_relative, true, "A edited"},
        {Stop::kill, File::folder_gone, false, "A edited"},
        {Stop::interrupt, File::folder_gone, false, "A edited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stop " << static_cast<int>(c.stop) << ", file "
                                          << static_cast<int>(c.file));
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = c.file == File::folder_gone ? temp.path() / "projects" : temp.path();
        const fs::path saved = folder / "A.quorvelle";
        const fs::path copy = temp.path() / "A copy.quorvelle";
        const fs::path elsewhere = temp.path() / "elsewhere";
        fs::create_directories(data);
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        std::string backup;
        {
            std::map<std::string, std::string> env;
            if (c.stop == Stop::kill_inside_edit) env["QUORVELLE_TEST_KILL_BETWEEN_WRITES"] = "edit";
            if (c.stop == Stop::kill_inside_open) env["QUORVELLE_TEST_KILL_BETWEEN_WRITES"] = "open";
            Core core(temp, data, env);
            ASSERT_TRUE(core.process.started()) << core.process.error_output();
            ASSERT_EQ(core.process.call("project.new", {{"name", "A"}}).status, 200);
            if (c.file != File::never_saved) {
                // The core runs in `temp`: the relative name is the same file.
                const std::string given = c.file == File::saved_relative ? "A.quorvelle" : saved.string();
                auto kept = core.process.call("project.save", {{"path", given}});
                ASSERT_EQ(kept.status, 200) << kept.body;
                EXPECT_EQ(kept.body["projectPath"], saved.string());
                backup = read_file(saved);
                fs::copy_file(saved, copy);
            }
            const auto renamed = core.process.call("project.rename", {{"name", "A edited"}});
            if (c.stop == Stop::kill_inside_open) {
                ASSERT_EQ(renamed.status, 200);
                (void)core.process.call("project.open", {{"path", copy.string()}});
            }
            if (c.stop == Stop::interrupt) {
                EXPECT_EQ(core.process.interrupt(), 0);
            } else {
                if (c.stop == Stop::kill) ::kill(core.process.pid(), SIGKILL);
                core.process.wait_exit();
            }
        }
        if (c.stop == Stop::kill_inside_edit) {
            // The saved file took the edit; the autosave did not.
            EXPECT_EQ(nlohmann::json::parse(read_file(saved))["name"], "A edited");
        }
        if (c.file == File::deleted) fs::remove(saved);
        if (c.file == File::folder_gone) fs::remove_all(folder);
        if (c.file == File::holds_another) {
            model::Project another = model::Project::make_default();
            std::ofstream(saved) << model::encode_file(another);
        }
        if (c.file == File::backup_restored) std::ofstream(saved, std::ios::trunc) << backup;
        if (c.file == File::saved_relative) fs::copy_file(saved, elsewhere / "A.quorvelle");
        const std::string file_before = fs::exists(saved) ? read_file(saved) : std::string();

        const fs::path work = c.file == File::saved_relative ? elsewhere : temp.path();
        CoreProcess again(data, work);
        ASSERT_TRUE(again.started()) << again.error_output();
        again.use_token(connection_of(data / "agent-api.json")["token"]);
        auto view = again.call("project.get");
        EXPECT_EQ(view.body["project"]["name"], c.name);
        EXPECT_EQ(view.body["projectPath"], c.back ? nlohmann::json(saved.string()) : nlohmann::json()) << view.body;
        // A file that was named and not taken back is named once on standard error and in
        // every view, with what to do.
        const bool told = !c.back && c.file != File::never_saved;
        // What the file holds instead is said from the file: another project, or which
        // revision against the one shown (an earlier one put back, or one a kill between
        // the two writes of an edit left ahead of the autosave).
        auto holds_instead = [&]() -> std::string {
            if (c.file == File::holds_another) return "holds another project";
            const std::string there = std::to_string(nlohmann::json::parse(file_before)["revision"].get<int>());
            const std::string here = std::to_string(view.body["project"]["revision"].get<int>());
            if (c.stop == Stop::kill_inside_edit)
                return "holds revision " + there + " of this project, later than revision " + here +
                       " shown here (Quorvelle stopped between writing the file and its autosave)";
            return "holds revision " + there + " of this project, and the edits up to revision " + here +
                   " shown here reached only the autosave (the file could not be written then, or it was put back "
                   "from a copy)";
        };
        if (told) {
            const std::string why =
                c.file == File::deleted
                    ? "the file cannot be read (No such file or directory (os error 2)); save the project to a path "
                      "to keep what is shown here."
                : c.file == File::folder_gone
                    ? "the file cannot be read (\"" + folder.string() +
                          "\" is not there); save the project to a path to keep what is shown here."
                    : "the file " + holds_instead() +
                          "; save the project to a path to keep what is shown here, or open the file to see what it "
                          "holds.";
            const std::string notice = "The project is no longer saved to \"" + saved.string() + "\" because " + why;
            EXPECT_EQ(view.body.value("savedFileNotice", ""), notice);
            EXPECT_NE(again.error_output().find(notice), std::string::npos) << again.error_output();
        } else {
            EXPECT_FALSE(view.body.contains("savedFileNotice")) << view.body;
        }
        ASSERT_EQ(again.call("project.rename", {{"name", "After the restart"}}).status, 200);
        ASSERT_EQ(again.call("project.save", nlohmann::json::object()).status, 200);
        if (c.back) {
            EXPECT_EQ(nlohmann::json::parse(read_file(saved))["name"], "After the restart");
            EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
        } else if (fs::exists(saved)) {
            EXPECT_EQ(read_file(saved), file_before) << "a file the core did not take back is left as it was";
        } else {
            EXPECT_TRUE(c.file == File::never_saved || c.file == File::deleted || c.file == File::folder_gone);
        }
        if (c.file == File::saved_relative) {
            EXPECT_EQ(read_file(elsewhere / "A.quorvelle"), file_before)
                << "the copy in the other folder is not the file";
            // A relative name opened here is the file in this folder.
            auto opened = again.call("project.open", {{"path", "A.quorvelle"}});
            ASSERT_EQ(opened.status, 200) << opened.body;
            EXPECT_EQ(opened.body["projectPath"], (elsewhere / "A.quorvelle").string());
        }
        EXPECT_EQ(again.interrupt(), 0);
    }
}

// A saved file changed by another program while the core runs is never written over:
// an edit, an undo and a save without a path leave it as it is. The edit is kept (in the
// history and the autosave) and answered with the client view, which says in
// savedFileNotice why the file was not written and how to keep the edits; a save without
// a path is refused with one sentence. A save naming the file writes it again, and edits
// reach it after that. A file that was deleted is written again: nothing of anyone's is
// lost. The outside writes at the two moments of an edit's own write (after the file was
// looked at, right after the core's file took its place) are made there on purpose, by
// the core's test hook.
TEST(CoreSavedFile, IsNotWrittenOverAfterItChangedOutsideTheCore) {
    enum class Change {
        copied_over,
        renamed_over,
        copied_keeping_its_time,
        rewritten_in_place_keeping_size_and_time,
        renamed_over_after_the_look,
        renamed_over_after_the_write,
        made_read_only,
        emptied,
        folder_moved_away,
        deleted,
    };
    enum class Notice { changed, read_only, out_of_reach, none };
    struct Case {
        Change change;
        Notice notice;
    };
    const Case cases[] = {
        {Change::copied_over, Notice::changed},
        {Change::renamed_over, Notice::changed},
        {Change::copied_keeping_its_time, Notice::changed},
        {Change::rewritten_in_place_keeping_size_and_time, Notice::changed},
        {Change::renamed_over_after_the_look, Notice::changed},
        {Change::renamed_over_after_the_write, Notice::changed},
        {Change::made_read_only, Notice::read_only},
        {Change::emptied, Notice::out_of_reach},
        {Change::folder_moved_away, Notice::out_of_reach},
        {Change::deleted, Notice::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "change " << static_cast<int>(c.change));
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        const fs::path moved = temp.path() / "projects moved";
        const fs::path saved = folder / "P.quorvelle";
        const fs::path backup = temp.path() / "backup.quorvelle";
        const fs::path outside_file = temp.path() / "outside.quorvelle";
        fs::create_directories(folder);
        std::map<std::string, std::string> env;
        if (c.change == Change::renamed_over_after_the_look) env["QUORVELLE_TEST_OUTSIDE_WRITE"] = "looked-at";
        if (c.change == Change::renamed_over_after_the_write) env["QUORVELLE_TEST_OUTSIDE_WRITE"] = "placed";
        env["QUORVELLE_TEST_OUTSIDE_FILE"] = outside_file.string();
        Core core(temp, data, env);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        ASSERT_EQ(core.process.call("project.new", {{"name", "V1"}}).status, 200);
        ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
        fs::copy_file(saved, backup);
        struct stat first {};
        ASSERT_EQ(::stat(saved.c_str(), &first), 0);
        // The hook renames this file over the saved one at its moment, once it exists.
        auto arm_the_hook = [&] {
            model::Project another = model::Project::make_default();
            another.name = "Outside";
            std::ofstream(outside_file) << model::encode_file(another);
        };
        if (c.change == Change::renamed_over_after_the_write) arm_the_hook();
        ASSERT_EQ(core.process.call("project.rename", {{"name", "V2"}}).status, 200);
        switch (c.change) {
            case Change::copied_over: fs::copy_file(backup, saved, fs::copy_options::overwrite_existing); break;
            case Change::renamed_over: {
                fs::copy_file(backup, temp.path() / "new.tmp");
                fs::rename(temp.path() / "new.tmp", saved);
                break;
            }
            case Change::copied_keeping_its_time: {
                // The file's own inode, and the time it had when the core wrote V1 there.
                std::ofstream(saved, std::ios::trunc) << read_file(backup);
                const struct timespec times[2] = {first.st_atim, first.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, 0), 0);
                break;
            }
            case Change::rewritten_in_place_keeping_size_and_time: {
                // Same inode, same size, the very time the core left: only the change time moves.
                struct stat now {};
                ASSERT_EQ(::stat(saved.c_str(), &now), 0);
                std::string bytes = read_file(saved);
                const auto at = bytes.find("\"V2\"");
                ASSERT_NE(at, std::string::npos);
                bytes[at + 1] = 'W';
                std::ofstream(saved, std::ios::in | std::ios::out | std::ios::binary) << bytes;
                const struct timespec times[2] = {now.st_atim, now.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, 0), 0);
                break;
            }
            case Change::renamed_over_after_the_look: arm_the_hook(); break;
            case Change::renamed_over_after_the_write: break;  // done by the hook inside V2's edit
            case Change::made_read_only: fs::permissions(saved, fs::perms::owner_read | fs::perms::group_read |
                                                                    fs::perms::others_read);
                break;
            case Change::emptied: std::ofstream(saved, std::ios::trunc).flush(); break;
            case Change::folder_moved_away: fs::rename(folder, moved); break;
            case Change::deleted: fs::remove(saved); break;
        }
        const bool there = c.change != Change::folder_moved_away && c.change != Change::deleted;
        // What the file holds after the change; for the hook after the look, what it is to hold.
        const std::string outside = c.change == Change::renamed_over_after_the_look ? read_file(outside_file)
                                    : there                                        ? read_file(saved)
                                                                                   : std::string();
        const std::string file = "\"" + saved.string() + "\"";
        const std::string notice = [&]() -> std::string {
            switch (c.notice) {
                case Notice::changed:
                    return file + " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the "
                                  "autosave and not written to it; save the project to a path to keep them, or open "
                                  "the file to see its changes.";
                case Notice::read_only:
                    return file + " is read-only, so edits are kept in the autosave and not written to it; save the "
                                  "project to a path to keep them, or make the file writable.";
                case Notice::out_of_reach: {
                    const std::string why =
                        c.change == Change::emptied
                            ? file + " does not read as a project now (it may be being written, copied back or synced)"
                            : "\"" + folder.string() + "\" is not there";
                    return file + " cannot be reached now (" + why +
                           "), so edits are kept in the autosave; they are written to it once it is back as "
                           "Quorvelle left it, or save the project to a path to keep them.";
                }
                case Notice::none: break;
            }
            return {};
        }();
        auto edited = core.process.call("project.rename", {{"name", "V3"}});
        ASSERT_EQ(edited.status, 200) << edited.body;
        EXPECT_EQ(edited.body["project"]["name"], "V3");
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V3");
        if (c.notice == Notice::none) {
            // Nothing was there to keep: the file is written again.
            EXPECT_FALSE(edited.body.contains("savedFileNotice")) << edited.body;
            EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
            continue;
        }
        EXPECT_EQ(edited.body.value("savedFileNotice", ""), notice);
        EXPECT_EQ(edited.body["projectPath"], saved.string());
        if (there) {
            EXPECT_EQ(read_file(saved), outside);
        } else {
            EXPECT_FALSE(fs::exists(saved));
        }
        auto undone = core.process.call("history.undo");
        ASSERT_EQ(undone.status, 200) << undone.body;
        EXPECT_EQ(undone.body.value("savedFileNotice", ""), notice);
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V2");
        auto again = core.process.call("project.save", nlohmann::json::object());
        EXPECT_EQ(again.status, 400);
        EXPECT_NE(again.body.value("error", "").find(file), std::string::npos) << again.body;
        EXPECT_NE(again.body.value("error", "").find("save the project to"), std::string::npos) << again.body;
        if (there) {
            EXPECT_EQ(read_file(saved), outside);
        }
        EXPECT_EQ(core.process.call("project.get").body.value("savedFileNotice", ""), notice);

        if (c.change == Change::folder_moved_away) {
            // Back exactly as the core left it: the next edit writes it, and says nothing.
            fs::rename(moved, folder);
            auto back = core.process.call("project.rename", {{"name", "V4"}});
            ASSERT_EQ(back.status, 200) << back.body;
            EXPECT_FALSE(back.body.contains("savedFileNotice")) << back.body;
            EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
            continue;
        }
        if (c.change == Change::made_read_only) {
            // Not even a save naming it writes over a read-only file.
            auto named = core.process.call("project.save", {{"path", saved.string()}});
            EXPECT_EQ(named.status, 400);
            EXPECT_EQ(named.body.value("error", ""),
                      file + " is read-only, so Quorvelle does not write over it; save the project to another path "
                             "to keep the edits, or make the file writable.");
            EXPECT_EQ(read_file(saved), outside);
            fs::permissions(saved, fs::perms::owner_write, fs::perm_options::add);
        }

        // Naming the file is the user's choice to write over it.
        auto named = core.process.call("project.save", {{"path", saved.string()}});
        ASSERT_EQ(named.status, 200) << named.body;
        EXPECT_FALSE(named.body.contains("savedFileNotice"));
        EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
        ASSERT_EQ(core.process.call("project.rename", {{"name", "V4"}}).status, 200);
        EXPECT_EQ(nlohmann::json::parse(read_file(saved))["name"], "V4");
    }
}

// What a saved file is besides its bytes stays the user's: a link stays a link and its
// target takes the edits; a file's permission bits stay as the user set them (a change of
// them alone is no change of what the file holds).
TEST(CoreSavedFile, KeepsLinksAndPermissions) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path real = temp.path() / "real" / "P.quorvelle";
    const fs::path link = temp.path() / "P link.quorvelle";
    fs::create_directories(real.parent_path());
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    ASSERT_EQ(core.process.call("project.new", {{"name", "V1"}}).status, 200);
    ASSERT_EQ(core.process.call("project.save", {{"path", real.string()}}).status, 200);
    fs::create_symlink(fs::path("real") / "P.quorvelle", link);
    auto saved = core.process.call("project.save", {{"path", link.string()}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["projectPath"], link.string());
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read);
    for (const std::string name : {"V2", "V3"}) {
        auto edited = core.process.call("project.rename", {{"name", name}});
        ASSERT_EQ(edited.status, 200) << edited.body;
        EXPECT_FALSE(edited.body.contains("savedFileNotice")) << edited.body;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(nlohmann::json::parse(read_file(real))["name"], name);
        struct stat info {};
        ASSERT_EQ(::stat(real.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0664u);
    }
    // Opened through the link, it stays the path remembered, and edits still reach the target.
    ASSERT_EQ(core.process.call("project.open", {{"path", link.string()}}).status, 200);
    ASSERT_EQ(core.process.call("project.rename", {{"name", "V4"}}).status, 200);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(nlohmann::json::parse(read_file(real))["name"], "V4");
}

TEST(CoreStartup, FailsWithOneQuotedErrorLine) {
    TestFolder temp;
    std::ofstream(temp.path() / "plain-file") << "x";
    CoreProcess process(temp.path() / "plain-file" / "data", temp.path());
    EXPECT_FALSE(process.started());
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_TRUE(std::regex_match(process.error_output(), std::regex("Error: \"[^\"\n]+\\(os error 20\\)\"\n")))
        << process.error_output();
}

TEST(CoreApi, ProjectsAndHistoryAcrossTheApi) {
    TestFolder temp;
    auto data = temp.path() / "data";
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto& api = core.process;

    auto unknown = api.call("Project.get");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "Unknown API method: Project.get"}}));
    EXPECT_EQ(api.call("project.new", {{"name", nullptr}}).body["error"], "name must be text");

    auto created = api.call("project.new", {{"name", "Demo"}});
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.body["project"]["revision"], 1);
    EXPECT_EQ(api.call("project.poll", {{"revision", 1}}).body, (nlohmann::json{{"unchanged", true}}));
    for (auto other : {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("1")}) {
        EXPECT_TRUE(api.call("project.poll", {{"revision", other}}).body.contains("project")) << other;
    }

    // An edit wrapped into a batch: revision checks hold, undo and redo only move forward.
    auto stale = api.call("project.rename", {{"name", "Renamed"}, {"expectedRevision", 0}});
    EXPECT_EQ(stale.body["error"], "Stale revision: current revision is 1");
    auto renamed = api.call("project.rename", {{"name", "Renamed"}, {"expectedRevision", 1}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.body["project"]["revision"], 2);
    EXPECT_EQ(renamed.body["canUndo"], true);

    EXPECT_EQ(api.call("history.undo", {{"expectedRevision", 1}}).body["error"],
              "Stale revision; inspect the project before undoing.");
    auto undone = api.call("history.undo", {{"expectedRevision", 2}});
    EXPECT_EQ(undone.body["project"]["name"], "Demo");
    EXPECT_EQ(undone.body["project"]["revision"], 3);
    EXPECT_EQ(undone.body["canRedo"], true);
    EXPECT_EQ(api.call("history.undo").body["error"], "Nothing to undo");
    auto redone = api.call("history.redo");
    EXPECT_EQ(redone.body["project"]["name"], "Renamed");
    EXPECT_EQ(redone.body["project"]["revision"], 4);
    EXPECT_EQ(api.call("history.redo").body["error"], "Nothing to redo");

    // Saving: a path is remembered, and every later change reaches the saved file too.
    EXPECT_EQ(api.call("project.save", {{"path", nullptr}}).body["error"], "path must be text");
    EXPECT_EQ(api.call("project.save", {{"path", (temp.path() / "..").string()}}).body["error"],
              "Choose a project filename");
    EXPECT_EQ(api.call("project.save", {{"path", (temp.path() / "missing/p.quorvelle").string()}}).body["error"],
              "The save folder does not exist");
    auto saved_path = (temp.path() / "p.quorvelle").string();
    auto saved = api.call("project.save", {{"path", saved_path}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["projectPath"], saved_path);
    EXPECT_EQ(saved.body["project"]["revision"], 4);
    EXPECT_EQ(api.call("project.rename", {{"name", "Again"}}).body["project"]["revision"], 5);
    EXPECT_EQ(read_file(saved_path), read_file(data / "autosave.quorvelle"));
    EXPECT_NE(read_file(saved_path).find("\"Again\""), std::string::npos);

    // A new project clears the history and the saved path; revisions keep growing.
    auto fresh = api.call("project.new");
    EXPECT_EQ(fresh.body["project"]["revision"], 6);
    EXPECT_EQ(fresh.body["projectPath"], nullptr);
    EXPECT_EQ(fresh.body["canUndo"], false);
    auto batch = api.call("edit.batch", {{"operations", nlohmann::json::array()}});
    EXPECT_EQ(batch.body["error"], "Batch must contain 1–100 operations");
    EXPECT_EQ(api.call("system.info").body["version"], "0.1.3");
    EXPECT_EQ(api.call("system.info").body["apiPort"], api.port());
}

// The agent's methods live above the engine; the program hands them to the dispatcher,
// the run records' text road included.
TEST(CoreApi, ServesTheAgentsMethods) {
    TestFolder temp;
    auto data = temp.path() / "data";
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto& api = core.process;

    auto status = api.call("chat.status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body["mediaPolicy"], "boundedFramesAndTranscript");
    EXPECT_EQ(api.call("chat.history").body, nlohmann::json::array());
    for (const char* method : {"chat.poll", "chat.cancel"}) {
        EXPECT_EQ(api.call(method, {{"id", 5}}).body, (nlohmann::json{{"error", "id is required"}})) << method;
        EXPECT_EQ(api.call(method, {{"id", "nope"}}).body, (nlohmann::json{{"error", "Unknown chat run"}})) << method;
    }
}

TEST(CoreApi, CopiesAndPastesClipsWithTheirLinkedAudio) {
    TestFolder temp;
    auto data = temp.path() / "data";
    fs::create_directories(data);
    auto media = temp.path() / "movie.mp4";
    std::ofstream(media) << "not really a movie";
    auto project = fixture_project(media);
    ASSERT_TRUE(project.validate(captions::raster::validate_text)) << project.validate(captions::raster::validate_text).error();
    std::ofstream(data / "autosave.quorvelle") << model::encode_file(project);

    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto& api = core.process;
    ASSERT_EQ(api.call("project.get").body["project"]["clips"].size(), 3u);

    EXPECT_EQ(api.call("timeline.paste").body["error"], "Copy a clip first");
    for (auto ids : {nlohmann::json{"c0", "a0"}, nlohmann::json{"c0", "c0"}, nlohmann::json{"nope"}}) {
        EXPECT_EQ(api.call("timeline.copy", {{"clipIds", ids}}).body["error"],
                  "Select existing clips from one track to copy")
            << ids;
    }
    EXPECT_EQ(api.call("timeline.copy", {{"clipIds", {"c0", "c1"}}}).body, (nlohmann::json{{"clipCount", 2}}));
    EXPECT_EQ(api.call("timeline.paste", {{"afterClipId", "gone"}}).body["error"], "Paste location no longer exists");

    auto pasted = api.call("timeline.paste", {{"afterClipId", "c1"}});
    ASSERT_EQ(pasted.status, 200) << pasted.body;
    const auto& clips = pasted.body["project"]["clips"];
    ASSERT_EQ(clips.size(), 5u);
    EXPECT_EQ(clips[0]["id"], "c0");
    EXPECT_EQ(clips[1]["id"], "c1");
    EXPECT_EQ(clips[4]["id"], "c2");
    EXPECT_EQ(clips[2]["in"], 0.0);
    EXPECT_EQ(clips[3]["in"], 10.0);
    EXPECT_NE(clips[2]["id"], "c0");
    // Each pasted clip has its own copy of the linked audio.
    int linked_to_copies = 0;
    for (const auto& audio : pasted.body["project"]["audioClips"]) {
        if (audio.value("linkedClipId", "") == clips[2]["id"] || audio.value("linkedClipId", "") == clips[3]["id"]) {
            ++linked_to_copies;
        }
    }
    EXPECT_EQ(linked_to_copies, 2);
    // The zoom after the insertion point (20 s) moves by the pasted 20 s; the early one stays.
    const auto& zooms = pasted.body["project"]["zooms"];
    for (const auto& zoom : zooms) {
        if (zoom["id"] == "z-early") { EXPECT_EQ(zoom["start"], 1.0); }
        if (zoom["id"] == "z-late") { EXPECT_EQ(zoom["start"], 42.0); }
    }
    EXPECT_EQ(pasted.body["project"]["revision"], 1);
    EXPECT_EQ(api.call("history.undo").body["project"]["clips"].size(), 3u);

    // Audio clips paste at `at`, keeping their offsets, and unlinked.
    EXPECT_EQ(api.call("timeline.copy", {{"clipIds", {"a0"}}}).status, 200);
    auto at = api.call("timeline.paste", {{"at", 30}});
    ASSERT_EQ(at.status, 200) << at.body;
    int unlinked_at_30 = 0;
    for (const auto& audio : at.body["project"]["audioClips"]) {
        if (!audio.contains("linkedClipId") && audio["start"] == 30.0 && audio["id"] != "a0") ++unlinked_at_30;
    }
    EXPECT_EQ(unlinked_at_30, 1) << at.body["project"]["audioClips"];

    EXPECT_EQ(api.call("project.new").status, 200);
    EXPECT_EQ(api.call("timeline.paste").body["error"], "The copied clips belong to another project");
}

TEST(CoreStartup, WritesADebugLinePerRequestWhenAsked) {
    TestFolder temp;
    auto data = temp.path() / "data";
    Core core(temp, data, {{"QUORVELLE_HTTP_DEBUG", ""}});
    ASSERT_TRUE(core.process.started());
    core.process.get("/health?token=x", {{"Origin", "http://evil.test"}});  // refused, still logged
    core.process.call("project.get");
    EXPECT_EQ(core.process.interrupt(), 0);
    auto log = core.process.error_output();
    EXPECT_NE(log.find("Quorvelle HTTP GET /health origin=(\"http://evil.test\") range=() host=(\"" +
                       core.process.host() + "\")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Quorvelle HTTP POST /api origin=() range=() host="), std::string::npos) << log;
}

TEST(CoreApi, ServesSourceMediaAndOutlivesClientsThatLeave) {
    TestFolder temp;
    auto data = temp.path() / "data";
    fs::create_directories(data);
    auto media = temp.path() / "movie.mp4";
    {
        std::ofstream out(media, std::ios::binary);
        std::string block(1 << 20, 'm');
        for (int i = 0; i < 16; ++i) out << block;
    }
    std::ofstream(data / "autosave.quorvelle") << model::encode_file(fixture_project(media));
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto token = connection_of(data / "agent-api.json")["token"].get<std::string>();

    auto ranged = core.process.get("/media/screen?token=" + token, {{"Range", "bytes=0-99"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, std::string(100, 'm'));
    EXPECT_EQ(core.process.get("/thumbnail/screen?token=" + token).status, 404);
    EXPECT_EQ(core.process.get("/media/unknown?token=" + token).status, 404);

    // Clients that hang up in the middle of a 16 MiB answer must not take the core down.
    for (int i = 0; i < 3; ++i) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), core.process.port()});
        asio::write(socket, asio::buffer(request_text({"GET", "/media/screen?token=" + token,
                                                       {{"Host", core.process.host()}}})));
        char some[1024];
        socket.read_some(asio::buffer(some));
        socket.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(core.process.call("project.get").status, 200);
    EXPECT_EQ(core.process.interrupt(), 0);
}

}  // namespace
}  // namespace quorvelle::test
