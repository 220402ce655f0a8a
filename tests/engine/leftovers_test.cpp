// What a stopped write leaves beside a saved file, and what the core may remove of it:
// only what its records show is its own; another program's file is kept in sight.
#include "engine/saved_file/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "engine/app_state.h"
#include "engine/saved_file/saved_path.h"
#include "export/publish_record.h"
#include "support/test_folder.h"

namespace quorvelle::engine {
namespace {

namespace fs = std::filesystem;
using test_support::TestFolder;

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::trunc) << bytes; }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::optional<FileStamp> stamp_at_path(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd ? stamp_of_descriptor(fd.get()) : std::nullopt;
}

// The record a killed core leaves: made as a running write makes it, then kept on disk
// past the end of the record object, as a kill before that end keeps it.
fs::path record_left_by_a_kill(const fs::path& data, StagingRecord record) {
    fs::path kept;
    for (const auto& entry : fs::directory_iterator(data / "staging"))
        if (read(entry.path()).find(record.name()) != std::string::npos) kept = entry.path();
    const std::string text = read(kept);
    { StagingRecord dropped = std::move(record); }
    write(kept, text);
    return kept;
}

// After a kill at each moment of a saved file's write, the next clean-up removes the
// staging file and what it replaced only where the record shows they are the core's:
// the file made under the recorded name (noted or not yet), the core's own previous
// revision that an exchange put there, the hidden second name of a file a save-as
// replaced. A file another program put there is kept under a visible name and given back.
TEST(StagedLeftovers, OnlyWhatTheRecordsShowIsTheCoresGoes) {
    enum class Left { made_not_noted, made_and_noted, swapped_with_the_cores, swapped_with_anothers,
                      previous_after_the_rename, previous_before_the_rename };
    struct Case {
        Left left;
        bool kept_visible;
    };
    const Case cases[] = {
        {Left::made_not_noted, false},        {Left::made_and_noted, false},
        {Left::swapped_with_the_cores, false}, {Left::swapped_with_anothers, true},
        {Left::previous_after_the_rename, false}, {Left::previous_before_the_rename, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.left));
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        const fs::path saved = folder / "P.quorvelle";
        fs::create_directories(folder);
        write(saved, "revision 1");
        auto record = StagingRecord::make(data, saved, digest_of("revision 1"));
        ASSERT_TRUE(record) << record.error();
        const fs::path staging = folder / record->name();
        const fs::path previous = folder / previous_name_for(record->name());
        std::string user_bytes = "revision 1";
        switch (c.left) {
            case Left::made_not_noted: write(staging, "revision"); break;  // cut short
            case Left::made_and_noted:
                write(staging, "revision 2");
                ASSERT_TRUE(record->note_made(stamp_at_path(staging)));
                break;
            case Left::swapped_with_the_cores:
            case Left::swapped_with_anothers:
                write(staging, "revision 2");
                ASSERT_TRUE(record->note_made(stamp_at_path(staging)));
                if (c.left == Left::swapped_with_anothers) {
                    write(saved, "another program's");
                    user_bytes = "another program's";
                }
                ASSERT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, saved.c_str(), RENAME_EXCHANGE), 0);
                break;
            case Left::previous_after_the_rename:
            case Left::previous_before_the_rename:
                write(staging, "revision 2");
                ASSERT_TRUE(record->note_made(stamp_at_path(staging)));
                fs::create_hard_link(saved, previous);
                if (c.left == Left::previous_after_the_rename) fs::rename(staging, saved);
                break;
        }
        const auto saved_bytes = read(saved);
        record_left_by_a_kill(data, std::move(*record));
        const auto kept = clear_staged_leftovers(data);
        std::set<std::string> expected{"P.quorvelle"};
        if (c.kept_visible) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].parent_path(), folder);
            EXPECT_EQ(read(kept[0]), user_bytes);
            EXPECT_TRUE(kept[0].filename().string().starts_with("P (changed outside, ")) << kept[0];
            expected.insert(kept[0].filename().string());
        } else {
            EXPECT_TRUE(kept.empty());
        }
        EXPECT_EQ(names_in(folder), expected);
        EXPECT_EQ(read(saved), saved_bytes);
        EXPECT_TRUE(names_in(data / "staging").empty());
    }
}

