#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

#include "common/durable_file.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "media/test_folder.h"

// The drive the file calls stand for (tests/support/drive_calls.c): 0 this machine's,
// 1 no exchange, 2 the kernel's exFAT (no exchange, no hard links), 3 a FUSE exFAT or FAT
// (no renameat2 flags, no hard links, no fchmod).
extern "C" int quorvelle_test_drive;

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

using test_support::TestFolder;
using test_support::read_text;

// Every name in `folder`, so that a leftover temporary file shows up by name.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicFileWrite, ReplacesTheFileWholeAndPrivately) {
    TestFolder dir;
    const fs::path target = dir.path() / "file.json";
    ASSERT_TRUE(atomic_write(target, "old"));
    ASSERT_TRUE(atomic_write(target, "new bytes"));
    EXPECT_EQ(read_text(target), "new bytes");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file.json"});

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicFileWrite, FailuresNameTheSystemsReasonAndLeaveNoTemporary) {
    TestFolder dir;
    fs::create_directories(dir.path() / "taken" / "inner");
    std::ofstream(dir.path() / "plain") << "kept";
    struct Case {
        const char* what;
        fs::path target;
        int error;
    };
    const Case cases[] = {
        {"missing folder", dir.path() / "missing" / "file.json", ENOENT},
        {"folder in the target's place", dir.path() / "taken", EISDIR},
        {"file in the folder's place", dir.path() / "plain" / "file.json", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(atomic_write(c.target, "x"), Result<void>(fail(os_error(c.error))));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain", "taken"}));
        EXPECT_EQ(names_in(dir.path() / "taken"), std::set<std::string>{"inner"});
    }
    EXPECT_EQ(read_text(dir.path() / "plain"), "kept");
}

TEST(AtomicFileWrite, BareFileNameWritesIntoTheWorkingDirectory) {
    TestFolder dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    auto written = atomic_write("bare.txt", "bytes");
    fs::current_path(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(dir.path() / "bare.txt"), "bytes");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"bare.txt"});
}

TEST(StagedFile, DroppedUnplacedLeavesTheTargetAlone) {
    TestFolder dir;
    const fs::path target = dir.path() / "file";
    std::ofstream(target) << "old";
    {
        auto staged = stage(target, "new");
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and its staged file
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

TEST(StagedFile, RestorePutsBackWhatTheTargetHeld) {
    TestFolder dir;
    const fs::path existing = dir.path() / "existing";
    const fs::path fresh = dir.path() / "fresh";
    std::ofstream(existing) << "old";

    for (const fs::path& target : {existing, fresh}) {
        SCOPED_TRACE(target.filename().string());
        auto staged = stage(target, "new");
        ASSERT_TRUE(staged) << staged.error();
        auto previous = staged->place_keeping_previous();
        ASSERT_TRUE(previous) << previous.error();
        EXPECT_EQ(read_text(target), "new");
        ASSERT_TRUE(previous->restore());
    }
    EXPECT_EQ(read_text(existing), "old");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"existing"});
}

TEST(StagedFile, KeptPreviousIsDroppedOnceTheNewFileStays) {
    TestFolder dir;
    const fs::path target = dir.path() / "file";
    std::ofstream(target) << "old";
    {
        auto staged = stage(target, "new");
        ASSERT_TRUE(staged);
        auto previous = staged->place_keeping_previous();
        ASSERT_TRUE(previous);
        EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and the link to its old bytes
    }
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

TEST(TemporaryNames, NewNamesAreRecognisedAndOthersAreNot) {
    const fs::path made = new_temporary_in("/some/folder");
    EXPECT_EQ(made.parent_path(), fs::path("/some/folder"));
    EXPECT_TRUE(is_temporary_name(made.filename().string()));
    EXPECT_NE(new_temporary_in("f"), new_temporary_in("f"));
    for (const char* name : {"project.quorvelle", ".quorvelle-x.json", "quorvelle-x.tmp", "a.tmp"}) {
        EXPECT_FALSE(is_temporary_name(name)) << name;
    }
}

// The start-up clean-up removes exactly the swept names; a writer that may run while a
// core starts (the recorder) must get a name beside its target that the clean-up leaves.
TEST(TemporaryNames, EachKindIsSweptOrLeftAsItSays) {
    const fs::path target = "/data/recordings/take.mp4.finished.json";
    struct Case {
        TemporaryName naming;
        bool swept;
    };
    for (const Case& c : {Case{TemporaryName::swept, true}, Case{TemporaryName::beside_target, false}}) {
        const fs::path made = new_temporary_for(target, c.naming);
        EXPECT_EQ(made.parent_path(), target.parent_path());
        EXPECT_EQ(is_temporary_name(made.filename().string()), c.swept) << made;
        EXPECT_NE(made, new_temporary_for(target, c.naming));
    }
    EXPECT_TRUE(new_temporary_for(target, TemporaryName::beside_target)
                    .filename()
                    .string()
                    .starts_with("take.mp4.finished.json.tmp-"));
}

TEST(AtomicFileWrite, WritingBesideTheTargetReplacesItAndLeavesNothingElse) {
    TestFolder dir;
    const fs::path target = dir.path() / "take.mp4.cursor.json";
    ASSERT_TRUE(atomic_write(target, "old", TemporaryName::beside_target));
    ASSERT_TRUE(atomic_write(target, "new", TemporaryName::beside_target));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"take.mp4.cursor.json"});
}

}  // namespace
}  // namespace quorvelle

