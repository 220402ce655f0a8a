// Kills and outside writes placed at each moment of the replacement of a saved file, on a
// drive with an exchange and on one without renameat2's flags or hard links (a FUSE exFAT,
// stood in for by the preloaded drive calls of tests/support/drive_calls.c): after each,
// and after a restart, every file the user had is somewhere visible and named, nothing
// is left under a hidden name, and what another program put there is never removed.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "model/project.h"
#include "server/core_process.h"

namespace quorvelle::test {
namespace {

// Where the core's test hooks act inside an edit's write of the saved file: after the
// look at it, after the exchange (before the swap-back; only with an exchange), and after
// the file took its place (before the clean-up).
enum class Moment { looked_at, exchanged, placed };

const char* hook_name(Moment moment) {
    switch (moment) {
        case Moment::looked_at: return "looked-at";
        case Moment::exchanged: return "exchanged";
        case Moment::placed: return "edit";
    }
    return "";
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(CoreSavedFileMoments, EveryFileTheUserHadStaysVisibleAcrossKillsAndOutsideWrites) {
    struct Drive {
        int calls;  // 0: this machine's; 3: no renameat2 flags, no hard links, no fchmod
        const char* name;
    };
    struct Case {
        Moment moment;
        bool outside;  // another program renames its file over the saved one there
        bool kill;
        bool exchange_only;  // the moment exists only where the drive can exchange
    };
    const Drive drives[] = {{0, "exchange"}, {3, "FUSE exFAT stand-in"}};
    const Case cases[] = {
        {Moment::looked_at, false, true, false},
        {Moment::exchanged, false, true, true},
        {Moment::placed, false, true, false},
        {Moment::looked_at, true, false, false},
        // The other program's file is what the exchange swapped out; the kill comes
        // before the swap-back could put it back.
        {Moment::exchanged, true, false, true},
        {Moment::placed, true, false, false},
    };
    for (const Drive& drive : drives) {
        for (const Case& c : cases) {
            if (c.exchange_only && drive.calls != 0) continue;
            SCOPED_TRACE(::testing::Message() << drive.name << ", moment " << hook_name(c.moment) << ", outside "
                                              << c.outside << ", kill " << c.kill);
            TestFolder temp;
            const fs::path data = temp.path() / "data";
            const fs::path folder = temp.path() / "projects";
            const fs::path saved = folder / "P.quorvelle";
            const fs::path outside_file = temp.path() / "outside.quorvelle";
            fs::create_directories(folder);
            model::Project another = model::Project::make_default();
            another.name = "Outside";
            const std::string outside_bytes = model::encode_file(another);

            std::map<std::string, std::string> env;
            if (drive.calls != 0) {
                preload(env, QUORVELLE_DRIVE_CALLS_LIBRARY);
                env["QUORVELLE_TEST_DRIVE"] = std::to_string(drive.calls);
            }
            // An outside write at the exchange comes with the kill there: the file it
            // swapped out is the other program's, in the core's hands when it dies.
            const bool kill = c.kill || (c.outside && c.moment == Moment::exchanged);
            const char* outside_at = c.moment == Moment::exchanged ? "looked-at" : hook_name(c.moment);
            if (c.moment == Moment::placed) outside_at = "placed";
            if (c.outside) {
                env["QUORVELLE_TEST_OUTSIDE_WRITE"] = outside_at;
                env["QUORVELLE_TEST_OUTSIDE_FILE"] = outside_file.string();
            }
            if (kill) env["QUORVELLE_TEST_KILL_BETWEEN_WRITES"] = hook_name(c.moment);
            std::string first;
            {
                Core core(temp, data, env);
                ASSERT_TRUE(core.process.started()) << core.process.error_output();
                if (drive.calls != 0) {
                    // The stand-in drive's calls are the ones the core makes.
                    EXPECT_NE(read_file("/proc/" + std::to_string(core.process.pid()) + "/maps")
                                  .find("libquorvelle_test_drive_calls"),
                              std::string::npos);
                }
                ASSERT_EQ(core.process.call("project.new", {{"name", "V1"}}).status, 200);
                auto named = core.process.call("project.save", {{"path", saved.string()}});
                ASSERT_EQ(named.status, 200) << named.body;
                first = read_file(saved);
                if (c.outside) std::ofstream(outside_file) << outside_bytes;
                auto edited = core.process.call("project.rename", {{"name", "V2"}});
                if (kill) {
                    core.process.wait_exit();
                } else {
                    ASSERT_EQ(edited.status, 200) << edited.body;
                    EXPECT_EQ(core.process.interrupt(), 0);
                }
            }
            // What the user had: the saved file's last bytes the core wrote or the other
            // program's file, each in a visible file of the folder, and no hidden name.
            auto visible_holding = [&](const std::string& bytes) {
                for (const auto& name : names_in(folder))
                    if (!name.starts_with(".") && read_file(folder / name) == bytes) return name;
                return std::string();
            };
            CoreProcess again(data, temp.path());
            ASSERT_TRUE(again.started()) << again.error_output();
            again.use_token(connection_of(data / "agent-api.json")["token"]);
            for (const auto& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".quorvelle-")) << name;
            ASSERT_TRUE(fs::exists(saved));
            const auto view = again.call("project.get").body;
            if (c.outside) {
                const std::string kept = visible_holding(outside_bytes);
                ASSERT_FALSE(kept.empty()) << "the other program's file is gone";
                // Swapped out and in the core's hands when it died: only a visible name
                // beside the saved file can hold it now.
                if (c.moment == Moment::exchanged) {
                    EXPECT_NE(kept, "P.quorvelle");
                }
                if (kept != "P.quorvelle") {
                    // Kept beside the saved file under a visible name, and the restart says where.
                    EXPECT_TRUE(kept.starts_with("P (changed outside, ")) << kept;
                    EXPECT_NE(view.value("savedFileNotice", "").find(kept), std::string::npos) << view;
                    EXPECT_NE(again.error_output().find(kept), std::string::npos) << again.error_output();
                    // The saved file holds what the core wrote: the first revision or the edit.
                    const auto holds = nlohmann::json::parse(read_file(saved))["name"];
                    EXPECT_TRUE(holds == "V1" || holds == "V2") << holds;
                }
            } else {
                const auto holds = nlohmann::json::parse(read_file(saved))["name"];
                EXPECT_TRUE(holds == "V1" || holds == "V2") << holds;
                // Nothing of anyone else's was there: nothing is set aside.
                EXPECT_EQ(names_in(folder), std::set<std::string>{"P.quorvelle"});
            }
            // What the notice leads to (opening the file, saving) never removes a kept file.
            const auto before = names_in(folder);
            ASSERT_EQ(again.call("project.open", {{"path", saved.string()}}).status, 200);
            ASSERT_EQ(again.call("project.rename", {{"name", "V3"}}).status, 200);
            (void)again.call("project.save", nlohmann::json::object());
            EXPECT_EQ(names_in(folder), before);
            EXPECT_EQ(again.interrupt(), 0);
        }
    }
}

// A save to a path named over another program's file, on a drive without hard links
// (the FUSE exFAT stand-in), copies that file aside before placing: killed after the copy
// (the save never landed) or after the placing (it landed), the restart leaves the folder
// holding the one file the user sees -- theirs, or the save -- with no copy under a
// "changed outside" name, nothing hidden and no record left.
TEST(CoreSavedFileMoments, ANamedSaveKilledOnADriveWithoutLinksLeavesNoUnsaidCopy) {
    struct Row {
        const char* road;
        bool landed;
    };
    for (const Row row : {Row{"copied", false}, Row{"save placed", true}}) {
        SCOPED_TRACE(row.road);
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        const fs::path target = folder / "b.quorvelle";
        fs::create_directories(folder);
        model::Project theirs = model::Project::make_default();
        theirs.name = "Theirs";
        const std::string their_bytes = model::encode_file(theirs);
        std::ofstream(target, std::ios::binary) << their_bytes;
        std::map<std::string, std::string> env{{"QUORVELLE_TEST_DRIVE", "3"},
                                               {"QUORVELLE_TEST_KILL_BETWEEN_WRITES", row.road}};
        preload(env, QUORVELLE_DRIVE_CALLS_LIBRARY);
        {
            Core core(temp, data, env);
            ASSERT_TRUE(core.process.started()) << core.process.error_output();
            ASSERT_EQ(core.process.call("project.new", {{"name", "Mine"}}).status, 200);
            (void)core.process.call("project.save", {{"path", target.string()}});
            core.process.wait_exit();
        }
        CoreProcess again(data, temp.path());
        ASSERT_TRUE(again.started()) << again.error_output();
        again.use_token(connection_of(data / "agent-api.json")["token"]);
        EXPECT_EQ(names_in(folder), std::set<std::string>{"b.quorvelle"});
        if (row.landed) {
            EXPECT_EQ(nlohmann::json::parse(read_file(target))["name"], "Mine");
        } else {
            EXPECT_EQ(read_file(target), their_bytes) << "the other program's file changed";
        }
        EXPECT_FALSE(again.call("project.get").body.contains("savedFileNotice"));
        EXPECT_TRUE(!fs::exists(data / "staging") || fs::is_empty(data / "staging")) << "a record was left";
        EXPECT_EQ(again.interrupt(), 0);
    }
}

// Paths that name no file, or a file with other names, are refused with one sentence
// naming the path, and what is there stays: links in a loop stay links (never taken for
// "nothing there"), and a file with a second name is never split from it, by a save or
// by an edit (which is kept in the autosave and says why).
TEST(CoreSavedFileMoments, LinkLoopsAndHardLinkedFilesAreRefusedAndLeftWhole) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path folder = temp.path() / "projects";
    fs::create_directories(folder);
    const fs::path a = folder / "a.quorvelle";
    const fs::path b = folder / "b.quorvelle";
    fs::create_symlink("b.quorvelle", a);
    fs::create_symlink("a.quorvelle", b);
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    ASSERT_EQ(core.process.call("project.new", {{"name", "V1"}}).status, 200);
    auto looped = core.process.call("project.save", {{"path", a.string()}});
    EXPECT_EQ(looped.status, 400);
    EXPECT_EQ(looped.body.value("error", ""), "Cannot write \"" + a.string() +
                                                  "\": its links lead round in a loop and name no file; choose another "
                                                  "name or mend the link.");
    EXPECT_TRUE(fs::is_symlink(a));
    EXPECT_TRUE(fs::is_symlink(b));