// A running write's record is never swept; a record whose folder cannot be reached waits
// for it, and the files go once it is back. The notice names every file kept.
TEST(StagedLeftovers, RunningWritesAndFoldersAwayWait) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path folder = temp.path() / "projects";
    fs::create_directories(folder);
    auto running = StagingRecord::make(data, folder / "P.quorvelle", "");
    ASSERT_TRUE(running) << running.error();
    write(folder / running->name(), "being written");
    EXPECT_TRUE(clear_staged_leftovers(data).empty());
    EXPECT_TRUE(fs::exists(folder / running->name()));

    auto left = StagingRecord::make(data, folder / "Q.quorvelle", "");
    ASSERT_TRUE(left);
    const fs::path staged = folder / left->name();
    write(staged, "torn");
    const fs::path record = record_left_by_a_kill(data, std::move(*left));
    fs::rename(folder, temp.path() / "away");
    EXPECT_TRUE(clear_staged_leftovers(data).empty());
    EXPECT_TRUE(fs::exists(record));
    fs::rename(temp.path() / "away", folder);
    EXPECT_TRUE(clear_staged_leftovers(data).empty());
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(folder / running->name()));

    EXPECT_EQ(set_aside_notice({"/p/A (changed outside, x).quorvelle", "/p/B (changed outside, y).quorvelle"}),
              "Quorvelle stopped while it wrote a saved project and found a file another program had put in its "
              "place, now kept as \"/p/A (changed outside, x).quorvelle\" and \"/p/B (changed outside, "
              "y).quorvelle\"; open them to see what they hold.");
}


// The first line of a record left on disk, changed by `change` (the second stays).
void change_first_line(const fs::path& record, const std::function<void(nlohmann::json&)>& change) {
    const std::string text = read(record);
    const auto end = text.find('\n');
    auto first = nlohmann::json::parse(text.substr(0, end));
    change(first);
    write(record, first.dump() + text.substr(end));
}

// A record ends only once its files are accounted for on the drive it was made on: while
// another drive shows at its folder (the bare mount point of a drive that is away) it
// waits, and a folder gone from a drive that is here is said once, naming the hidden
// file, and then waited for. A record of an earlier build, without its drive, is judged
// by its folder as it was.
TEST(StagedLeftovers, ARecordWaitsForItsOwnDrive) {
    enum class Meets { another_drive, folder_moved, record_without_drive };
    for (const Meets meets : {Meets::another_drive, Meets::folder_moved, Meets::record_without_drive}) {
        SCOPED_TRACE(static_cast<int>(meets));
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "projects";
        fs::create_directories(folder);
        auto left = StagingRecord::make(data, folder / "P.quorvelle", "");
        ASSERT_TRUE(left) << left.error();
        const std::string hidden = left->name();
        write(folder / hidden, "staged");
        ASSERT_TRUE(left->note_made(stamp_at_path(folder / hidden)));
        const fs::path record = record_left_by_a_kill(data, std::move(*left));
        ASSERT_NE(read(record).find("folderDevice"), std::string::npos) << read(record);
        std::uint64_t device = 0;
        change_first_line(record, [&](nlohmann::json& line) { device = line["folderDevice"].get<std::uint64_t>(); });

        switch (meets) {
            case Meets::another_drive: {
                change_first_line(record, [&](nlohmann::json& line) { line["folderDevice"] = device + 1; });
                const Swept swept = sweep_staged_leftovers(data, std::chrono::minutes(1));
                EXPECT_TRUE(swept.empty());
                EXPECT_TRUE(fs::exists(record));
                EXPECT_TRUE(fs::exists(folder / hidden));
                // The drive is back at its folder.
                change_first_line(record, [&](nlohmann::json& line) { line["folderDevice"] = device; });
                break;
            }
            case Meets::folder_moved: {
                const fs::path moved = temp.path() / "renamed";
                fs::rename(folder, moved);
                const Swept first = sweep_staged_leftovers(data, std::chrono::minutes(1));
                ASSERT_EQ(first.said.size(), 1u);
                EXPECT_NE(first.said[0].find("\"" + (folder / "P.quorvelle").string() + "\""), std::string::npos)
                    << first.said[0];
                EXPECT_NE(first.said[0].find("\"" + hidden + "\""), std::string::npos) << first.said[0];
                EXPECT_EQ(swept_notice(first), first.said[0]);
                EXPECT_TRUE(sweep_staged_leftovers(data, std::chrono::minutes(1)).empty()) << "said once";
                EXPECT_TRUE(fs::exists(record));
                EXPECT_TRUE(fs::exists(moved / hidden));
                fs::rename(moved, folder);
                break;
            }
            case Meets::record_without_drive:
                change_first_line(record, [](nlohmann::json& line) {
                    line.erase("folderDevice");
                    line.erase("folderMount");
                });
                break;
        }
        EXPECT_TRUE(sweep_staged_leftovers(data, std::chrono::minutes(1)).empty());
        EXPECT_FALSE(fs::exists(folder / hidden));
        EXPECT_FALSE(fs::exists(record));
    }
}

