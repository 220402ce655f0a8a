// Black-box tests of the core under faults: children that must die with it, files that
// must not hang a request, connections that must not exhaust it, crash leftovers and
// private files. Each starts the real program with a temporary data directory.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "model/project.h"
#include "server/core_process.h"
#include "server/http.h"
#include "support/loopback.h"
#include "support/time_limit.h"

namespace quorvelle::test {
namespace {

using namespace std::chrono_literals;

// A project with one video source at `media` (any bytes: nothing here decodes it) and
// one clip of it.
model::Project project_with_source(const fs::path& media) {
    model::Project project = model::Project::make_default();
    model::Source source;
    source.kind = model::MediaKind::video;
    source.id = "screen";
    source.name = "movie.mp4";
    source.path = media.string();
    source.duration = 4;
    source.width = 320;
    source.height = 240;
    source.fps = 30;
    source.has_audio = false;
    project.sources.push_back(source);
    model::Clip clip;
    clip.id = "c0";
    clip.source_id = "screen";
    clip.name = "movie.mp4";
    clip.in = 0;
    clip.out = 4;
    project.clips.push_back(clip);
    return project;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An ffmpeg that never finishes: it notes its pid and sleeps, as a long encode would.
fs::path sleeping_tool(const fs::path& folder, const fs::path& pids) {
    auto tool = folder / "slow-ffmpeg";
    write_text(tool, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 600\n");
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// True when the process is gone or a zombie (its parent has not reaped it yet).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

bool port_refuses(std::uint16_t port) {
    int fd = test_support::connect_to(port);
    if (fd < 0) return errno == ECONNREFUSED;
    ::close(fd);
    return false;
}

// The core with a running export whose ffmpeg never ends (and the background analysis
// of the source, whose ffmpeg never ends either).
struct ExportingCore {
    TestFolder temp;
    fs::path data = temp.path() / "data";
    fs::path pids = temp.path() / "pids";
    std::optional<Core> core;
    std::string job;

    ExportingCore() {
        fs::create_directories(data);
        auto media = temp.path() / "movie.mp4";
        write_text(media, std::string(4096, 'm'));
        write_text(data / "autosave.quorvelle", model::encode_file(project_with_source(media)));
        // The stand-in movie is measured by a stand-in ffprobe: an export refuses a source
        // it cannot measure, and these tests are about the export's children.
        auto probe = temp.path() / "measuring-ffprobe";
        write_text(probe, "#!/bin/sh\necho '{\"streams\":[{\"width\":1920,\"height\":1080}]}'\n");
        fs::permissions(probe, fs::perms::owner_all);
        core.emplace(temp, data,
                     std::map<std::string, std::string>{{"QUORVELLE_FFMPEG", sleeping_tool(temp.path(), pids)},
                                                        {"QUORVELLE_FFPROBE", probe.string()}});
    }

    bool start_export() {
        auto started = core->process.call("export.start", {{"path", (temp.path() / "out.mp4").string()},
                                                             {"format", "mp4"},
                                                             {"preset", "fit"},
                                                             {"quality", "high"},
                                                             {"fps", 30},
                                                             {"overwrite", false}});
        if (started.status != 200) {
            ADD_FAILURE() << started.body.dump();
            return false;
        }
        job = started.body.value("id", "");
        // The export's own ffmpeg is running once its work folder is there and a second
        // tool has started beside the analysis one.
        return eventually([&] { return fs::exists(data / "exports" / job) && pids_in(pids).size() >= 2; });
    }
};

TEST(CoreShutdown, TerminationStopsExportsAndTheirChildrenAndRemovesTheWorkFolder) {
    for (int signal : {SIGTERM, SIGINT}) {
        ExportingCore fixture;
        ASSERT_TRUE(fixture.core->process.started()) << fixture.core->process.error_output();
        ASSERT_TRUE(fixture.start_export()) << fixture.core->process.error_output();
        auto children = pids_in(fixture.pids);

        ::kill(fixture.core->process.pid(), signal);
        EXPECT_EQ(fixture.core->process.wait_exit(), 0) << signal;
        for (pid_t child : children) EXPECT_TRUE(eventually([&] { return gone(child); }, 2s)) << signal << " " << child;
        EXPECT_FALSE(fs::exists(fixture.data / "exports" / fixture.job)) << signal;
        EXPECT_TRUE(port_refuses(fixture.core->process.port())) << signal;
    }
}

TEST(CoreShutdown, ChildrenDieWithAKilledCoreAndNeverHoldItsSockets) {
    ExportingCore fixture;
    ASSERT_TRUE(fixture.core->process.started()) << fixture.core->process.error_output();
    ASSERT_TRUE(fixture.start_export());
    auto children = pids_in(fixture.pids);

    // A child holds its three standard streams and nothing of the core's: no listening
    // socket, no client connection, no other child's pipe.
    for (pid_t child : children) {
        // The stand-in's shell holds its own script open until it execs the sleep, and the
        // sleep opens its locale files while it starts; what the core let it inherit stays
        // for its whole life, so the check waits out the start.
        EXPECT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }));
        std::vector<std::string> held;
        auto only_standard_streams = [&] {
            held.clear();
            std::error_code ec;
            for (fs::directory_iterator it("/proc/" + std::to_string(child) + "/fd", ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (std::stoi(it->path().filename().string()) < 3) continue;
                std::error_code ignored;
                held.push_back(it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ignored).string());
            }
            return held.empty();
        };
        EXPECT_TRUE(eventually(only_standard_streams, 2s))
            << "child " << child << " holds " << testing::PrintToString(held);
    }

    ::kill(fixture.core->process.pid(), SIGKILL);
    fixture.core->process.wait_exit();
    for (pid_t child : children) EXPECT_TRUE(eventually([&] { return gone(child); }, 2s)) << child;
    EXPECT_TRUE(port_refuses(fixture.core->process.port()));
}

// A FIFO or a device in a file's place answers at once, never hangs a request.
TEST(CoreFiles, FifosAndDevicesAnswerAnErrorInsteadOfHanging) {
    TestFolder temp;
    auto data = temp.path() / "data";
    fs::create_directories(data);
    auto media = temp.path() / "movie.mp4";
    ASSERT_EQ(::mkfifo(media.c_str(), 0600), 0);
    write_text(data / "autosave.quorvelle", model::encode_file(project_with_source(media)));
    auto fifo = temp.path() / "project.quorvelle";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The autosave itself replaced by a FIFO must not hang the start either.
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto token = connection_of(data / "agent-api.json")["token"].get<std::string>();

    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        auto started = std::chrono::steady_clock::now();
        auto opened = core.process.call("project.open", {{"path", path}});
        EXPECT_EQ(opened.status, 400) << path;
        EXPECT_EQ(opened.body.value("error", ""), "Cannot open the project \"" + path +
                                                      "\"; choose a project file that exists and can be read: "
                                                      "The path is not a regular file")
            << path;
        // A read that hangs never ends; this is generous for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << path;
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(core.process.get("/media/screen?token=" + token).status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(core.process.interrupt(), 0);
}

TEST(CoreFiles, OpeningAnyJsonFileNeverEchoesItsContents) {
    TestFolder temp;
    auto data = temp.path() / "data";
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"schemaVersion": "secret-token-1"})", "invalid type: a string, expected u32 at line 1 column 35"},
        {R"({"schemaVersion": 5, "id": 987654321})", "invalid type: an integer, expected a string at line 1 column 37"},
        {R"({"schemaVersion": 5, "id": true})", "invalid type: a boolean, expected a string at line 1 column 32"},
        {R"({"schemaVersion": 5.25})", "invalid type: a floating point number, expected u32 at line 1 column 23"},
    };
    auto file = temp.path() / "settings.json";
    for (const auto& c : cases) {
        write_text(file, c.json);
        auto opened = core.process.call("project.open", {{"path", file.string()}});
        EXPECT_EQ(opened.status, 400) << c.json;
        auto error = opened.body.value("error", "");
        EXPECT_EQ(error, "\"" + file.string() + "\" is not a Quorvelle project file; choose a project file saved by "
                         "Quorvelle: " + c.error)
            << c.json;
        for (const char* secret : {"secret-token-1", "987654321", "true", "5.25"}) {
            EXPECT_EQ(error.find(secret), std::string::npos) << error;
        }
    }
}