namespace quorvelle {
namespace {

// A FIFO, a socket or a device at the target keeps its nature: a rename would have made
// a regular file of it (the core running as root turned /dev/null into one).
TEST(AtomicFileWrite, LeavesWhatIsNotARegularFileAlone) {
    TestFolder dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir.path() / "link";
    fs::create_symlink(fifo, link);
    for (const fs::path& target : {fifo, link}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(atomic_write(target, "x"),
                  Result<void>(fail("Cannot replace \"" + target.string() + "\": it is not a regular file; choose another name")));
        EXPECT_EQ(check_replaceable(target), atomic_write(target, "x"));
        EXPECT_TRUE(fs::is_fifo(fifo));
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "link"}));
    }
    EXPECT_TRUE(fs::is_symlink(link));
    // A folder is refused before the write, not only by the rename.
    fs::create_directories(dir.path() / "taken" / "inner");
    EXPECT_EQ(check_replaceable(dir.path() / "taken"),
              Result<void>(fail("Cannot replace \"" + (dir.path() / "taken").string() + "\": it is not a regular file; choose another name")));
    EXPECT_TRUE(check_replaceable(dir.path() / "new"));
}

// A FIFO answers a writer's open with "No such device or address" while no reader holds
// it, and a socket always does: both must read as what they are, with a reader or not.
TEST(DurableWrite, RefusesAFifoOrASocketAsNotARegularFile) {
    TestFolder dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = dir.path() / "socket";
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listening);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const Result<void> refused = fail(not_a_regular_file);
    EXPECT_EQ(write_at(fifo, 0, "line\n"), refused);
    EXPECT_EQ(write_at(socket_path, 0, "line\n"), refused);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(write_at(fifo, 0, "line\n"), refused);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_socket(socket_path));
    // A missing folder still answers the system's own sentence.
    EXPECT_EQ(write_at(dir.path() / "none" / "file", 0, "x"), Result<void>(fail(os_error(ENOENT))));
}

// The data folder's own files: the named ones and anything in the data folder, its top
// level included, however the path is spelled; files beside it stay usable.
TEST(SaveTarget, RefusesTheDataFoldersOwnFiles) {
    TestFolder dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "thumbnails");
    fs::create_directories(dir.path() / "data-other");
    std::ofstream(data / "core.lock") << "123";
    fs::create_symlink(data / "core.lock", dir.path() / "lock-link");
    const OwnFiles own{data, {data / "core.lock", dir.path() / "elsewhere" / "agent-api.json"}};
    struct Case {
        fs::path target;
        bool refused;
    };
    const Case cases[] = {
        {data / "core.lock", true},
        {dir.path() / "data" / "." / "core.lock", true},
        {dir.path() / "data-other" / ".." / "data" / "core.lock", true},
        {dir.path() / "lock-link", true},
        {data / "thumbnails" / "screen.jpg", true},
        {data / "thumbnails" / "new" / ".." / "x.quorvelle", true},
        {dir.path() / "elsewhere" / "agent-api.json", false},  // its folder does not exist: the caller's sentence
        {data / "project.quorvelle", true},
        {data / "ggml-base.bin", true},
        {dir.path() / "data-other" / "core.lock", false},
        {dir.path() / "project.quorvelle", false},
    };
    fs::create_directories(data / "thumbnails" / "new");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto checked = check_target(c.target, own);
        if (c.refused) {
            EXPECT_EQ(checked, Result<void>(fail(own_file_sentence(c.target, own))));
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    fs::create_directories(dir.path() / "elsewhere");
    EXPECT_FALSE(check_target(dir.path() / "elsewhere" / "agent-api.json", own));
    EXPECT_TRUE(check_target(data / "thumbnails" / "x", OwnFiles{}));
}

// A file staged for a target the user named is checked where it is written, on the folder
// that was opened for it: a folder relinked into the data folder after staging cannot
// redirect the rename, and one relinked before the next write refuses that write. Nothing
// in the data folder is replaced either way.
TEST(UserTarget, TheFolderIsJudgedAsItIsWhenTheFileIsWritten) {
    TestFolder dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "recordings");
    const char* names[] = {"agent-api.json", "core.lock", "ggml-base.bin", "autosave-invalid-1.json",
                           "autosave.quorvelle", "fresh.quorvelle"};
    for (const char* name : names) {
        if (std::string_view(name) != "fresh.quorvelle") std::ofstream(data / name) << "core's " << name;
    }
    const OwnFiles own{data, {data / "core.lock", data / "agent-api.json"}};
    const fs::path projects = dir.path() / "projects";
    const fs::path moved = dir.path() / "projects-moved";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::create_directories(projects);
        const std::string kept = fs::exists(data / name) ? read_text(data / name) : "";
        auto staged = stage_user_target(projects / name, "project", own);
        ASSERT_TRUE(staged) << staged.error();
        // The folder becomes a link to the data folder between staging and placing.
        fs::rename(projects, moved);
        fs::create_symlink(data, projects);
        ASSERT_TRUE(staged->place());
        EXPECT_EQ(read_text(moved / name), "project") << "written where it was checked";
        // The next write resolves the link and is refused before anything is written.
        const std::string refused = "Cannot write \"" + (projects / name).string() +
                                    "\": it is one of Quorvelle's own files or lies in its data folder \"" +
                                    data.string() + "\"; choose a path outside that folder.";
        EXPECT_EQ(stage_user_target(projects / name, "next", own).error(), refused);
        EXPECT_EQ(check_target(projects / name, own).error(), refused);
        EXPECT_EQ(fs::exists(data / name) ? read_text(data / name) : "", kept);
        for (const auto& entry : fs::directory_iterator(data)) {
            EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
        }
        fs::remove(projects);
        fs::remove_all(moved);
    }
    // A link into the data folder's subfolders is refused at its own name as well.
    fs::create_directories(projects);
    fs::create_symlink(data / "recordings" / "take.mp4", projects / "take.mp4");
    EXPECT_FALSE(check_target(projects / "take.mp4", own));
}

