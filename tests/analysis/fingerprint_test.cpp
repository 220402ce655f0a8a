/*
 * Checks how files are named and stored for the analysis. fingerprint hashes content and is
 * compared with the b3sum tool, while identity joins path, size and modification time into a
 * string without reading content, so a touched file gets a new identity but keeps its fingerprint.
 * The other tests cover where the model file is looked for and how write_json replaces a file.
 */
#include "analysis/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <random>

#include "media/fixtures.h"
#include "media/test_folder.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// Needs b3sum on the PATH. The first 64 characters are the 256-bit hash in hex, which leaves out
// the line end; a failed run is reported here.
std::string b3sum(const fs::path& file) {
    auto run = process::run(process::Command{"b3sum", {"--no-names", file.string()}});
    EXPECT_TRUE(run && run->exit.success());
    return run ? run->out.substr(0, 64) : "";
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void set_mtime(const fs::path& file, time_t seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

TEST(Fingerprint, MatchesB3sumAcrossChunkAndBufferBoundaries) {
    test_support::TestFolder folder;
    // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
    std::mt19937 random(7);
    // Up to 8 MiB one thread reads and hashes 2 MiB blocks in turn; from 8 MiB a reader
    // thread fills blocks ahead, so both roads and their block edges are crossed.
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 8191u, 8192u, 8193u, 16385u, 65537u, 1048583u,
                             2097152u, 2097153u, 8388607u, 8388608u, 8388608u + 3 * 2097152u + 1029u}) {
        // BLAKE3 works in chunks of 1024 bytes, hence the sizes just below, at and above that. The
        // largest size is seven blocks of 2 MiB and 1029 bytes, so its last block is short and
        // ends 5 bytes into a second chunk.
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        auto file = folder.path() / ("f" + std::to_string(size));
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before it is hashed.
        std::ofstream(file, std::ios::binary) << bytes;
        auto hash = analysis::fingerprint(file);
        ASSERT_TRUE(hash) << hash.error();
        EXPECT_EQ(*hash, b3sum(file)) << size;
        EXPECT_EQ(analysis::hash_hex(bytes), *hash) << size;
    }
    EXPECT_EQ(*analysis::fingerprint(folder.path() / "f0"), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(analysis::fingerprint(folder.path() / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(analysis::fingerprint(folder.path()).error(), "Choose a media file");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    // A blocking open of a FIFO without a writer would wait for one; the call must return with an
    // error instead.
    EXPECT_EQ(analysis::fingerprint(folder.path() / "fifo").error(), "Choose a media file");
}

TEST(Fingerprint, IdentityIsPathSizeAndModificationTime) {
    test_support::TestFolder folder;
    auto file = folder.path() / "Take.mp4";
    std::ofstream(file) << std::string(1048576, 'x');
    set_mtime(file, 1718000000, 500000000);
    model::Source source;
    source.path = file.string();
    EXPECT_EQ(*analysis::identity(source), file.string() + ":1048576:SystemTime { tv_sec: 1718000000, tv_nsec: 500000000 }");

    // Before 1970 the seconds are negative and the nanoseconds still count forward.
    set_mtime(file, -2, 250);
    // This moment is 1.99999975 seconds before 1970: -2 seconds plus 250 nanoseconds.
    EXPECT_EQ(*analysis::identity(source), file.string() + ":1048576:SystemTime { tv_sec: -2, tv_nsec: 250 }");

    // Through a link: the link's path with the target's size and time.
    fs::create_symlink(file, folder.path() / "a:link");
    source.path = (folder.path() / "a:link").string();
    // The colon in the link's name goes into the string as it is, although colons also separate
    // the fields.
    EXPECT_EQ(*analysis::identity(source), source.path + ":1048576:SystemTime { tv_sec: -2, tv_nsec: 250 }");

    // Touching changes the identity, not the fingerprint.
    auto before = *analysis::fingerprint(file);
    set_mtime(file, 1718000001, 0);
    EXPECT_EQ(*analysis::identity(source), source.path + ":1048576:SystemTime { tv_sec: 1718000001, tv_nsec: 0 }");
    EXPECT_EQ(*analysis::fingerprint(file), before);

    source.path = (folder.path() / "gone.mp4").string();
    EXPECT_EQ(analysis::identity(source).error(), "No such file or directory (os error 2)");
}

TEST(Fingerprint, ModelPathFollowsTheEnvironment) {
    test_support::ProcessStateGuard process_state;
    ::unsetenv("QUORVELLE_WHISPER_MODEL");
    ::unsetenv("QUORVELLE_RESOURCE_DIR");
    // With neither variable set the data folder is used; the resource folder comes before it, and
    // an explicit model path before both.
    EXPECT_EQ(analysis::model_path("/data"), fs::path("/data/ggml-base.bin"));
    ::setenv("QUORVELLE_RESOURCE_DIR", "/res", 1);
    EXPECT_EQ(analysis::model_path("/data"), fs::path("/res/models/ggml-base.bin"));
    ::setenv("QUORVELLE_WHISPER_MODEL", "", 1);
    EXPECT_EQ(analysis::model_path("/data"), fs::path(""));
    ::setenv("QUORVELLE_WHISPER_MODEL", "/m/tiny.bin", 1);
    EXPECT_EQ(analysis::model_path("/data"), fs::path("/m/tiny.bin"));
}

TEST(Fingerprint, WriteJsonReplacesTheTargetWhole) {
    test_support::TestFolder folder;
    auto target = folder.path() / "3ff8000000000000.json";
    std::ofstream(target) << "old";
    ASSERT_TRUE(analysis::write_json(target, nlohmann::json{{"b", 1.0}, {"a", "x/y"}}));
    EXPECT_EQ(test_support::read_text(target), R"({"a":"x/y","b":1.0})");
    // Exactly one entry: nothing else may be left next to the target after the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A missing parent folder is an error; write_json does not create it.
    auto failed = analysis::write_json(folder.path() / "missing" / "x.json", nlohmann::json::object());
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}
