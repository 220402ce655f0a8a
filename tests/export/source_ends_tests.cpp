// Sources whose ends are not where their container says, imported as a user imports them
// and exported on both render paths: each must export as imported, or fail within seconds
// with one sentence naming the clip. And a child of the export that hangs is stopped at
// the watch's bound, while cancel still ends the export at once; one that still reads or
// writes is not stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>
#include <tuple>

#include "export/export_manager.h"
#include "media/lengths.h"
#include "media/probe.h"
#include "media/source.h"
#include "media_fixture.h"
#include "render_paths.h"
#include "support/time_limit.h"

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 160;
constexpr int height = 90;

std::string text(double value) { return std::to_string(value); }

// A 30 fps test picture of `picture` seconds with a key frame every second, and a tone,
// its header first (as screen recorders finish their files) so that a cut copy still opens.
fs::path take(const fs::path& folder, const std::string& name, double picture, std::vector<std::string> extra = {}) {
    const fs::path file = folder / name;
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=" + text(picture), "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000:duration=" + text(picture),
                                  "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file.string());
    fixture::ffmpeg(args);
    return file;
}

// The first `bytes` of `from`, as a copy that stopped part-way leaves it.
fs::path cut_copy(const fs::path& from, const fs::path& to, std::uintmax_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    std::ofstream(to, std::ios::binary).write(data.data(), in.gcount());
    return to;
}

// Where the key frame of the picture nearest `seconds` lies in the file.
std::uintmax_t key_frame_position(const fs::path& file, double seconds) {
    process::Command command{"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pts_time,pos,flags", "-of", "json", file.string()}};
    auto run = process::run(command, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(30))});
    EXPECT_TRUE(run && run->exit.success());
    const auto packets = nlohmann::json::parse(run->out)["packets"];
    std::uintmax_t best = 0;
    double distance = 1e9;
    for (const auto& packet : packets) {
        if (packet.value("flags", "").find('K') == std::string::npos) continue;
        const double at = std::stod(packet.value("pts_time", "0"));
        if (std::fabs(at - seconds) < distance) {
            distance = std::fabs(at - seconds);
            best = std::stoull(packet.value("pos", "0"));
        }
    }
    return best;
}

// A 4-second test picture with a tone in `format`, written as a live tool or a browser's
// recorder writes it: to a pipe, so that its header states no length and it has no cues.
fs::path streamed(const fs::path& folder, const std::string& name, const std::string& format,
                  std::vector<std::string> codecs) {
    std::vector<std::string> args{"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=4", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=4", "-map", "0:v", "-map", "1:a"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.insert(args.end(), {"-f", format, "pipe:1"});
    auto run = process::run(process::Command{"ffmpeg", args}, {.timeout = quorvelle::test_support::hang_bound(std::chrono::seconds(60))});
    EXPECT_TRUE(run && run->exit.success()) << (run ? run->err : run.error().detail);
    const fs::path file = folder / name;
    std::ofstream(file, std::ios::binary) << (run ? run->out : std::string());
    // What makes the case: nothing in the file states its length.
    const auto said = fixture::probe(file);
    EXPECT_FALSE(said["format"].contains("duration")) << name;
    return file;
}

// A plain picture for a timeline whose sound is the source under test.
fs::path backdrop(const fs::path& folder) { return fixture::solid_video(folder, "backdrop.mp4", "blue", width, height, 4, 0); }

// The project the import makes of the file: its source, measured as the import measures
// it, and one clip of all of it (a sound clip for a sound file, over a picture of its own).
model::Project as_imported(const fs::path& folder, const fs::path& file) {
    auto source = media::probe(file, folder / "data");
    EXPECT_TRUE(source) << (source ? "" : source.error());
    if (!source) return model::Project::make_default();
    model::Project project;
    if (source->kind == model::MediaKind::audio) {
        project = fixture::one_clip_project(backdrop(folder), width, height, 4, false);
        model::AudioClip clip;
        clip.id = model::id();
        clip.source_id = source->id;
        clip.name = "voice";
        clip.in = 0;
        clip.out = source->duration;
        project.audio_clips.push_back(clip);
        project.sources.push_back(*source);
    } else {
        project = fixture::one_clip_project(file, static_cast<int>(source->width), static_cast<int>(source->height),
                                            source->duration, source->has_audio);
        project.sources[0] = *source;
        project.clips[0].source_id = source->id;
        project.clips[0].name = "Intro";
        for (auto& sound : project.audio_clips) sound.source_id = source->id;
    }
    return project;
}

// The same project as a build that took the container's length stored it.
model::Project as_stored_before(const fs::path& folder, const fs::path& file) {
    model::Project project = as_imported(folder, file);
    const double stated = media::probe_metadata(file)->container_duration;
    model::Source& source = project.sources.back();  // the file's
    source.duration = stated;
    for (auto& clip : project.clips) {
        if (clip.source_id == source.id) clip.out = stated;
    }
    for (auto& clip : project.audio_clips) {
        if (clip.source_id == source.id) clip.out = stated;
    }
    return project;
}

struct SourceCase {
    const char* what;
    // Makes the project (of a source made in the folder) as the user would have it.
    std::function<model::Project(const fs::path& folder)> project;
    // Empty: the export succeeds and is as long as the project; else its failure begins so.
    std::string refusal;
    double imported = 0;  // the length the import must give the source (0: not checked)
};

// A take as the recorder leaves it (fragmented, as long as from its first frame to the
// stop), whose frames stopped coming `early` seconds before the stop while its sound ran on.
model::Project take_with_early_last_frame(const fs::path& folder, double early) {
    const double stop = 10.35;
    const fs::path file = folder / "Take.mp4";
    fixture::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=" + text(stop - early), "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=" + text(stop), "-map", "0:v", "-map", "1:a",
                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     "-movflags", "empty_moov+default_base_moof", "-frag_duration", "500000", file.string()});
    model::Project project = as_imported(folder, file);
    model::Source& source = project.sources.back();
    source.recording = model::RecordingTracks{};
    source.duration = stop;
    for (auto& clip : project.clips) clip.out = stop;
    for (auto& clip : project.audio_clips) clip.out = stop;
    return project;
}

