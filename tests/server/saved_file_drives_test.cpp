// The saved file on the drives users keep their projects on: the real core writes a
// project saved on each file system this machine can mount (ext4, ext4 with one-second
// times, tmpfs, exFAT and FAT through FUSE), and every way the file is met (edits, undo,
// saves, a deleted file, a link, read-only, ACLs, hard links, a bind mount taken away, a
// rewrite within the clock's step, a kill between the two writes of an edit) either
// reaches the file or keeps it as it is with a notice whose advice fits. Mounting needs
// root and the file-system tools; a drive that cannot be had here is skipped, saying why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <iostream>
#include <thread>

#include "model/project.h"
#include "server/core_process.h"
#include "server/mounted_drive.h"
#include "support/stopped_process.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using shell::has_tool;
using shell::output_of;
using shell::quoted;
using shell::run;

enum class Way {
    edit,
    undo,
    save_again,
    save_to_a_path,
    deleted,
    through_a_link,
    read_only_file,
    read_only_drive,
    immutable_file,
    drive_full,
    with_an_acl,
    with_a_hard_link,
    bind_mount_unmounted,
    rewritten_at_once,
    killed_between_writes,
};

std::string name_of(Way way) {
    switch (way) {
        case Way::edit: return "edit";
        case Way::undo: return "undo";
        case Way::save_again: return "save {}";
        case Way::save_to_a_path: return "save to a path";
        case Way::deleted: return "file deleted";
        case Way::through_a_link: return "link";
        case Way::read_only_file: return "read-only file";
        case Way::read_only_drive: return "read-only drive";
        case Way::immutable_file: return "immutable file";
        case Way::drive_full: return "drive full";
        case Way::with_an_acl: return "ACL";
        case Way::with_a_hard_link: return "hard link";
        case Way::bind_mount_unmounted: return "bind mount unmounted";
        case Way::rewritten_at_once: return "rewritten within the clock's step";
        case Way::killed_between_writes: return "kill between the two writes";
    }
    return "?";
}

std::string name_in(const nlohmann::json& view) { return view["project"].value("name", ""); }
std::string name_in_file(const fs::path& file) {
    auto value = nlohmann::json::parse(read_file(file), nullptr, false);
    return value.is_object() ? value.value("name", "") : "";
}

// The names in a folder, sorted: what a user sees there (hidden names included).
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How many failures the running test has met so far.
int failures() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// The core's calls, as `call(method, params)`.
auto calls_to(Core& core) {
    return [&core](const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
        return core.process.call(method, params);
    };
}

class SavedFileOnDrive : public ::testing::TestWithParam<FileSystem> {};