// The drives the place_over rows run on: this machine's own calls, and stand-ins for
// those that lack them (drive_calls.c); each row sets the drive for its own span.
struct Drive {
    int calls;
    const char* name;
};
constexpr Drive drives[] = {{0, "exchange"}, {1, "no exchange"}, {2, "kernel exFAT"}, {3, "FUSE exFAT"}};

class OnDrive {
public:
    explicit OnDrive(int calls) { quorvelle_test_drive = calls; }
    ~OnDrive() { quorvelle_test_drive = 0; }
};

// Whether the file open at `fd` holds `bytes`: the digest comparison the core makes.
StagedFile::HoldsKnownBytes holds(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) {
        auto read = read_file(fs::path("/proc/self/fd/" + std::to_string(fd)));
        return read && *read == bytes;
    };
}

// On a drive without hard links the previous file can be kept only as a copy (under the
// hidden name a link would take): put back over the file placed (or where nothing is),
// dropped once the new file stays, and put in sight, named, when another program's file
// stands at the name.
TEST(StagedFile, APreviousKeptAsACopyGoesBackOrStaysInSight) {
    enum class End { restored, kept, restored_after_removal, restored_over_another };
    for (const Drive& drive : {drives[2], drives[3]}) {
        for (End end : {End::restored, End::kept, End::restored_after_removal, End::restored_over_another}) {
            SCOPED_TRACE(::testing::Message() << drive.name << ", end " << static_cast<int>(end));
            TestFolder dir;
            const fs::path target = dir.path() / "P.quorvelle";
            std::ofstream(target) << "old";
            OnDrive on(drive.calls);
            auto staged = stage(target, "new");
            ASSERT_TRUE(staged) << staged.error();
            auto placed = staged->place_keeping_previous(true);
            ASSERT_TRUE(placed) << placed.error();
            std::optional<StagedFile::Previous> previous;
            previous.emplace(std::move(*placed));
            EXPECT_EQ(read_text(target), "new");
            EXPECT_EQ(names_in(dir.path()).size(), 2u) << "no copy kept while the write is under way";
            if (end == End::kept) {
                previous.reset();
                EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"P.quorvelle"});
                continue;
            }
            if (end == End::restored_after_removal) fs::remove(target);
            if (end == End::restored_over_another) {
                std::ofstream(dir.path() / "theirs") << "theirs";
                fs::rename(dir.path() / "theirs", target);
            }
            ASSERT_TRUE(previous->restore());
            if (end == End::restored_over_another) {
                EXPECT_EQ(read_text(target), "theirs");
                ASSERT_TRUE(previous->kept_aside());
                EXPECT_EQ(read_text(*previous->kept_aside()), "old");
                previous.reset();
                EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the copy stays in sight";
                continue;
            }
            previous.reset();
            EXPECT_EQ(read_text(target), "old");
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"P.quorvelle"});
        }
    }
}