// What one write set aside is said once, each file under the sentence of what happened to
// it: another program's bytes written into the file while the core replaced it, and what
// the sweep before the write found, whether the edit reached the file or was kept out.
TEST(SavedFileNotice, NamesEveryFileAWriteSetAsideOnceAndForWhatItIs) {
    const std::string saved = "/drive/Demo.quorvelle";
    const fs::path rescued = "/drive/Demo (changed outside, 2026-12-17 07.10.00).quorvelle";
    const fs::path swept = "/drive/Demo (changed outside, 2026-12-16 09.00.00).quorvelle";
    struct Case {
        const char* name;
        bool kept_out;
        std::vector<fs::path> set_aside;
        std::vector<fs::path> kept_while_writing;
        std::vector<std::string> said;      // pieces the notice holds, each once
        std::vector<std::string> not_said;  // pieces it must not hold
    };
    const Case cases[] = {
        {"placed, bytes rewritten in place meanwhile", false, {}, {rescued},
         {"Another program wrote to", "the file holds the project", rescued.native()},
         {"Quorvelle stopped while it wrote", "edits are kept in the autosave"}},
        {"placed, a leftover swept before", false, {swept}, {},
         {"Quorvelle stopped while it wrote", swept.native()},
         {"Another program wrote to"}},
        {"placed, both", false, {swept}, {rescued},
         {"Another program wrote to", rescued.native(), "Quorvelle stopped while it wrote", swept.native()}, {}},
        {"kept out by a file put there meanwhile, a leftover swept before", true, {swept}, {rescued},
         {"while Quorvelle wrote it", rescued.native(), "Quorvelle stopped while it wrote", swept.native()}, {}},
        {"kept out for its own reason, a leftover swept before", true, {swept}, {},
         {"changed outside Quorvelle", "Quorvelle stopped while it wrote", swept.native()},
         {"the file another program put there meanwhile"}},
    };
    for (const auto& c : cases) {
        History history;
        history.path = saved;
        AppState::Persisted persisted;
        if (c.kept_out) persisted.kept_out = SavedFileStanding{SavedFileStanding::Kind::changed_outside, {}, std::nullopt};
        persisted.set_aside = c.set_aside;
        persisted.kept_while_writing = c.kept_while_writing;
        AppState::note_saved_file(history, persisted);
        ASSERT_TRUE(history.notice) << c.name;
        for (const auto& piece : c.said) {
            const auto first = history.notice->find(piece);
            EXPECT_NE(first, std::string::npos) << c.name << ": " << piece << " in " << *history.notice;
            if (first != std::string::npos) {
                EXPECT_EQ(history.notice->find(piece, first + 1), std::string::npos)
                    << c.name << ": " << piece << " twice in " << *history.notice;
            }
        }
        for (const auto& piece : c.not_said)
            EXPECT_EQ(history.notice->find(piece), std::string::npos) << c.name << ": " << piece << " in " << *history.notice;
    }
}