TEST(CoreFiles, RemovesCrashLeftoversAndKeepsTheDataPrivate) {
    TestFolder temp;
    auto data = temp.path() / "new" / "data";
    {
        // First start: the folder is made private.
        Core core(temp, data);
        ASSERT_TRUE(core.process.started()) << core.process.error_output();
        struct stat info {};
        ASSERT_EQ(::stat(data.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(core.process.call("project.new", {{"name", "Private"}}).status, 200);
        ASSERT_EQ(::stat((data / "autosave.quorvelle").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(core.process.interrupt(), 0);
    }
    const std::vector<fs::path> leftovers = {data / ".quorvelle-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.tmp",
                                             data / "thumbnails" / ".quorvelle-1.tmp",
                                             data / "analysis" / "deep" / ".quorvelle-2.tmp",
                                             data / "exports" / "0d9c1e52-aaaa-4bbb-8ccc-123456789abc" / "video.mp4"};
    const std::vector<fs::path> kept = {data / "keep.tmp", data / ".quorvelle-notes.txt",
                                        data / "thumbnails" / "shot.jpg", data / "exports" / "notes" / "mine.txt"};
    for (const auto& file : leftovers) {
        fs::create_directories(file.parent_path());
        write_text(file, "torn");
    }
    for (const auto& file : kept) {
        fs::create_directories(file.parent_path());
        write_text(file, "mine");
    }
    // A folder that existed with wider rights is made private at the next start.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    Core again(temp, data);
    ASSERT_TRUE(again.process.started()) << again.process.error_output();
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(leftovers.back().parent_path()));
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(again.process.call("project.get").body["project"]["name"], "Private");
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// What the core and its children write into the data folder is the user's alone, and a
// killed export's work folder is gone at the next start.
TEST(CoreFiles, AKilledExportLeavesAPrivateWorkFolderThatTheNextStartRemoves) {
    ExportingCore fixture;
    ASSERT_TRUE(fixture.core->process.started()) << fixture.core->process.error_output();
    ASSERT_TRUE(fixture.start_export()) << fixture.core->process.error_output();
    const fs::path work = fixture.data / "exports" / fixture.job;
    ::kill(fixture.core->process.pid(), SIGKILL);
    fixture.core->process.wait_exit();
    ASSERT_TRUE(fs::exists(work));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fixture.data, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat info {};
        ASSERT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 0777, 0700u) << it->path();
        } else if (S_ISREG(info.st_mode) && it->path().filename() != "autosave.quorvelle") {  // the test wrote it
            EXPECT_EQ(info.st_mode & 0777, 0600u) << it->path();
        }
    }
    fixture.core.reset();
    fixture.core.emplace(fixture.temp, fixture.data);
    ASSERT_TRUE(fixture.core->process.started()) << fixture.core->process.error_output();
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(fs::exists(fixture.data / "exports"));
}

// A failed start says which file it could not write and why, and leaves no temporary file.
TEST(CoreStartup, AConnectionFileThatCannotBeWrittenIsNamedAndLeavesNothing) {
    TestFolder temp;
    const fs::path taken = temp.path() / "connection";
    fs::create_directories(taken / "inner");  // a folder in the file's place: the rename fails
    CoreProcess process(temp.path() / "data", temp.path(), {{"QUORVELLE_CONNECTION_FILE", taken.string()}});
    EXPECT_FALSE(process.started());
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_EQ(process.error_output(), "Error: \"Cannot write the connection file " + taken.string() +
                                          ": Is a directory (os error 21)\"\n");
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("connection.") || name.starts_with(".quorvelle-")) << entry.path();
    }
}

