// The moments the tests place a kill, an outside write or a hold at; nothing sets them
// outside the tests.

#include "engine/saved_file/saved_path.h"

#include <dirent.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include <csignal>
#include <cstdlib>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>

#include "common/atomic_write.h"
#include "common/durable_file.h"
#include "common/file.h"
#include "common/os_error.h"
#include "common/sentence.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::engine {

void stop_here_in_tests(std::string_view road) {
    const char* named = std::getenv("QUORVELLE_TEST_KILL_BETWEEN_WRITES");
    if (named != nullptr && road == named) ::kill(::getpid(), SIGKILL);
}

namespace {

// Whether `road` is one of the comma-separated roads a test named.
bool road_listed(std::string_view named, std::string_view road) {
    for (std::string_view rest = named;;) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == road) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

void hold_here_in_tests(std::string_view road) {
    const char* named = std::getenv("QUORVELLE_TEST_HOLD_AT");
    const char* file = std::getenv("QUORVELLE_TEST_HOLD_FILE");
    if (named == nullptr || file == nullptr) return;
    // One road, or several separated by commas: the file is taken by whichever reaches it first.
    if (!road_listed(named, road)) return;
    // Armed by the test (the file is there): taken by this write alone, said held by its
    // new name, and let go when the test removes that.
    const std::string held = std::string(file) + ".held";
    if (::rename(file, held.c_str()) != 0) return;
    while (::access(held.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void outside_write_in_tests(std::string_view road, const std::string& path) {
    const char* named = std::getenv("QUORVELLE_TEST_OUTSIDE_WRITE");
    const char* file = std::getenv("QUORVELLE_TEST_OUTSIDE_FILE");
    if (named == nullptr || file == nullptr) return;
    // One road, or several separated by commas: the file is taken by whichever reaches it first.
    if (!road_listed(named, road)) return;
    (void)::rename(file, through_links(path).c_str());
}

}  // namespace quorvelle::engine