// Each way on the drive: what the core answers and what the files hold after it. A way
// that cannot be tried on this file system says why and is passed over.
TEST_P(SavedFileOnDrive, EditsReachTheFileOrAreKeptWithANoticeThatFits) {
    const FileSystem kind = GetParam();
    TestFolder temp;
    MountedDrive drive(kind, temp.path());
    if (!drive.mounted()) GTEST_SKIP() << drive.why_not();

    const Way ways[] = {Way::edit,           Way::undo,           Way::save_again,       Way::save_to_a_path,
                        Way::deleted,        Way::through_a_link, Way::read_only_file,   Way::read_only_drive,
                        Way::immutable_file, Way::drive_full,     Way::with_an_acl,      Way::with_a_hard_link,
                        Way::bind_mount_unmounted, Way::rewritten_at_once, Way::killed_between_writes};
    int row = 0;
    for (const Way way : ways) {
        SCOPED_TRACE(name_of(kind) + ", " + name_of(way));
        const std::string label = name_of(kind) + " / " + name_of(way) + ": ";
        const fs::path data = temp.path() / ("data" + std::to_string(row));
        // The folder the file is saved in; for the bind mount, the mount point.
        const fs::path source = drive.root() / ("row" + std::to_string(row));
        const fs::path folder = way == Way::bind_mount_unmounted || way == Way::read_only_drive
                                    ? drive.root() / ("mounted" + std::to_string(row))
                                    : source;
        ++row;
        fs::create_directories(source);
        fs::create_directories(folder);
        if (folder != source) {
            ASSERT_TRUE(drive.bind(source, folder));
        }
        const fs::path saved = folder / "P.quorvelle";
        const std::string file = "\"" + saved.string() + "\"";

        std::optional<Core> core;
        std::string not_here;  // why the way cannot be tried on this drive
        const int failed_before = failures();
        // The row in a function of its own, so that a failed assertion ends the row only.
        [&] {
        std::map<std::string, std::string> env;
        if (way == Way::killed_between_writes) env["QUORVELLE_TEST_KILL_BETWEEN_WRITES"] = "edit";
        core.emplace(temp, data, env);
        ASSERT_TRUE(core->process.started()) << core->process.error_output();
        auto call = calls_to(*core);
        auto autosave = [&] { return read_file(data / "autosave.quorvelle"); };
        ASSERT_EQ(call("project.new", {{"name", "V1"}}).status, 200);
        auto first = call("project.save", {{"path", saved.string()}});
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_EQ(read_file(saved), autosave());

        // An edit that is to reach the file: answered without a notice, the file holding
        // what the autosave holds.
        auto reaches = [&](const ApiAnswer& answer, const std::string& name) {
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_FALSE(answer.body.contains("savedFileNotice")) << answer.body;
            EXPECT_EQ(name_in(answer.body), name);
            EXPECT_EQ(read_file(saved), autosave());
        };
        // One that is kept out: the notice, the edit in the autosave, the file as it was.
        auto kept_out = [&](const ApiAnswer& answer, const std::string& notice, const std::string& before) {
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.body.value("savedFileNotice", ""), notice);
            EXPECT_EQ(nlohmann::json::parse(autosave())["name"], name_in(answer.body));
            EXPECT_EQ(read_file(saved), before);
        };
        auto passed_over = [&](const std::string& why) { not_here = "cannot apply: " + why; };

        switch (way) {
            case Way::edit:
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                reaches(call("project.rename", {{"name", "V3"}}), "V3");
                break;
            case Way::undo:
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                reaches(call("history.undo"), "V1");
                reaches(call("history.redo"), "V2");
                break;
            case Way::save_again: {
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                reaches(call("project.save"), "V2");
                break;
            }
            case Way::save_to_a_path: {
                const fs::path other = folder / "Q.quorvelle";
                const std::string kept = read_file(saved);
                auto moved = call("project.save", {{"path", other.string()}});
                ASSERT_EQ(moved.status, 200) << moved.body;
                EXPECT_EQ(moved.body["projectPath"], other.string());
                ASSERT_EQ(call("project.rename", {{"name", "V2"}}).status, 200);
                EXPECT_EQ(read_file(other), autosave());
                EXPECT_EQ(read_file(saved), kept) << "the file saved before stays as it was";
                break;
            }
            case Way::deleted:
                fs::remove(saved);
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                reaches(call("project.rename", {{"name", "V3"}}), "V3");
                break;
            case Way::through_a_link: {
                // The link lives beside the data (FAT keeps no links); it names the file on the drive.
                const fs::path link = temp.path() / ("P link " + std::to_string(row) + ".quorvelle");
                fs::create_symlink(saved, link);
                ASSERT_EQ(call("project.save", {{"path", link.string()}}).status, 200);
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_EQ(read_file(link), autosave());
                break;
            }
            case Way::read_only_file: {
                std::error_code ec;
                fs::permissions(saved, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
                struct stat info {};
                ASSERT_EQ(::stat(saved.c_str(), &info), 0);
                if (ec || (info.st_mode & 0222) != 0) {
                    passed_over("the drive keeps no permission bits");
                    break;
                }
                const std::string before = read_file(saved);
                kept_out(call("project.rename", {{"name", "V2"}}),
                         file + " is read-only, so edits are kept in the autosave and not written to it; save the "
                                "project to a path to keep them, or make the file writable.",
                         before);
                break;
            }
            case Way::read_only_drive: {
                ASSERT_EQ(run("mount -o remount,bind,ro " + quoted(folder)), 0);
                const std::string before = read_file(saved);
                kept_out(call("project.rename", {{"name", "V2"}}),
                         file + " cannot be written because its drive is mounted read-only (Read-only file system "
                                "(os error 30)), so edits are kept in the autosave; mount that drive for writing, or "
                                "save the project to a path to keep them.",
                         before);
                auto again = call("project.save");
                EXPECT_EQ(again.status, 400);
                EXPECT_EQ(again.body.value("error", ""),
                          file + " cannot be written because its drive is mounted read-only (Read-only file system "
                                 "(os error 30)), so it was not saved; mount that drive for writing, or save the "
                                 "project to another path.");
                ASSERT_EQ(run("mount -o remount,bind,rw " + quoted(folder)), 0);
                break;
            }
            case Way::immutable_file: {
                if (run("chattr +i " + quoted(saved)) != 0) {
                    passed_over("the drive keeps no immutable mark (or chattr is missing)");
                    break;
                }
                const std::string before = read_file(saved);
                auto answer = call("project.rename", {{"name", "V2"}});
                run("chattr -i " + quoted(saved));
                kept_out(answer,
                         file + " cannot be written because it or its folder is marked immutable or append-only "
                                "(Operation not permitted (os error 1)), so edits are kept in the autosave; clear that "
                                "mark (chattr -i, chattr -a), or save the project to a path to keep them.",
                         before);
                break;
            }
            case Way::drive_full: {
                // Every block of the drive taken but what the folder's entries need.
                // Filled in smaller steps as a delayed allocation settles, until not a block is left.
                std::vector<fs::path> fillers;
                for (const char* block : {"64k", "4k", "1k", "512"}) {
                    fillers.push_back(drive.root() / ("filler-" + std::string(block)));
                    run("dd if=/dev/zero of=" + quoted(fillers.back()) + " bs=" + block + " && sync");
                }
                const std::string before = read_file(saved);
                auto answer = call("project.rename", {{"name", "V2"}});
                for (const auto& filler : fillers) fs::remove(filler);
                // The FUSE FAT driver says "Operation not permitted" for a full drive: the
                // advice comes from the drive as it stands, not from the driver's words.
                const std::string why = kind == FileSystem::fat ? "Operation not permitted (os error 1)"
                                                                : "No space left on device (os error 28)";
                kept_out(answer,
                         file + " cannot be written because its drive is full (" + why +
                             "), so edits are kept in the autosave; free space on that drive, or save the project to "
                             "a path to keep them.",
                         before);
                reaches(call("project.rename", {{"name", "V3"}}), "V3");
                break;
            }
            case Way::with_an_acl: {
                if (!has_tool("setfacl") ||
                    run("setfacl -m u:nobody:rw " + quoted(saved)) != 0) {
                    passed_over("the drive keeps no ACLs (or setfacl is missing)");
                    break;
                }
                const std::string acl_before = output_of("getfacl -c " + quoted(saved) + " 2>/dev/null");
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                EXPECT_EQ(output_of("getfacl -c " + quoted(saved) + " 2>/dev/null"), acl_before);
                break;
            }
            case Way::with_a_hard_link: {
                const fs::path other_name = folder / "P other name.quorvelle";
                std::error_code ec;
                fs::create_hard_link(saved, other_name, ec);
                if (ec) {
                    passed_over("the drive keeps no hard links (" + ec.message() + ")");
                    break;
                }
                // Never split: the two names keep one file, and the notice says why it was not written.
                const std::string before = read_file(saved);
                kept_out(call("project.rename", {{"name", "V2"}}),
                         file + " has other names (hard links) that a new file would part from it, so edits are kept "
                                "in the autosave and not written to it; save the project to a path to keep them, or "
                                "remove its other names.",
                         before);
                EXPECT_EQ(read_file(other_name), before) << "the two names hold different revisions";
                struct stat info {};
                ASSERT_EQ(::stat(saved.c_str(), &info), 0);
                EXPECT_EQ(info.st_nlink, 2u);
                break;
            }
            case Way::bind_mount_unmounted: {
                ASSERT_TRUE(drive.unbind(folder));
                const std::string folder_shown = "\"" + folder.string() + "\"";
                auto away = call("project.rename", {{"name", "V2"}});
                ASSERT_EQ(away.status, 200) << away.body;
                EXPECT_EQ(away.body.value("savedFileNotice", ""),
                          file + " cannot be reached now (the drive that held " + folder_shown +
                              " is not mounted), so edits are kept in the autosave; they are written to it once it "
                              "is back as Quorvelle left it, or save the project to a path to keep them.");
                EXPECT_TRUE(names_in(folder).empty()) << "nothing is written into the bare mount point";
                ASSERT_TRUE(drive.bind(source, folder));
                reaches(call("project.rename", {{"name", "V3"}}), "V3");
                break;
            }
            case Way::rewritten_at_once: {
                reaches(call("project.rename", {{"name", "V2"}}), "V2");
                // Another program's rewrite of the same size right after the core's write,
                // with the times put back: within the clock's step nothing but the bytes tell.
                struct stat was {};
                ASSERT_EQ(::stat(saved.c_str(), &was), 0);
                std::string bytes = read_file(saved);
                const auto at = bytes.find("\"V2\"");
                ASSERT_NE(at, std::string::npos);
                bytes[at + 1] = 'W';
                std::ofstream(saved, std::ios::in | std::ios::out | std::ios::binary) << bytes;
                const struct timespec times[2] = {was.st_atim, was.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, 0), 0);
                kept_out(call("project.rename", {{"name", "V3"}}),
                         file + " changed outside Quorvelle since Quorvelle last saved it, so edits are kept in the "
                                "autosave and not written to it; save the project to a path to keep them, or open the "
                                "file to see its changes.",
                         bytes);
                break;
            }
            case Way::killed_between_writes: {
                // The core kills itself after the saved file took the edit, before the autosave.
                call("project.rename", {{"name", "V2"}});
                core->process.wait_exit();
                core.reset();
                EXPECT_EQ(name_in_file(saved), "V2") << "the file the core wrote is where the user saved it";
                core.emplace(temp, data);
                ASSERT_TRUE(core->process.started()) << core->process.error_output();
                EXPECT_EQ(names_in(folder), std::vector<std::string>{"P.quorvelle"})
                    << "the restart leaves nothing of the core's, and nothing of the user's, under another name";
                auto view = call("project.get");
                const std::string here = std::to_string(view.body["project"]["revision"].get<int>());
                const std::string there = std::to_string(nlohmann::json::parse(read_file(saved))["revision"].get<int>());
                EXPECT_EQ(view.body.value("savedFileNotice", ""),
                          "The project is no longer saved to " + file + " because the file holds revision " + there +
                              " of this project, later than revision " + here +
                              " shown here (Quorvelle stopped between writing the file and its autosave); save the "
                              "project to a path to keep what is shown here, or open the file to see what it holds.");
                auto opened = call("project.open", {{"path", saved.string()}});
                ASSERT_EQ(opened.status, 200) << opened.body;
                EXPECT_EQ(name_in(opened.body), "V2");
                EXPECT_EQ(names_in(folder), std::vector<std::string>{"P.quorvelle"})
                    << "opening the file removes nothing and leaves nothing under another name";
                break;
            }
        }
        }();
        std::cout << label << (failures() != failed_before ? "FAILED" : not_here.empty() ? "as expected" : not_here)
                  << "\n";
        core.reset();
        if (folder != source) drive.unbind(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, SavedFileOnDrive,
                         ::testing::Values(FileSystem::ext4, FileSystem::ext4_whole_seconds, FileSystem::tmpfs,
                                           FileSystem::exfat, FileSystem::fat, FileSystem::overlay),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return name_of(info.param); });


