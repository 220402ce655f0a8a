// Thumbnails outlive a restart of the core: a project opened after a start finds its
// sources' thumbnails, also when the core started on another project, and makes again
// only those whose media file changed. The real program, driven as a client drives it.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "media/fixtures.h"
#include "media/thumbnails.h"
#include "model/project.h"
#include "server/core_process.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

fs::path project_file(const fs::path& file, const std::vector<fs::path>& movies, double seconds) {
    std::ofstream(file, std::ios::binary) << model::encode_file(test_support::project_of(movies, seconds, 320, 240));
    return file;
}

// Each thumbnail's path and bytes, by source id, from a client view.
std::map<std::string, std::string> thumbnails_of(const nlohmann::json& view) {
    std::map<std::string, std::string> found;
    for (const auto& source : view["project"]["sources"]) {
        if (source.contains("thumbnail")) found[source["id"]] = source["thumbnail"];
    }
    return found;
}

}  // namespace

TEST(ThumbnailsAcrossRestarts, AProjectOpenedAfterARestartFindsItsThumbnails) {
    test::TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path media = temp.path() / "media";
    fs::create_directories(media);
    std::vector<fs::path> takes;
    takes.push_back(test_support::make_clip(media / "a.mp4", 1.0));
    for (const char* name : {"b.mp4", "c.mp4"}) {
        takes.push_back(media / name);
        fs::copy_file(takes.front(), takes.back());
    }
    const fs::path other_take = media / "other.mp4";
    fs::copy_file(takes.front(), other_take);
    const fs::path project = project_file(temp.path() / "project.quorvelle", takes, 1.0);
    const fs::path other = project_file(temp.path() / "other.quorvelle", {other_take}, 1.0);

    // ffmpeg as it is, each thumbnail it makes counted.
    const fs::path runs = temp.path() / "thumbnail-runs.txt";
    const fs::path ffmpeg = test_support::stub_tool(
        temp.path() / "tools" / "ffmpeg",
        "case \" $* \" in *'scale=w='*'640*ih/iw'*) echo run >> '" + runs.string() + "';; esac; exec /usr/bin/ffmpeg \"$@\"");
    auto made = [&] {
        std::ifstream in(runs);
        return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    const std::map<std::string, std::string> environment = {{"QUORVELLE_FFMPEG", ffmpeg.string()},
                                                             {"QUORVELLE_WHISPER_CLI", "/bin/false"}};
    auto open = [&](const test::Core& core, const fs::path& file) {
        auto answer = core.process.call("project.open", {{"path", file.string()}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body;
    };

    std::map<std::string, std::string> first;
    {
        test::Core core(temp, data, environment);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        first = thumbnails_of(open(core, project));
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(made(), 3);
        // The core is left on another project: its start-up sees only that one.
        open(core, other);
        EXPECT_EQ(made(), 4);
        EXPECT_EQ(core.process.interrupt(), 0);
    }
    // Another data folder's worth of old thumbnails, past the folder's bound.
    const fs::path filler = data / "thumbnails" / "0d9c1e52-aaaa-4bbb-8ccc-123456789abc.jpg";
    std::ofstream(filler).close();
    fs::resize_file(filler, media::thumbnails_max_bytes);  // sparse: no disk used
    fs::last_write_time(filler, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

    // One take restored from a copy with its old modification time (cp -p): a new file.
    const fs::path restored = takes[1];
    struct stat before {};
    ASSERT_EQ(::stat(restored.c_str(), &before), 0);
    {
        test::Core core(temp, data, environment);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        // The start kept the folder within its bound, the oldest going first.
        EXPECT_FALSE(fs::exists(filler));
        for (const auto& [id, path] : first) EXPECT_TRUE(fs::exists(path)) << id;

        auto reopened = thumbnails_of(open(core, project));
        EXPECT_EQ(reopened, first);
        EXPECT_EQ(made(), 4) << "the thumbnails of a project opened after a restart are found, not made again";
        const auto id = first.begin()->first;
        auto served = core.process.get("/thumbnail/" + id + "?token=" + test::connection_of(data / "agent-api.json")["token"].get<std::string>());
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(test_support::jpeg_size(served.body), std::make_pair(640, 480));

        std::string bytes = test_support::read_text(takes[0]);
        std::ofstream(temp.path() / "copy.mp4", std::ios::binary) << bytes;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, (temp.path() / "copy.mp4").c_str(), times, 0);
        auto copied = process::run(process::Command{"cp", {"-p", (temp.path() / "copy.mp4").string(), restored.string()}});
        ASSERT_TRUE(copied && copied->exit.success());
        EXPECT_EQ(core.process.interrupt(), 0);
    }
    {
        test::Core core(temp, data, environment);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        EXPECT_EQ(thumbnails_of(open(core, project)), first);
        EXPECT_EQ(made(), 5) << "only the restored take's thumbnail is made again";
        EXPECT_EQ(core.process.interrupt(), 0);
    }
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(data / "thumbnails")) total += entry.file_size();
    EXPECT_LE(total, media::thumbnails_max_bytes);
}

// Opening a project probes each of its files once: a file held by two sources is read
// once, and after a restart (also one on another project) a file read by an earlier core
// and unchanged since is not read again; a changed one is.
TEST(ProbesAcrossRestarts, AnOpenProbesOnlyFilesNotReadBefore) {
    test::TestFolder temp;
    const fs::path data = temp.path() / "data";
    const fs::path media = temp.path() / "media";
    fs::create_directories(media);
    std::vector<fs::path> takes{test_support::make_clip(media / "a.mp4", 1.0)};
    for (const char* name : {"b.mp4", "c.mp4", "other.mp4"}) {
        takes.push_back(media / name);
        fs::copy_file(takes.front(), takes.back());
    }
    const fs::path other_take = takes.back();
    takes.pop_back();
    takes.push_back(takes.front());  // a.mp4 a second time
    const fs::path project = project_file(temp.path() / "project.quorvelle", takes, 1.0);
    const fs::path other = project_file(temp.path() / "other.quorvelle", {other_take}, 1.0);

    // ffprobe as it is, each run counted by the file it reads.
    const fs::path runs = temp.path() / "probe-runs.txt";
    const fs::path ffprobe = test_support::stub_tool(
        temp.path() / "tools" / "ffprobe", "for last; do :; done; echo \"$last\" >> '" + runs.string() +
                                               "'; exec /usr/bin/ffprobe \"$@\"");
    auto probed = [&] {
        std::ifstream in(runs);
        std::map<std::string, int> count;
        for (std::string line; std::getline(in, line);) ++count[fs::path(line).filename().string()];
        return count;
    };
    const std::map<std::string, std::string> environment = {{"QUORVELLE_FFPROBE", ffprobe.string()},
                                                             {"QUORVELLE_WHISPER_CLI", "/bin/false"}};
    auto open_in_new_core = [&](const fs::path& file) {
        test::Core core(temp, data, environment);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        auto answer = core.process.call("project.open", {{"path", file.string()}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        EXPECT_EQ(core.process.interrupt(), 0);
    };
    using Counts = std::map<std::string, int>;

    open_in_new_core(project);
    EXPECT_EQ(probed(), (Counts{{"a.mp4", 1}, {"b.mp4", 1}, {"c.mp4", 1}})) << "a file held twice is read once";
    open_in_new_core(other);
    open_in_new_core(project);
    EXPECT_EQ(probed(), (Counts{{"a.mp4", 1}, {"b.mp4", 1}, {"c.mp4", 1}, {"other.mp4", 1}}))
        << "after a restart on another project, files read before are not read again";

    fs::last_write_time(takes[1], fs::last_write_time(takes[1]) + std::chrono::seconds(5));
    open_in_new_core(project);
    EXPECT_EQ(probed(), (Counts{{"a.mp4", 1}, {"b.mp4", 2}, {"c.mp4", 1}, {"other.mp4", 1}}))
        << "a touched file is read again";
}