// A file placed over an expected one goes in only over that very file: one put at the
// target between the look and the placement (renamed in, copied in, rewritten in place
// keeping its size and times, made read-only) is left in place and nothing of it is lost;
// where nothing was expected, a file that came meanwhile is left too; an expected file that
// was removed is not written fresh (the folder may be another drive's by then). The placed file's stamp is the one written, whatever comes
// after. On every drive, whatever it lacks, and no name but the target's is left.
TEST(PlaceOver, ReplacesOnlyTheFileLookedAt) {
    enum class Meanwhile { nothing, renamed_in, rewritten_in_place, kept_size_and_times, made_read_only, removed,
                           came_where_none_was };
    struct Case {
        Meanwhile meanwhile;
        bool placed;
    };
    const Case cases[] = {
        {Meanwhile::nothing, true},
        {Meanwhile::renamed_in, false},
        {Meanwhile::rewritten_in_place, false},
        {Meanwhile::kept_size_and_times, false},
        {Meanwhile::made_read_only, false},
        {Meanwhile::removed, false},
        {Meanwhile::came_where_none_was, false},
    };
    for (const Drive& drive : drives) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << drive.name << ", case " << static_cast<int>(c.meanwhile));
            TestFolder dir;
            const fs::path target = dir.path() / "P.quorvelle";
            std::optional<FileStamp> expected;
            if (c.meanwhile != Meanwhile::came_where_none_was) {
                std::ofstream(target) << "the core's";
                UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
                expected = stamp_of_descriptor(fd.get());
            }
            OnDrive on(drive.calls);
            auto staged = stage_user_target(target, "new", OwnFiles{});
            ASSERT_TRUE(staged) << staged.error();
            std::string outside;
            switch (c.meanwhile) {
                case Meanwhile::nothing: break;
                case Meanwhile::renamed_in:
                    std::ofstream(dir.path() / "other") << "someone's";
                    fs::rename(dir.path() / "other", target);
                    outside = "someone's";
                    break;
                case Meanwhile::rewritten_in_place: {
                    std::ofstream(target, std::ios::trunc) << "someone's";
                    outside = "someone's";
                    break;
                }
                case Meanwhile::kept_size_and_times: {
                    // Same inode, size and times (touch -r): only the change time and the
                    // bytes tell.
                    std::ofstream(target, std::ios::in | std::ios::out) << "THE";
                    const struct timespec times[2] = {{0, UTIME_OMIT},
                                                      {expected->modified_ns / 1'000'000'000,
                                                       expected->modified_ns % 1'000'000'000}};
                    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
                    outside = "THE core's";
                    break;
                }
                case Meanwhile::made_read_only:
                    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                    outside = "the core's";
                    break;
                case Meanwhile::removed: fs::remove(target); break;
                case Meanwhile::came_where_none_was:
                    std::ofstream(target) << "someone's";
                    outside = "someone's";
                    break;
            }
            auto placed = staged->place_over(expected, holds("the core's"));
            ASSERT_TRUE(placed) << placed.error();
            EXPECT_EQ(placed->placed, c.placed);
            EXPECT_FALSE(placed->set_aside);
            EXPECT_EQ(read_text(target), c.placed ? "new" : outside);
            if (c.placed) {
                ASSERT_TRUE(placed->stamp);
                UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
                EXPECT_EQ(*placed->stamp, *stamp_of_descriptor(fd.get()));
            }
            if (c.meanwhile == Meanwhile::made_read_only) {
                EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
            }
            placed->previous.reset();
            EXPECT_EQ(names_in(dir.path()), c.meanwhile == Meanwhile::removed
                                                ? std::set<std::string>{}
                                                : std::set<std::string>{"P.quorvelle"});
        }
    }
}

// Another program's file that lands at the target in the moment the core holds the file
// it swapped out (between the exchange and the swap-back, or between the look and the
// rename without an exchange) is never written over, removed or hidden: the file the
// user had goes back to its name, and the newcomer is kept beside it under a visible
// name, which the answer gives.
TEST(PlaceOver, AFileThatCameInTheWindowIsKeptUnderAVisibleName) {
    for (const Drive& drive : drives) {
        SCOPED_TRACE(drive.name);
        TestFolder dir;
        const fs::path target = dir.path() / "P.quorvelle";
        std::ofstream(target) << "the user's";
        UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        const auto expected = stamp_of_descriptor(fd.get());
        OnDrive on(drive.calls);
        auto staged = stage_user_target(target, "new", OwnFiles{});
        ASSERT_TRUE(staged) << staged.error();
        // The look at the bytes is where the third program strikes; the file it finds is
        // not the one expected.
        auto third = [&](int) {
            std::ofstream(dir.path() / "third") << "a third program's";
            fs::rename(dir.path() / "third", target);
            return false;
        };
        FileStamp unsettled = *expected;
        unsettled.settled = false;  // so that the bytes are looked at on every drive
        auto placed = staged->place_over(unsettled, third);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_FALSE(placed->placed);
        std::set<std::string> names = names_in(dir.path());
        if (drive.calls == 0) {
            // Swapped back: the user's file at its name, the third one beside it.
            EXPECT_EQ(read_text(target), "the user's");
            ASSERT_TRUE(placed->set_aside);
            EXPECT_EQ(placed->set_aside->parent_path(), dir.path());
            EXPECT_EQ(read_text(*placed->set_aside), "a third program's");
            const std::string kept = placed->set_aside->filename().string();
            EXPECT_TRUE(kept.starts_with("P (changed outside, ") && kept.ends_with(").quorvelle")) << kept;
            EXPECT_EQ(names, (std::set<std::string>{"P.quorvelle", kept}));
        } else {
            // Nothing was moved: the third program's file stays where it put it, and the
            // user's went by that program's own rename.
            EXPECT_EQ(read_text(target), "a third program's");
            EXPECT_FALSE(placed->set_aside);
            EXPECT_EQ(names, std::set<std::string>{"P.quorvelle"});
        }
    }
}

// Without an exchange, a rewrite in place whose times are put back, landing after the
// look at the bytes and before the rename, is invisible to the last look where the
// change time cannot show it (FUSE exFAT): the file replaced is still open, so its bytes
// are looked at once more and the other program's are kept under a visible name.
TEST(PlaceOver, ARewriteAfterTheLookIsKeptWithoutAnExchange) {
    for (const Drive& drive : drives) {
        if (drive.calls == 0) continue;  // the exchange road swaps such a file back
        SCOPED_TRACE(drive.name);
        TestFolder dir;
        const fs::path target = dir.path() / "P.quorvelle";
        std::ofstream(target) << "the user's";
        UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        FileStamp expected = *stamp_of_descriptor(fd.get());
        expected.settled = false;  // so that the bytes are looked at
        OnDrive on(drive.calls);
        auto staged = stage_user_target(target, "new", OwnFiles{});
        ASSERT_TRUE(staged) << staged.error();
        // This machine's change time would show the rewrite to the last look at the name;
        // on FUSE exFAT nothing does. The test lands it where no look at the name can see
        // it on any drive: into the file replaced, on the look through its descriptor.
        int looks = 0;
        auto rewritten_after_the_look = [&](int at) {
            const fs::path through("/proc/self/fd/" + std::to_string(at));
            if (looks++ == 1) std::ofstream(through, std::ios::in | std::ios::out) << "THE USER'S";
            return read_file(through) == std::string("the user's");
        };
        auto placed = staged->place_over(expected, rewritten_after_the_look);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_TRUE(placed->placed);
        EXPECT_EQ(read_text(target), "new");
        ASSERT_TRUE(placed->set_aside);
        EXPECT_EQ(read_text(*placed->set_aside), "THE USER'S");
        const std::string kept = placed->set_aside->filename().string();
        EXPECT_TRUE(kept.starts_with("P (changed outside, ")) << kept;
        placed->previous.reset();
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"P.quorvelle", kept}));
    }
}

