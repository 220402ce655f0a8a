#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clock.h"
#include "common/movie_fragments.h"
#include "movie_writer.h"
#include "support/test_folder.h"

using namespace quorvelle::capture;
namespace fs = std::filesystem;

namespace {

using quorvelle::test_support::TestFolder;

Frame frame_at(double pts, int width = 64, int height = 48, std::uint8_t shade = 80) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4, shade);
    Frame f;
    f.data = pixels->data();
    f.width = width;
    f.height = height;
    f.stride = width * 4;
    f.pts = pts;
    f.duration = 1.0 / 30;
    f.keep = pixels;
    return f;
}

// A 320x240 frame of noise, which does not compress: every one costs the disk dearly.
Frame noise_at(double pts, unsigned& seed) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(320) * 240 * 4);
    for (auto& b : *pixels) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    Frame f = frame_at(pts, 320, 240);
    f.data = pixels->data();
    f.keep = pixels;
    return f;
}

AudioBuffer tone_at(double pts, int frames) {
    AudioBuffer b;
    b.pts = pts;
    b.samples.resize(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        float v = 0.5f * std::sin(2 * 3.14159265 * 440 * (pts + double(i) / audio_rate));
        b.samples[i * 2] = b.samples[i * 2 + 1] = v;
    }
    return b;
}

// Offers a frame, waiting while the encoder is busy (tests want every frame in).
void offer(MovieWriter& writer, const Frame& f) {
    for (int tries = 0; tries < 400; ++tries) {
        auto r = writer.append_video(f);
        ASSERT_TRUE(r) << r.error();
        if (*r) return;
        usleep(5000);
    }
    FAIL() << "the encoder never took the frame";
}

}  // namespace

TEST(TrimmedAudio, CutsToTheRangeWithinATenThousandthOfASample) {
    AudioBuffer b = tone_at(10.0, 1024);
    auto whole = trimmed_audio(b, 10.0, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frames(), 1024);
    EXPECT_EQ(whole->pts, 10.0);

    auto cut = trimmed_audio(b, 10.0 + 100.0 / audio_rate, 10.0 + 612.0 / audio_rate);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->frames(), 512);
    EXPECT_NEAR(cut->pts, 10.0 + 100.0 / audio_rate, 1e-12);
    EXPECT_EQ(cut->samples[0], b.samples[200]);

    EXPECT_FALSE(trimmed_audio(b, 11.0, std::nullopt));          // wholly before the start
    EXPECT_FALSE(trimmed_audio(b, 9.0, 9.5));                    // wholly after the end
    EXPECT_FALSE(trimmed_audio(AudioBuffer{}, 0, std::nullopt));  // no samples
    auto straddle = trimmed_audio(b, 9.0, 10.0 + 1.5 / audio_rate);
    ASSERT_TRUE(straddle);
    EXPECT_EQ(straddle->frames(), 1);
}

TEST(MovieWriter, MovieLastsFromFirstFrameToStop) {
    TestFolder dir;
    auto path = (dir.path() / "take.mp4").string();
    auto writer = MovieWriter::create(path, 64, 48, 30, true);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;

    // Audio before the first frame: only the last second is kept, cut at the frame.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.append_audio(tone_at(99.0 + i * 0.02, 960)));
    offer(w, frame_at(100.0));
    EXPECT_EQ(w.origin(), 100.0);
    // Times written only increase.
    EXPECT_FALSE(*w.append_video(frame_at(100.0)));
    EXPECT_FALSE(*w.append_video(frame_at(99.9)));
    for (int i = 1; i < 30; ++i) offer(w, frame_at(100.0 + i / 30.0, 64, 48, static_cast<std::uint8_t>(i * 8)));
    // The last frame came 0.5 s before the stop: it stays on screen until then. Audio
    // runs on until the buffer that holds the stop, which is cut there.
    const double stop = 100.0 + 29 / 30.0 + 0.5;
    for (int i = 0; 101.0 + i * 0.02 <= stop; ++i) ASSERT_TRUE(w.append_audio(tone_at(101.0 + i * 0.02, 960)));
    auto finished = w.finish(stop);
    ASSERT_TRUE(finished) << finished.error();

    auto facts = read_movie_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->video_streams, 1);
    EXPECT_EQ(facts->audio_streams, 1);
    // The audio track ends with the video, give or take the encoder's last partial frame.
    EXPECT_NEAR(facts->duration, stop - 100.0, 0.025);
}