const SourceCase source_cases[] = {
    {"a take whose frames stop 1.35 s before its stop",
     [](const fs::path& folder) { return take_with_early_last_frame(folder, 1.35); }, "", 0},
    {"sound outlasting the picture",
     [](const fs::path& folder) {
         const fs::path file = folder / "tail.mp4";
         fixture::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=8", "-itsoffset", "0.7", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=8.5", "-map", "0:v", "-map", "1:a", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", file.string()});
         return as_imported(folder, file);
     },
     "", 8.0},
    {"timestamps starting at 3 s",
     [](const fs::path& folder) { return as_imported(folder, take(folder, "late.mp4", 8, {"-output_ts_offset", "3"})); },
     "", 8.0},
    {"cut short at a third",
     [](const fs::path& folder) {
         const fs::path whole = take(folder, "whole.mp4", 9);
         return as_imported(folder, cut_copy(whole, folder / "third.mp4", fs::file_size(whole) / 3));
     },
     "", 0},
    {"cut short at a key frame",
     [](const fs::path& folder) {
         const fs::path whole = take(folder, "whole.mp4", 9);
         return as_imported(folder, cut_copy(whole, folder / "keyed.mp4", key_frame_position(whole, 4)));
     },
     "", 0},
    {"sound file cut short",
     [](const fs::path& folder) {
         const fs::path whole = folder / "voice.m4a";
         fixture::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=9", "-c:a", "aac",
                          "-movflags", "+faststart", whole.string()});
         return as_imported(folder, cut_copy(whole, folder / "voice-cut.m4a", fs::file_size(whole) / 2));
     },
     "", 0},
    {"WebM written as a stream, without length or cues",
     [](const fs::path& folder) {
         return as_imported(folder, streamed(folder, "live.webm", "webm",
                                             {"-c:v", "libvpx", "-deadline", "realtime", "-g", "30", "-c:a", "libopus"}));
     },
     "", 4.0},
    {"Matroska written as a stream, without length or cues",
     [](const fs::path& folder) {
         return as_imported(folder, streamed(folder, "live.mkv", "matroska",
                                             {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt",
                                              "yuv420p", "-c:a", "aac"}));
     },
     "", 4.0},
    {"cut short, stored whole by an earlier build",
     [](const fs::path& folder) {
         const fs::path whole = take(folder, "whole.mp4", 9);
         return as_stored_before(folder, cut_copy(whole, folder / "third.mp4", fs::file_size(whole) / 3));
     },
     "The recording of clip 1 (Intro) ends at ", 0},
    {"sound file cut short, stored whole by an earlier build",
     [](const fs::path& folder) {
         const fs::path whole = folder / "voice.m4a";
         fixture::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=9", "-c:a", "aac",
                          "-movflags", "+faststart", whole.string()});
         return as_stored_before(folder, cut_copy(whole, folder / "voice-cut.m4a", fs::file_size(whole) / 2));
     },
     "The recording of sound clip 1 (voice) ends at ", 0},
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* path_name(bool gpu) { return gpu ? "GPU" : "ffmpeg-only"; }