// A kill in the moment between the exchange and the swap-back, with another program's file
// put at the saved file just before: the staging name holds that program's work. Its
// record ends only once that file is in sight. With the drive away at the restart (a bind
// mount taken away, its bare mount point left) the record waits; with the drive back, the
// road that sweeps it (an opening, a save elsewhere) names the kept file in its answer.
// A folder renamed meanwhile is said at the restart, naming the hidden file.
TEST(StagingRecordOnADrive, WaitsForItsDriveAndIsSaidByTheRoadThatSweepsIt) {
    enum class Then { drive_back_then_open, drive_back_then_save_elsewhere, folder_renamed };
    for (const Then then : {Then::drive_back_then_open, Then::drive_back_then_save_elsewhere, Then::folder_renamed}) {
        SCOPED_TRACE(static_cast<int>(then));
        TestFolder temp;
        MountedDrive drive(FileSystem::tmpfs, temp.path());
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path source = drive.root() / "source";
        const fs::path folder = then == Then::folder_renamed ? source : drive.root() / "mounted";
        fs::create_directories(source);
        fs::create_directories(folder);
        if (folder != source) {
            ASSERT_TRUE(drive.bind(source, folder));
        }
        const fs::path saved = folder / "P.quorvelle";
        const fs::path data = temp.path() / "data";
        // Beside the saved file: the other program's rename stays within the mount.
        const fs::path outside_file = folder / "outside.quorvelle";
        model::Project another = model::Project::make_default();
        another.name = "Outside";
        const std::string outside_bytes = model::encode_file(another);
        {
            Core killed(temp, data,
                        {{"QUORVELLE_TEST_OUTSIDE_WRITE", "looked-at"},
                         {"QUORVELLE_TEST_OUTSIDE_FILE", outside_file.string()},
                         {"QUORVELLE_TEST_KILL_BETWEEN_WRITES", "exchanged"}});
            ASSERT_TRUE(killed.process.started()) << killed.process.error_output();
            ASSERT_EQ(killed.process.call("project.new", {{"name", "V1"}}).status, 200);
            ASSERT_EQ(killed.process.call("project.save", {{"path", saved.string()}}).status, 200);
            std::ofstream(outside_file) << outside_bytes;
            killed.process.call("project.rename", {{"name", "V2"}});
            killed.process.wait_exit();
        }
        ASSERT_EQ(names_in(data / "staging").size(), 1u);
        // The hidden file that holds the other program's work.
        std::string hidden;
        for (const auto& name : names_in(folder))
            if (name.starts_with(".quorvelle-") && read_file(folder / name) == outside_bytes) hidden = name;
        ASSERT_FALSE(hidden.empty()) << "the kill did not land between the exchange and the swap-back";

        const fs::path moved = drive.root() / "renamed";
        if (then == Then::folder_renamed) {
            fs::rename(source, moved);
        } else {
            ASSERT_TRUE(drive.unbind(folder));
        }
        Core core(temp, data);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        EXPECT_EQ(names_in(data / "staging").size(), 1u) << "the record waits for its file";
        const std::string notice = call("project.get").body.value("savedFileNotice", "");
        if (then == Then::folder_renamed) {
            EXPECT_NE(notice.find("Quorvelle stopped while it wrote \"" + saved.string() +
                                  "\", and that folder has since moved or gone from its drive; look in it where it "
                                  "is now for the hidden file \"" + hidden + "\""),
                      std::string::npos)
                << notice;
            EXPECT_EQ(read_file(moved / hidden), outside_bytes);
            continue;
        }
        EXPECT_EQ(notice.find("changed outside"), std::string::npos) << notice;
        ASSERT_TRUE(drive.bind(source, folder));
        ApiAnswer answer;
        if (then == Then::drive_back_then_open) {
            answer = call("project.open", {{"path", saved.string()}});
        } else {
            answer = call("project.save", {{"path", (temp.path() / "elsewhere.quorvelle").string()}});
        }
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::string kept;
        for (const auto& name : names_in(folder))
            if (name.starts_with("P (changed outside, ")) kept = name;
        ASSERT_FALSE(kept.empty()) << "the other program's work is not in sight";
        EXPECT_EQ(read_file(folder / kept), outside_bytes);
        EXPECT_NE(answer.body.value("savedFileNotice", "").find("now kept as \"" + (folder / kept).string() + "\""),
                  std::string::npos)
            << answer.body;
        EXPECT_TRUE(names_in(data / "staging").empty());
        for (const auto& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".quorvelle-")) << name;
    }
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `done` until it holds or the hang bound `at_rest` (scaled) passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds at_rest) {
    const auto deadline = Clock::now() + test_support::hang_bound(at_rest);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Whether process `pid` holds the FUSE device open: a drive's server, not any process
// that happens to name the mount point.
bool holds_fuse_device(pid_t pid) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code unread;
        if (fs::read_symlink(it->path(), unread) == "/dev/fuse") return true;
    }
    return false;
}

// The rig the hung-drive tests stand on: the guard stops the drive's own FUSE server and
// lets it go on, by go_on() or when dropped, after which the drive answers; on a drive
// the kernel serves there is no server, and the guard stops nothing and says why.
TEST(StoppedServerOfADrive, StopsTheDrivesOwnServerAndLetsItGoOn) {
    for (const FileSystem kind : {FileSystem::exfat, FileSystem::fat, FileSystem::tmpfs}) {
        SCOPED_TRACE(name_of(kind));
        TestFolder temp;
        MountedDrive drive(kind, temp.path());
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        if (kind == FileSystem::tmpfs) {
            StoppedServer none(drive);
            EXPECT_FALSE(none.stopped());
            EXPECT_NE(none.why_not().find("FUSE server was not found"), std::string::npos) << none.why_not();
            continue;
        }
        pid_t server = -1;
        {
            StoppedServer stopped(drive);
            ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
            server = stopped.pid();
            EXPECT_TRUE(holds_fuse_device(server)) << "pid " << server << " is not the drive's FUSE server";
            EXPECT_TRUE(eventually([&] { return test_support::state_of(server) == 'T'; }, std::chrono::seconds(30)));
            stopped.go_on();
            EXPECT_TRUE(eventually([&] { return test_support::state_of(server) != 'T'; }, std::chrono::seconds(30)));
        }
        {
            StoppedServer again(drive);
            ASSERT_TRUE(again.stopped()) << again.why_not();
            EXPECT_TRUE(eventually([&] { return test_support::state_of(server) == 'T'; }, std::chrono::seconds(30)));
        }
        EXPECT_TRUE(eventually([&] { return test_support::state_of(server) != 'T'; }, std::chrono::seconds(30)))
            << "dropping the guard left the drive's server stopped";
        std::ofstream(drive.root() / "after.txt") << "answers";
        EXPECT_EQ(read_file(drive.root() / "after.txt"), "answers");
    }
}

class SavedFileOnAHungDrive : public ::testing::TestWithParam<FileSystem> {};

// What every case on a drive that stops answering starts from: the drive of the case's
// file system in a folder of its own, the saved file's place on it, the core's data folder,
// the bound the core waits for the drive, and the notice an edit gets while it waits.
struct HungDrive {
    explicit HungDrive(FileSystem system) : drive(system, temp.path()) {}
    // The core's environment: the bound, and `more`.
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
        more.emplace("QUORVELLE_TEST_DRIVE_BOUND_MS", std::to_string(bound.count()));
        return more;
    }

    TestFolder temp;
    MountedDrive drive;
    const fs::path saved = drive.root() / "P.quorvelle";
    const fs::path data = temp.path() / "data";
    const std::chrono::milliseconds bound = test_support::hang_bound(std::chrono::seconds(1));
    const std::string file = "\"" + saved.string() + "\"";
    const std::string waiting = file +
                                " is on a drive that is not answering, so edits are kept in the autosave; the newest "
                                "is written to it once the drive answers, or save the project to a path to keep them.";
};