// A save over a file the user named replaces it on every drive and leaves no second
// name; where the drive keeps hard links the old file can be put back until the new one
// stays, where it keeps none (exFAT, FAT) restore says it could not be kept.
TEST(StagedFile, ASaveOverAFileReplacesItOnEveryDrive) {
    for (const Drive& drive : drives) {
        SCOPED_TRACE(drive.name);
        TestFolder dir;
        const fs::path target = dir.path() / "P.quorvelle";
        OnDrive on(drive.calls);
        for (const bool put_back : {false, true}) {
            std::ofstream(target, std::ios::trunc) << "old";
            auto staged = stage_user_target(target, "new", OwnFiles{});
            ASSERT_TRUE(staged) << staged.error();
            auto previous = staged->place_keeping_previous();
            ASSERT_TRUE(previous) << previous.error();
            EXPECT_EQ(read_text(target), "new");
            if (put_back) {
                const auto restored = previous->restore();
                EXPECT_EQ(static_cast<bool>(restored), drive.calls < 2);
                EXPECT_EQ(read_text(target), drive.calls < 2 ? "old" : "new");
            }
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"P.quorvelle"});
    }
}

// Putting the previous file back after a failed write replaces only the file that write
// placed: another program's file at the target since stays where it put it, and the
// previous one is kept beside it under a visible name, which kept_aside gives; where the
// target was new, only the file placed is removed. On drives with and without an exchange.
TEST(StagedFile, RestoreReplacesOnlyTheFilePlaced) {
    enum class Meanwhile { nothing, renamed_in, removed };
    enum class Road { keeping_previous, over_expected };
    struct Case {
        Road road;
        bool existed;
        Meanwhile meanwhile;
        const char* target_holds;  // "" for no file there
        bool kept_aside;           // the previous file is kept under a visible name
    };
    const Case cases[] = {
        {Road::keeping_previous, true, Meanwhile::nothing, "old", false},
        {Road::keeping_previous, true, Meanwhile::renamed_in, "someone's", true},
        {Road::keeping_previous, true, Meanwhile::removed, "old", false},
        {Road::keeping_previous, false, Meanwhile::nothing, "", false},
        {Road::keeping_previous, false, Meanwhile::renamed_in, "someone's", false},
        {Road::keeping_previous, false, Meanwhile::removed, "", false},
        {Road::over_expected, true, Meanwhile::nothing, "old", false},
        {Road::over_expected, true, Meanwhile::renamed_in, "someone's", true},
    };
    for (const int calls : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "drive " << calls << ", road " << static_cast<int>(c.road)
                                              << ", existed " << c.existed << ", meanwhile "
                                              << static_cast<int>(c.meanwhile));
            TestFolder dir;
            const fs::path target = dir.path() / "P.quorvelle";
            if (c.existed) std::ofstream(target) << "old";
            OnDrive on(calls);
            auto staged = stage_user_target(target, "new", OwnFiles{});
            ASSERT_TRUE(staged) << staged.error();
            std::optional<StagedFile::Previous> previous;
            if (c.road == Road::keeping_previous) {
                auto placed = staged->place_keeping_previous();
                ASSERT_TRUE(placed) << placed.error();
                previous.emplace(std::move(*placed));
            } else {
                UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
                auto placed = staged->place_over(stamp_of_descriptor(fd.get()), holds("old"));
                ASSERT_TRUE(placed) << placed.error();
                ASSERT_TRUE(placed->placed);
                if (calls != 0) continue;  // without an exchange nothing of the old file is kept
                previous.emplace(std::move(*placed->previous));
            }
            ASSERT_EQ(read_text(target), "new");
            if (c.meanwhile == Meanwhile::renamed_in) {
                std::ofstream(dir.path() / "other") << "someone's";
                fs::rename(dir.path() / "other", target);
            } else if (c.meanwhile == Meanwhile::removed) {
                fs::remove(target);
            }
            ASSERT_TRUE(previous->restore());
            EXPECT_EQ(fs::exists(target) ? read_text(target) : std::string(), c.target_holds);
            std::set<std::string> expected_names;
            if (*c.target_holds) expected_names.insert("P.quorvelle");
            if (c.kept_aside) {
                ASSERT_TRUE(previous->kept_aside());
                const std::string kept = previous->kept_aside()->filename().string();
                EXPECT_EQ(previous->kept_aside()->parent_path(), dir.path());
                EXPECT_TRUE(kept.starts_with("P (changed outside, ")) << kept;
                EXPECT_EQ(read_text(*previous->kept_aside()), "old");
                expected_names.insert(kept);
            } else {
                EXPECT_FALSE(previous->kept_aside());
            }
            previous.reset();
            EXPECT_EQ(names_in(dir.path()), expected_names);
        }
    }
    EXPECT_EQ(previous_kept_sentence("/p/P.quorvelle", "/p/P (changed outside, x).quorvelle"),
              "Another program put a file at \"/p/P.quorvelle\" while Quorvelle was writing it, so that file stays "
              "there and the file Quorvelle had replaced is kept as \"/p/P (changed outside, x).quorvelle\".");
}