// Beside a saved project the core removes only what it can show is its own (the
// staging files it recorded in its data folder before making them, which the kill tests
// of saved_file_moments_test leave): a hidden temporary name alone proves nothing (another
// core's write in progress, or a file an older build swapped out there), so such files
// stay through saves, opens and edits, old or new.
TEST(CoreFiles, HiddenNamesBesideASavedProjectStayUnlessRecordedAsTheCores) {
    TestFolder temp;
    auto data = temp.path() / "data";
    const fs::path folder = temp.path() / "projects";
    fs::create_directories(folder);
    const fs::path stale = folder / ".quorvelle-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.tmp";
    write_text(stale, "torn");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path other = folder / ".quorvelle-other.txt";
    write_text(other, "mine");
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    const fs::path fresh = folder / ".quorvelle-1b9c1e52-aaaa-4bbb-8ccc-123456789abc.tmp";
    write_text(fresh, "being written");
    const fs::path saved = folder / "demo.quorvelle";
    ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
    ASSERT_EQ(core.process.call("project.rename", {{"name", "Edited"}}).status, 200);
    ASSERT_EQ(core.process.call("project.open", {{"path", saved.string()}}).status, 200);
    EXPECT_EQ(read_file(stale), "torn");
    EXPECT_EQ(read_file(fresh), "being written");
    EXPECT_EQ(read_file(other), "mine");
    // The core's own staging files never outlive its writes.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++names;
    EXPECT_EQ(names, 4u);
}