TEST(MovieWriter, WithoutFramesTheMovieIsAbandoned) {
    TestFolder dir;
    auto path = (dir.path() / "empty.mp4").string();
    auto writer = MovieWriter::create(path, 64, 48, 30, false);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->append_audio(tone_at(1.0, 480)));  // no audio track: ignored
    auto finished = (*writer)->finish(5.0);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "Screen recording contains no video frames.");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE((*writer)->append_video(frame_at(6.0)));
}

TEST(MovieWriter, NeverReplacesAnExistingFile) {
    TestFolder dir;
    auto path = (dir.path() / "there.mp4").string();
    std::ofstream(path) << "keep me";
    auto writer = MovieWriter::create(path, 64, 48, 30, false);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), "Recording path already exists.");
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(MovieWriter, StopBeforeTheFirstFrameFails) {
    TestFolder dir;
    auto path = (dir.path() / "early.mp4").string();
    auto writer = MovieWriter::create(path, 64, 48, 60, false);
    ASSERT_TRUE(writer);
    offer(**writer, frame_at(50.0));
    auto finished = (*writer)->finish(50.0);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "Screen recording contains no video frames.");
}

// A disk that takes its time (a USB stick, a network home): finishing waits for the last
// fragment, the index and the sync however long they take, and the take is complete.
TEST(MovieWriter, ASlowDiskStillFinishesTheWholeTake) {
    TestFolder dir;
    auto path = (dir.path() / "slow.mp4").string();
    auto writer = MovieWriter::create(path, 320, 240, 30, true);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;
    for (int i = 0; i < 60; ++i) {
        offer(w, frame_at(10.0 + i / 30.0, 320, 240, static_cast<std::uint8_t>(i * 4)));
        ASSERT_TRUE(w.append_audio(tone_at(10.0 + i / 30.0, 1600)));
    }
    // From here on every byte costs the time of a disk far slower than the take: the
    // last fragment and the index alone take longer than the encoder's queue wait.
    w.throttle_writes(4000);
    const double before = host_seconds();
    auto finished = w.finish(12.0);
    const double took = host_seconds() - before;
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_GT(took, 2.0);

    auto facts = read_movie_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_NEAR(facts->video_duration, 2.0, 0.01);
    EXPECT_EQ(facts->audio_streams, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file cannot grow any more (here a file-size limit stands in for a full disk): the
// failure names the file and the system's reason, and everything written before it
// stays on disk and plays.
TEST(MovieWriter, AFullDiskKeepsWhatWasWrittenPlayable) {
    TestFolder dir;
    auto path = (dir.path() / "full.mp4").string();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto writer = MovieWriter::create(path, 320, 240, 30, false);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;
    rlimit small = old;
    small.rlim_cur = 3 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string failure;
    double t = 20.0;
    // Noise does not compress: the limit is reached within a few seconds of frames.
    unsigned seed = 1;
    for (int i = 0; i < 600 && failure.empty(); ++i, t += 1.0 / 30) {
        Frame f = noise_at(t, seed);
        for (int tries = 0; tries < 400; ++tries) {
            auto r = w.append_video(f);
            if (!r) {
                failure = r.error();
                break;
            }
            if (*r) break;
            usleep(5000);
        }
    }
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(failure.empty()) << "the limit was never reached";
    EXPECT_EQ(failure, "The movie file could not be written: File too large.");
    w.cancel();
    auto facts = read_movie_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_TRUE(facts->has_video);
    // Everything but the fragment being written when the limit struck, and nothing of
    // that one: the file ends with its last whole fragment.
    EXPECT_GT(facts->video_duration, t - 20.0 - 1.0);
    EXPECT_EQ(quorvelle::whole_movie_length(path), fs::file_size(path));
}

namespace {

// The first audio stream's length in seconds, as the file's index states it.
double audio_seconds(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return 0;
    double seconds = 0;
    if (avformat_find_stream_info(format, nullptr) >= 0)
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream* stream = format->streams[i];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->duration != AV_NOPTS_VALUE) {
                seconds = double(stream->duration) * av_q2d(stream->time_base);
                break;
            }
        }
    avformat_close_input(&format);
    return seconds;
}

}  // namespace