// What an export being saved left beside its target when the core stopped, as its record
// shows it, and what the next start makes of it: the temporary movie and an empty claim
// of the name go, whatever else is at the name stays, and the user is told.
TEST(PublishLeftovers, TheNameKeepsTheWholeMovieOrNothingOfTheExport) {
    const std::string movie = "the whole movie";
    const std::string removed = "nothing of that export is at that name";
    const std::string landed = "the whole movie is there";
    struct Case {
        const char* what;
        bool overwrite;
        bool landing;                   // the landing was noted before the stop
        const char* temporary;          // its bytes; none: no temporary file
        const char* at_target;          // its bytes; none: nothing at the name
        const char* target_after;       // none: nothing at the name after the start
        const char* said;               // a part of the notice; none: nothing said
    };
    const Case cases[] = {
        {"stopped in the render: nothing beside the target", false, false, nullptr, nullptr, nullptr, nullptr},
        {"stopped in the copy: a part of the movie", false, false, "the whole", nullptr, nullptr, removed.c_str()},
        {"stopped after the claim", false, true, movie.c_str(), "", nullptr, removed.c_str()},
        {"stopped after the rename, before the folder's flush", false, true, nullptr, movie.c_str(), movie.c_str(),
         landed.c_str()},
        {"a claim whose movie is gone", false, true, nullptr, "", nullptr, removed.c_str()},
        {"overwrite: the user's file not yet replaced", true, true, movie.c_str(), "", "", removed.c_str()},
        {"another program's file took the name", false, true, movie.c_str(), "theirs", "theirs", removed.c_str()},
        {"an empty file that was there before, without a landing", false, false, nullptr, "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestFolder temp;
        const fs::path data = temp.path() / "data";
        const fs::path folder = temp.path() / "movies";
        fs::create_directories(folder);
        const std::string job = "0f0e0d0c-0b0a-4908-8706-050403020100";
        const std::string temporary = ".quorvelle-export-" + job + ".mp4";
        const UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto record = exports::PublishRecord::make(data, job, folder, "movie.mp4", temporary, c.overwrite,
                                                   drive_fields(opened.get()));
        ASSERT_TRUE(record) << record.error();
        if (c.landing) {
            ASSERT_TRUE((*record)->note_landing(movie.size()));
        }
        if (c.temporary) write(folder / temporary, c.temporary);
        if (c.at_target) write(folder / "movie.mp4", c.at_target);

        // The record stays held here, as a stopped core leaves it.
        const Swept swept = clear_crash_leftovers(data, std::chrono::seconds(10));
        const std::string said = swept_notice(swept);
        EXPECT_FALSE(fs::exists(folder / temporary));
        if (c.target_after) {
            EXPECT_EQ(read(folder / "movie.mp4"), c.target_after);
        } else {
            EXPECT_FALSE(fs::exists(folder / "movie.mp4"));
        }
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
        EXPECT_TRUE(fs::is_empty(data / "publishing")) << "the record stayed";
    }
}

// A record is settled only on the drive it was made on and where its folder can be
// reached: another drive at the folder, or the folder gone, keeps it for a later start.
TEST(PublishLeftovers, ARecordWaitsForItsOwnDrive) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path folder = temp.path() / "movies";
    fs::create_directories(folder);
    const std::string job = "0f0e0d0c-0b0a-4908-8706-050403020101";
    const std::string temporary = ".quorvelle-export-" + job + ".mp4";
    const UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    nlohmann::json another = drive_fields(opened.get());
    ASSERT_TRUE(another.is_object());
    another["folderDevice"] = another["folderDevice"].get<std::uint64_t>() + 1;
    auto record = exports::PublishRecord::make(data, job, folder, "movie.mp4", temporary, false, another);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE((*record)->note_landing(5));
    write(folder / temporary, "movie");
    write(folder / "movie.mp4", "");
    const Swept swept = clear_crash_leftovers(data, std::chrono::seconds(10));
    EXPECT_TRUE(swept.empty());
    EXPECT_EQ(read(folder / temporary), "movie");
    EXPECT_TRUE(fs::exists(folder / "movie.mp4"));
    EXPECT_FALSE(fs::is_empty(data / "publishing"));

    // The folder moved away: the record stays too.
    fs::rename(folder, temp.path() / "moved");
    EXPECT_TRUE(clear_crash_leftovers(data, std::chrono::seconds(10)).empty());
    EXPECT_FALSE(fs::is_empty(data / "publishing"));
}

}  // namespace
}  // namespace quorvelle::engine