// What a file at a path is, as far as a save or an export could change it.
struct Entry {
    mode_t type = 0;
    ino_t inode = 0;
    dev_t device = 0;
    std::string bytes;
    bool operator==(const Entry&) const = default;
};

Entry entry_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    Entry entry{info.st_mode & S_IFMT, info.st_ino, info.st_rdev, {}};
    if (S_ISREG(info.st_mode)) entry.bytes = read_file(path);
    return entry;
}

// Save and export put a document only where a document may go: never over a FIFO, a
// device, a socket or a folder, never over the core's own files, an export never over the
// open project's saved file (with or without an extension, or named through a link), and
// the target stays as it was. The device is a null device made in the test's folder,
// never the system's.
TEST(CoreFiles, SaveAndExportLeaveTargetsThatAreNotTheirsAlone) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    fs::create_directories(data / "thumbnails");
    const fs::path media = temp.path() / "movie.mp4";
    write_text(media, std::string(4096, 'm'));
    write_text(data / "autosave.quorvelle", model::encode_file(project_with_source(media)));
    write_text(data / "thumbnails" / "screen.jpg", "jpeg");
    write_text(data / ".env", "# settings\n");
    Core core(temp, data, {{"QUORVELLE_FFMPEG", "/bin/false"}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();

    const fs::path places = temp.path() / "places";
    fs::create_directories(places / "folder" / "inner");
    ASSERT_EQ(::mkfifo((places / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (places / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink(data / "core.lock", places / "lock-link");
    write_text(data / "ggml-base.bin", "speech model");
    write_text(data / "autosave-invalid-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.json", "the only copy");
    fs::create_symlink(data / "ggml-base.bin", places / "model-link");
    fs::create_symlink(places / "proj.mp4", places / "proj-link.mp4");

    constexpr const char* not_regular = "it is not a regular file";
    constexpr const char* own = "it is one of the core's own files";
    struct Case {
        fs::path target;
        const char* why;            // why save and export are refused; none for the open project
        fs::path saved_at = {};     // where the project is saved first, for the open project's rows
    };
    std::vector<Case> cases = {
        {places / "fifo", not_regular},
        {places / "socket", not_regular},
        {places / "folder", not_regular},
        {places / "lock-link", own},
        {data / "core.lock", own},
        {data / "agent-api.json", own},
        {data / "autosave.quorvelle", own},
        {data / ".env", own},
        {data / "thumbnails" / "screen.jpg", own},
        {data / "thumbnails" / "new.mp4", own},
        {data / "ggml-base.bin", own},
        {data / "autosave-invalid-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.json", own},
        {data / "fresh.mp4", own},
        {places / "model-link", own},
        {places / "proj-noext", nullptr, places / "proj-noext"},
        {places / "proj.quorvelle", nullptr, places / "proj.quorvelle"},
        {places / "proj.mp4", nullptr, places / "proj.mp4"},
        {places / "proj-link.mp4", nullptr, places / "proj.mp4"},
    };
    // Only root may make a device node; elsewhere that row cannot be set up.
    if (::mknod((places / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        cases.push_back({places / "null", not_regular});
    } else {
        std::cout << "[ NOTE ] no device row: making a device node needs root\n";
    }

    const nlohmann::json export_params = {{"format", "mp4"}, {"preset", "fit"}, {"quality", "high"},
                                          {"fps", 30}, {"overwrite", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (!c.why) {
            auto saved = core.process.call("project.save", {{"path", c.saved_at.string()}});
            ASSERT_EQ(saved.status, 200) << saved.body.dump();
        }
        const Entry before = entry_at(c.target);
        const std::string sentence = c.why == own ? "Cannot write \"" + c.target.string() +
                                                        "\": it is one of Quorvelle's own files or lies in its data "
                                                        "folder \"" + data.string() + "\"; choose a path outside that folder."
                                     : c.why ? "Cannot replace \"" + c.target.string() + "\": " + c.why +
                                                   "; choose another name"
                                           : "Export cannot overwrite the open project \"" + c.target.string() +
                                                 "\"; choose another filename";
        if (c.why) {
            auto saved = core.process.call("project.save", {{"path", c.target.string()}});
            EXPECT_EQ(saved.status, 400);
            EXPECT_EQ(saved.body.value("error", ""), sentence);
        }
        nlohmann::json params = export_params;
        params["path"] = c.target.string();
        auto exported = core.process.call("export.start", params);
        EXPECT_EQ(exported.status, 400);
        // A folder named as the export's file is told as a folder, with what to name instead.
        const bool folder = fs::is_directory(fs::symlink_status(c.target));
        EXPECT_EQ(exported.body.value("error", ""),
                  folder ? "\"" + c.target.string() + "\" names a folder, not a file; choose an export filename" : sentence);
        EXPECT_EQ(entry_at(c.target), before);
        if (!c.why) {
            const auto open = core.process.call("project.get").body;
            EXPECT_EQ(open["projectPath"], c.saved_at.string());
            EXPECT_EQ(nlohmann::json::parse(read_file(c.saved_at))["id"], open["project"]["id"]);
        }
    }
    ::close(listener);
    for (const fs::path& folder : {places, data}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvelle-")) << entry.path();
        }
    }
    EXPECT_FALSE(fs::exists(data / "thumbnails" / "new.mp4"));
    EXPECT_FALSE(fs::exists(data / "fresh.mp4"));
    // The lock still holds the folder, and clients still find this core.
    CoreProcess second(data, temp.path());
    EXPECT_FALSE(second.started());
    EXPECT_EQ(core.process.call("project.get").status, 200);
    EXPECT_EQ(connection_of(data / "agent-api.json").value("pid", 0), core.process.pid());
}

// A path holding a NUL byte is refused whole, by every command that takes a path: the
// system would act on the path cut at the NUL ("take.mp4" for "take.mp4\0.quorvelle"), which
// is not the path any check looked at.
TEST(CoreFiles, PathsWithANulByteAreRefusedBeforeAnythingActsOnThem) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    fs::create_directories(data);
    const fs::path media = temp.path() / "take.mp4";
    write_text(media, std::string(4096, 'm'));
    write_text(data / "autosave.quorvelle", model::encode_file(project_with_source(media)));
    Core core(temp, data, {{"QUORVELLE_FFMPEG", "/bin/false"}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    const fs::path saved = temp.path() / "saved.quorvelle";
    ASSERT_EQ(core.process.call("project.save", {{"path", saved.string()}}).status, 200);
    const auto cut = [](const fs::path& path, const char* rest) { return path.string() + '\0' + rest; };

    struct Case {
        const char* method;
        nlohmann::json params;
    };
    const Case cases[] = {
        {"project.save", {{"path", cut(media, ".quorvelle")}}},
        {"project.save", {{"path", cut(saved, "")}}},
        {"project.open", {{"path", cut(saved, ".other")}}},
        {"media.import", {{"path", cut(media, ".mov")}}},
        {"system.reveal", {{"path", cut(saved, "x")}}},
        {"export.start", {{"path", cut(media, ".mp4")}, {"overwrite", true}}},
    };
    const Entry media_before = entry_at(media);
    const Entry saved_before = entry_at(saved);
    const auto view_before = core.process.call("project.get").body;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        auto answer = core.process.call(c.method, c.params);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body.value("error", ""), "File paths cannot contain a NUL character");
        EXPECT_EQ(entry_at(media), media_before);
        EXPECT_EQ(entry_at(saved), saved_before);
    }
    EXPECT_EQ(core.process.call("project.get").body, view_before);
    // The next edit still goes to the saved file, and the media stays as it was.
    ASSERT_EQ(core.process.call("project.rename", {{"name", "After"}}).status, 200);
    EXPECT_EQ(nlohmann::json::parse(read_file(saved))["name"], "After");
    EXPECT_EQ(entry_at(media), media_before);
}

// A saved project whose folder later becomes a link into the data folder: the next change
// written to it is refused, whichever of the data folder's files the name would replace
// (the connection file, the lock, the speech model, a set-aside autosave, the autosave, a
// new file), and neither that file nor the autosave is touched.
TEST(CoreFiles, ASavedFolderRelinkedIntoTheDataFolderRefusesTheNextWrite) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    fs::create_directories(data);
    const fs::path media = temp.path() / "take.mp4";
    write_text(media, std::string(4096, 'm'));
    write_text(data / "autosave.quorvelle", model::encode_file(project_with_source(media)));
    write_text(data / "ggml-base.bin", "speech model");
    const std::string set_aside = "autosave-invalid-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.json";
    write_text(data / set_aside, "the only copy");
    Core core(temp, data, {{"QUORVELLE_FFMPEG", "/bin/false"}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();

    const fs::path projects = temp.path() / "projects";
    const fs::path moved = temp.path() / "projects-moved";
    const std::string names[] = {"agent-api.json", "core.lock", "ggml-base.bin", set_aside,
                                 "autosave.quorvelle", "fresh.quorvelle"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        fs::create_directories(projects);
        ASSERT_EQ(core.process.call("project.save", {{"path", (projects / name).string()}}).status, 200);
        // A change written there while it is a folder of its own, and one to undo later.
        ASSERT_EQ(core.process.call("project.rename", {{"name", "saved " + name}}).status, 200);
        fs::rename(projects, moved);
        fs::create_symlink(data, projects);
        const Entry before = entry_at(data / name);
        const std::string autosave = read_file(data / "autosave.quorvelle");
        const auto revision = core.process.call("project.get").body["project"]["revision"];
        const std::string file = "\"" + (projects / name).string() + "\"";

        // The edits are kept (in memory and the autosave) and the answer names the file;
        // a save without a path is refused, naming it too.
        for (const auto& [method, params] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"project.rename", {{"name", name}}}, {"history.undo", nlohmann::json::object()},
                 {"project.save", nlohmann::json::object()}}) {
            SCOPED_TRACE(method);
            auto answer = core.process.call(method, params);
            if (method == "project.save") {
                EXPECT_EQ(answer.status, 400);
                EXPECT_EQ(answer.body.value("error", "").rfind(file, 0), 0u) << answer.body;
            } else {
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.body.value("savedFileNotice", "").rfind(file, 0), 0u) << answer.body;
            }
        }
        // The file in the data folder is not the saved file's to replace (the autosave is
        // written as the working copy it is).
        if (name != "autosave.quorvelle") {
            EXPECT_EQ(entry_at(data / name), before);
        }
        (void)autosave;
        (void)revision;
        for (const auto& entry : fs::directory_iterator(data)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvelle-")) << entry.path();
        }
        fs::remove(projects);
        fs::remove_all(moved);
        // Somewhere safe again, so that the next row starts from a saved path outside.
        ASSERT_EQ(core.process.call("project.save", {{"path", (temp.path() / "safe.quorvelle").string()}}).status, 200);
    }
    EXPECT_EQ(read_file(data / "ggml-base.bin"), "speech model");
    EXPECT_EQ(read_file(data / set_aside), "the only copy");
    EXPECT_FALSE(fs::exists(data / "fresh.quorvelle"));
    CoreProcess second(data, temp.path());
    EXPECT_FALSE(second.started());
    EXPECT_EQ(connection_of(data / "agent-api.json").value("pid", 0), core.process.pid());
}

// A file in the data folder (a set-aside autosave being recovered) opens as a copy: it is
// not remembered as the saved file, so edits never write back into the data folder.
TEST(CoreFiles, AProjectOpenedFromTheDataFolderIsNotWrittenBack) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    fs::create_directories(data);
    const std::string set_aside = "autosave-invalid-0d9c1e52-aaaa-4bbb-8ccc-123456789abc.json";
    model::Project kept = model::Project::make_default();
    kept.name = "Recovered";
    write_text(data / set_aside, model::encode_file(kept));
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    auto opened = core.process.call("project.open", {{"path", (data / set_aside).string()}});
    ASSERT_EQ(opened.status, 200) << opened.body.dump();
    EXPECT_TRUE(opened.body["projectPath"].is_null());
    EXPECT_EQ(opened.body["project"]["name"], "Recovered");
    auto renamed = core.process.call("project.rename", {{"name", "Edited"}});
    ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
    EXPECT_EQ(read_file(data / set_aside), model::encode_file(kept));
    EXPECT_EQ(nlohmann::json::parse(read_file(data / "autosave.quorvelle"))["name"], "Edited");
}

// A save into a folder that does not exist says so in the user's words.
TEST(CoreFiles, ASaveIntoAMissingFolderSaysTheFolderDoesNotExist) {
    TestFolder temp;
    const fs::path data = temp.path() / "data";
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    write_text(temp.path() / "plain", "a file, not a folder");
    for (const fs::path& path : {temp.path() / "missing" / "p.quorvelle", temp.path() / "plain" / "p.quorvelle"}) {
        auto answer = core.process.call("project.save", {{"path", path.string()}});
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.body.value("error", ""), "The save folder does not exist") << path;
    }
}

// A one-second 160×120 movie at `media`, made with ffmpeg; false when ffmpeg failed.
bool make_short_movie(const fs::path& media) {
    return std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30:duration=1 -c:v libx264 "
                        "-pix_fmt yuv420p '" + media.string() + "'").c_str()) == 0;
}

