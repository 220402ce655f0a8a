// Where a saved file stands against what the core last wrote there: the one answer that
// edits, saves and takes go by.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "engine/saved_path.h"
#include "model/project.h"
#include "support/test_folder.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;
using test_support::TestFolder;
using Kind = SavedFileStanding::Kind;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::trunc) << bytes; }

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
                ++known.drive->device;
                break;
            case Then::folder_gone: fs::remove_all(folder); break;
            case Then::folder_gone_with_its_drive:
                fs::remove_all(folder);
                ++known.drive->device;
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