// Visible names keep the extension last and hold no colon (FAT refuses one); a name that
// is taken gets a number, never a file written over.
TEST(PlaceOver, SetAsideNamesAreVisibleAndNeverTaken) {
    struct Case {
        const char* name;
        const char* begins;
        const char* ends;
    };
    const Case cases[] = {{"P.quorvelle", "P (changed outside, ", ").quorvelle"},
                          {"Project", "Project (changed outside, ", ")"},
                          {"a.b.json", "a.b (changed outside, ", ").json"},
                          {".hidden", ".hidden (changed outside, ", ")"}};
    for (const Case& c : cases) {
        const std::string made = set_aside_name(c.name, 1'765'843'200);
        EXPECT_TRUE(made.starts_with(c.begins) && made.ends_with(c.ends)) << made;
        EXPECT_EQ(made.find(':'), std::string::npos) << made;
    }
    for (const Drive& drive : drives) {
        SCOPED_TRACE(drive.name);
        TestFolder dir;
        OnDrive on(drive.calls);
        UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::set<std::string> kept;
        for (const char* bytes : {"one", "two", "three"}) {
            std::ofstream(dir.path() / "hidden") << bytes;
            auto name = set_aside(folder.get(), "hidden", "P.quorvelle");
            ASSERT_TRUE(name) << name.error();
            EXPECT_EQ(read_text(dir.path() / *name), bytes);
            kept.insert(*name);
        }
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(names_in(dir.path()), kept);
    }
}

// An equal stamp proves nothing where the file system's times are coarser than the time
// between a write and the stamp taken of it: the bytes must decide.
TEST(FileStamps, AnEqualStampVouchesOnlyOnceItsTimesHaveSettled) {
    TestFolder dir;
    const fs::path file = dir.path() / "f";
    std::ofstream(file) << "bytes";
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto stamp = stamp_of_descriptor(fd.get());
    ASSERT_TRUE(stamp);
    // Taken again well after the write, on this drive's fine times: settled.
    while (!stamp->settled) {
        ::usleep(5'000);
        stamp = stamp_of_descriptor(fd.get());
    }
    EXPECT_TRUE(stamp_vouches(*stamp_of_descriptor(fd.get()), *stamp));
    FileStamp unsettled = *stamp;
    unsettled.settled = false;
    EXPECT_FALSE(stamp_vouches(*stamp, unsettled));
    FileStamp other = *stamp;
    other.changed_ns += 1;
    EXPECT_FALSE(stamp_vouches(other, *stamp));
    other = *stamp;
    other.mode ^= 0222;
    EXPECT_FALSE(stamp_vouches(other, *stamp));

    // How long after its times a stamp settles, by what the times show of the drive.
    const std::int64_t second = 1'000'000'000;
    const std::int64_t at = 1'765'843'200 * second;
    struct Case {
        const char* what;
        std::int64_t modified, changed, now;
        bool settled;
    };
    const Case cases[] = {
        {"whole seconds, within two", at, at, at + 1'900'000'000, false},
        {"whole seconds, three later", at, at, at + 3 * second, true},
        {"hundredths (exFAT), at once", at + 10'000'000, at + 20'000'000, at + 21'000'000, false},
        {"hundredths, a second later", at + 10'000'000, at + 20'000'000, at + second, true},
        {"fine times, the same moment", at + 123'456'789, at + 123'456'789, at + 123'456'789, false},
        {"fine times, a second later", at + 123'456'789, at + 123'456'789, at + second + 123'456'789, true},
        {"times ahead of the clock (a server's)", at + 5 * second + 7, at + 5 * second + 7, at, false},
    };
    for (const Case& c : cases) EXPECT_EQ(times_settled(c.modified, c.changed, c.now), c.settled) << c.what;
}

// A file written again keeps what the user gave it: its permission bits, and a link
// stays a link whose target takes the bytes. A read-only file is not replaced.
TEST(UserTarget, KeepsPermissionsAndLinksAndRefusesReadOnlyFiles) {
    TestFolder dir;
    const fs::path real = dir.path() / "real.quorvelle";
    const fs::path link = dir.path() / "link.quorvelle";
    std::ofstream(real) << "old";
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read);
    fs::create_symlink("real.quorvelle", link);
    auto staged = stage_user_target(link, "new", OwnFiles{});
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->place());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "new");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0664u);

    fs::permissions(real, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(stage_user_target(link, "newer", OwnFiles{}).error(), read_only_sentence(link));
    EXPECT_EQ(read_text(real), "new");
    EXPECT_EQ(read_only_sentence(link),
              "\"" + link.string() +
                  "\" is read-only, so Quorvelle does not write over it; save the project to another path to keep the "
                  "edits, or make the file writable.");
}