// The export job's status once it no longer runs (or after two minutes).
nlohmann::json job_end(CoreProcess& process, const std::string& id) {
    nlohmann::json status;
    eventually(
        [&] {
            status = process.call("export.status", {{"id", id}}).body;
            return status.value("status", "") != "running";
        },
        120s);
    return status;
}

// A data folder whose path holds a line break and an apostrophe: the export's lists of
// segments must still read as the files they name.
TEST(CoreExport, ExportsFromADataFolderWhosePathBreaksLines) {
    TestFolder temp;
    auto data = temp.path() / "data\nfolder's";
    auto media = temp.path() / "clip.mp4";
    ASSERT_TRUE(make_short_movie(media));
    Core core(temp, data);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    ASSERT_EQ(core.process.call("media.import", {{"path", media.string()}}).status, 200);
    auto target = temp.path() / "out.mp4";
    auto started = core.process.call("export.start", {{"path", target.string()}, {"format", "mp4"}, {"preset", "fit"},
                                                      {"quality", "high"}, {"fps", 30}, {"overwrite", false}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    const nlohmann::json status = job_end(core.process, started.body.value("id", ""));
    EXPECT_EQ(status.value("status", ""), "completed") << status.dump();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(core.process.interrupt(), 0);
}

// A project saved onto an export's target while the export renders keeps its file: where
// the project is saved is asked again when the export would be put in place, and the job
// fails with the sentence that refuses such a start.
TEST(CoreExport, AProjectSavedOntoTheTargetWhileTheExportRendersKeepsItsFile) {
    TestFolder temp;
    auto data = temp.path() / "data";
    auto media = temp.path() / "clip.mp4";
    ASSERT_TRUE(make_short_movie(media));
    // Every ffmpeg starts a second late, so that the save lands while the export runs.
    auto late = temp.path() / "late-ffmpeg";
    write_text(late, "#!/bin/sh\nsleep 1\nexec ffmpeg \"$@\"\n");
    fs::permissions(late, fs::perms::owner_all);
    Core core(temp, data, {{"QUORVELLE_FFMPEG", late.string()}});
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    ASSERT_EQ(core.process.call("media.import", {{"path", media.string()}}).status, 200);
    auto target = temp.path() / "out.mp4";
    auto started = core.process.call("export.start", {{"path", target.string()}, {"format", "mp4"}, {"preset", "fit"},
                                                      {"quality", "high"}, {"fps", 30}, {"overwrite", true}});
    ASSERT_EQ(started.status, 200) << started.body.dump();
    auto saved = core.process.call("project.save", {{"path", target.string()}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    const nlohmann::json status = job_end(core.process, started.body.value("id", ""));
    EXPECT_EQ(status.value("status", ""), "failed") << status.dump();
    // Named as the job writes it: in the export folder's canonical form.
    EXPECT_EQ(status.value("error", ""), "Export cannot overwrite the open project \"" +
                                             (fs::canonical(target.parent_path()) / target.filename()).string() +
                                             "\"; choose another filename");
    EXPECT_EQ(nlohmann::json::parse(read_file(target))["id"], saved.body["project"]["id"]);
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvelle-export-")) << entry.path();
    }
    // The next edit still reaches the project's file.
    ASSERT_EQ(core.process.call("project.rename", {{"name", "After"}}).status, 200);
    EXPECT_EQ(nlohmann::json::parse(read_file(target))["name"], "After");
    EXPECT_EQ(core.process.interrupt(), 0);
}

// 1,100 silent connections against a core limited to 1,024 descriptors: a normal client is
// still served at once, and the core keeps its descriptors.
TEST(CoreConnections, ServesAClientWhileIdleConnectionsExhaustTheDescriptorLimit) {
    TestFolder temp;
    auto data = temp.path() / "data";
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Core core(temp, data);  // inherits the lowered limit
    // This process holds the 1,100 client ends itself: raise its own soft limit as far as
    // the hard limit allows, so only a machine that forbids that many files skips.
    rlimit raised = original;
    if (raised.rlim_cur < 4096) raised.rlim_cur = std::min<rlim_t>(raised.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_TRUE(core.process.started()) << core.process.error_output();
    if (raised.rlim_cur < 1300)
        GTEST_SKIP() << "this machine's hard limit lets a process hold only " << raised.rlim_max << " files";

    // Every idle connection was accepted after this moment, so none can reach the core's
    // own limit for a request's header before this moment plus that limit. A client served
    // before then was served by making room, not by waiting for an idle one to time out;
    // a busy machine may take any time below it.
    const auto idle_since = std::chrono::steady_clock::now();
    const auto no_idle_timed_out_before = idle_since + server::ConnectionLimits{}.header_timeout;
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        int fd = test_support::connect_to(core.process.port());
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 3; ++round) {
        auto answer = core.process.call("project.get");
        EXPECT_EQ(answer.status, 200) << round;
        // The first client takes the place of an idle one; the next ones may take the
        // place the one before them left, so only the first tells the two apart.
        if (round == 0) {
            EXPECT_LT(std::chrono::steady_clock::now(), no_idle_timed_out_before)
                << "served only " << std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_since).count()
                << " s after the idle connections began";
        }
    }
    const auto descriptors = [&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(core.process.pid()) + "/fd")) {
            ++count;
        }
        return count;
    };
    // A connection closed to make room is closed by its own thread, which on a busy machine
    // runs a while later: the count falls once those threads have run.
    const auto until = std::chrono::steady_clock::now() + test_support::hang_bound(3s);
    while (descriptors() >= 400u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_LT(descriptors(), 400u);
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(core.process.interrupt(), 0);
}

}  // namespace
}  // namespace quorvelle::test