// A disk slower than the take with system audio on: frames give way, every sound
// buffer is taken, and the finish writes all of it.
TEST(MovieWriter, ASlowDiskKeepsEverySecondOfSound) {
    TestFolder dir;
    auto path = (dir.path() / "slow-sound.mp4").string();
    auto writer = MovieWriter::create(path, 320, 240, 30, true);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;
    w.throttle_writes(48000);
    unsigned seed = 7;
    const double start = 30.0, seconds = 8.0;
    int frames_taken = 0;
    for (int tick = 0; tick < int(seconds * 100); ++tick) {
        const double t = start + tick / 100.0;
        if (tick % 3 == 0) {
            auto taken = w.append_video(noise_at(t, seed));
            ASSERT_TRUE(taken) << taken.error();
            frames_taken += *taken;
        }
        auto appended = w.append_audio(tone_at(t, audio_rate / 100));
        ASSERT_TRUE(appended) << "at " << t - start << " s: " << appended.error();
        if (tick % 10 == 0) usleep(10000);
    }
    EXPECT_LT(frames_taken, int(seconds * 30));  // the disk could not have taken them all
    auto finished = w.finish(start + seconds);
    ASSERT_TRUE(finished) << finished.error();
    auto facts = read_movie_facts(path);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_NEAR(facts->video_duration, seconds, 0.01);
    EXPECT_NEAR(audio_seconds(path), seconds, 0.03);
}

namespace {

// Where the video track's data ends, as a reader of its packets finds it: the latest end
// (start plus duration) of any video packet, from the file's start.
double video_data_end(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return 0;
    double end = 0;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* packet = av_packet_alloc();
        while (video >= 0 && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE)
                end = std::max(end, double(packet->pts + packet->duration) * av_q2d(format->streams[video]->time_base));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return end;
}

}  // namespace