class SourceEnds : public fixture::BothRenderPaths {};

// One test per case and path, so that the runs of the table spread over the test runner's jobs.
class SourceEndsTable : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {
protected:
    void SetUp() override { fixture::use_render_path(std::get<0>(GetParam())); }
    void TearDown() override { fixture::reset_render_path(); }
    fixture::TestFolder folder;
};

TEST_P(SourceEndsTable, EachSourceExportsAsImportedOrFailsNamingTheClip) {
    const auto [gpu, index] = GetParam();
    const SourceCase& c = source_cases[index];
    SCOPED_TRACE(c.what);
    const fs::path folder = this->folder.path() / "case";
    fs::create_directories(folder);
    const model::Project project = c.project(folder);
    if (HasFatalFailure()) return;
    const model::Source& source = project.sources.back();
    if (c.imported > 0) {
        EXPECT_NEAR(source.duration, c.imported, 0.04);
    }
    const fs::path target = folder / "out.mp4";

    const auto started = Clock::now();
    auto exported = fixture::render_now(this->folder, project, "mp4", width, height, target);
    const double took = seconds_since(started);
    std::cout << "[table] " << path_name(gpu) << " | " << c.what << " | source " << source.duration << " s | "
              << (exported ? std::string("exported") : exported.error()) << " | " << took << " s\n";

    if (c.refusal.empty()) {
        ASSERT_TRUE(exported) << exported.error();
        const auto probed = fixture::probe(target);
        const auto* video = fixture::stream_of(probed, "video");
        ASSERT_NE(video, nullptr);
        // Every frame of the clip, none more: as long as the project, to the frame.
        const double frames = std::stod((*video)["nb_frames"].get<std::string>());
        EXPECT_NEAR(frames, std::round(project.duration() * 30), 1) << "source " << source.duration << " s";
    } else {
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().rfind(c.refusal, 0), 0u) << exported.error();
        EXPECT_NE(exported.error().find("before the clip's end at 9 s"), std::string::npos) << exported.error();
        // Generous for a machine many times slower and shared.
        EXPECT_LT(took, 120) << "a refusal comes before anything is rendered";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceEndsTable,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Range<std::size_t>(0, std::size(source_cases))),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param) ? "gpu_" : "ffmpeg_only_";
                             for (const char* at = source_cases[std::get<1>(info.param)].what; *at; ++at)
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             return name;
                         });

// A stand-in ffmpeg that hangs, without a word, whenever it is given the source; every
// other run is the real ffmpeg's.
class HangingFfmpeg {
public:
    explicit HangingFfmpeg(const fs::path& folder) : path_(folder / "hanging-ffmpeg") {
        std::ofstream(path_) << "#!/bin/sh\ncase \"$*\" in *hangs.mp4*) exec sleep 600;; esac\nexec ffmpeg \"$@\"\n";
        fs::permissions(path_, fs::perms::owner_all);
        ::setenv("QUORVELLE_FFMPEG", path_.c_str(), 1);
    }
    ~HangingFfmpeg() { ::unsetenv("QUORVELLE_FFMPEG"); }

private:
    fs::path path_;
};

// An export of the project with its own cancel flag, set after `cancel_after` when given.
Result<void> render_cancelled(const fixture::TestFolder& folder, const model::Project& project,
                              std::optional<std::chrono::milliseconds> cancel_after) {
    exports::ExportManager manager(folder.path() / "data");
    exports::RenderRequest request;
    request.job_id = model::id();
    request.format = exports::ExportFormat::mp4;
    request.project = project;
    request.target = folder.path() / "hung.mp4";
    request.width = width;
    request.height = height;
    request.fps = 30;
    request.quality = frame::ExportQuality::standard;
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    request.environment = exports::RenderEnvironment::read();
    const fs::path work = folder.path() / "work" / request.job_id;
    fs::create_directories(work);
    std::jthread canceller;
    if (cancel_after) {
        canceller = std::jthread([flag = request.cancel, after = *cancel_after] {
            std::this_thread::sleep_for(after);
            flag->store(true);
        });
    }
    return manager.render_inner(request.job_id, work, request);
}

