// Publishing's way to stable storage, seen at the system calls: this program defines
// fsync, renameat, renameat2 and linkat itself, so that the core's calls reach these
// definitions first; each notes what it acts on and hands the call to the C library.
// A power cut keeps a published export only when its bytes were flushed before its name
// took the target's place, and the folder was flushed after. The move of the finished
// file can also be made to fail as between two drives, so that it is copied.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "export/export_manager.h"
#include "common/failure.h"
#include "support/test_folder.h"
#include "support/time_limit.h"

namespace fs = std::filesystem;

namespace {

// While set, the move of a file named from the working folder (as publishing moves the
// finished export) fails as it does between two drives.
std::atomic<bool> other_drive{false};

// While set, the drive takes neither renameat2's flags (EINVAL) nor hard links (EPERM), as
// a FUSE FAT or exFAT drive, and the call named by `raise_in` raises `*raise_flag` before
// it answers: a cancel that came while that call waited on a drive that stopped.
std::atomic<bool> fat_drive{false};
std::atomic<std::atomic<bool>*> raise_flag{nullptr};
std::string raise_in;  // "renameat2" or "linkat"; set before the publish starts

void raise_if(const char* call) {
    if (raise_in != call) return;
    if (std::atomic<bool>* flag = raise_flag.load()) flag->store(true);
}

std::mutex calls_mutex;
std::vector<std::string> calls;  // "fsync <path>", "name <path>" (a rename or a link onto <path>)

std::string path_of(int fd) {
    if (fd == AT_FDCWD) return fs::current_path().string();
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

std::string joined(int folder, const char* name) {
    if (name[0] == '/') return name;
    return (fs::path(path_of(folder)) / name).lexically_normal().string();
}

void note(std::string call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(call));
}

template <class Function>
Function* next(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    note("fsync " + path_of(fd));
    return next<int(int)>("fsync")(fd);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (other_drive.load() && from_folder == AT_FDCWD) {
        errno = EXDEV;
        return -1;
    }
    note("name " + joined(to_folder, to));
    return next<int(int, const char*, int, const char*)>("renameat")(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (fat_drive.load() && flags != 0) {
        raise_if("renameat2");
        errno = EINVAL;
        return -1;
    }
    note("name " + joined(to_folder, to));
    return next<int(int, const char*, int, const char*, unsigned int)>("renameat2")(from_folder, from, to_folder, to,
                                                                                     flags);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (fat_drive.load()) {
        raise_if("linkat");
        errno = EPERM;
        return -1;
    }
    note("name " + joined(to_folder, to));
    return next<int(int, const char*, int, const char*, int)>("linkat")(from_folder, from, to_folder, to, flags);
}

}  // extern "C"

namespace quorvelle::exports {
namespace {

std::vector<std::string> taken_calls() {
    std::lock_guard lock(calls_mutex);
    return std::exchange(calls, {});
}

std::size_t position(const std::vector<std::string>& seen, const std::string& call) {
    return static_cast<std::size_t>(std::find(seen.begin(), seen.end(), call) - seen.begin());
}

// With and without overwrite (a rename, a link), onto a new name and over an old file:
// the temporary file is flushed before it takes the target's name, and the folder after.
TEST(ExportPublish, FlushesTheMovieBeforeItTakesItsNameAndTheFolderAfter) {
    test_support::TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path out = fs::canonical(folder.path()) / "out";
    fs::create_directories(out);
    const fs::path result = folder.path() / "result.mp4";
    const fs::path target = out / "movie.mp4";
    const std::string temporary = (out / ".quorvelle-export-job.mp4").string();
    struct Case {
        bool overwrite;
        bool old_file;
    };
    const Case cases[] = {{false, false}, {true, false}, {true, true}};
    std::atomic<bool> cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.overwrite ? "overwrite" : "no overwrite") + (c.old_file ? ", old file" : ""));
        fs::remove(target);
        if (c.old_file) std::ofstream(target) << "old";
        std::ofstream(result) << "movie";
        taken_calls();
        const auto published = manager.publish(result, target, "job", ExportFormat::mp4, cancel, c.overwrite);
        const auto seen = taken_calls();
        ASSERT_TRUE(published) << published.error();
        std::string all;
        for (const auto& call : seen) all += call + "\n";
        SCOPED_TRACE(all);