// The access control list as the kernel keeps it: owner rw, the user nobody rw, the
// owning group nothing, mask rw, others nothing (0600 plus u:nobody:rw).
std::string acl_owner_and_nobody() {
    std::string acl;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);  // version
    const std::uint32_t undefined = 0xffffffffu;
    const std::uint32_t entries[][3] = {{0x01, 6, undefined}, {0x02, 6, 65534}, {0x04, 0, undefined},
                                        {0x10, 6, undefined}, {0x20, 0, undefined}};
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return acl;
}

std::optional<std::string> attribute(const fs::path& file, const char* name) {
    std::string value(4096, '\0');
    const ssize_t size = ::getxattr(file.c_str(), name, value.data(), value.size());
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    return value;
}

// A file written again carries what it carried: its access control list (not its mask
// copied into the group bits), its user attributes and its mode, on every drive; one
// with other names is refused whole, so the names never part; a drive that keeps no
// permission bits (fchmod answers ENOSYS) still takes the write.
TEST(UserTarget, KeepsWhatTheFileCarriesAndNeverPartsItsNames) {
    for (const Drive& drive : drives) {
        SCOPED_TRACE(drive.name);
        TestFolder dir;
        const fs::path file = dir.path() / "P.quorvelle";
        std::ofstream(file) << "old";
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        const std::string acl = acl_owner_and_nobody();
        const bool lists = ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        const bool user = ::setxattr(file.c_str(), "user.origin", "camera", 6, 0) == 0;
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const auto list_before = attribute(file, "system.posix_acl_access");
        OnDrive on(drive.calls);
        auto staged = stage_user_target(file, "new", OwnFiles{});
        ASSERT_TRUE(staged) << staged.error();
        auto placed = staged->place_over(*stamp_of_descriptor(UniqueFd(::open(file.c_str(), O_RDONLY)).get()),
                                         holds("old"));
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_TRUE(placed->placed);
        EXPECT_EQ(read_text(file), "new");
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        if (drive.calls < 3) {
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        }
        if (lists) {
            EXPECT_EQ(attribute(file, "system.posix_acl_access"), list_before);
        }
        if (user) {
            EXPECT_EQ(attribute(file, "user.origin"), std::optional<std::string>("camera"));
        }
        if (!lists || !user) std::cout << "[   NOTE   ] this file system keeps no access lists or user attributes\n";
    }
    // Two names for one file: neither is written, and both keep the old bytes.
    TestFolder dir;
    const fs::path file = dir.path() / "P.quorvelle";
    const fs::path other = dir.path() / "P copy.quorvelle";
    std::ofstream(file) << "old";
    fs::create_hard_link(file, other);
    EXPECT_EQ(stage_user_target(file, "new", OwnFiles{}).error(), hard_links_sentence(file));
    EXPECT_EQ(read_text(file), "old");
    EXPECT_EQ(read_text(other), "old");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"P.quorvelle", "P copy.quorvelle"}));
}