TEST_P(SourceEnds, AHangingFfmpegIsStoppedAtTheWatchBoundAndCancelStillWorks) {
    const fs::path file = fixture::solid_video(folder.path(), "hangs.mp4", "red", width, height, 3, 440);
    const model::Project project = fixture::one_clip_project(file, width, height, 3, true);
    HangingFfmpeg hanging(folder.path());
    {
        ::setenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS", "3", 1);
        const auto started = Clock::now();
        auto exported = render_cancelled(folder, project, std::nullopt);
        const double took = seconds_since(started);
        ::unsetenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS");
        std::cout << "[table] " << path_name(GetParam()) << " | ffmpeg hangs | "
                  << (exported ? std::string("exported") : exported.error()) << " | " << took << " s\n";
        ASSERT_FALSE(exported);
        // The bound and the clip are named; which of the clip's children hangs first (its
        // decoder, or the run that composes it) depends on the path. The variable sets the
        // bound of silence; the ffmpeg-only run is also allowed a second for each of the 3 s
        // of its source it may read before its first frame.
        const std::string expected = GetParam() ? "The export stopped because the recording of clip 1 (clip) gave no frame for 3 s"
                                                : "The export stopped because clip 1 (clip) gave no frame for 6 s";
        EXPECT_EQ(exported.error(), expected);
        // The stand-in sleeps ten minutes; a machine many times slower and shared still
        // stops it at the bound well within two.
        EXPECT_LT(took, 120) << "stopped at the bound, not at the end of the stand-in's sleep";
    }
    {
        ::setenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS", "500", 1);
        const auto started = Clock::now();
        auto exported = render_cancelled(folder, project, std::chrono::milliseconds(1500));
        const double took = seconds_since(started);
        ::unsetenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS");
        std::cout << "[table] " << path_name(GetParam()) << " | ffmpeg hangs, cancelled after 1.5 s | "
                  << (exported ? std::string("exported") : exported.error()) << " | " << took << " s\n";
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error(), export_cancelled_sentence);
        EXPECT_LT(took, 1.5 + 120) << "cancelled, not stopped at the end of the stand-in's sleep";
    }
}

// What a stand-in ffmpeg does once the real one has finished a step, before it exits.
enum class Then { writes, reads, goes_silent };

// A stand-in ffmpeg: every step is the real ffmpeg's, but the step that writes a file named
// `output` is followed, as ffmpeg moving an index to a file's front is, by work that prints
// nothing: writing or reading 64 bytes every quarter second for `busy` seconds (then it
// notes "done" in its log and exits), or nothing at all for an hour. The slow work is one
// perl process that starts no other, so that nothing but its own reading or writing shows.
class SlowLastStep {
public:
    SlowLastStep(const fs::path& folder, const std::string& output, Then then, double busy)
        : path_(folder / "slow-ffmpeg"), log_(folder / "slow-ffmpeg.log") {
        const fs::path lines = folder / "lines.txt";
        std::ofstream(lines) << std::string(64 * 1000, 'x');
        const std::string pace = "select(undef, undef, undef, 0.25); } open(my $l, \">>\", $ARGV[2]) or die; "
                                 "print $l \"done\\n\";' ";
        const std::string steps = std::to_string(static_cast<int>(busy * 4)) + " \"" + log_.string() + "\"";
        std::string after;
        switch (then) {
            case Then::writes:
                after = "exec perl -e 'open(my $f, \">>\", $ARGV[0]) or die; for (1 .. $ARGV[1]) { "
                        "syswrite($f, \"x\" x 64); " + pace + "\"" + (folder / "written").string() + "\" " + steps;
                break;
            case Then::reads:
                after = "exec perl -e 'open(my $f, \"<\", $ARGV[0]) or die; for (1 .. $ARGV[1]) { "
                        "sysread($f, my $b, 64); " + pace + "\"" + lines.string() + "\" " + steps;
                break;
            case Then::goes_silent:
                after = "exec sleep 3600";
                break;
        }
        std::ofstream(path_) << "#!/bin/sh\n"
                                "out=; prev=\n"
                                "for a; do [ \"$a\" = -progress ] && out=$prev; prev=$a; done\n"
                                "[ -n \"$out\" ] || out=$prev\n"
                                "case \"$out\" in */" << output << ") ;; *) exec ffmpeg \"$@\";; esac\n"
                                "ffmpeg \"$@\" || exit $?\n"
                             << after << "\n";
        fs::permissions(path_, fs::perms::owner_all);
        ::setenv("QUORVELLE_FFMPEG", path_.c_str(), 1);
    }
    ~SlowLastStep() { ::unsetenv("QUORVELLE_FFMPEG"); }