// While the drive of the saved file does not answer, every edit is answered once the
// bound has passed (the first) or at once (those after it), with the autosave holding it
// and a notice saying so; project.get answers, a save without a path is refused. Once the
// drive answers the file takes the newest revision and the notice goes.
TEST_P(SavedFileOnAHungDrive, EditsAreAnsweredAndTheNewestReachesTheFileOnceItAnswers) {
    HungDrive hung(GetParam());
    auto& [temp, drive, saved, data, bound, file, waiting] = hung;
    if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
    Core core(temp, data, hung.env());
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto call = calls_to(core);
    ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
    ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);

    StoppedServer stopped(drive);
    ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
    std::vector<double> latencies;
    for (int edit = 1; edit <= 6; ++edit) {
        const auto start = Clock::now();
        auto answer = call("project.rename", {{"name", "V" + std::to_string(edit)}});
        latencies.push_back(seconds_since(start));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V" + std::to_string(edit));
    }
    EXPECT_EQ(name_in(call("project.get").body), "V6");
    auto again = call("project.save");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body.value("error", ""), file + " is on a drive that is not answering, so it is not saved yet; the "
                                                    "newest is written to it once the drive answers, or save the "
                                                    "project to another path.");
    // Opening the file, or saving to another path on the drive, is refused once the bound
    // has passed, and nothing lands there afterwards.
    const fs::path other = drive.root() / "Q.quorvelle";
    auto opened = call("project.open", {{"path", saved.string()}});
    EXPECT_EQ(opened.status, 400);
    EXPECT_EQ(opened.body.value("error", ""),
              file + " is on a drive that is not answering, so it was not opened; try again once the drive answers.");
    auto elsewhere = call("project.save", {{"path", other.string()}});
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_EQ(elsewhere.body.value("error", ""),
              "\"" + other.string() +
                  "\" is on a drive that is not answering, so it was not saved; try again once the drive answers, or "
                  "save the project to another path.");
    EXPECT_EQ(name_in(call("project.get").body), "V6");
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    std::cout << name_of(GetParam()) << ": edit latency while the drive does not answer (bound "
              << bound.count() / 1000.0 << " s): median " << sorted[sorted.size() / 2] << " s, max " << sorted.back()
              << " s\n";

    stopped.go_on();
    EXPECT_TRUE(eventually([&] { return !call("project.get").body.contains("savedFileNotice"); },
                           std::chrono::seconds(30)))
        << "the notice stays once the drive answers";
    EXPECT_EQ(name_in_file(saved), "V6");
    EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
    EXPECT_FALSE(fs::exists(other)) << "a save refused for its drive landed once it answered";
    auto after = call("project.rename", {{"name", "V7"}});
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_FALSE(after.body.contains("savedFileNotice")) << after.body;
    EXPECT_EQ(name_in_file(saved), "V7");
}