// Frames that stop coming before the stop (a starved encoder, frames given way to the
// sound): the last one written is shown until the stop, so the picture lasts as long as
// the movie says.
TEST(MovieWriter, TheLastFrameLastsToTheStop) {
    struct Case {
        const char* name;
        bool audio;
        double frames_until;  // seconds after the first frame
        double stop;
    };
    const Case cases[] = {
        {"sound runs on 1.35 s past the last frame", true, 9.0, 10.352},
        {"no sound, 2 s without frames before the stop", false, 4.0, 6.0},
        {"frames to the stop", true, 3.0, 3.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        auto path = (dir.path() / "take.mp4").string();
        auto writer = MovieWriter::create(path, 64, 48, 30, c.audio);
        ASSERT_TRUE(writer) << writer.error();
        auto& w = **writer;
        const double start = 50.0;
        for (int i = 0; i / 30.0 <= c.frames_until; ++i)
            offer(w, frame_at(start + i / 30.0, 64, 48, static_cast<std::uint8_t>(i)));
        if (c.audio) {
            for (int i = 0; i * 0.02 < c.stop; ++i) ASSERT_TRUE(w.append_audio(tone_at(start + i * 0.02, 960)));
        }
        auto finished = w.finish(start + c.stop);
        ASSERT_TRUE(finished) << finished.error();
        auto facts = read_movie_facts(path);
        ASSERT_TRUE(facts) << facts.error();
        EXPECT_NEAR(facts->video_duration, c.stop, 0.002);
        // A reader takes the last packet for one frame period: never short of the stop.
        EXPECT_GE(video_data_end(path), c.stop - 0.002);
        EXPECT_LE(video_data_end(path), c.stop + 1 / 30.0 + 0.002);
    }
}

namespace {

// The standard output of a command (binary safe).
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The file's audio as a reader plays it: mono floats from the file's start.
std::vector<float> decoded_sound(const std::string& path) {
    const std::string raw =
        command_output("ffmpeg -loglevel error -i '" + path + "' -map 0:a -ac 1 -f f32le - 2>/dev/null");
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace

// Sound that plays across a take's start is in the movie from its first frame on, each
// sample at its time: the encoder's priming lies before the movie's start, where no reader
// plays it, and the picture, the sound and the file all start at zero (a source's seconds
// count from the file's start).
TEST(MovieWriter, SoundPlaysFromTheFirstFrameAtItsTime) {
    TestFolder dir;
    auto path = (dir.path() / "take.mp4").string();
    auto writer = MovieWriter::create(path, 64, 48, 30, true);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;
    const double origin = 100.0;
    // A tone from half a second before the first frame, quiet from 0.25 s to 0.5 s into the
    // take, then the tone again.
    auto sound_at = [&](double pts) {
        AudioBuffer b = tone_at(pts, 960);
        for (int i = 0; i < 960; ++i) {
            const double t = pts + double(i) / audio_rate - origin;
            if (t >= 0.25 && t < 0.5) b.samples[i * 2] = b.samples[i * 2 + 1] = 0;
        }
        return b;
    };
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(w.append_audio(sound_at(origin - 0.5 + i * 0.02)));
    for (int i = 0; i < 30; ++i) offer(w, frame_at(origin + i / 30.0));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.append_audio(sound_at(origin + i * 0.02)));
    auto finished = w.finish(origin + 1.0);
    ASSERT_TRUE(finished) << finished.error();

    const std::string starts = command_output("ffprobe -v error -show_entries stream=codec_type,start_time:"
                                              "format=start_time -of compact '" + path + "'");
    EXPECT_EQ(starts, "stream|codec_type=video|start_time=0.000000\nstream|codec_type=audio|start_time=0.000000\n"
                      "format|start_time=0.000000\n");
    const auto sound = decoded_sound(path);
    ASSERT_GT(sound.size(), std::size_t(audio_rate * 0.9));
    auto first_loud_from = [&](std::size_t from) {
        for (std::size_t i = from; i < sound.size(); ++i)
            if (std::abs(sound[i]) > 0.25f) return long(i);
        return -1L;
    };
    // The tone reaches a quarter of full scale within 10 samples of its zero crossing at
    // the first frame; a take whose first 1024 samples went to the priming started later.
    EXPECT_LE(first_loud_from(0), 48);
    // After the quiet span it comes back exactly at 0.5 s.
    EXPECT_NEAR(double(first_loud_from(std::size_t(audio_rate * 0.3))) / audio_rate, 0.5, 0.001);
}

// Sound placed over sound already written is never cut: the later stretch follows what
// was written, whole, and the track takes the overlap back from the quiet after it, so the
// next sound lies at its time again.
TEST(MovieWriter, SoundPlacedOverWrittenSoundFollowsItWhole) {
    TestFolder dir;
    auto path = (dir.path() / "take.mp4").string();
    auto writer = MovieWriter::create(path, 64, 48, 30, true);
    ASSERT_TRUE(writer) << writer.error();
    auto& w = **writer;
    const double origin = 100.0;
    auto quiet_at = [](double pts, int frames) {
        AudioBuffer b = tone_at(pts, frames);
        std::fill(b.samples.begin(), b.samples.end(), 0.0f);
        return b;
    };
    for (int i = 0; i < 30; ++i) offer(w, frame_at(origin + i / 30.0));
    // 200 ms of quiet, then a 50 ms tone placed 20 ms over its end, quiet, and a second
    // tone at 0.5 s.
    ASSERT_TRUE(w.append_audio(quiet_at(origin, audio_rate / 5)));
    ASSERT_TRUE(w.append_audio(tone_at(origin + 0.18, audio_rate / 20)));
    ASSERT_TRUE(w.append_audio(quiet_at(origin + 0.23, audio_rate * 27 / 100)));
    ASSERT_TRUE(w.append_audio(tone_at(origin + 0.5, audio_rate / 20)));
    ASSERT_TRUE(w.append_audio(quiet_at(origin + 0.55, audio_rate * 45 / 100)));
    auto finished = w.finish(origin + 1.0);
    ASSERT_TRUE(finished) << finished.error();

    const auto sound = decoded_sound(path);
    // The loud spans: each tone's first and last loud sample.
    std::vector<std::pair<long, long>> spans;
    for (std::size_t i = 0; i < sound.size(); ++i)
        if (std::abs(sound[i]) > 0.25f) {
            if (spans.empty() || long(i) - spans.back().second > audio_rate / 100)
                spans.push_back({long(i), long(i)});
            spans.back().second = long(i);
        }
    ASSERT_EQ(spans.size(), 2u) << "a tone is lost or split";
    EXPECT_NEAR(double(spans[0].first) / audio_rate, 0.2, 0.002) << "the tone does not follow the quiet";
    EXPECT_NEAR(double(spans[0].second - spans[0].first) / audio_rate, 0.05, 0.003) << "the tone is cut";
    EXPECT_NEAR(double(spans[1].first) / audio_rate, 0.5, 0.002) << "the track did not come back to its time";
    EXPECT_NEAR(double(spans[1].second - spans[1].first) / audio_rate, 0.05, 0.003) << "the second tone is cut";
}

namespace {

// The start time of every video packet, in seconds from the file's start, sorted.
std::vector<double> video_packet_starts(const std::string& path) {
    std::vector<double> starts;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return starts;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* packet = av_packet_alloc();
        while (video >= 0 && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE)
                starts.push_back(double(packet->pts) * av_q2d(format->streams[video]->time_base));
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace

// What a take reports as dropped is what its movie misses: every frame time on the grid from
// the first frame to the stop that holds no frame. A frame the busy encoder refused is
// counted, unless the finish still wrote it (the newest one), and the frame times after
// the last frame that came are counted by the take; the picture held to the stop stands
// between frame times and fills none of them.
TEST(MovieWriter, RefusedFramesTheFinishWroteAreNoHoles) {
    struct Case {
        const char* name;
        bool newest_refused;   // the last frame offered found the encoder busy
        double quiet_periods;  // frame periods from the last frame offered to the stop
    };
    const Case cases[] = {
        {"the newest frame refused, the stop right after it", true, 0.6},
        {"the newest frame refused, no frame for a second before the stop", true, 30.4},
        {"the newest frame taken, frames refused before it", false, 0.6},
        {"the newest frame taken, no frame for a second before the stop", false, 30.4},
    };
    const double period = 1.0 / 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        auto path = (dir.path() / "take.mp4").string();
        auto writer = MovieWriter::create(path, 320, 240, 30, false);
        ASSERT_TRUE(writer) << writer.error();
        auto& w = **writer;
        const double origin = 80.0;
        // Frames of noise offered as fast as they come, so that the encoder falls behind and
        // refuses some of them, until the newest one was refused (or taken, waiting for it).
        unsigned seed = 7;
        long long refused = 0;
        int offered = 0;
        bool last_refused = false;
        for (; offered < 3000; ++offered) {
            if (offered >= 40 && refused > 0 && last_refused == c.newest_refused) break;
            auto taken = w.append_video(noise_at(origin + offered * period, seed));
            ASSERT_TRUE(taken) << taken.error();
            last_refused = !*taken;
            refused += last_refused ? 1 : 0;
        }
        ASSERT_EQ(last_refused, c.newest_refused) << "the encoder never refused a frame (or took one)";
        ASSERT_GT(refused, 0) << "the encoder took every frame: nothing here was tried";
        const double stop = origin + (offered - 1 + c.quiet_periods) * period;
        auto finished = w.finish(stop);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(w.refused_frames_written(), c.newest_refused ? 1 : 0);

        // The frame times after the last one offered: the take counts them at its stop.
        long long after_last = 0;
        for (int k = offered; origin + k * period < stop; ++k) ++after_last;
        const auto starts = video_packet_starts(path);
        long long missing = 0;
        for (int k = 0; origin + k * period < stop; ++k) {
            const double at = k * period;
            const bool filled = std::any_of(starts.begin(), starts.end(),
                                            [&](double s) { return std::fabs(s - at) < 0.001; });
            missing += filled ? 0 : 1;
        }
        EXPECT_EQ(refused - w.refused_frames_written() + after_last, missing)
            << refused << " refused, " << w.refused_frames_written() << " of them written at the finish, "
            << after_last << " frame times after the last frame, " << starts.size() << " packets";
        std::printf("%s: %lld refused, %lld of them written at the finish, %lld frame times after the last frame; "
                    "%lld frame times without a frame\n",
                    c.name, refused, w.refused_frames_written(), after_last, missing);
    }
}