    // Whether the slow work after the step ran to its end.
    bool finished() const {
        std::ifstream log(log_);
        std::string line;
        return static_cast<bool>(std::getline(log, line)) && line == "done";
    }

private:
    fs::path path_;
    fs::path log_;
};

// The last steps of an export (the GPU path's video encoder and its join of picture and
// sound, the ffmpeg-only path's join of picture and sound and, for a GIF, of its clips)
// may work long after their last frame without a word. While a step reads or writes it is
// never stopped, even well past the watch's bound; one that neither reads nor writes is
// stopped at the bound with the step's sentence. The bound is one the real decoders and
// encoders before the step keep on a machine many times slower and shared; each row is a
// test of its own, so that their waits spread over the test runner's jobs.
struct LastStepRow {
    bool gpu;
    const char* format;
    const char* output;  // the file the step writes
    Then then;
    const char* stopped;  // empty: the export must succeed
};

constexpr double last_step_bound = 20;
const char* const encoder_stopped = "The export stopped because the video encoder took no frame for 20 s";
const char* const join_stopped = "The export stopped because the join of picture and sound gave nothing for 20 s";
const char* const clip_join_stopped = "The export stopped because the join of the clips gave nothing for 20 s";
const LastStepRow last_step_rows[] = {
    {true, "mp4", "video.mp4", Then::writes, ""},
    {true, "mp4", "video.mp4", Then::reads, ""},
    {true, "mp4", "video.mp4", Then::goes_silent, encoder_stopped},
    {true, "mp4", "joined.mp4", Then::writes, ""},
    {true, "mp4", "joined.mp4", Then::goes_silent, join_stopped},
    {false, "mp4", "mixed.mp4", Then::writes, ""},
    {false, "mp4", "mixed.mp4", Then::reads, ""},
    {false, "mp4", "mixed.mp4", Then::goes_silent, join_stopped},
    {false, "gif", "joined.mp4", Then::writes, ""},
    {false, "gif", "joined.mp4", Then::goes_silent, clip_join_stopped},
};
const char* const then_names[] = {"writes", "reads", "goes silent"};

class WatchedLastSteps : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { ::setenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS", std::to_string(last_step_bound).c_str(), 1); }
    void TearDown() override {
        fixture::reset_render_path();
        ::unsetenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS");
    }
};