        const std::size_t flushed = position(seen, "fsync " + temporary);
        const std::size_t named = position(seen, "name " + target.string());
        ASSERT_LT(flushed, seen.size()) << "the movie is never flushed";
        ASSERT_LT(named, seen.size());
        EXPECT_LT(flushed, named) << "the movie takes its name before its bytes are flushed";
        EXPECT_LT(position(seen, "name " + temporary), flushed);
        const auto folder_flushed = std::find(seen.begin() + static_cast<std::ptrdiff_t>(named), seen.end(),
                                              "fsync " + out.string());
        EXPECT_NE(folder_flushed, seen.end()) << "the folder is not flushed after the movie took its name";

        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "movie");
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// The copy onto another drive is held where a slow drive holds it: the finished file is a
// FIFO that gives the copy a first piece and then nothing. A cancel answers at once, the
// name the user chose is left as it was (nothing new there, or their old file whole), and
// the partial copy is gone as soon as the copy is back from the drive.
TEST(ExportPublish, ACancelLeavesACopyOntoAnotherDriveBehindAndRemovesWhatItWrote) {
    test_support::TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path out = fs::canonical(folder.path()) / "out";
    fs::create_directories(out);
    const fs::path result = folder.path() / "result.mp4";
    const fs::path target = out / "movie.mp4";
    const fs::path temporary = out / ".quorvelle-export-job.mp4";
    const auto bound = quorvelle::test_support::hang_bound(std::chrono::seconds(10));
    struct Case {
        bool overwrite;
        bool old_file;
    };
    const Case cases[] = {{false, false}, {true, false}, {true, true}};
    other_drive = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.overwrite ? "overwrite" : "no overwrite") + (c.old_file ? ", old file" : ""));
        fs::remove(target);
        fs::remove(result);
        if (c.old_file) std::ofstream(target) << "old";
        ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0);
        std::atomic<bool> cancel{false};
        auto published = std::async(std::launch::async, [&] {
            return manager.publish(result, target, "job", ExportFormat::mp4, cancel, c.overwrite);
        });
        // The copy opens the finished file for reading; its writer then gives it a piece.
        int writer = -1;
        for (const auto until = std::chrono::steady_clock::now() + bound;
             writer < 0 && std::chrono::steady_clock::now() < until;) {
            writer = ::open(result.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(writer, 0) << "the finished file was never copied";
        const std::string piece(64 * 1024, 'm');
        ASSERT_EQ(::write(writer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::error_code ignored;
        for (const auto until = std::chrono::steady_clock::now() + bound;
             fs::file_size(temporary, ignored) != piece.size() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(fs::file_size(temporary, ignored), piece.size()) << "the copy never wrote its first piece";

        const auto cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
        const bool answered = published.wait_for(bound) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - cancelled_at;
        // The held copy is let go whatever happened, so that a failure does not hang.
        ::close(writer);
        ASSERT_TRUE(answered) << "the cancel waited for the copy";
        std::cout << "cancel answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        const auto outcome = published.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), export_cancelled_sentence);
        if (c.old_file) {
            std::ifstream in(target);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        for (const auto until = std::chrono::steady_clock::now() + bound;
             fs::exists(temporary) && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(fs::exists(temporary)) << "the partial copy was left";
    }
    other_drive = false;
}

// On a drive without a no-replace rename or hard links the name is claimed with an empty
// file and the movie renamed over the claim. A cancel that came while one of the refused
// calls waited on the drive is seen before the claim is renamed over: the job answers
// cancelled, the claim and the temporary movie go, and nothing of the export has the name.
TEST(ExportPublish, ACancelThatCameWhileTheDriveWaitedKeepsTheMovieFromItsName) {
    test_support::TestFolder folder;
    ExportManager manager(folder.path() / "data");
    const fs::path out = fs::canonical(folder.path()) / "out";
    fs::create_directories(out);
    const fs::path result = folder.path() / "result.mp4";
    const fs::path target = out / "movie.mp4";
    fat_drive = true;
    for (const char* call : {"renameat2", "linkat"}) {
        SCOPED_TRACE(call);
        std::ofstream(result) << "movie";
        std::atomic<bool> cancel{false};
        raise_in = call;
        raise_flag = &cancel;
        const auto published = manager.publish(result, target, "job", ExportFormat::mp4, cancel, false);
        raise_flag = nullptr;
        ASSERT_FALSE(published) << "the movie took its name after the cancel";
        EXPECT_EQ(published.error(), export_cancelled_sentence);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the claim was left at the name";
        EXPECT_TRUE(fs::is_empty(out)) << "the temporary movie was left";
        EXPECT_TRUE(fs::is_empty(folder.path() / "data" / "publishing")) << "the record was left";
    }
    // Not cancelled, the movie takes its name by the claim.
    raise_in.clear();
    std::ofstream(result) << "movie";
    std::atomic<bool> cancel{false};
    const auto published = manager.publish(result, target, "job", ExportFormat::mp4, cancel, false);
    fat_drive = false;
    ASSERT_TRUE(published) << published.error();
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "movie");
}

}  // namespace
}  // namespace quorvelle::exports
