// Publishing's way to stable storage, seen at the system calls: this program defines
// fsync, renameat, renameat2 and linkat itself, so that the core's calls reach these
// definitions first; each notes what it acts on and hands the call to the C library.
// A power cut keeps a published export only when its bytes were flushed before its name
// took the target's place, and the folder was flushed after.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "export/export_manager.h"
#include "support/test_folder.h"

namespace fs = std::filesystem;

namespace {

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
    note("name " + joined(to_folder, to));
    return next<int(int, const char*, int, const char*)>("renameat")(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    note("name " + joined(to_folder, to));
    return next<int(int, const char*, int, const char*, unsigned int)>("renameat2")(from_folder, from, to_folder, to,
                                                                                     flags);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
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

}  // namespace
}  // namespace quorvelle::exports