TEST_P(WatchedLastSteps, AStepThatReadsOrWritesOutlastsTheBoundAndASilentOneIsStopped) {
    const LastStepRow& row = last_step_rows[GetParam()];
    constexpr double busy = 2 * last_step_bound;
    fixture::TestFolder folder;
    const fs::path file = fixture::solid_video(folder.path(), "red.mp4", "red", width, height, 2, 440);
    const model::Project project = fixture::one_clip_project(file, width, height, 2, true);
    const std::string what = std::string(path_name(row.gpu)) + " | " + row.format + " | step writing " + row.output +
                             " | then " + then_names[static_cast<int>(row.then)];
    SCOPED_TRACE(what);
    const fs::path place = folder.path() / "row";
    fs::create_directories(place);
    fixture::use_render_path(row.gpu);
    SlowLastStep stand_in(place, row.output, row.then, busy);
    const fs::path target = place / (std::string("out.") + row.format);
    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    auto exported = fixture::render_now(folder, project, row.format, width, height, target);
    const double took = seconds_since(started);
    const std::string said = testing::internal::GetCapturedStderr();
    std::cout << "[table] " << what << " | " << (exported ? std::string("exported") : exported.error()) << " | " << took
              << " s\n";
    if (row.gpu) {
        EXPECT_EQ(said.find("using FFmpeg"), std::string::npos) << said;
    }
    if (*row.stopped == '\0') {
        ASSERT_TRUE(exported) << exported.error();
        EXPECT_TRUE(stand_in.finished()) << "the step ended before its slow work did";
        EXPECT_TRUE(fs::exists(target));
        if (std::string(row.format) == "mp4") {
            const auto probed = fixture::probe(target);
            EXPECT_NE(fixture::stream_of(probed, "video"), nullptr);
            EXPECT_NE(fixture::stream_of(probed, "audio"), nullptr);
        }
    } else {
        ASSERT_FALSE(exported) << "the export completed";
        EXPECT_EQ(exported.error(), row.stopped);
        EXPECT_FALSE(fs::exists(target));
        // The silent stand-in sleeps an hour.
        EXPECT_LT(took, 300) << "stopped at the bound, not at the end of the stand-in's sleep";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WatchedLastSteps, ::testing::Range<std::size_t>(0, std::size(last_step_rows)),
                         [](const auto& info) {
                             const LastStepRow& row = last_step_rows[info.param];
                             std::string name = std::string(row.gpu ? "gpu_" : "ffmpeg_only_") + row.format +
                                                "_step_writing_" + row.output + "_then_" +
                                                then_names[static_cast<int>(row.then)];
                             for (char& at : name)
                                 if (!std::isalnum(static_cast<unsigned char>(at))) at = '_';
                             return name;
                         });

// On the ffmpeg-only path, a clip's run that stalls once every frame of the clip is in
// names its encoder, not the clip, which gave all it had. The bound is wide enough that
// a busy machine does not trip it while the clip is still being made.
TEST(WatchedClipRuns, ASilenceAfterTheLastFrameNamesTheEncoder) {
    fixture::TestFolder folder;
    const fs::path file = fixture::solid_video(folder.path(), "red.mp4", "red", width, height, 2, 440);
    const model::Project project = fixture::one_clip_project(file, width, height, 2, true);
    ::setenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS", "20", 1);
    fixture::use_render_path(false);
    const fs::path place = folder.path() / "silent";
    fs::create_directories(place);
    SlowLastStep stand_in(place, "segment-00000.mp4", Then::goes_silent, 0);
    auto exported = fixture::render_now(folder, project, "mp4", width, height, place / "out.mp4");
    ::unsetenv("QUORVELLE_TEST_EXPORT_WATCH_SECONDS");
    ASSERT_FALSE(exported);
    // The bound of silence, and a second for each of the 2 s of source the run may read
    // before its first frame.
    EXPECT_EQ(exported.error(), "The export stopped because the video encoder gave nothing after its last frame for 22 s");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SourceEnds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gpu" : "ffmpeg_only"; });

// The length an import gives a source, and that projects stored before still open: the
// stored length of either kind is the same file's.
TEST(SourceLength, IsThePicturesAndStoredLengthsOfEitherKindStillFit) {
    fixture::TestFolder folder;
    const fs::path tail = folder.path() / "tail.mp4";
    fixture::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=8", "-itsoffset", "0.7", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=8.5", "-map", "0:v", "-map", "1:a", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", tail.string()});
    auto metadata = media::probe_metadata(tail);
    ASSERT_TRUE(metadata);
    EXPECT_NEAR(metadata->duration, 8.0, 0.02);
    EXPECT_NEAR(metadata->container_duration, 9.2, 0.03);
    EXPECT_TRUE(media::same_length(*metadata, tail, 8.0));
    EXPECT_TRUE(media::same_length(*metadata, tail, 9.2));
    EXPECT_FALSE(media::same_length(*metadata, tail, 5.0));

    const fs::path whole = take(folder.path(), "whole.mp4", 9);
    const fs::path cut = cut_copy(whole, folder.path() / "cut.mp4", fs::file_size(whole) / 3);
    auto claimed = media::probe_metadata(cut);
    ASSERT_TRUE(claimed);
    EXPECT_NEAR(claimed->duration, 9.0, 0.05) << "the header claims the whole";
    auto end = media::readable_end(cut, false, claimed->container_duration);
    ASSERT_TRUE(end);
    EXPECT_GT(*end, 1.0);
    EXPECT_LT(*end, 6.0);
    EXPECT_TRUE(media::same_length(*claimed, cut, *end)) << "imported as far as it reads";
    EXPECT_TRUE(media::same_length(*claimed, cut, 9.0)) << "imported by a build that took the header's word";
    EXPECT_FALSE(media::same_length(*claimed, cut, *end - 1.0));
    auto healthy = media::readable_end(whole, false, 9.0);
    ASSERT_TRUE(healthy);
    EXPECT_NEAR(*healthy, 9.0, 0.04);
}

}  // namespace
