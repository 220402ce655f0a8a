// Where a saved file stands against what the core last wrote there: the one answer that
// edits, saves and takes go by.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/utf8.h"
#include "engine/saved_file/saved_path.h"
#include "model/project.h"
#include "support/test_folder.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;
using test_support::TestFolder;
using Kind = SavedFileStanding::Kind;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::trunc) << bytes; }

// Makes `drive` one that is not mounted now: another device, mounted elsewhere, with
// another mount and file system id (where those are known).
void another_drive(FolderDrive& drive) {
    ++drive.device;
    if (!drive.mount.empty()) drive.mount = "/a-drive-not-mounted /";
    if (drive.mount_id != 0) ++drive.mount_id;
    if (drive.file_system != 0) ++drive.file_system;
}

TEST(SavedFileStanding, TellsWhatTheFileHoldsAndWhyItCannotBeWritten) {
    enum class Then {
        left_alone,
        permissions_changed,  // the change time moves, the bytes stay the core's
        rewritten,
        made_read_only,
        emptied,
        deleted,
        deleted_on_another_drive,  // a bare mount point: the folder is there, on another device
        folder_gone,
        folder_gone_with_its_drive,
        through_a_link,
    };
    struct Case {
        Then then;
        Kind kind;
        std::string reason;  // with FOLDER and FILE for the paths
    };
    const Case cases[] = {
        {Then::left_alone, Kind::holds, ""},
        {Then::permissions_changed, Kind::holds, ""},
        {Then::rewritten, Kind::changed_outside, ""},
        {Then::made_read_only, Kind::read_only, ""},
        {Then::emptied, Kind::out_of_reach, "FILE does not read as a project now (it may be being written, copied back or synced)"},
        {Then::deleted, Kind::gone, ""},
        {Then::deleted_on_another_drive, Kind::out_of_reach, "the drive that held FOLDER is not mounted"},
        {Then::folder_gone, Kind::out_of_reach, "FOLDER is not there"},
        {Then::folder_gone_with_its_drive, Kind::out_of_reach, "the drive that held FOLDER is not mounted"},
        {Then::through_a_link, Kind::holds, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(c.then));
        TestFolder temp;
        const fs::path folder = temp.path() / "projects";
        const fs::path file = folder / "P.quorvelle";
        fs::create_directories(folder);
        const std::string bytes = model::encode_file(model::Project::make_default());
        write(file, bytes);
        SavedKnown known{stamp_of(file), digest_of(bytes), folder_drive(file)};
        ASSERT_TRUE(known.stamp && known.drive);
        std::string path = file.string();
        switch (c.then) {
            case Then::left_alone: break;
            case Then::permissions_changed: fs::permissions(file, fs::perms::group_write, fs::perm_options::add); break;
            case Then::rewritten: write(file, model::encode_file(model::Project::make_default())); break;
            case Then::made_read_only: fs::permissions(file, fs::perms::owner_read); break;
            case Then::emptied: write(file, ""); break;
            case Then::deleted: fs::remove(file); break;
            case Then::deleted_on_another_drive:
                fs::remove(file);
                another_drive(*known.drive);
                break;
            case Then::folder_gone: fs::remove_all(folder); break;
            case Then::folder_gone_with_its_drive:
                fs::remove_all(folder);
                another_drive(*known.drive);
                break;
            case Then::through_a_link:
                fs::create_symlink(fs::path("projects") / "P.quorvelle", temp.path() / "link.quorvelle");
                path = (temp.path() / "link.quorvelle").string();
                break;
        }
        const auto standing = saved_file_standing(path, known);
        EXPECT_EQ(standing.kind, c.kind);
        std::string reason = c.reason;
        for (auto [name, value] : {std::pair{std::string("FOLDER"), folder}, std::pair{std::string("FILE"), file}}) {
            if (auto at = reason.find(name); at != std::string::npos)
                reason.replace(at, name.size(), utf8::quoted(value.string()));
        }
        EXPECT_EQ(standing.reason, reason);
        if (c.kind == Kind::holds) {
            // What a replacement is to expect: the file there now.
            ASSERT_TRUE(standing.now);
            EXPECT_EQ(*standing.now, *stamp_of(file));
        }
    }
}