// A folder of the test's own on a tmpfs (/dev/shm), removed with it; none where there is
// no tmpfs there.
class TmpfsFolder {
public:
    TmpfsFolder() {
        struct statfs drive {};
        if (::statfs("/dev/shm", &drive) != 0 || drive.f_type != TMPFS_MAGIC) return;
        char name[] = "/dev/shm/quorvelle-test-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~TmpfsFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TmpfsFolder(const TmpfsFolder&) = delete;
    TmpfsFolder& operator=(const TmpfsFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string file_system_of(const fs::path& folder) {
    struct statfs drive {};
    if (::statfs(folder.c_str(), &drive) != 0) return "?";
    if (drive.f_type == TMPFS_MAGIC) return "tmpfs";
    if (drive.f_type == EXT4_SUPER_MAGIC) return "ext4";
    return "file system " + std::to_string(drive.f_type);
}

// Another program's change to what the file carries, made after the file was staged and
// before it is placed: a name made for it (a hard link) keeps the file out, both names
// holding the old bytes; an access list, a user attribute or a chmod that leaves it
// writable goes to the new file with the edit; one that makes it read-only keeps it out.
// On the test's own drive and a tmpfs, with and without an exchange.
TEST(PlaceOver, AChangeToWhatTheFileCarriesDuringTheWriteSurvivesIt) {
    enum class Change { hard_link, access_list, user_attribute, chmod_writable, chmod_read_only };
    struct Case {
        Change change;
        const char* what;
        bool placed;
    };
    const Case cases[] = {
        {Change::hard_link, "hard link", false},
        {Change::access_list, "access list", true},
        {Change::user_attribute, "user attribute", true},
        {Change::chmod_writable, "chmod 640", true},
        {Change::chmod_read_only, "chmod 444", false},
    };
    TestFolder own_drive;
    TmpfsFolder tmpfs;
    if (tmpfs.path().empty()) std::cout << "[   NOTE   ] no tmpfs at /dev/shm: its rows are passed over\n";
    for (const fs::path& base : {own_drive.path(), tmpfs.path()}) {
        if (base.empty()) continue;
        for (const int calls : {0, 1}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << file_system_of(base) << ", drive " << calls << ", " << c.what);
                const fs::path dir = base / (std::to_string(calls) + "-" + std::to_string(static_cast<int>(c.change)));
                fs::create_directories(dir);
                const fs::path target = dir / "P.quorvelle";
                std::ofstream(target) << "old";
                fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
                const auto expected = stamp_of_descriptor(UniqueFd(::open(target.c_str(), O_RDONLY)).get());
                OnDrive on(calls);
                auto staged = stage_user_target(target, "new", OwnFiles{});
                ASSERT_TRUE(staged) << staged.error();
                std::set<std::string> names{"P.quorvelle"};
                const std::string acl = acl_owner_and_nobody();
                switch (c.change) {
                    case Change::hard_link:
                        fs::create_hard_link(target, dir / "P other name.quorvelle");
                        names.insert("P other name.quorvelle");
                        break;
                    case Change::access_list:
                        if (::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                            std::cout << "[   NOTE   ] " << file_system_of(base) << " keeps no access lists\n";
                            continue;
                        }
                        break;
                    case Change::user_attribute:
                        if (::setxattr(target.c_str(), "user.origin", "camera", 6, 0) != 0) {
                            std::cout << "[   NOTE   ] " << file_system_of(base) << " keeps no user attributes\n";
                            continue;
                        }
                        break;
                    case Change::chmod_writable: fs::permissions(target, static_cast<fs::perms>(0640)); break;
                    case Change::chmod_read_only: fs::permissions(target, static_cast<fs::perms>(0444)); break;
                }
                struct stat changed {};
                ASSERT_EQ(::stat(target.c_str(), &changed), 0);
                auto placed = staged->place_over(expected, holds("old"));
                ASSERT_TRUE(placed) << placed.error();
                EXPECT_EQ(placed->placed, c.placed);
                EXPECT_EQ(read_text(target), c.placed ? "new" : "old");
                struct stat after {};
                ASSERT_EQ(::stat(target.c_str(), &after), 0);
                // What the other program set is on the file at the name, whichever it is.
                EXPECT_EQ(after.st_mode & 07777, changed.st_mode & 07777);
                if (c.change == Change::hard_link) {
                    EXPECT_EQ(after.st_nlink, 2u);
                    EXPECT_EQ(read_text(dir / "P other name.quorvelle"), "old");
                }
                if (c.change == Change::access_list) {
                    EXPECT_EQ(attribute(target, "system.posix_acl_access"), std::optional<std::string>(acl));
                }
                if (c.change == Change::user_attribute) {
                    EXPECT_EQ(attribute(target, "user.origin"), std::optional<std::string>("camera"));
                }
                if (c.placed) {
                    ASSERT_TRUE(placed->stamp);
                    EXPECT_EQ(placed->stamp->mode, static_cast<std::uint32_t>(after.st_mode));
                }
                placed->previous.reset();
                EXPECT_EQ(names_in(dir), names);
            }
        }
    }
}

// A file marked immutable or append-only cannot be written by anyone, root included: it
// is told as read-only, and a save over it is refused before anything is written. The
// marks need root and a drive that keeps them (ext4, tmpfs); a row that cannot be had
// here says why.
TEST(UserTarget, AFileMarkedUnchangeableIsReadOnly) {
    TestFolder own_drive;
    TmpfsFolder tmpfs;
    for (const fs::path& base : {own_drive.path(), tmpfs.path()}) {
        if (base.empty()) continue;
        for (const char* mark : {"i", "a"}) {
            SCOPED_TRACE(file_system_of(base) + ", chattr +" + mark);
            const fs::path file = base / (std::string("marked-") + mark + ".quorvelle");
            std::ofstream(file) << "old";
            UniqueFd folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            EXPECT_FALSE(is_read_only(folder.get(), file.filename()));
            const std::string command = "chattr +" + std::string(mark) + " '" + file.string() + "' 2>/dev/null";
            if (std::system(command.c_str()) != 0) {
                std::cout << "[   NOTE   ] chattr +" << mark << " could not be set on " << file_system_of(base)
                          << (::geteuid() != 0 ? " (it needs root)" : " (or chattr is missing)") << "\n";
                continue;
            }
            EXPECT_TRUE(is_read_only(folder.get(), file.filename()));
            auto staged = stage_user_target(file, "new", OwnFiles{});
            EXPECT_EQ(staged ? std::string() : staged.error(), read_only_sentence(file));
            (void)std::system(("chattr -" + std::string(mark) + " '" + file.string() + "'").c_str());
            EXPECT_EQ(read_text(file), "old");
            EXPECT_EQ(names_in(base).count(file.filename().string()), 1u);
        }
    }
}

// Links that lead round in a loop name no file: a write there is refused with one
// sentence naming the path, never taken for a write where nothing is, and the links stay.
TEST(UserTarget, RefusesLinksInALoop) {
    TestFolder dir;
    const fs::path a = dir.path() / "a.quorvelle";
    const fs::path b = dir.path() / "b.quorvelle";
    fs::create_symlink("b.quorvelle", a);
    fs::create_symlink("a.quorvelle", b);
    const Result<void> refused = fail(links_loop_sentence(a));
    EXPECT_EQ(links_loop_sentence(a),
              "Cannot write \"" + a.string() + "\": its links lead round in a loop and name no file; choose another "
                                               "name or mend the link.");
    EXPECT_EQ(check_target(a, OwnFiles{}), refused);
    EXPECT_EQ(atomic_write(a, "x"), refused);
    auto staged = stage_user_target(a, "x", OwnFiles{});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), refused.error());
    EXPECT_FALSE(resolve_links(a));
    EXPECT_TRUE(fs::is_symlink(a));
    EXPECT_TRUE(fs::is_symlink(b));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.quorvelle", "b.quorvelle"}));
}

}  // namespace
}  // namespace quorvelle