// A record a kill left on a drive that then stops answering holds neither the start nor
// the edits of a project saved on the local disk; once the drive answers it is swept.
TEST_P(SavedFileOnAHungDrive, ARecordOnItHoldsNeitherTheStartNorALocalProject) {
    HungDrive hung(GetParam());
    auto& [temp, drive, saved, data, bound, file, waiting] = hung;
    if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
    {
        // Killed after the saved file took the edit, before the autosave: its record stays.
        Core killed(temp, data, {{"QUORVELLE_TEST_KILL_BETWEEN_WRITES", "edit"}});
        ASSERT_TRUE(killed.process.started()) << killed.process.error_output();
        ASSERT_EQ(killed.process.call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(killed.process.call("project.save", {{"path", saved.string()}}).status, 200);
        killed.process.call("project.rename", {{"name", "V1"}});
        killed.process.wait_exit();
    }
    ASSERT_EQ(names_in(data / "staging").size(), 1u) << "the kill left its record";

    StoppedServer stopped(drive);
    ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
    const auto start = Clock::now();
    Core core(temp, data, hung.env());
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    std::cout << name_of(GetParam()) << ": start-up with a record on a drive that does not answer (bound "
              << bound.count() / 1000.0 << " s): listening after " << seconds_since(start) << " s\n";
    auto call = calls_to(core);
    const fs::path local = temp.path() / "local.quorvelle";
    ASSERT_EQ(call("project.new", {{"name", "L0"}}).status, 200);
    ASSERT_EQ(call("project.save", {{"path", local.string()}}).status, 200);
    for (const std::string name : {"L1", "L2", "L3"}) {
        auto answer = call("project.rename", {{"name", name}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_FALSE(answer.body.contains("savedFileNotice")) << answer.body;
        EXPECT_EQ(name_in_file(local), name);
    }
    EXPECT_EQ(names_in(data / "staging").size(), 1u) << "the record waits for its drive";

    stopped.go_on();
    // The look that waited on the drive comes back, or the next one after it sweeps.
    EXPECT_TRUE(eventually(
        [&] {
            call("project.save");
            return names_in(data / "staging").empty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(names_in(drive.root()), std::vector<std::string>{"P.quorvelle"})
        << "nothing of the core's is left hidden on the drive";
}

// A restart while the saved file's drive does not answer is not held by it and keeps the
// saved file with the not-answering notice; edits meanwhile are kept in the autosave. Once
// the drive answers, the file takes the newest revision and the notice goes -- only while
// it still holds what the core left there: a file changed while the core was down keeps
// its content and the project is let go from it, with the notice saying why.
TEST_P(SavedFileOnAHungDrive, ARestartDuringTheHangKeepsTheSavedFile) {
    struct Row {
        const char* name;
        int edits_while_hung;
        bool changed_while_down;
    };
    const Row rows[] = {
        {"no edit while it hangs", 0, false},
        {"edits while it hangs", 2, false},
        {"file changed while the core was down", 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        {
            Core first(temp, data);
            ASSERT_TRUE(first.process.started()) << first.process.error_output();
            ASSERT_EQ(first.process.call("project.new", {{"name", "V0"}}).status, 200);
            ASSERT_EQ(first.process.call("project.save", {{"path", saved.string()}}).status, 200);
            ASSERT_EQ(first.process.call("project.rename", {{"name", "V1"}}).status, 200);
        }
        ASSERT_EQ(name_in_file(saved), "V1");
        std::string outside;
        if (row.changed_while_down) {
            auto value = nlohmann::json::parse(read_file(saved));
            value["name"] = "Theirs";
            // Longer than the core's file: a FUSE FAT server may keep the old length.
            outside = value.dump(4);
            std::ofstream(saved, std::ios::binary | std::ios::trunc) << outside;
        }

        StoppedServer stopped(drive);
        ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
        Core core(temp, data, hung.env());
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        auto shown = call("project.get");
        ASSERT_EQ(shown.status, 200) << shown.body;
        EXPECT_EQ(shown.body.value("projectPath", ""), saved.string()) << shown.body;
        EXPECT_EQ(shown.body.value("savedFileNotice", ""), waiting);
        std::string newest = "V1";
        for (int edit = 2; edit < 2 + row.edits_while_hung; ++edit) {
            newest = "V" + std::to_string(edit);
            auto answer = call("project.rename", {{"name", newest}});
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
        }
        EXPECT_EQ(call("project.save").status, 400) << "a save without a path waits for the drive like an edit";

        stopped.go_on();
        EXPECT_TRUE(eventually([&] { return call("project.get").body.value("savedFileNotice", "") != waiting; },
                               std::chrono::seconds(30)))
            << "the notice stays once the drive answers";
        shown = call("project.get");
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], newest);
        if (row.changed_while_down) {
            EXPECT_EQ(read_file(saved), outside) << "a file the core did not write was written over";
            EXPECT_FALSE(shown.body.contains("projectPath") && shown.body["projectPath"].is_string()) << shown.body;
            EXPECT_TRUE(shown.body.value("savedFileNotice", "").starts_with("The project is no longer saved to " + file))
                << shown.body;
            continue;
        }
        EXPECT_FALSE(shown.body.contains("savedFileNotice")) << shown.body;
        EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
        EXPECT_EQ(name_in_file(saved), newest);
        auto after = call("project.rename", {{"name", "V9"}});
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_FALSE(after.body.contains("savedFileNotice")) << after.body;
        EXPECT_EQ(name_in_file(saved), "V9");
    }
}

// What the answer says is what lands once the drive answers. A write is held just before
// its placement (a test hook), the drive's server stopped there and the write let go, so
// that the placement waits in the kernel past the bound:
// - a save to another existing file on the drive is refused, and once the drive answers
//   that file still holds what it held (the save never lands);
// - a save to the file's own path is refused; edits after it are answered with the
//   waiting notice, and the newest reaches the file once the drive answers;
// - an edit's placement: the edit and those after it are answered with the notice, and
//   the newest lands once the drive answers, with no further edit;
// - a save without a path while the drive is stopped (its look waits) says the newest is
//   written once the drive answers, sets that notice, and so it is; one while that write
//   waits answers the same at once.
TEST_P(SavedFileOnAHungDrive, WhatTheAnswerSaysIsWhatLandsOnceTheDriveAnswers) {
    enum class Held { save_over_another_file, save_to_its_own_path, edit, save_without_a_path };
    struct Row {
        const char* name;
        Held held;
    };
    const Row rows[] = {
        {"save over another existing file", Held::save_over_another_file},
        {"save to its own path", Held::save_to_its_own_path},
        {"an edit's placement", Held::edit},
        {"save without a path", Held::save_without_a_path},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path other = drive.root() / "X.quorvelle";
        const fs::path hold = temp.path() / "hold";
        const fs::path held = temp.path() / "hold.held";
        const std::string theirs = "{\"theirs\": true}\n";
        std::ofstream(other) << theirs;
        Core core(temp, data,
                  hung.env({{"QUORVELLE_TEST_HOLD_AT", row.held == Held::edit ? "placing edit" : "placing save"},
                            {"QUORVELLE_TEST_HOLD_FILE", hold.string()}}));
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
        ASSERT_EQ(call("project.rename", {{"name", "V1"}}).status, 200);

        ASSERT_GT(drive.server(), 0) << "no process names the drive's mount point in its arguments";
        std::optional<StoppedServer> stopped;
        auto held_then_stopped = [&](std::function<ApiAnswer()> command) {
            // Held with the drive answering (the hook's file is local), then the drive stops
            // and the write goes on into it.
            std::ofstream(hold).flush();
            auto pending = std::async(std::launch::async, std::move(command));
            EXPECT_TRUE(eventually([&] { return fs::exists(held); }, std::chrono::seconds(30))) << "never held";
            stopped.emplace(drive);
            EXPECT_TRUE(stopped->stopped()) << stopped->why_not();
            fs::remove(held);
            return pending.get();
        };
        std::string newest = "V1";
        switch (row.held) {
            case Held::save_over_another_file:
            case Held::save_to_its_own_path: {
                const fs::path target = row.held == Held::save_over_another_file ? other : saved;
                auto answer = held_then_stopped([&] { return call("project.save", {{"path", target.string()}}); });
                EXPECT_EQ(answer.status, 400) << answer.body;
                EXPECT_EQ(answer.body.value("error", ""),
                          "\"" + target.string() +
                              "\" is on a drive that is not answering, so it was not saved; try again once the drive "
                              "answers, or save the project to another path.");
                break;
            }
            case Held::edit: {
                auto answer = held_then_stopped([&] { return call("project.rename", {{"name", "V2"}}); });
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
                newest = "V2";
                break;
            }
            case Held::save_without_a_path: {
                const std::string pending_sentence =
                    file + " is on a drive that is not answering, so it is not saved yet; the newest is written to "
                           "it once the drive answers, or save the project to another path.";
                stopped.emplace(drive);
                ASSERT_TRUE(stopped->stopped()) << stopped->why_not();
                for (int again = 0; again < 2; ++again) {
                    const auto start = Clock::now();
                    auto answer = call("project.save");
                    std::cout << name_of(GetParam()) << ": save without a path, " << (again ? "write pending" : "first")
                              << ": answered after " << seconds_since(start) << " s (bound "
                              << bound.count() / 1000.0 << " s)\n";
                    EXPECT_EQ(answer.status, 400) << answer.body;
                    EXPECT_EQ(answer.body.value("error", ""), pending_sentence);
                    EXPECT_EQ(call("project.get").body.value("savedFileNotice", ""), waiting);
                }
                break;
            }
        }
        for (int edit = 3; edit <= 5; ++edit) {
            newest = "V" + std::to_string(edit);
            auto answer = call("project.rename", {{"name", newest}});
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
        }

        stopped->go_on();
        EXPECT_TRUE(eventually([&] { return !call("project.get").body.contains("savedFileNotice"); },
                               std::chrono::seconds(30)))
            << "the notice stays once the drive answers: " << call("project.get").body.value("savedFileNotice", "");
        // Every write is over once the records of its staging are gone.
        EXPECT_TRUE(eventually([&] { return names_in(data / "staging").empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(name_in_file(saved), newest);
        EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
        EXPECT_EQ(read_file(other), theirs) << "a save answered as not saved landed";
        EXPECT_EQ(names_in(drive.root()), (std::vector<std::string>{"P.quorvelle", "X.quorvelle"}));
        EXPECT_EQ(call("project.get").body.value("projectPath", ""), saved.string());
    }
}

// An open, or a save to its own path, of the saved file while its late write runs (edits
// answered while the drive was stopped, the drive answering again and the write held by
// the core's own hook right before it tells the history) waits for that write and then
// reads or writes the newest, or, held past the bound, is refused with a sentence. Either
// way every edit answered with the waiting notice ends in the view, the autosave and the
// file, and the next edit is written there.
TEST_P(SavedFileOnAHungDrive, AnOpenOrASaveWhileTheLateWriteRunsKeepsEveryAnsweredEdit) {
    enum class Command { open, save_to_its_path };
    struct Row {
        const char* name;
        Command command;
        bool released;  // the hold ends while the command waits; else only after its answer
        bool held = true;  // false: no hold, the command sent the moment the drive answers
    };
    const Row rows[] = {
        {"open the moment the drive answers", Command::open, true, false},
        {"save to its path the moment the drive answers", Command::save_to_its_path, true, false},
        {"open, write ends while it waits", Command::open, true},
        {"open, write held past the bound", Command::open, false},
        {"save to its path, write ends while it waits", Command::save_to_its_path, true},
        {"save to its path, write held past the bound", Command::save_to_its_path, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path hold = temp.path() / "hold";
        const fs::path held = temp.path() / "hold.held";
        Core core(temp, data, hung.env({{"QUORVELLE_TEST_HOLD_AT", "settling"}, {"QUORVELLE_TEST_HOLD_FILE", hold.string()}}));
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
        ASSERT_EQ(call("project.rename", {{"name", "V1"}}).status, 200);
        {
            StoppedServer stopped(drive);
            ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
            for (const std::string name : {"pending-a", "pending-b"}) {
                auto answer = call("project.rename", {{"name", name}});
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
            }
            if (row.held) std::ofstream(hold).flush();
        }
        // The drive answers; the late write places a revision and is held before it tells.
        if (row.held) {
            ASSERT_TRUE(eventually([&] { return fs::exists(held); }, std::chrono::seconds(30))) << "never held";
        }
        auto command = [&] {
            return row.command == Command::open ? call("project.open", {{"path", saved.string()}})
                                                : call("project.save", {{"path", saved.string()}});
        };
        ApiAnswer answer;
        if (row.released) {
            auto pending = std::async(std::launch::async, command);
            if (row.held) fs::remove(held);
            answer = pending.get();
            EXPECT_EQ(answer.status, 200) << answer.body;
        } else {
            answer = command();
            fs::remove(held);
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_EQ(answer.body.value("error", ""),
                      row.command == Command::open
                          ? file + " is on a drive that is not answering, so it was not opened; try again once the "
                                   "drive answers."
                          : file + " is on a drive that is not answering, so it was not saved; try again once the "
                                   "drive answers, or save the project to another path.");
        }
        EXPECT_TRUE(eventually([&] { return !call("project.get").body.contains("savedFileNotice"); },
                               std::chrono::seconds(30)))
            << call("project.get").body.value("savedFileNotice", "");
        EXPECT_TRUE(eventually([&] { return names_in(data / "staging").empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(name_in(call("project.get").body), "pending-b");
        EXPECT_EQ(name_in_file(saved), "pending-b");
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "pending-b");
        auto after = call("project.rename", {{"name", "after"}});
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_FALSE(after.body.contains("savedFileNotice")) << after.body;
        EXPECT_EQ(name_in_file(saved), "after");
        // Undo goes back through both answered edits, not past them.
        auto undone = call("history.undo");
        ASSERT_EQ(undone.status, 200) << undone.body;
        EXPECT_EQ(name_in(undone.body), "pending-b");
        EXPECT_EQ(name_in_file(saved), "pending-b");
    }
}

// A shutdown while the saved file's write waits for its stopped drive ends within its
// short bound and says in its last log line which file did not get which revision; the
// restart comes back to the file, which still holds what the core last wrote there, and
// writes the newest there.
TEST_P(SavedFileOnAHungDrive, AShutdownWithAWriteWaitingSaysSoAndTheRestartWritesTheNewest) {
    HungDrive hung(GetParam());
    auto& [temp, drive, saved, data, bound, file, waiting] = hung;
    if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
    const auto env = hung.env();
    {
        Core core(temp, data, env);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        ASSERT_EQ(core.process.call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
        StoppedServer stopped(drive);
        ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
        for (const std::string name : {"V1", "V2", "V3"}) ASSERT_EQ(core.process.call("project.rename", {{"name", name}}).status, 200);
        const auto start = Clock::now();
        EXPECT_EQ(core.process.interrupt(), 0);
        std::cout << name_of(GetParam()) << ": shutdown with a write waiting on the stopped drive took "
                  << seconds_since(start) << " s\n";
        std::string log = core.process.error_output();
        while (!log.empty() && log.back() == '\n') log.pop_back();
        const std::string last = log.substr(log.rfind('\n') + 1);
        EXPECT_EQ(last, file + " did not get revision 4 of the project: its drive is not answering. "
                        "The autosave holds it, and the next start writes it there once the drive answers.");
    }
    EXPECT_EQ(name_in_file(saved), "V0");
    Core again(temp, data, env);
    ASSERT_TRUE(again.process.started()) << again.process.error_output();
    auto shown = again.process.call("project.get");
    EXPECT_EQ(shown.body.value("projectPath", ""), saved.string()) << shown.body;
    EXPECT_FALSE(shown.body.contains("savedFileNotice")) << shown.body;
    EXPECT_EQ(name_in_file(saved), "V3");
    EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
    auto after = again.process.call("project.rename", {{"name", "V4"}});
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_FALSE(after.body.contains("savedFileNotice")) << after.body;
    EXPECT_EQ(name_in_file(saved), "V4");
}

// A FUSE drive mounted again takes an anonymous device number, mostly the one it had; when
// other drives were mounted meanwhile (other tests running beside) it may get another, and
// a drive without an identity of its own back under another number cannot be told from
// another drive: then its file keeps what it holds and the edit stays in the autosave.
bool came_back_as_another(const fs::path& root, const struct stat& first) {
    struct stat now {};
    if (::stat(root.c_str(), &now) != 0 || now.st_dev == first.st_dev) return false;
    std::cout << "the drive came back as device " << now.st_dev << " (it was " << first.st_dev << ")\n";
    return true;
}

// The drive unmounted (lazily) while stopped, its mount point left bare or another drive
// mounted there: once the stopped server answers, the write that waited on it gets
// nothing written to the bare folder or to the other drive, the notice says the drive is
// not mounted, and the original, mounted again, gets the newest with the next edit.
TEST_P(SavedFileOnAHungDrive, ADriveThatTookTheStoppedOnesPlaceGetsNothing) {
    enum class Place { bare, another, another_with_a_copy };
    for (const Place place : {Place::bare, Place::another, Place::another_with_a_copy}) {
        const bool another = place != Place::bare;
        SCOPED_TRACE(place == Place::bare      ? "bare mount point"
                     : place == Place::another ? "another drive mounted there"
                                               : "another drive holding a copy of the file's very bytes");
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        Core core(temp, data, hung.env());
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
        // The copy another drive holds: the same bytes, copied at another time.
        const std::string copy = read_file(saved);
        struct stat first {};
        ASSERT_EQ(::stat(drive.root().c_str(), &first), 0);
        StoppedServer stopped(drive);
        ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
        const pid_t server = stopped.pid();
        for (const std::string name : {"V1", "V2"}) ASSERT_EQ(call("project.rename", {{"name", name}}).status, 200);
        ASSERT_EQ(run("umount -l " + quoted(drive.root())), 0);
        if (another) {
            ASSERT_EQ(run("mount -t tmpfs -o size=8m tmpfs " + quoted(drive.root())), 0);
        }
        if (place == Place::another_with_a_copy) {
            std::ofstream(saved, std::ios::binary) << copy;
            ASSERT_EQ(run("touch -d '2001-02-03 04:05:06' " + quoted(saved)), 0);
        }
        stopped.go_on();
        const std::string gone = file + " cannot be reached now (";
        EXPECT_TRUE(eventually([&] { return call("project.get").body.value("savedFileNotice", "").starts_with(gone); },
                               std::chrono::seconds(30)))
            << call("project.get").body.value("savedFileNotice", "");
        if (another) {
            EXPECT_EQ(call("project.get").body.value("savedFileNotice", ""),
                      file + " cannot be reached now (another drive is mounted where the drive that held \"" +
                          drive.root().string() +
                          "\" was), so edits are kept in the autosave; they are written to it once it is back as "
                          "Quorvelle left it, or save the project to a path to keep them.");
        }
        if (place == Place::another_with_a_copy) {
            EXPECT_EQ(names_in(drive.root()), std::vector<std::string>{"P.quorvelle"});
            EXPECT_EQ(read_file(saved), copy) << "the other drive's copy was written over";
            auto later = call("project.rename", {{"name", "V2b"}});
            ASSERT_EQ(later.status, 200) << later.body;
            EXPECT_TRUE(later.body.value("savedFileNotice", "").starts_with(gone)) << later.body;
            EXPECT_EQ(read_file(saved), copy) << "a later edit went to the other drive";
            ASSERT_EQ(call("project.rename", {{"name", "V2"}}).status, 200);
        } else {
            EXPECT_EQ(names_in(drive.root()), std::vector<std::string>{}) << "written where the stopped drive was";
        }
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V2");
        if (another) {
            ASSERT_EQ(run("umount " + quoted(drive.root())), 0);
        }
        ASSERT_TRUE(drive.mount_again(server)) << "the drive could not be mounted again";
        EXPECT_EQ(name_in_file(saved), "V0") << "the original changed while it was away";
        auto back = call("project.rename", {{"name", "V3"}});
        ASSERT_EQ(back.status, 200) << back.body;
        if (came_back_as_another(drive.root(), first)) {
            EXPECT_TRUE(back.body.contains("savedFileNotice")) << back.body;
            EXPECT_EQ(name_in_file(saved), "V0") << "written to a drive it could not tell for its own";
            continue;
        }
        EXPECT_FALSE(back.body.contains("savedFileNotice")) << back.body;
        EXPECT_EQ(name_in_file(saved), "V3");
    }
}

// Another drive mounted where the saved file's drive was, after that one was unmounted
// cleanly, takes its device number (FUSE FAT and tmpfs take anonymous numbers the kernel
// hands out again): with no file of that name, or another file there, an edit writes
// nothing to it and the notice says another drive is mounted there, never sending the
// user to that drive's file. The first drive mounted back (FUSE FAT) takes the next edit.
TEST(SavedFileOnARecycledDevice, AnotherDriveWithTheOldOnesNumberGetsNothing) {
    struct Row {
        const char* name;
        FileSystem kind;
        bool file_there;  // the other drive holds a project file of that name
    };
    const Row rows[] = {
        {"FUSE FAT after FUSE FAT", FileSystem::fat, false},
        {"FUSE FAT after FUSE FAT, a file of that name there", FileSystem::fat, true},
        {"tmpfs after tmpfs", FileSystem::tmpfs, false},
        {"tmpfs after tmpfs, a file of that name there", FileSystem::tmpfs, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestFolder temp;
        MountedDrive drive(row.kind, temp.path());
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path saved = drive.root() / "P.quorvelle";
        const std::string file = "\"" + saved.string() + "\"";
        const fs::path data = temp.path() / "data";
        Core core(temp, data);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto call = calls_to(core);
        ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
        ASSERT_EQ(call("project.rename", {{"name", "V1"}}).status, 200);
        struct stat first {};
        ASSERT_EQ(::stat(drive.root().c_str(), &first), 0);
        const pid_t server = drive.server();
        ASSERT_EQ(run("umount " + quoted(drive.root())), 0);

        // The other drive, mounted at the same place.
        const fs::path other_image = temp.path() / "other.img";
        if (row.kind == FileSystem::fat) {
            ASSERT_EQ(run("truncate -s 16M " + quoted(other_image) + " && mkfs.vfat " + quoted(other_image) +
                          " >/dev/null 2>&1"),
                      0);
            if (server > 0) {
                ASSERT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }, std::chrono::seconds(30)));
            }
            ASSERT_EQ(run("fusefat -o rw+ " + quoted(other_image) + " " + quoted(drive.root()) + " >/dev/null 2>&1"), 0);
        } else {
            ASSERT_EQ(run("mount -t tmpfs -o size=8m tmpfs " + quoted(drive.root())), 0);
        }
        struct stat second {};
        ASSERT_EQ(::stat(drive.root().c_str(), &second), 0);
        std::cout << row.name << ": device " << first.st_dev << " then " << second.st_dev << "\n";
        std::string theirs;
        if (row.file_there) {
            model::Project project = model::Project::make_default();
            project.name = "Theirs";
            theirs = model::encode_file(project);
            std::ofstream(saved, std::ios::binary) << theirs;
        }
        auto answer = call("project.rename", {{"name", "V2"}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body.value("savedFileNotice", ""),
                  file + " cannot be reached now (another drive is mounted where the drive that held \"" +
                      drive.root().string() +
                      "\" was), so edits are kept in the autosave; they are written to it once it is back as "
                      "Quorvelle left it, or save the project to a path to keep them.");
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V2");
        if (row.file_there) {
            EXPECT_EQ(read_file(saved), theirs) << "the other drive's file was written over";
        } else {
            EXPECT_EQ(names_in(drive.root()), std::vector<std::string>{}) << "the other drive got the project";
        }
        ASSERT_EQ(run("umount " + quoted(drive.root())), 0);
        if (row.kind != FileSystem::fat) continue;  // a tmpfs comes back empty: no drive to go back to
        const pid_t other_server = drive.server();
        if (other_server > 0) {
            ASSERT_TRUE(eventually([&] { return ::kill(other_server, 0) != 0; }, std::chrono::seconds(30)));
        }
        ASSERT_TRUE(drive.mount_again(-1)) << "the first drive could not be mounted again";
        EXPECT_EQ(name_in_file(saved), "V1") << "the first drive changed while it was away";
        auto back = call("project.rename", {{"name", "V3"}});
        ASSERT_EQ(back.status, 200) << back.body;
        if (came_back_as_another(drive.root(), first)) {
            EXPECT_TRUE(back.body.contains("savedFileNotice")) << back.body;
            EXPECT_EQ(name_in_file(saved), "V1") << "written to a drive it could not tell for its own";
            continue;
        }
        EXPECT_FALSE(back.body.contains("savedFileNotice")) << back.body;
        EXPECT_EQ(name_in_file(saved), "V3");
    }
}

// Ends the core as a stop of the system would (SIGTERM, its orderly shutdown) or a kill.
enum class Stop { sigterm, kill };
const char* name_of(Stop stop) { return stop == Stop::sigterm ? "SIGTERM" : "kill -9"; }
void stop_core(Core& core, Stop stop) {
    ::kill(core.process.pid(), stop == Stop::sigterm ? SIGTERM : SIGKILL);
    core.process.wait_exit();
}

// The notice of a start that found another drive where the saved file's drive was.
std::string another_drive_at_start(const fs::path& saved, const fs::path& root) {
    return "The project is no longer saved to \"" + saved.string() +
           "\" because the file cannot be read (another drive is mounted where the drive that held \"" + root.string() +
           "\" was); save the project to a path to keep what is shown here.";
}

// A late write (edits answered while the drive was stopped) places the revision it began
// with and the core stops right after the rename, before the write is told (held there by the core's
// own hook), with a newer edit answered meanwhile: the next start finds the file holding
// what the core placed there, comes back to it and writes the newest there.
TEST_P(SavedFileOnAHungDrive, AStopRightAfterALateWritePlacedItComesBackToTheFile) {
    for (const Stop stop : {Stop::sigterm, Stop::kill}) {
        SCOPED_TRACE(name_of(stop));
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path hold = temp.path() / "hold";
        const fs::path held = temp.path() / "hold.held";
        {
            Core core(temp, data,
                      hung.env({{"QUORVELLE_TEST_HOLD_AT", "settling"}, {"QUORVELLE_TEST_HOLD_FILE", hold.string()}}));
            ASSERT_TRUE(core.process.started()) << core.process.error_output();
            auto call = calls_to(core);
            ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
            ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
            ASSERT_EQ(call("project.rename", {{"name", "V1"}}).status, 200);
            {
                StoppedServer stopped(drive);
                ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
                for (const std::string name : {"V2", "V3"}) {
                    auto answer = call("project.rename", {{"name", name}});
                    ASSERT_EQ(answer.status, 200) << answer.body;
                    EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
                }
                std::ofstream(hold).flush();
            }
            ASSERT_TRUE(eventually([&] { return fs::exists(held); }, std::chrono::seconds(30))) << "never held";
            auto newer = call("project.rename", {{"name", "V4"}});
            ASSERT_EQ(newer.status, 200) << newer.body;
            stop_core(core, stop);
        }
        // The write under way when the drive stopped placed the revision it began with.
        ASSERT_EQ(name_in_file(saved), "V2") << "the late write did not place its revision";
        Core again(temp, data, hung.env());
        ASSERT_TRUE(again.process.started()) << again.process.error_output();
        auto shown = again.process.call("project.get");
        std::cout << name_of(GetParam()) << ", " << name_of(stop) << " right after the late write's rename: path "
                  << shown.body["projectPath"] << ", notice \"" << shown.body.value("savedFileNotice", "") << "\"\n";
        EXPECT_EQ(shown.body["projectPath"], saved.string()) << shown.body;
        EXPECT_FALSE(shown.body.contains("savedFileNotice")) << shown.body;
        EXPECT_EQ(name_in_file(saved), "V4");
        EXPECT_EQ(read_file(saved), read_file(data / "autosave.quorvelle"));
    }
}

// A backup put back over the saved file while the core was down, after a late write (the
// drive stopped during an edit) and a later normal write: the start does not come back to
// the file, leaves it as it is and says what it holds.
TEST_P(SavedFileOnAHungDrive, ABackupPutBackAfterALateAndANormalWriteIsNotWrittenOver) {
    for (const Stop stop : {Stop::sigterm, Stop::kill}) {
        SCOPED_TRACE(name_of(stop));
        HungDrive hung(GetParam());
        auto& [temp, drive, saved, data, bound, file, waiting] = hung;
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path backup = temp.path() / "backup.quorvelle";
        {
            Core core(temp, data, hung.env());
            ASSERT_TRUE(core.process.started()) << core.process.error_output();
            auto call = calls_to(core);
            ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
            ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
            {
                StoppedServer stopped(drive);
                ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
                auto answer = call("project.rename", {{"name", "V1"}});
                ASSERT_EQ(answer.status, 200) << answer.body;
                EXPECT_EQ(answer.body.value("savedFileNotice", ""), waiting);
            }
            ASSERT_TRUE(eventually([&] { return !call("project.get").body.contains("savedFileNotice"); },
                                   std::chrono::seconds(30)))
                << "the late write did not land";
            ASSERT_EQ(name_in_file(saved), "V1");
            fs::copy_file(saved, backup);
            auto normal = call("project.rename", {{"name", "V2"}});
            ASSERT_EQ(normal.status, 200) << normal.body;
            EXPECT_FALSE(normal.body.contains("savedFileNotice")) << normal.body;
            ASSERT_EQ(name_in_file(saved), "V2");
            stop_core(core, stop);
        }
        ASSERT_EQ(run("cp " + quoted(backup) + " " + quoted(saved)), 0);
        Core again(temp, data, hung.env());
        ASSERT_TRUE(again.process.started()) << again.process.error_output();
        auto shown = again.process.call("project.get");
        std::cout << name_of(GetParam()) << ", " << name_of(stop) << ", backup put back: path "
                  << shown.body["projectPath"] << ", notice \"" << shown.body.value("savedFileNotice", "") << "\"\n";
        EXPECT_TRUE(shown.body["projectPath"].is_null()) << shown.body;
        const auto revision = shown.body["project"]["revision"].get<std::uint64_t>();
        EXPECT_EQ(shown.body.value("savedFileNotice", ""),
                  "The project is no longer saved to " + file + " because the file holds revision " +
                      std::to_string(revision - 1) + " of this project, and the edits up to revision " +
                      std::to_string(revision) +
                      " shown here reached only the autosave (the file could not be written then, or it was put back "
                      "from a copy); save the project to a path to keep what is shown here, or open the file to see "
                      "what it holds.");
        EXPECT_EQ(read_file(saved), read_file(backup)) << "the backup was written over";
    }
}

// Another drive mounted where the saved file's drive was while the core was down (FUSE
// FAT after FUSE FAT: no id of their own, the device number handed out again), holding a
// copy of the file's bytes or another project under its name, with the core behind (an
// edit answered while the drive was stopped) or not: the start does not come back to it,
// says another drive is mounted there, and writes nothing onto it, then or with an edit. A
// copy that kept the file's times (cp -p) cannot be told from the drive plugged back: what
// the start makes of it is printed.
TEST(SavedFileSwappedWhileDown, AnotherDriveHoldingACopyIsNotTakenForTheFile) {
    enum class Copy { plain, times_kept, another_project };
    struct Row {
        const char* name;
        Copy copy;
        bool behind;
    };
    const Row rows[] = {
        {"cp", Copy::plain, false},
        {"cp, the core behind", Copy::plain, true},
        {"another project of that name", Copy::another_project, false},
        {"cp -p", Copy::times_kept, false},
        {"cp -p, the core behind", Copy::times_kept, true},
    };
    // cp -p as far as FAT goes: it keeps no owner or mode, which cp -p would fail to set there.
    const char* keeping_times = "cp --preserve=timestamps ";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestFolder temp;
        MountedDrive drive(FileSystem::fat, temp.path());
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path saved = drive.root() / "P.quorvelle";
        const fs::path data = temp.path() / "data";
        const std::map<std::string, std::string> env{
            {"QUORVELLE_TEST_DRIVE_BOUND_MS", std::to_string(test_support::hang_bound(std::chrono::seconds(1)).count())}};
        {
            Core core(temp, data, env);
            ASSERT_TRUE(core.process.started()) << core.process.error_output();
            auto call = calls_to(core);
            ASSERT_EQ(call("project.new", {{"name", "V0"}}).status, 200);
            ASSERT_EQ(call("project.save", {{"path", saved.string()}}).status, 200);
            ASSERT_EQ(call("project.rename", {{"name", "V1"}}).status, 200);
            if (row.behind) {
                StoppedServer stopped(drive);
                ASSERT_TRUE(stopped.stopped()) << stopped.why_not();
                ASSERT_EQ(call("project.rename", {{"name", "V2"}}).status, 200);
                stop_core(core, Stop::kill);
            } else {
                stop_core(core, Stop::kill);
            }
        }
        ASSERT_EQ(name_in_file(saved), "V1");
        const fs::path copy = temp.path() / "copy.quorvelle";
        if (row.copy == Copy::another_project) {
            model::Project theirs = model::Project::make_default();
            theirs.name = "Theirs";
            std::ofstream(copy, std::ios::binary) << model::encode_file(theirs);
        } else {
            // A copy made at another time: past FAT's two-second step of the file's time.
            struct stat original {};
            ASSERT_EQ(::stat(saved.c_str(), &original), 0);
            if (row.copy == Copy::plain) {
                ASSERT_TRUE(eventually([&] { return ::time(nullptr) >= original.st_mtime + 3; }, std::chrono::seconds(10)));
            }
            ASSERT_EQ(run(std::string(row.copy == Copy::times_kept ? keeping_times : "cp ") + quoted(saved) + " " +
                          quoted(copy)),
                      0);
        }
        const pid_t server = drive.server();
        ASSERT_EQ(run("umount " + quoted(drive.root())), 0);
        if (server > 0) {
            ASSERT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }, std::chrono::seconds(30)));
        }
        const fs::path other_image = temp.path() / "other.img";
        ASSERT_EQ(run("truncate -s 16M " + quoted(other_image) + " && mkfs.vfat " + quoted(other_image) + " >/dev/null 2>&1"),
                  0);
        ASSERT_EQ(run("fusefat -o rw+ " + quoted(other_image) + " " + quoted(drive.root()) + " >/dev/null 2>&1"), 0);
        ASSERT_EQ(run(std::string(row.copy == Copy::times_kept ? keeping_times : "cp ") + quoted(copy) + " " +
                      quoted(saved)),
                  0);
        const std::string theirs = read_file(saved);

        Core again(temp, data, env);
        ASSERT_TRUE(again.process.started()) << again.process.error_output();
        auto call = calls_to(again);
        auto shown = call("project.get");
        std::cout << row.name << ": path " << shown.body["projectPath"] << ", notice \""
                  << shown.body.value("savedFileNotice", "") << "\"\n";
        auto edit = call("project.rename", {{"name", "V3"}});
        ASSERT_EQ(edit.status, 200) << edit.body;
        if (row.copy == Copy::times_kept) {
            std::cout << row.name << ": the other drive's file "
                      << (read_file(saved) == theirs ? "was left as it was" : "took the edit") << "\n";
            continue;
        }
        EXPECT_TRUE(shown.body["projectPath"].is_null()) << shown.body;
        EXPECT_EQ(shown.body.value("savedFileNotice", ""), another_drive_at_start(saved, drive.root()));
        EXPECT_EQ(read_file(saved), theirs) << "the other drive's file was written";
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V3");
    }
}

// A tmpfs mounted anew where the saved file's tmpfs was (the same device number, another
// id of its own), holding a copy that kept the file's times (cp -p), while the core runs
// or while it is down: it is another drive whatever the copy holds, and nothing is
// written onto it.
TEST(SavedFileOnANewTmpfs, ACopyThatKeptItsTimesIsAnotherDrivesFile) {
    for (const bool down : {false, true}) {
        SCOPED_TRACE(down ? "swapped while the core was down" : "swapped while the core runs");
        TestFolder temp;
        MountedDrive drive(FileSystem::tmpfs, temp.path());
        if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
        const fs::path saved = drive.root() / "P.quorvelle";
        const std::string file = "\"" + saved.string() + "\"";
        const fs::path data = temp.path() / "data";
        std::optional<Core> core;
        core.emplace(temp, data);
        ASSERT_TRUE(core->process.started()) << core->process.error_output();
        ASSERT_EQ(core->process.call("project.new", {{"name", "V0"}}).status, 200);
        ASSERT_EQ(core->process.call("project.save", {{"path", saved.string()}}).status, 200);
        ASSERT_EQ(core->process.call("project.rename", {{"name", "V1"}}).status, 200);
        if (down) {
            stop_core(*core, Stop::kill);
            core.reset();
        }
        const fs::path copy = temp.path() / "copy.quorvelle";
        struct stat first {};
        ASSERT_EQ(::stat(drive.root().c_str(), &first), 0);
        ASSERT_EQ(run("cp -p " + quoted(saved) + " " + quoted(copy)), 0);
        ASSERT_EQ(run("umount " + quoted(drive.root())), 0);
        ASSERT_EQ(run("mount -t tmpfs -o size=8m tmpfs " + quoted(drive.root())), 0);
        ASSERT_EQ(run("cp -p " + quoted(copy) + " " + quoted(saved)), 0);
        struct stat second {};
        ASSERT_EQ(::stat(drive.root().c_str(), &second), 0);
        std::cout << "tmpfs device " << first.st_dev << " then " << second.st_dev << "\n";
        const std::string theirs = read_file(saved);
        if (down) {
            core.emplace(temp, data);
            ASSERT_TRUE(core->process.started()) << core->process.error_output();
            auto shown = core->process.call("project.get");
            EXPECT_TRUE(shown.body["projectPath"].is_null()) << shown.body;
            EXPECT_EQ(shown.body.value("savedFileNotice", ""), another_drive_at_start(saved, drive.root()));
        }
        auto edit = core->process.call("project.rename", {{"name", "V2"}});
        ASSERT_EQ(edit.status, 200) << edit.body;
        std::cout << (down ? "down" : "running") << ": notice \"" << edit.body.value("savedFileNotice", "") << "\"\n";
        if (!down) {
            EXPECT_EQ(edit.body.value("savedFileNotice", ""),
                      file + " cannot be reached now (another drive is mounted where the drive that held \"" +
                          drive.root().string() +
                          "\" was), so edits are kept in the autosave; they are written to it once it is back as "
                          "Quorvelle left it, or save the project to a path to keep them.");
        }
        EXPECT_EQ(read_file(saved), theirs) << "the new tmpfs's copy was written over";
        EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "V2");
    }
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, SavedFileOnAHungDrive, ::testing::Values(FileSystem::exfat, FileSystem::fat),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return name_of(info.param); });

}  // namespace
}  // namespace quorvelle::test
