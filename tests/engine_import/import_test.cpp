/*
 * Runs the engine on real media and project files made in a temporary folder, and compares the
 * JSON state it answers, the files on disk and the stored revision. Tests import clips into an
 * AppState and read the result under "project"; those that need a project file copy the autosave
 * or write an encoded project. A refused command must leave the open project alone, so several
 * refusals are followed by a check of the revision in state.snapshot(). Stubs for ffmpeg and
 * ffprobe, set through environment variables, count runs or hold a probe so that the order of work
 * can be observed.
 */
#include "engine/import.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/dispatch.h"
#include "engine/frames.h"
#include "media/fixtures.h"
#include "media/test_folder.h"

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// Members are built in the order declared: folder comes first because the state's data path lies
// in it, and it is destroyed last, after the state. The reference is a shorthand for what
// state_ptr owns; the pointer stays reachable because dispatch takes it.
struct Core {
    test_support::TestFolder folder;
    std::shared_ptr<engine::AppState> state_ptr =
        std::make_shared<engine::AppState>(folder.path() / "data", model::Project::make_default(), std::string(64, 'a'));
    engine::AppState& state = *state_ptr;
    Core() { fs::create_directories(folder.path() / "data"); }
    // Makes the file and returns its path. The default of 2 s is what the frame test counts on
    // when it asks for 2.5 s and expects a refusal.
    fs::path clip(const std::string& name, double seconds = 2.0) { return test_support::make_clip(folder.path() / name, seconds); }
};

}  // namespace