    const fs::path saved = folder / "P.quorvelle";
    const fs::path second = folder / "P second name.quorvelle";
    ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
    fs::create_hard_link(saved, second);
    const std::string held = read_file(saved);
    auto edited = core.process.call("project.rename", {{"name", "V2"}});
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_NE(edited.body.value("savedFileNotice", "").find("has other names (hard links)"), std::string::npos)
        << edited.body;
    auto named = core.process.call("project.save", {{"path", saved.string()}});
    EXPECT_EQ(named.status, 400);
    EXPECT_EQ(named.body.value("error", ""),
              "\"" + saved.string() +
                  "\" has other names (hard links) that a new file would part from it, so Quorvelle does not write "
                  "over it; save the project to another path to keep the edits, or remove its other names.");
    EXPECT_EQ(read_file(saved), held);
    EXPECT_EQ(read_file(second), held);
    EXPECT_EQ(fs::hard_link_count(saved), 2u);
    EXPECT_EQ(core.process.interrupt(), 0);
}

// An edit whose autosave cannot be written after the saved file took the edit puts the
// file back as it was -- but only while the file there is the one it placed: another
// program's file renamed over it in that moment stays, and the revision the edit replaced
// is kept beside it under a visible name, which the refusal gives.
TEST(CoreSavedFileMoments, AFailedAutosavePutsBackOnlyOverTheCoresOwnFile) {
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "outside " << outside);
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        const fs::path saved = folder / "P.quorvelle";
        const fs::path outside_file = temp.path() / "outside.quorvelle";
        fs::create_directories(folder);
        std::map<std::string, std::string> env{{"QUORVELLE_TEST_OUTSIDE_WRITE", "placed"},
                                               {"QUORVELLE_TEST_OUTSIDE_FILE", outside_file.string()}};
        Core core(temp, data, env);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        ASSERT_EQ(core.process.call("project.new", {{"name", "V1"}}).status, 200);
        ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
        const std::string first = read_file(saved);
        model::Project another = model::Project::make_default();
        another.name = "Outside";
        const std::string outside_bytes = model::encode_file(another);
        if (outside) std::ofstream(outside_file) << outside_bytes;
        // A folder where the autosave goes: its rename fails after the saved file's.
        fs::remove(data / "autosave.quorvelle");
        fs::create_directory(data / "autosave.quorvelle");
        auto edited = core.process.call("project.rename", {{"name", "V2"}});
        EXPECT_NE(edited.status, 200) << edited.body;
        const std::string error = edited.body.value("error", "");
        EXPECT_TRUE(error.starts_with("Quorvelle cannot write its autosave in ")) << error;
        std::set<std::string> names = names_in(folder);
        if (!outside) {
            EXPECT_EQ(read_file(saved), first);
            EXPECT_EQ(names, std::set<std::string>{"P.quorvelle"});
            EXPECT_EQ(error.find("kept as"), std::string::npos) << error;
        } else {
            EXPECT_EQ(read_file(saved), outside_bytes) << "the other program's file was replaced";
            ASSERT_EQ(names.size(), 2u);
            names.erase("P.quorvelle");
            const std::string kept = *names.begin();
            EXPECT_TRUE(kept.starts_with("P (changed outside, ")) << kept;
            EXPECT_EQ(read_file(folder / kept), first) << "the revision the edit replaced is lost";
            EXPECT_TRUE(error.ends_with(" Another program put a file at \"" + saved.string() +
                                        "\" while Quorvelle was writing it, so that file stays there and the file "
                                        "Quorvelle had replaced is kept as \"" + (folder / kept).string() + "\"."))
                << error;
        }
        EXPECT_EQ(core.process.interrupt(), 0);
    }
}

}  // namespace
}  // namespace quorvelle::test