// Why a file could not be written, told from the folder and the file as they stand, and
// the advice that goes with it: permission is advised only where the folder refuses the
// core's user, never for a drive or a file that would refuse anyone. Looked at as an
// ordinary user (the test's own, or "nobody" when the test runs as root, whom
// permissions do not stop).
TEST(SavedFileStanding, TellsWhyAFileCannotBeWrittenAndWhatToDo) {
    enum class Folder { writable, shut, sticky_of_another };
    struct Case {
        Folder folder;
        SavedFileStanding::Cause cause;
        std::string advice;  // the kept-out notice after "cannot be written"
    };
    using Cause = SavedFileStanding::Cause;
    const Case cases[] = {
        {Folder::writable, Cause::other,
         " (Input/output error (os error 5)), so edits are kept in the autosave; save the project to a path to keep "
         "them."},
        {Folder::shut, Cause::no_permission,
         " because its folder does not let Quorvelle replace it (Input/output error (os error 5)), so edits are kept "
         "in the autosave; allow writing there, or save the project to a path to keep them."},
        {Folder::sticky_of_another, Cause::no_permission,
         " because its folder does not let Quorvelle replace it (Input/output error (os error 5)), so edits are kept "
         "in the autosave; allow writing there, or save the project to a path to keep them."},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "folder " << static_cast<int>(c.folder));
        // A folder of another user with a file of theirs: only root can make one.
        if (c.folder == Folder::sticky_of_another && !root) continue;
        TestFolder temp;
        fs::permissions(temp.path(), fs::perms::all, fs::perm_options::add);
        const fs::path folder = temp.path() / "projects";
        const fs::path file = folder / "P.quorvelle";
        fs::create_directories(folder);
        write(file, model::encode_file(model::Project::make_default()));
        fs::permissions(file, fs::perms::all, fs::perm_options::add);
        if (c.folder == Folder::shut) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
        if (c.folder == Folder::shut && root) fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
        if (c.folder == Folder::sticky_of_another) fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
        if (c.folder == Folder::writable) fs::permissions(folder, fs::perms::all);
        // The standing as the core's user sees it: here, or in a child that became nobody.
        auto look = [&] { return unwritable_standing(file.string(), "Input/output error (os error 5)", 100); };
        Cause cause = Cause::other;
        std::string notice;
        if (!root) {
            const auto standing = look();
            cause = standing.cause;
            notice = kept_out_sentence(file.string(), standing);
        } else {
            int pipe_ends[2];
            ASSERT_EQ(::pipe(pipe_ends), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(pipe_ends[0]);
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
                const auto standing = look();
                const std::string text = kept_out_sentence(file.string(), standing);
                if (::write(pipe_ends[1], text.data(), text.size()) < 0) ::_exit(98);
                ::_exit(static_cast<int>(standing.cause));
            }
            ::close(pipe_ends[1]);
            char buffer[1024];
            ssize_t n;
            while ((n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) notice.append(buffer, static_cast<std::size_t>(n));
            ::close(pipe_ends[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_LT(WEXITSTATUS(status), 90) << "the child could not become nobody";
            cause = static_cast<Cause>(WEXITSTATUS(status));
        }
        EXPECT_EQ(cause, c.cause);
        EXPECT_EQ(notice, utf8::quoted(file.string()) + " cannot be written" + c.advice);
    }
}

// Two looks at a folder's drive: the same drive, or surely another by the file systems' own
// ids (which no file found there can vouch for).
TEST(FolderDrive, IsTheSameDriveOnlyWhereItsIdsAndItsDeviceAgree) {
    struct Case {
        const char* name;
        FolderDrive recorded;
        FolderDrive now;
        bool same;
        bool surely_other;
    };
    const Case cases[] = {
        {"the very mount", {8, "/m /", 40, 7}, {8, "/m /", 40, 7}, true, false},
        {"ext4 mounted again (the same id and device, a new mount)", {8, "/m /", 40, 7}, {8, "/m /", 41, 7}, true,
         false},
        {"a new tmpfs at the place (a recycled device, another id)", {48, "/m /", 40, 7}, {48, "/m /", 41, 9}, false,
         true},
        {"an overlay without a uuid where ext4 was (its upper layer's id)", {8, "/m /", 40, 7}, {60, "/m /", 41, 7},
         false, false},
        {"another FUSE drive at a recycled device", {48, "/m /", 40, 0}, {48, "/m /", 41, 0}, false, false},
        {"a FUSE drive where the kernel gives no mount ids", {48, "/m /", 0, 0}, {48, "/m /", 0, 0}, true, false},
        {"a bare mount point left by a bind mount", {8, "/m /p", 40, 7}, {8, "/ /", 1, 7}, false, false},
        {"ids known on one side only", {48, "/m /", 40, 7}, {48, "/m /", 41, 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.now.same_as(c.recorded), c.same);
        EXPECT_EQ(c.recorded.same_as(c.now), c.same);
        EXPECT_EQ(c.now.surely_other_than(c.recorded), c.surely_other);
    }
}

// What a restart comes back to: the saved file only where it lies on the recorded drive (or
// on one mounted anew there that holds it exactly as the core left it, never another file
// system by its own id) and holds what the autosave holds or what the core last wrote there
// (the record's digest, or bytes a stop caught a write placing that are not later than the
// autosave). A backup put back after a later write, or a copy on another drive, is not
// taken, and the notice says why.
TEST(RestoredPath, ComesBackOnlyToTheFileTheCoreLastWroteOnItsOwnDrive) {
    enum class Drive {
        recorded,
        mounted_anew,         // another mount at the place, no file-system ids (FUSE)
        other_file_system,    // another file-system id (a new tmpfs)
        after_another_boot,   // the same mount id, from another run of the system
    };
    struct Case {
        const char* name;
        int file;            // the revision the file holds (4: one later than the autosave)
        int recorded;        // the revision whose digest the record keeps
        int staged;          // the revision a stop caught a write placing; 0: none
        Drive drive;
        bool times_kept;     // the file's stamp as recorded (a drive plugged back, or cp -p)
        bool back;
        bool behind;
        std::string notice;  // with FILE and FOLDER for the paths
    };
    const std::string another_drive_there =
        "The project is no longer saved to FILE because the file cannot be read (another drive is mounted where the "
        "drive that held FOLDER was); save the project to a path to keep what is shown here.";
    const Case cases[] = {
        {"in step", 3, 3, 0, Drive::recorded, true, true, false, ""},
        {"behind the autosave", 2, 2, 0, Drive::recorded, true, true, true, ""},
        {"a backup put back after a later write", 2, 3, 0, Drive::recorded, true, false, false,
         "The project is no longer saved to FILE because the file holds revision 2 of this project, and the edits up "
         "to revision 3 shown here reached only the autosave (the file could not be written then, or it was put back "
         "from a copy); save the project to a path to keep what is shown here, or open the file to see what it holds."},
        {"placed by a write a stop caught", 2, 1, 2, Drive::recorded, false, true, true, ""},
        {"placed by a write a stop caught before its autosave", 4, 3, 4, Drive::recorded, false, false, false,
         "The project is no longer saved to FILE because the file holds revision 4 of this project, later than "
         "revision 3 shown here (Quorvelle stopped between writing the file and its autosave); save the project to a "
         "path to keep what is shown here, or open the file to see what it holds."},
        {"a drive plugged back, the file as left", 3, 3, 0, Drive::mounted_anew, true, true, false, ""},
        {"a drive plugged back, behind", 2, 2, 0, Drive::mounted_anew, true, true, true, ""},
        {"another drive with a copy made at another time", 3, 3, 0, Drive::mounted_anew, false, false, false,
         another_drive_there},
        {"another drive with a copy, the core behind", 2, 2, 0, Drive::mounted_anew, false, false, false,
         another_drive_there},
        {"another file system with a copy that kept its times", 3, 3, 0, Drive::other_file_system, true, false, false,
         another_drive_there},
        {"another run of the system, a copy made at another time", 3, 3, 0, Drive::after_another_boot, false, false,
         false, another_drive_there},
        {"another run of the system, the file as left", 3, 3, 0, Drive::after_another_boot, true, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        const fs::path file = folder / "P.quorvelle";
        fs::create_directories(data);
        fs::create_directories(folder);
        model::Project project = model::Project::make_default();
        auto bytes_of = [&](int revision) {
            model::Project at = project;
            at.revision = static_cast<std::uint64_t>(revision);
            at.name = "V" + std::to_string(revision);
            return model::encode_file(at);
        };
        project.revision = 3;
        project.name = "V3";
        const std::string autosave = model::encode_file(project);
        write(file, bytes_of(c.file));
        auto drive = folder_drive(file);
        auto stamp = stamp_of(file);
        ASSERT_TRUE(drive && stamp);
        if (c.drive == Drive::other_file_system && drive->file_system == 0)
            GTEST_SKIP() << "the test folder's file system has no id of its own";
        switch (c.drive) {
            case Drive::recorded: break;
            case Drive::mounted_anew:
                drive->file_system = 0;
                if (drive->mount_id != 0) ++drive->mount_id;
                else ++drive->device;
                break;
            case Drive::other_file_system: ++drive->file_system; break;
            case Drive::after_another_boot: drive->file_system = 0; break;
        }
        if (!c.times_kept) stamp->modified_ns -= 3'000'000'000;
        ASSERT_TRUE(remember_saved_path(data, project.id, file.string(),
                                        SavedKnown{stamp, digest_of(bytes_of(c.recorded)), drive}));
        if (c.drive == Drive::after_another_boot) {
            auto record = nlohmann::json::parse(read_file(data / saved_path_name).value());
            if (!record.contains("savedBoot")) GTEST_SKIP() << "the kernel gives no unique mount ids here";
            record["savedBoot"] = "another run";
            write(data / saved_path_name, record.dump());
        }
        std::vector<StagedWrite> staged;
        if (c.staged != 0) staged.push_back({file, digest_of(bytes_of(c.staged))});
        const RestoredPath back = restore_saved_path(data, project, autosave, staged);
        EXPECT_EQ(back.path.has_value(), c.back) << back.notice.value_or("");
        EXPECT_EQ(back.behind, c.behind);
        std::string notice = c.notice;
        for (auto [name, value] : {std::pair{std::string("FOLDER"), folder}, std::pair{std::string("FILE"), file}}) {
            if (auto at = notice.find(name); at != std::string::npos)
                notice.replace(at, name.size(), utf8::quoted(value.string()));
        }
        EXPECT_EQ(back.notice.value_or(""), notice);
        EXPECT_EQ(read_file(file).value_or(""), bytes_of(c.file)) << "a look wrote the file";
    }
}

// A take's own file: a file that does not read as a project (half-written, being copied
// back) and a path remembered without its folder may still come back; another project
// there cannot.
TEST(ProjectFileReach, WaitsForWhatMayComeBack) {
    TestFolder temp;
    const fs::path file = temp.path() / "P.quorvelle";
    model::Project project = model::Project::make_default();
    write(file, model::encode_file(project));
    EXPECT_EQ(project_file_reach(file, project.id, std::nullopt).kind, ProjectFileReach::Kind::holds);
    write(file, "{\"schemaVersion\": 5, \"id\": \"");
    EXPECT_EQ(project_file_reach(file, project.id, std::nullopt).kind, ProjectFileReach::Kind::may_come_back);
    write(file, "");
    EXPECT_EQ(project_file_reach(file, project.id, std::nullopt).kind, ProjectFileReach::Kind::may_come_back);
    write(file, model::encode_file(model::Project::make_default()));
    EXPECT_EQ(project_file_reach(file, project.id, std::nullopt).kind, ProjectFileReach::Kind::gone);
    const auto relative = project_file_reach("P.quorvelle", project.id, std::nullopt);
    EXPECT_EQ(relative.kind, ProjectFileReach::Kind::may_come_back);
    EXPECT_EQ(relative.reason, "the path \"P.quorvelle\" was remembered without its folder");
}

}  // namespace
}  // namespace quorvelle::engine