TEST(EngineImport, ImportsAVideoAsSourceClipAndLinkedAudio) {
    Core core;
    auto state = engine::import_media(core.state, core.clip("clip.mov.mp4"));
    ASSERT_TRUE(state) << state.error();
    const auto& project = (*state)["project"];
    EXPECT_EQ(project["name"], "clip");  // every trailing .mp4, then every trailing .mov
    // A new project stands at revision 0, so the source, the clip and the linked audio arrive
    // together as one change.
    EXPECT_EQ(project["revision"], 1);
    ASSERT_EQ(project["sources"].size(), 1u);
    const auto& source = project["sources"][0];
    EXPECT_EQ(source["kind"], "video");
    EXPECT_EQ(source["name"], "clip.mov.mp4");
    EXPECT_TRUE(source["hasAudio"].get<bool>());
    EXPECT_TRUE(fs::exists(source["thumbnail"].get<std::string>()));
    ASSERT_EQ(project["clips"].size(), 1u);
    const auto& clip = project["clips"][0];
    EXPECT_EQ(clip["sourceId"], source["id"]);
    EXPECT_EQ(clip["in"], 0.0);
    EXPECT_EQ(clip["out"], source["duration"]);
    EXPECT_EQ(clip["webcam"]["size"], 0.25);
    ASSERT_EQ(project["audioClips"].size(), 1u);
    EXPECT_EQ(project["audioClips"][0]["linkedClipId"], clip["id"]);
    EXPECT_TRUE((*state)["canUndo"].get<bool>());

    // A second import keeps the name and appends.
    auto second = engine::import_media(core.state, core.clip("other.mov"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["project"]["name"], "clip");
    EXPECT_EQ((*second)["project"]["clips"].size(), 2u);
}

TEST(EngineImport, PlacesAudioAtTheEndOfTheTimeline) {
    Core core;
    ASSERT_TRUE(engine::import_media(core.state, core.clip("a.mp4", 1.0)));
    auto wav = test_support::make_media(core.folder.path() / "voice.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    auto state = engine::import_media(core.state, wav);
    ASSERT_TRUE(state) << state.error();
    const auto& clips = (*state)["project"]["audioClips"];
    ASSERT_EQ(clips.size(), 2u);
    const auto& added = clips[1];
    EXPECT_FALSE(added.contains("linkedClipId"));
    EXPECT_EQ(added["volume"], 1.0);
    // After the 1-second video and its linked audio.
    EXPECT_NEAR(added["start"].get<double>(), 1.0, 0.05);
}

TEST(EngineImport, RefusesUnusableFilesInOneSentenceNamingThemAndChangesNothing) {
    Core core;
    const fs::path folder = core.folder.path();
    std::ofstream(folder / "notes.txt") << "text";
    // The byte 0xff occurs nowhere in UTF-8, so the name alone is invalid; the contents are a copy
    // of a good movie. That copy must be made before the read below, because core.clip is what
    // creates good.mp4.
    std::string bad_name = (folder / "bad-\xff.mp4").string();
    fs::copy_file(core.clip("good.mp4"), bad_name);
    // A movie cut short before its index: ffprobe's log names its demuxer by address.
    const std::string movie = test_support::read_text(folder / "good.mp4");
    // ffmpeg writes an MP4's index, the moov atom, at the end unless told otherwise, so the first
    // half holds none.
    std::ofstream(folder / "cut.mp4", std::ios::binary) << movie.substr(0, movie.size() / 2);
    struct Case { fs::path path; std::string error; };
    const Case cases[] = {
        {folder / "missing.mp4", "Cannot open media \"" + (folder / "missing.mp4").string() +
                                     "\": No such file or directory (os error 2)"},
        {folder, "Choose a media file: \"" + folder.string() + "\" is a folder"},
        {folder / "notes.txt", "Cannot read this media \"" + (folder / "notes.txt").string() + "\"; choose a video or audio file (a project file opens with project.open): "
                               "Invalid data found when processing input"},
        {folder / "cut.mp4",
         "Cannot read this media \"" + (folder / "cut.mp4").string() + "\"; choose a video or audio file (a project file opens with project.open): moov atom not found"},
        {bad_name, "Media file names must be valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto state = engine::import_media(core.state, c.path);
        ASSERT_FALSE(state) << c.path;
        EXPECT_EQ(state.error(), c.error);
    }
    EXPECT_EQ(core.state.snapshot().project.revision, 0u);
    EXPECT_EQ(engine::media_import(core.state, nlohmann::json{{"path", 3}}).error(), "path must be text");
}

TEST(EngineImport, FrameRequestsCheckTheirParametersInOrder) {
    Core core;
    auto state = engine::import_media(core.state, core.clip("a.mp4"));
    ASSERT_TRUE(state) << state.error();
    std::string id = (*state)["project"]["sources"][0]["id"];
    struct Case { nlohmann::json params; std::string error; };
    // The order shows in the second row, where both values are wrong and the source is the one
    // reported. An empty list and a time beyond the 2 s clip share one sentence.
    const Case cases[] = {
        {{{"times", {0}}}, "sourceId must be text"},
        {{{"sourceId", "nope"}, {"times", "x"}}, "Source nope does not exist"},
        {{{"sourceId", id}}, "times must be an array"},
        {{{"sourceId", id}, {"times", {0, "1"}}}, "times must contain numbers"},
        {{{"sourceId", id}, {"times", nlohmann::json::array()}}, "Choose 1–6 timestamps inside the source duration"},
        {{{"sourceId", id}, {"times", {2.5}}}, "Choose 1–6 timestamps inside the source duration"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::frames(core.state, c.params).error().sentence, c.error) << c.params.dump();
    // A repeated timestamp is allowed and answered once per entry, with equal pictures, so the
    // reply lines up with the request.
    auto frames = engine::frames(core.state, {{"sourceId", id}, {"times", {0, 0}}});
    ASSERT_TRUE(frames) << frames.error().sentence;
    EXPECT_EQ((*frames)["frames"].size(), 2u);
    EXPECT_EQ((*frames)["frames"][0], (*frames)["frames"][1]);

    auto wave = engine::media_waveform(core.state, {{"sourceId", id}});
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ((*wave)["peaks"].size(), 200u);
}

TEST(EngineImport, DemoComesWithItsCursorTrack) {
    // Stands before Core, so its destructor runs after Core's; it is used in the tests here that
    // set environment variables.
    test_support::ProcessStateGuard process_state;
    Core core;
    auto resources = core.folder.path() / "resources";
    fs::create_directories(resources);
    fs::copy_file(core.clip("demo-src.mp4"), resources / "demo.mp4");
    std::ofstream(resources / "demo.cursor.json") << R"([{"t":0,"x":0.5,"y":0.5},{"t":0.5,"x":0.6,"y":0.4,"click":true}])";
    ::setenv("QUORVELLE_RESOURCE_DIR", resources.c_str(), 1);
    auto state = engine::media_demo(core.state, nlohmann::json::object());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["project"]["name"], "demo");
    const auto& cursor = (*state)["project"]["sources"][0]["cursor"];
    ASSERT_EQ(cursor.size(), 2u);
    EXPECT_EQ(cursor[1]["click"], true);

    // A broken cursor file: the movie comes without a track.
    std::ofstream(resources / "demo.cursor.json") << "[{";
    auto again = engine::media_demo(core.state, nlohmann::json::object());
    ASSERT_TRUE(again) << again.error();
    // The second demo is appended to the first, so its source is at index 1; a broken track is
    // dropped without failing the import.
    EXPECT_TRUE((*again)["project"]["sources"][1]["cursor"].empty());
}

TEST(EngineImport, OpeningAProjectChecksItsMediaAgain) {
    Core core;
    auto movie = core.clip("take.mp4", 2.0);
    ASSERT_TRUE(engine::import_media(core.state, movie));
    auto saved = core.folder.path() / "saved.quorvelle";
    fs::copy_file(core.state.autosave_path(), saved);

    auto opened = engine::project_open(core.state, {{"path", saved.string()}});
    ASSERT_TRUE(opened) << opened.error();
    // Opening does not go back to the file's own revision 1 but moves on to 2, while the undo
    // history starts empty.
    EXPECT_EQ((*opened)["project"]["revision"], 2);
    EXPECT_EQ((*opened)["projectPath"], saved.string());
    EXPECT_FALSE((*opened)["canUndo"].get<bool>());

    // The movie is now a second longer: refused, and the open project stays.
    test_support::make_clip(movie, 3.0);
    EXPECT_EQ(engine::project_open(core.state, {{"path", saved.string()}}).error(), "Media changed: take.mp4");
    EXPECT_EQ(core.state.snapshot().project.revision, 2u);

    auto huge = core.folder.path() / "huge.quorvelle";
    { std::ofstream(huge) << ""; }
    // 32 × 1024 × 1024 = 33,554,432, so this is one byte over the limit. The contents are no
    // project either, and the sentence about size shows that the size is checked first.
    fs::resize_file(huge, 33'554'433);
    EXPECT_EQ(engine::project_open(core.state, {{"path", huge.string()}}).error(), "Project file exceeds 32 MB");
}

// Leaves this process `spare` more descriptors while it lives (a lowered soft limit,
// filled up to it), then gives them all back.
class ScarceDescriptors {
public:
    // Remembers the old limit before lowering it, since the destructor puts it back. Lowering and
    // restoring the soft limit needs no privilege while the hard limit is left alone.
    explicit ScarceDescriptors(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        rlimit lowered = original_;
        // At most 512, because the loop below opens descriptors until none is left; a large limit
        // would make that slow. std::min keeps a limit that is already lower.
        lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // dup takes the lowest free number, so gaps among the open descriptors are filled as well,
        // until it fails at the limit. It copies descriptor 0, which must be open: otherwise the
        // first call fails and nothing is held.
        for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~ScarceDescriptors() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }

private:
    rlimit original_{};
    std::vector<int> held_;
};

// Whether an opened file lies in the data folder decides whether it is remembered as the
// saved file. Where that cannot be told (here no descriptor is left for the climb towards
// the root), the open is refused and the open project stays, rather than the user's file
// opening as a copy whose edits never reach it.
TEST(EngineImport, OpeningIsRefusedWhenWhereTheFileLiesCannotBeTold) {
    Core core;
    const auto saved = core.folder.path() / "saved.quorvelle";
    const auto set_aside = core.folder.path() / "data" / "set-aside.quorvelle";
    // Two files with the same contents, so that just their place, inside or outside the data
    // folder, can make the engine treat them differently.
    for (const auto& file : {saved, set_aside}) std::ofstream(file) << model::encode_file(model::Project::make_default());
    // Something must be open for the refusal to leave alone. This one counts as a copy, so its
    // project_path is empty, as the check after the refusal expects.
    ASSERT_TRUE(engine::project_open(core.state, {{"path", set_aside.string()}}));
    const auto before = core.state.snapshot();

    // Declared outside the block so that it outlives the shortage; the checks and the snapshot run
    // with descriptors available again.
    Result<nlohmann::json> opened = fail("not opened");
    {
        // Two spare descriptors let the open get as far as asking where the file lies and then
        // stop it there. The number is tied to how many the engine holds at that point.
        ScarceDescriptors scarce(2);
        opened = engine::project_open(core.state, {{"path", saved.string()}});
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "Could not check whether the project file lies in the data folder: Too many open files (os error 24)");
    const auto after = core.state.snapshot();
    EXPECT_EQ(after.project.revision, before.project.revision);
    EXPECT_EQ(after.project_path, std::nullopt);

    // With descriptors to spare, each is told apart: the data folder's file opens as a
    // copy, the user's own file as the saved project.
    auto copy = engine::project_open(core.state, {{"path", set_aside.string()}});
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE((*copy)["projectPath"].is_null());
    auto own = engine::project_open(core.state, {{"path", saved.string()}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ((*own)["projectPath"], saved.string());
}

TEST(EngineImport, OpeningWhatIsNotAReadableFileAnswersTheSystemsError) {
    Core core;
    auto folder = core.folder.path() / "folder.quorvelle";
    // The folder bears the project suffix, so its name cannot be the ground for refusing it.
    fs::create_directories(folder);
    struct Case {
        fs::path path;
        const char* error;
    };
    const auto revision = core.state.snapshot().project.revision;
    const Case cases[] = {
        {folder, "Is a directory (os error 21)"},
        {core.folder.path() / "missing.quorvelle", "No such file or directory (os error 2)"},
        {core.folder.path() / "missing" / "x.quorvelle", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::project_open(core.state, {{"path", c.path.string()}}).error(),
                  "Cannot open the project \"" + c.path.string() + "\"; choose a project file that exists and can be read: " +
                      c.error)
            << c.path;
    }
    EXPECT_EQ(core.state.snapshot().project.revision, revision);
}

// A file that is not a project may hold anything (a key, a token): the sentence that
// refuses it names the kind of value it met, never the value.
TEST(EngineImport, RefusingAFileThatIsNotAProjectNeverQuotesItsValues) {
    Core core;
    struct Case {
        const char* contents;
        const char* value;
        const char* kind;
    };
    // The value column is a telling part of the contents, searched for in the sentence. In the
    // second row it stands after escaped quotes, so removing a quoted value just up to the first
    // inner quote would leave it behind and fail the row.
    const Case cases[] = {
        {R"("s3cr3t-t0ken")", "s3cr3t", "a string"},
        {R"("with \"quotes\" s3cr3t")", "s3cr3t", "a string"},
        {"987654321", "987654321", "an integer"},
        {"2.718281828", "718281828", "a floating point number"},
        {"true", "true", "a boolean"},
    };
    const auto revision = core.state.snapshot().project.revision;
    for (const auto& c : cases) {
        const auto path = core.folder.path() / "not-a-project.quorvelle";
        { std::ofstream(path) << c.contents; }
        const auto opened = engine::project_open(core.state, {{"path", path.string()}});
        ASSERT_FALSE(opened) << c.contents;
        EXPECT_EQ(opened.error().find(c.value), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find(c.kind), std::string::npos) << opened.error();
    }
    EXPECT_EQ(core.state.snapshot().project.revision, revision);
}

TEST(EngineImport, OpeningKeepsOneThumbnailPerSource) {
    Core core;
    auto movie = core.clip("take.mp4", 2.0);
    auto other = core.clip("other.mp4", 2.0);
    auto wav = test_support::make_media(core.folder.path() / "voice.wav", {"-f", "lavfi", "-i", "sine=duration=1"});
    for (const auto& file : {movie, other, wav}) ASSERT_TRUE(engine::import_media(core.state, file));
    auto saved = core.folder.path() / "saved.quorvelle";
    fs::copy_file(core.state.autosave_path(), saved);
    const auto thumbnails = core.folder.path() / "data" / "thumbnails";
    // Reads the folder anew at each call. A set compares regardless of directory order and also
    // shows leftovers, such as a temporary file that was never renamed.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& file : fs::directory_iterator(thumbnails)) names.insert(file.path().filename().string());
        return names;
    };
    // The audio file has no picture, so no thumbnail.
    const auto sources = core.state.snapshot().project.sources;
    // Thumbnails are named after the source id, not the movie, which is why a new picture can
    // replace the old one under the same name.
    const std::set<std::string> expected = {sources[0].id + ".jpg", sources[1].id + ".jpg"};
    ASSERT_EQ(listing(), expected);
    struct stat before {};
    ASSERT_EQ(::stat((thumbnails / (sources[0].id + ".jpg")).c_str(), &before), 0);
    const std::string made = test_support::read_text(thumbnails / (sources[0].id + ".jpg"));

    // Ten opens would pile up files if each made thumbnails under new names; the listing
    // afterwards must still hold two.
    for (int i = 0; i < 10; ++i) {
        auto opened = engine::project_open(core.state, {{"path", saved.string()}});
        ASSERT_TRUE(opened) << opened.error();
        const auto& probed = (*opened)["project"]["sources"];
        EXPECT_EQ(probed[0]["thumbnail"], (thumbnails / (sources[0].id + ".jpg")).string());
        EXPECT_FALSE(probed[2].contains("thumbnail"));
    }
    EXPECT_EQ(listing(), expected);
    // An unchanged file keeps its thumbnail as it was made (its time only says when it was
    // last used).
    struct stat after {};
    ASSERT_EQ(::stat((thumbnails / (sources[0].id + ".jpg")).c_str(), &after), 0);
    // The same inode means the file was not swapped for a new one by a rename; the bytes compared
    // next rule out a rewrite in place with another picture.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(test_support::read_text(thumbnails / (sources[0].id + ".jpg")), made);

    // A file replaced by another picture of the same size and length: its thumbnail is
    // made again under the same name.
    const std::string old_picture = test_support::read_text(thumbnails / (sources[0].id + ".jpg"));
    // Path, frame size and length stay the same, so the check for changed media lets it pass and
    // the thumbnail step is left to notice the new picture.
    test_support::make_media(movie, {"-f", "lavfi", "-i", "smptebars=size=320x240:rate=30:duration=2", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    ASSERT_TRUE(engine::project_open(core.state, {{"path", saved.string()}}));
    EXPECT_EQ(listing(), expected);
    EXPECT_NE(test_support::read_text(thumbnails / (sources[0].id + ".jpg")), old_picture);
}

// Sound has no picture to show: importing audio files and opening the project they make
// start no ffmpeg for a picture (each such run fails and holds the import or the open),
// while an MP3 that carries a cover picture gets its thumbnail at both.
TEST(EngineImport, NoPictureIsTriedForSoundWithoutOne) {
    test_support::ProcessStateGuard process_state;
    const auto sound = [](const char* codec) {
        return std::vector<std::string>{"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", codec};
    };
    // The second input gives one red frame, mapped as a video stream and marked attached_pic,
    // which is how ffmpeg stores a cover in an MP3.
    const auto with_cover = std::vector<std::string>{"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi",
                                                     "-i", "color=c=red:size=64x64:duration=0.1", "-map", "0:a", "-map",
                                                     "1:v", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                                                     "-disposition:v", "attached_pic"};
    struct File { const char* name; std::vector<std::string> args; };
    struct Case {
        const char* what;
        std::vector<File> files;
        bool pictures;  // each source has a thumbnail, made by ffmpeg at the import and kept at the open
    };
    const Case cases[] = {
        {"six sounds",
         {{"voice.m4a", sound("aac")}, {"music.m4a", sound("aac")}, {"voice.wav", sound("pcm_s16le")},
          {"room.wav", sound("pcm_s16le")}, {"voice.mp3", sound("libmp3lame")}, {"music.mp3", sound("libmp3lame")}},
         false},
        {"an MP3 with a cover picture", {{"album.mp3", with_cover}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core core;
        // The stub appends the arguments of a run as one line here, then hands over to the real
        // ffmpeg with exec, so media are still processed as usual.
        const auto runs = core.folder.path() / "runs.txt";
        ::setenv("QUORVELLE_FFMPEG",
                 test_support::stub_tool(core.folder.path() / "tools" / "ffmpeg",
                                         "echo \"$*\" >> '" + runs.string() + "'; exec /usr/bin/ffmpeg \"$@\"")
                     .c_str(), 1);
        // The ffmpeg runs that asked for a picture.
        const auto picture_runs = [&] {
            std::ifstream in(runs);
            long n = 0;
            for (std::string line; std::getline(in, line);) n += line.find("-frames:v") != std::string::npos;
            return n;
        };
        for (const File& file : c.files) {
            const auto made = test_support::make_media(core.folder.path() / file.name, file.args);
            auto imported = engine::import_media(core.state, made);
            ASSERT_TRUE(imported) << file.name << ": " << imported.error();
        }
        EXPECT_EQ(picture_runs() > 0, c.pictures) << "at the import";
        const long imported_runs = picture_runs();
        auto saved = core.folder.path() / "saved.quorvelle";
        fs::copy_file(core.state.autosave_path(), saved);
        auto opened = engine::project_open(core.state, {{"path", saved.string()}});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(picture_runs(), imported_runs) << "at the open";
        const auto& sources = (*opened)["project"]["sources"];
        ASSERT_EQ(sources.size(), c.files.size());
        for (const auto& source : sources) {
            EXPECT_EQ(source["kind"], "audio");
            EXPECT_EQ(source.contains("thumbnail"), c.pictures) << source["name"];
        }
    }
}

TEST(EngineImport, AnImportGoesToTheProjectItWasSentTo) {
    test_support::ProcessStateGuard process_state;
    Core core;
    auto first = core.clip("first.mp4", 1.0);
    auto gated = core.clip("gated.mp4", 1.0);
    // Probing "gated.mp4" waits for the go-ahead file, so that another command can run
    // between the import's probe and its commit.
    auto started = core.folder.path() / "started";
    auto go = core.folder.path() / "go";
    // The held probe waits out the command between, which on a loaded machine may take
    // longer than the probe's own limit: the limit here is a hang's bound.
    ::setenv("QUORVELLE_TEST_PROBE_SECONDS", "600", 1);
    ::setenv("QUORVELLE_FFPROBE",
             test_support::stub_tool(core.folder.path() / "ffprobe",
                                     "case \"$*\" in *gated*) touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                                         "' ]; do sleep 0.01; done;; esac; exec /usr/bin/ffprobe \"$@\"")
                 .c_str(), 1);
    // first.mp4 goes through the stub without waiting, as its name holds no "gated"; waiting here
    // would never end, since go is not created until later.
    ASSERT_TRUE(engine::import_media(core.state, first));
    // The project as it was saved with one source; each case opens a copy of it, since an
    // import into an opened project writes its file too.
    auto pristine = core.folder.path() / "pristine.quorvelle";
    fs::copy_file(core.state.autosave_path(), pristine);
    auto saved = core.folder.path() / "saved.quorvelle";
    // Overwriting is needed because saved exists from the second use on. Returns the path as text
    // so that it can be written straight into the params.
    auto copy = [&](const fs::path& to) {
        fs::copy_file(pristine, to, fs::copy_options::overwrite_existing);
        return to.string();
    };

    using Between = std::function<Result<nlohmann::json>()>;
    struct Case {
        const char* name;
        Between between;
        bool lands;
    };
    // A save leaves the same project open, so the import lands. New and open replace it, and that
    // holds even for the file that was open already: what counts is the act of replacing, not the
    // path.
    const Case cases[] = {
        {"nothing", [] { return Result<nlohmann::json>(nlohmann::json()); }, true},
        {"a save",
         [&] { return engine::dispatch(core.state_ptr, "project.save", {{"path", (core.folder.path() / "as.quorvelle").string()}}); },
         true},
        {"project.new", [&] { return engine::dispatch(core.state_ptr, "project.new", {{"name", "Other"}}); }, false},
        {"project.open of the same file",
         [&] { return engine::project_open(*core.state_ptr, {{"path", copy(saved)}}); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from the saved project with one source.
        ASSERT_TRUE(engine::project_open(*core.state_ptr, {{"path", copy(saved)}})) << c.name;
        // Signals of the last case must go before the thread starts, or a leftover go would let
        // the probe run through. On the first pass there is nothing to remove, and remove then
        // just returns false.
        fs::remove(started);
        fs::remove(go);
        // Touched, so that the probe reads it again rather than answer from the last case.
        fs::last_write_time(gated, fs::file_time_type::clock::now());
        Result<nlohmann::json> imported = fail("not run");
        // The thread writes imported by reference, so the test reads it after join and not before.
        std::thread import([&] { imported = engine::import_media(*core.state_ptr, gated); });
        while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto between = c.between();
        // EXPECT rather than ASSERT: an early return here would destroy a thread that is still
        // joinable, which ends the whole program.
        EXPECT_TRUE(between) << c.name << ": " << between.error();
        // Taken after the command between and before the probe is released, so an equal value
        // later shows that the refused import changed nothing.
        const auto revision = core.state_ptr->snapshot().project.revision;
        std::ofstream(go) << "";
        import.join();

        const auto project = core.state_ptr->snapshot().project;
        if (c.lands) {
            ASSERT_TRUE(imported) << c.name << ": " << imported.error();
            EXPECT_EQ(project.sources.size(), 2u) << c.name;
            EXPECT_EQ(project.sources.back().name, "gated.mp4") << c.name;
        } else {
            ASSERT_FALSE(imported) << c.name;
            EXPECT_EQ(imported.error(), "The project was replaced while the media was being read; import it again.");
            EXPECT_EQ(project.revision, revision) << c.name;
            for (const auto& source : project.sources) EXPECT_NE(source.name, "gated.mp4") << c.name;
        }
    }
}

TEST(EngineImport, RecordingMustAgreeWithItsCaptureClock) {
    Core core;
    auto movie = core.clip("Take-1.mp4", 2.0);
    auto mic = test_support::make_media(core.folder.path() / "mic.m4a", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac"});
    // The clip is made 2 s long. A capture clock of 2.02 is off by 0.02 and refused, one of 2.005
    // is accepted below, so the tolerance lies between those differences.
    engine::CapturedRecording recording{movie, 2.02, model::empty_cursor(), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(engine::import_recording(core.state, recording).error().sentence,
              "The saved recording video duration does not match its capture clock.");

    recording.duration = 2.005;
    recording.microphone = mic;
    auto state = engine::import_recording(core.state, recording);
    ASSERT_TRUE(state) << state.error().sentence;
    const auto& project = (*state)["project"];
    EXPECT_EQ(project["name"], "Take-1");
    // Two sources, so the refused attempt left none behind. The microphone comes first, and the
    // take refers to it by id.
    ASSERT_EQ(project["sources"].size(), 2u);
    EXPECT_EQ(project["sources"][0]["name"], "Take-1.mp4 — Microphone");
    const auto& take = project["sources"][1];
    // The capture's 2.005 is stored rather than the length read from the file, and the clip ends
    // there too.
    EXPECT_EQ(take["duration"], 2.005);
    EXPECT_EQ(take["recording"]["microphone"], project["sources"][0]["id"]);
    EXPECT_TRUE(take["recording"]["webcam"].is_null());
    EXPECT_EQ(project["clips"][0]["out"], 2.005);

    recording.webcam = core.folder.path() / "unreadable.mp4";
    std::ofstream(*recording.webcam) << "x";
    // rfind from position 0 asks whether the sentence starts with these words; the path and the
    // reason that follow are left open.
    EXPECT_EQ(engine::import_recording(core.state, recording).error().sentence.rfind("Cannot read this media ", 0), 0u);
}

TEST(EngineImport, CommandsReachTheirHandlersThroughTheDispatcher) {
    test_support::TestFolder folder;
    fs::create_directories(folder.path() / "data");
    auto state = std::make_shared<engine::AppState>(folder.path() / "data", model::Project::make_default(), std::string(64, 'b'));
    auto clip = test_support::make_clip(folder.path() / "a.mp4", 1.0);
    // Sends requests by command name to check that the dispatcher knows them. Its errors are plain
    // strings, also for media.frames, whose handler fails with an object that holds a sentence.
    auto imported = engine::dispatch(state, "media.import", {{"path", clip.string()}});
    ASSERT_TRUE(imported) << imported.error();
    std::string id = (*imported)["project"]["sources"][0]["id"];
    auto frames = engine::dispatch(state, "media.frames", {{"sourceId", id}, {"times", {0.5}}});
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ((*frames)["frames"].size(), 1u);
    auto wave = engine::dispatch(state, "media.waveform", {{"sourceId", id}});
    ASSERT_TRUE(wave) << wave.error();
    EXPECT_EQ((*wave)["duration"], (*imported)["project"]["sources"][0]["duration"]);
    // The clip exists and was imported, but it is neither a saved project nor an export, so
    // revealing it is refused.
    EXPECT_EQ(engine::dispatch(state, "system.reveal", {{"path", clip.string()}}).error(),
              "Only saved projects and completed exports can be revealed");
}

TEST(EngineImport, AProjectHoldingATakeRecordedOnItsSideOpensWithItsSizeStoredEitherWay) {
    Core core;
    // Coded 320 × 240, shown upright through the container's matrix.
    auto coded = core.clip("coded.mp4", 2.0);
    // With -c copy the coded frames stay as they are; the rotation is written beside them, so the
    // stream remains 320 wide while players turn the picture.
    auto phone = test_support::make_media(core.folder.path() / "phone.mp4",
                                          {"-i", coded.string(), "-c", "copy", "-metadata:s:v", "rotate=90"});
    auto imported = engine::import_media(core.state, phone);
    ASSERT_TRUE(imported) << imported.error();
    const auto& source = (*imported)["project"]["sources"][0];
    EXPECT_EQ(source["width"], 320);  // the stream's own size
    EXPECT_EQ(source["height"], 240);

    // As this build stores it, and with the shown size earlier builds stored.
    nlohmann::json saved = nlohmann::json::parse(std::ifstream(core.state.autosave_path()));
    const fs::path as_coded = core.folder.path() / "coded.quorvelle";
    std::ofstream(as_coded) << saved.dump();
    saved["sources"][0]["width"] = 240;
    saved["sources"][0]["height"] = 320;
    const fs::path as_shown = core.folder.path() / "shown.quorvelle";
    std::ofstream(as_shown) << saved.dump();
    for (const fs::path& file : {as_coded, as_shown}) {
        auto opened = engine::project_open(core.state, {{"path", file.string()}});
        EXPECT_TRUE(opened) << file.filename() << ": " << opened.error();
    }

    // A take that is not turned keeps its size one way only.
    ASSERT_TRUE(engine::import_media(core.state, coded));
    // The last project opened held the phone take, so the coded movie is appended and becomes
    // sources[1]. It carries no rotation, and a swapped size is then taken for a changed file.
    nlohmann::json plain = nlohmann::json::parse(std::ifstream(core.state.autosave_path()));
    auto& sources = plain["sources"];
    ASSERT_EQ(sources.size(), 2u);
    sources[1]["width"] = 240;
    sources[1]["height"] = 320;
    const fs::path swapped = core.folder.path() / "swapped.quorvelle";
    std::ofstream(swapped) << plain.dump();
    EXPECT_EQ(engine::project_open(core.state, {{"path", swapped.string()}}).error(), "Media changed: coded.mp4");
}
