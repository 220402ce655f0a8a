#include "movie_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <mutex>
#include <thread>
#include <variant>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "clock.h"
#include "common/movie_fragments.h"
#include "common/unique_fd.h"
#include "geometry.h"

namespace quorvelle::capture {

namespace {

constexpr AVRational video_time_base{1, 90000};
// Frames waiting for the encoder: a fifth of a second at 30 fps, so a busy machine's pause
// of the encoder thread costs no frame.
constexpr std::size_t video_queue_capacity = 6;
// Sound waiting for the encoder or the disk, by time: every captured sample is kept, so a
// slow disk has half a minute (about 11 MB) to catch up before the take fails. Video
// frames give way to it: past half a second of waiting sound, new frames are dropped.
constexpr long long audio_queue_capacity = 30LL * audio_rate;
constexpr long long audio_backlog_for_video = audio_rate / 2;
constexpr const char* movie_write_failed = "The movie file could not be written";
std::atomic<double> new_writer_throttle{0};

// A plain MP4's readers skip an AAC track's priming by its edit list, but in a fragmented
// file the edit list only moves the track's time line: the priming then lies before the
// movie's start, and a reader counts the whole file from there, the picture included. The
// priming note AAC encoders leave in the index ("iTunSMPB") has readers skip it as well, so
// the sound starts at zero with the picture. libav writes no such note; a stand-in title
// of the same size holds its place in the index and is replaced on its way to the disk.
constexpr std::string_view priming_stand_in =
    "quorvelle-capture: this title is replaced by the AAC priming note before it is written......";
static_assert(priming_stand_in.size() == 92);

std::string big_endian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string mp4_box(std::string_view type, const std::string& body) {
    return big_endian(std::uint32_t(8 + body.size())) + std::string(type) + body;
}

// The title tag as libav writes it: a text data box inside the tag's box.
std::string text_tag(std::string_view type, std::string_view text) {
    return mp4_box(type, mp4_box("data", big_endian(1) + big_endian(0) + std::string(text)));
}

std::string priming_note(int priming) {
    char value[64];
    std::snprintf(value, sizeof value, " 00000000 %08X 00000000 0000000000000000", unsigned(priming));
    const std::string flags = big_endian(0);
    return mp4_box("----", mp4_box("mean", flags + "com.apple.iTunes") + mp4_box("name", flags + "iTunSMPB") +
                               mp4_box("data", big_endian(1) + big_endian(0) + value));
}

// The movie file and the system's reason for its first failed write, so a full disk is
// reported as such and not as an encoder failure.
struct FileSink {
    UniqueFd fd;
    std::atomic<int> error{0};
    // The AAC encoder's priming in samples (0: no sound track), until its note replaced
    // the stand-in in the index.
    int priming = 0;
    void note_priming(uint8_t* data, int size) {
        if (priming <= 0) return;
        const std::string stand_in = text_tag("\xa9nam", priming_stand_in);
        const std::string note = priming_note(priming);
        if (note.size() != stand_in.size()) return;
        const std::string_view written(reinterpret_cast<const char*>(data), std::size_t(size));
        const auto at = written.find(stand_in);
        if (at == std::string_view::npos) return;
        std::memcpy(data + at, note.data(), note.size());
        priming = 0;
    }
    // Test seam: holds the writes to this many bytes a second (0: as fast as the disk).
    double bytes_per_second = 0;
    double throttle_start = -1;
    double written = 0;
    void failed(int code) {
        int none = 0;
        error.compare_exchange_strong(none, code);
    }
};

int write_fd(void* opaque, uint8_t* data, int size) {
    auto* sink = static_cast<FileSink*>(opaque);
    sink->note_priming(data, size);
    if (sink->bytes_per_second > 0) {
        if (sink->throttle_start < 0) sink->throttle_start = host_seconds();
        sink->written += size;
        double due = sink->throttle_start + sink->written / sink->bytes_per_second;
        double wait = due - host_seconds();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(sink->fd.get(), data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->failed(errno);
            return AVERROR(errno);
        }
        if (n == 0) {
            sink->failed(ENOSPC);
            return AVERROR(ENOSPC);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    int fd = static_cast<FileSink*>(opaque)->fd.get();
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

}  // namespace

std::optional<AudioBuffer> trimmed_audio(const AudioBuffer& buffer, double start, std::optional<double> end) {
    const double rate = audio_rate;
    const double p = buffer.pts;
    const long long n = buffer.frames();
    if (!std::isfinite(p) || n < 1) return std::nullopt;
    long long first = static_cast<long long>(std::ceil(rate * (start - p) - 0.0001));
    first = std::min(first, n);
    long long last = n;
    if (end) {
        last = static_cast<long long>(std::floor(rate * (*end - p) + 0.0001));
        last = std::min(last, n);
        if (last < 0) return std::nullopt;
    }
    long long from = std::max(first, 0LL);
    if (last <= from) return std::nullopt;
    if (first <= 0 && last == n) return buffer;
    AudioBuffer cut;
    cut.pts = p + double(from) / rate;
    cut.channels = buffer.channels;
    cut.samples.assign(buffer.samples.begin() + from * buffer.channels, buffer.samples.begin() + last * buffer.channels);
    return cut;
}

// The encoding half: one worker thread owns the encoders and the muxer while recording,
// so neither the sample queue nor the command thread ever waits for x264.
struct MovieWriter::Impl {
    enum class Status { writing, failed, completed, cancelled };

    std::string path;
    FileSink sink;
    UniqueFd& fd = sink.fd;
    int width = 0, height = 0, fps = 0;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* picture = nullptr;
    AVFrame* audio_frame = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    AVPacket* held_video = nullptr;  // the newest video packet, until its duration is known
    bool held = false;
    bool first_frame = false;
    long long audio_samples_sent = 0;   // samples handed to the AAC encoder
    long long audio_samples_placed = 0; // where the next input sample plays on the movie's time line
    std::optional<int64_t> audio_end;   // once finishing: the last packet's end, in encoder time

    struct VideoJob {
        Frame frame;
        int64_t pts;
    };
    struct AudioJob {
        AudioBuffer buffer;
    };
    struct FinishJob {
        int64_t stop;           // video ticks
        long long stop_samples; // audio samples
    };
    using Job = std::variant<VideoJob, AudioJob, FinishJob>;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::size_t video_jobs = 0;
    long long audio_queued = 0;  // sample frames waiting in audio jobs
    Status status = Status::writing;
    std::string error;
    bool finished = false;
    std::thread worker;
    double origin = 0;

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            if (status == Status::writing) status = Status::cancelled;
            jobs.clear();
        }
        changed.notify_all();
        if (worker.joinable()) worker.join();
        sws_freeContext(sws);
        av_frame_free(&picture);
        av_frame_free(&audio_frame);
        if (fifo) av_audio_fifo_free(fifo);
        av_packet_free(&packet);
        av_packet_free(&held_video);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (format) avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        // The movie's descriptor closes after them, with the sink.
    }

    // `sentence` with the system's reason when a write to the file failed:
    // "Could not encode a screen frame: No space left on device."
    // A failed write is the file's failure whichever stage happened to write (audio and
    // video packets leave together in fragments): "The movie file could not be written:
    // No space left on device."
    std::string with_reason(std::string sentence) const {
        int code = sink.error.load();
        if (code == 0) return sentence;
        return std::string(movie_write_failed) + ": " + std::strerror(code) + ".";
    }

    void set_failed(std::string sentence) {
        sentence = with_reason(std::move(sentence));
        std::lock_guard lock(mutex);
        if (status == Status::writing) {
            status = Status::failed;
            error = std::move(sentence);
        }
        changed.notify_all();
    }

    bool write_packet(AVPacket* p, AVStream* stream, AVRational from) {
        av_packet_rescale_ts(p, from, stream->time_base);
        p->stream_index = stream->index;
        return av_interleaved_write_frame(format, p) >= 0;
    }

    // Writes the held video packet with the given end (in video ticks).
    bool release_held(int64_t end) {
        if (!held) return true;
        held_video->duration = std::max<int64_t>(end - held_video->pts, 1);
        held = false;
        return write_packet(held_video, video_stream, video_time_base);
    }

    bool drain_video() {
        for (;;) {
            int rc = avcodec_receive_packet(video, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            if (held && !release_held(packet->pts)) return false;
            av_packet_unref(held_video);
            av_packet_move_ref(held_video, packet);
            held = true;
        }
    }

    bool drain_audio() {
        for (;;) {
            int rc = avcodec_receive_packet(audio, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            if (audio_end) {
                // The encoder rounds the track up to whole frames: the last packet is cut
                // so the sound ends with the take.
                if (packet->pts >= *audio_end) {
                    av_packet_unref(packet);
                    continue;
                }
                if (packet->pts + packet->duration > *audio_end) packet->duration = *audio_end - packet->pts;
            }
            // The encoder dates its first packet before zero by its priming: the priming
            // lies before the movie's start and the first real sample plays with the first
            // frame (the track's edit list and priming note tell readers to skip it).
            if (!write_packet(packet, audio_stream, audio->time_base)) return false;
        }
    }

    bool encode_video(const VideoJob& job) {
        if (av_frame_make_writable(picture) < 0) return false;
        const uint8_t* src[1] = {job.frame.data};
        int stride[1] = {job.frame.stride};
        sws_scale(sws, src, stride, 0, job.frame.height, picture->data, picture->linesize);
        picture->pts = job.pts;
        // The movie's first frame starts the stream afresh after the warm-up frames.
        picture->pict_type = first_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        first_frame = false;
        if (avcodec_send_frame(video, picture) < 0) return false;
        return drain_video();
    }

    // The encoder's first frames cost it up to a fifth of a second each (its buffers are
    // made and first touched then), which would drop the take's first frames. A few black
    // frames before the take pay that; their output is thrown away and the first real
    // frame is a fresh key frame.
    bool warm_up() {
        std::vector<std::uint8_t> black(std::size_t(width) * height * 4, 0);
        for (int i = 0; i < 3; ++i) {
            if (av_frame_make_writable(picture) < 0) return false;
            const uint8_t* src[1] = {black.data()};
            int stride[1] = {width * 4};
            sws_scale(sws, src, stride, 0, height, picture->data, picture->linesize);
            picture->pts = -int64_t(3 - i) * video_time_base.den;
            picture->pict_type = AV_PICTURE_TYPE_NONE;
            if (avcodec_send_frame(video, picture) < 0) return false;
            while (avcodec_receive_packet(video, packet) == 0) av_packet_unref(packet);
        }
        first_frame = true;
        return true;
    }

    bool send_audio_frames(bool flush_partial) {
        while (av_audio_fifo_size(fifo) >= audio->frame_size ||
               (flush_partial && av_audio_fifo_size(fifo) > 0)) {
            int n = std::min(av_audio_fifo_size(fifo), audio->frame_size);
            av_frame_unref(audio_frame);
            audio_frame->nb_samples = n;
            audio_frame->format = audio->sample_fmt;
            audio_frame->sample_rate = audio->sample_rate;
            if (av_channel_layout_copy(&audio_frame->ch_layout, &audio->ch_layout) < 0) return false;
            if (av_frame_get_buffer(audio_frame, 0) < 0) return false;
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(audio_frame->data), n) < n) return false;
            audio_frame->pts = audio_samples_sent;
            audio_samples_sent += n;
            if (avcodec_send_frame(audio, audio_frame) < 0) return false;
            if (!drain_audio()) return false;
        }
        return true;
    }

    bool encode_audio(const AudioJob& job) {
        // Place the buffer on the movie's time line: a gap becomes silence. A buffer placed
        // over sound already written follows it instead, whole: no captured sound is ever
        // cut. The track then runs late by the overlap, which it takes back from the next
        // quiet stretches (runs of silence, never a sound), so it never drifts from the
        // frames.
        const AudioBuffer& b = job.buffer;
        const long long start = std::llround((b.pts - origin) * audio_rate);
        if (start > audio_samples_placed + 48) {
            long long gap = start - audio_samples_placed;
            std::vector<float> silence(static_cast<std::size_t>(gap), 0.0f);
            void* planes[2] = {silence.data(), silence.data()};
            if (av_audio_fifo_write(fifo, planes, static_cast<int>(gap)) < gap) return false;
            audio_samples_placed += gap;
        }
        long long late = std::max(0LL, audio_samples_placed - start);
        std::vector<float> left, right;
        left.reserve(std::size_t(b.frames()));
        right.reserve(std::size_t(b.frames()));
        // Quiet: below -80 dBFS. Only a run of at least a millisecond of it gives samples
        // back, and keeps half a millisecond, so no sound's edge or zero crossing is touched.
        constexpr float quiet = 1e-4f;
        constexpr long long shortest_run = 48, kept = 24;
        const long long frames = b.frames();
        for (long long i = 0; i < frames;) {
            long long run = 0;
            while (i + run < frames && std::abs(b.samples[(i + run) * 2]) < quiet &&
                   std::abs(b.samples[(i + run) * 2 + 1]) < quiet)
                ++run;
            long long give_back = 0;
            if (run >= shortest_run && late > 48) give_back = std::min(late, run - kept);
            for (long long k = give_back; k < std::max(run, 1LL) && i + k < frames; ++k) {
                left.push_back(b.samples[(i + k) * 2]);
                right.push_back(b.samples[(i + k) * 2 + 1]);
            }
            late -= give_back;
            i += std::max(run, 1LL);
        }
        const long long n = static_cast<long long>(left.size());
        if (n <= 0) return true;
        void* planes[2] = {left.data(), right.data()};
        if (av_audio_fifo_write(fifo, planes, static_cast<int>(n)) < n) return false;
        audio_samples_placed += n;
        return send_audio_frames(false);
    }

    bool finish_streams(int64_t stop, long long stop_samples) {
        if (avcodec_send_frame(video, nullptr) < 0 || !drain_video()) return false;
        if (!release_held(stop)) return false;
        if (audio) {
            // A quiet system delivers no samples at all (an idle sink's monitor is silent
            // by producing nothing): the track still runs to the stop, as silence.
            if (stop_samples > audio_samples_placed) {
                long long gap = stop_samples - audio_samples_placed;
                std::vector<float> silence(static_cast<std::size_t>(gap), 0.0f);
                void* planes[2] = {silence.data(), silence.data()};
                if (av_audio_fifo_write(fifo, planes, static_cast<int>(gap)) < gap) return false;
                audio_samples_placed += gap;
            }
            audio_end = stop_samples;
            if (!send_audio_frames(true)) return false;
            if (avcodec_send_frame(audio, nullptr) < 0 || !drain_audio()) return false;
        }
        if (av_interleaved_write_frame(format, nullptr) < 0) return false;
        if (av_write_trailer(format) < 0) return false;
        avio_flush(io);
        if (io->error != 0) return false;
        if (fsync(fd.get()) != 0) {
            sink.failed(errno);
            return false;
        }
        return true;
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !jobs.empty() || status == Status::cancelled; });
                if (status == Status::cancelled) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            bool ok = true;
            bool stop_after = false;
            if (auto* v = std::get_if<VideoJob>(&job)) {
                ok = encode_video(*v);
                if (!ok) set_failed("Could not encode a screen frame.");
            } else if (auto* a = std::get_if<AudioJob>(&job)) {
                ok = encode_audio(*a);
                if (!ok) set_failed("System audio encoding could not keep up.");
            } else {
                const auto& f = std::get<FinishJob>(job);
                ok = finish_streams(f.stop, f.stop_samples);
                if (!ok) set_failed("Movie finalization failed.");
                stop_after = true;
            }
            {
                std::lock_guard lock(mutex);
                if (std::holds_alternative<VideoJob>(job)) video_jobs--;
                if (auto* a = std::get_if<AudioJob>(&job)) audio_queued -= a->buffer.frames();
                if (stop_after) {
                    finished = true;
                    if (ok && status == Status::writing) status = Status::completed;
                }
            }
            changed.notify_all();
            if (!ok || stop_after) return;
        }
    }
};

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::string& path, int width, int height, int fps,
                                                         bool system_audio) {
    // libav's messages go nowhere useful: the recorder speaks only its protocol.
    av_log_set_level(AV_LOG_QUIET);
    std::unique_ptr<MovieWriter> writer(new MovieWriter());
    writer->impl_ = std::make_unique<Impl>();
    auto& m = *writer->impl_;
    m.path = path;
    m.sink.bytes_per_second = new_writer_throttle.load();
    m.width = width;
    m.height = height;
    m.fps = fps;
    writer->has_audio_ = system_audio;

    // O_EXCL: a file that appeared since the command line was checked is never replaced.
    // Only the user reads a recording of their screen.
    m.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!m.fd) {
        if (errno == EEXIST) return fail("Recording path already exists.");
        m.sink.failed(errno);
        return fail(m.with_reason("Could not start the movie writer."));
    }
    auto abandon = [&](const char* sentence) -> Result<std::unique_ptr<MovieWriter>> {
        ::unlink(path.c_str());
        return fail(m.with_reason(sentence));
    };

    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    if (!mp4 || avformat_alloc_output_context2(&m.format, mp4, nullptr, nullptr) < 0)
        return abandon("Could not start the movie writer.");
    auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
    m.io = avio_alloc_context(buffer, 1 << 16, 1, &m.sink, nullptr, write_fd, seek_fd);
    if (!m.io) return abandon("Could not start the movie writer.");
    m.io->seekable = AVIO_SEEKABLE_NORMAL;
    m.format->pb = m.io;
    m.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264) return abandon("Video encoder is unavailable.");
    m.video = avcodec_alloc_context3(x264);
    m.video->width = width;
    m.video->height = height;
    m.video->pix_fmt = AV_PIX_FMT_YUV420P;
    m.video->time_base = video_time_base;
    m.video->framerate = {fps, 1};
    m.video->bit_rate = video_bit_rate(width, height, fps);
    m.video->gop_size = 2 * fps;
    m.video->max_b_frames = 0;
    m.video->color_primaries = AVCOL_PRI_BT709;
    m.video->color_trc = AVCOL_TRC_BT709;
    m.video->colorspace = AVCOL_SPC_BT709;
    m.video->color_range = AVCOL_RANGE_MPEG;
    if (m.format->oformat->flags & AVFMT_GLOBALHEADER) m.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Real time: the fastest preset, no look-ahead and no reordering, so every frame comes
    // out as it goes in; the 8x8 transform keeps the stream in the High profile.
    av_opt_set(m.video->priv_data, "preset", "ultrafast", 0);
    av_opt_set(m.video->priv_data, "tune", "zerolatency", 0);
    av_opt_set(m.video->priv_data, "profile", "high", 0);
    av_opt_set(m.video->priv_data, "x264-params", "8x8dct=1", 0);
    av_opt_set(m.video->priv_data, "forced-idr", "1", 0);
    if (avcodec_open2(m.video, x264, nullptr) < 0) return abandon("Video encoder is unavailable.");
    m.video_stream = avformat_new_stream(m.format, nullptr);
    if (!m.video_stream || avcodec_parameters_from_context(m.video_stream->codecpar, m.video) < 0)
        return abandon("Video encoder is unavailable.");
    m.video_stream->time_base = video_time_base;
    m.video_stream->avg_frame_rate = {fps, 1};

    if (system_audio) {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac) return abandon("Audio encoder is unavailable.");
        m.audio = avcodec_alloc_context3(aac);
        m.audio->sample_rate = audio_rate;
        m.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&m.audio->ch_layout, 2);
        m.audio->bit_rate = 192000;
        m.audio->time_base = {1, audio_rate};
        if (m.format->oformat->flags & AVFMT_GLOBALHEADER) m.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(m.audio, aac, nullptr) < 0) return abandon("Audio encoder is unavailable.");
        m.audio_stream = avformat_new_stream(m.format, nullptr);
        if (!m.audio_stream || avcodec_parameters_from_context(m.audio_stream->codecpar, m.audio) < 0)
            return abandon("Audio encoder is unavailable.");
        m.audio_stream->time_base = {1, audio_rate};
        // The encoder's input starts at the movie's first frame; its priming comes out
        // before it (see priming_note).
        m.sink.priming = m.audio->initial_padding;
        m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, audio_rate);
        m.audio_frame = av_frame_alloc();
        if (!m.fifo || !m.audio_frame) return abandon("Audio encoder is unavailable.");
    }

    m.sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                           nullptr, nullptr);
    m.picture = av_frame_alloc();
    m.packet = av_packet_alloc();
    m.held_video = av_packet_alloc();
    if (!m.sws || !m.picture || !m.packet || !m.held_video) return abandon("Could not start the movie writer.");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(m.sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    m.picture->format = AV_PIX_FMT_YUV420P;
    m.picture->width = width;
    m.picture->height = height;
    if (av_frame_get_buffer(m.picture, 0) < 0) return abandon("Could not start the movie writer.");

    if (!m.warm_up()) return abandon("Video encoder is unavailable.");
    // Fragmented: every half second a fragment with its own index goes to the file, so
    // whatever reached the disk plays even when the take ends without its final index (a
    // full disk, a killed process) and at most the last half second is lost. The
    // trailer adds the random-access index that makes the finished file seek like any
    // other.
    // The index waits for the first fragment (delay_moov), so the audio track's edit list
    // can start it after the encoder's priming, and a stand-in tag of the priming note's
    // size holds its place (see priming_note).
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+delay_moov", 0);
    if (m.audio) av_dict_set(&m.format->metadata, "title", std::string(priming_stand_in).c_str(), 0);
    av_dict_set(&options, "frag_duration", "500000", 0);
    int header = avformat_write_header(m.format, &options);
    av_dict_free(&options);
    if (header < 0) return abandon("Could not start the movie writer.");
    m.worker = std::thread([&m] { m.run(); });
    return writer;
}

MovieWriter::~MovieWriter() = default;

Result<void> MovieWriter::check_writing() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status == Impl::Status::writing) return {};
    return fail(impl_->error.empty() ? "Movie writer is not recording." : impl_->error);
}

Result<bool> MovieWriter::append_video(const Frame& frame) {
    TRY(check_writing());
    double pts = frame.pts;
    if (!std::isfinite(pts) || (last_written_pts_ && pts <= *last_written_pts_)) return false;
    last_frame_ = frame;
    auto& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        if (m.video_jobs >= video_queue_capacity) return false;  // busy: drop, never queue
        // A disk that cannot keep up spends what it can on the sound.
        if (origin_ && m.audio_queued > audio_backlog_for_video) return false;
        if (!origin_) {
            origin_ = pts;
            m.origin = pts;
        }
        int64_t ticks = std::llround((pts - *origin_) * video_time_base.den);
        m.jobs.push_back(Impl::VideoJob{frame, ticks});
        m.video_jobs++;
    }
    m.changed.notify_all();
    last_written_pts_ = pts;
    if (!audio_preroll_.empty()) {
        auto preroll = std::move(audio_preroll_);
        audio_preroll_.clear();
        for (auto& b : preroll) TRY(append_audio(std::move(b)));
    }
    return true;
}

Result<void> MovieWriter::append_audio(AudioBuffer buffer) {
    TRY(check_writing());
    if (!has_audio_) return {};
    if (!origin_) {
        double cutoff = buffer.pts - 1.0;
        audio_preroll_.push_back(std::move(buffer));
        std::erase_if(audio_preroll_, [&](const AudioBuffer& b) {
            return b.pts + double(b.frames()) / audio_rate < cutoff;
        });
        while (audio_preroll_.size() > 32) audio_preroll_.pop_front();
        return {};
    }
    auto cut = trimmed_audio(buffer, *origin_, std::nullopt);
    if (!cut) return {};
    if (pending_audio_) {
        auto& m = *impl_;
        {
            std::lock_guard lock(m.mutex);
            if (m.audio_queued + pending_audio_->frames() > audio_queue_capacity) {
                return fail("System audio encoding could not keep up.");
            }
            m.audio_queued += pending_audio_->frames();
            m.jobs.push_back(Impl::AudioJob{std::move(*pending_audio_)});
        }
        m.changed.notify_all();
    }
    pending_audio_ = std::move(*cut);
    return {};
}

Result<void> MovieWriter::finish(double stop) {
    auto& m = *impl_;
    auto failed = [&](std::string sentence) -> Result<void> {
        cancel();
        return fail(std::move(sentence));
    };
    if (!check_writing() || !std::isfinite(stop)) {
        std::string error;
        {
            std::lock_guard lock(m.mutex);
            error = m.error;
        }
        return failed(error.empty() ? "Invalid movie finalization state." : error);
    }
    if (!origin_ || !last_frame_ || !last_written_pts_ || !(stop > *origin_))
        return failed("Screen recording contains no video frames.");

    // Only the waits for room in the encoder's queue are bounded: a piece that finds no
    // room in time is left out (the last frame is still held to the stop). Writing the
    // index and syncing the file then run to their end however slow the disk is, since
    // giving up there would throw away a complete take.
    const double deadline = host_seconds() + 2.0;
    auto wait_for = [&](auto ready) {
        std::unique_lock lock(m.mutex);
        while (!ready() && m.status == Impl::Status::writing && host_seconds() < deadline) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
        return ready() && m.status == Impl::Status::writing;
    };

    if (has_audio_ && pending_audio_) {
        auto cut = trimmed_audio(*pending_audio_, *origin_, stop);
        if (cut && wait_for([&] { return m.audio_queued + cut->frames() <= audio_queue_capacity; })) {
            {
                std::lock_guard lock(m.mutex);
                m.audio_queued += cut->frames();
                m.jobs.push_back(Impl::AudioJob{std::move(*cut)});
            }
            m.changed.notify_all();
        }
    }
    pending_audio_.reset();

    // The newest frame was dropped because the encoder was busy: it still belongs in the
    // movie, shown until the stop.
    if (last_frame_->pts > *last_written_pts_ && last_frame_->pts < stop &&
        wait_for([&] { return m.video_jobs < video_queue_capacity; })) {
        {
            std::lock_guard lock(m.mutex);
            m.jobs.push_back(
                Impl::VideoJob{*last_frame_, std::llround((last_frame_->pts - *origin_) * video_time_base.den)});
            m.video_jobs++;
        }
        m.changed.notify_all();
        last_written_pts_ = last_frame_->pts;
        refused_written_ = 1;
    }

    // Frames that gave way at the end (a busy encoder, sound waiting for the disk) leave the
    // picture's data short of the stop: a reader that goes by the packets rather than the
    // track's stated length takes the last frame for one frame period and then ends the
    // picture. The newest picture is written once more a frame before the stop, so the
    // data itself reaches it.
    const double frame_period = 1.0 / std::max(m.fps, 1);
    const double held_from = stop - frame_period;
    if (held_from > *last_written_pts_ + frame_period / 2 &&
        wait_for([&] { return m.video_jobs < video_queue_capacity; })) {
        {
            std::lock_guard lock(m.mutex);
            m.jobs.push_back(Impl::VideoJob{*last_frame_, std::llround((held_from - *origin_) * video_time_base.den)});
            m.video_jobs++;
        }
        m.changed.notify_all();
        last_written_pts_ = held_from;
    }

    // The last frame's packet ends at the stop time, so the movie lasts exactly from the
    // first frame to the stop.
    {
        std::lock_guard lock(m.mutex);
        m.jobs.push_back(Impl::FinishJob{std::llround((stop - *origin_) * video_time_base.den),
                                         std::llround((stop - *origin_) * audio_rate)});
    }
    m.changed.notify_all();
    {
        std::unique_lock lock(m.mutex);
        m.changed.wait(lock, [&] { return m.finished || m.status != Impl::Status::writing; });
    }
    if (m.worker.joinable()) m.worker.join();
    bool completed;
    std::string error;
    {
        std::lock_guard lock(m.mutex);
        completed = m.status == Impl::Status::completed;
        error = m.error;
    }
    if (!completed) return failed(error.empty() ? "Movie finalization failed." : error);
    last_frame_.reset();
    m.fd.reset();
    return {};
}

void MovieWriter::cancel() {
    auto& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        if (m.status == Impl::Status::writing) m.status = Impl::Status::cancelled;
        m.jobs.clear();
    }
    m.changed.notify_all();
    if (m.worker.joinable()) m.worker.join();
    // A movie that holds frames keeps them: its fragments play up to the last one that
    // reached the disk, and a fragment that reached it only in part is cut off, so the
    // file reads without damage and says its true length. Only a movie that never got a
    // frame is removed.
    if (!origin_ && m.fd && m.status != Impl::Status::completed) ::unlink(m.path.c_str());
    if (origin_ && m.fd && m.status != Impl::Status::completed) (void)cut_torn_fragment(m.path);
    m.fd.reset();
    last_frame_.reset();
    pending_audio_.reset();
    audio_preroll_.clear();
}

bool MovieWriter::holds_frames() const { return origin_.has_value(); }

bool MovieWriter::writing() const { return check_writing().has_value(); }

void MovieWriter::throttle_writes(double bytes_per_second) { impl_->sink.bytes_per_second = bytes_per_second; }

void MovieWriter::throttle_new_writers(double bytes_per_second) { new_writer_throttle = bytes_per_second; }

Result<MovieFacts> read_movie_facts(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return fail("The recorded movie could not be read.");
    MovieFacts facts;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return fail("The recorded movie could not be read.");
    }
    if (format->duration != AV_NOPTS_VALUE) facts.duration = double(format->duration) / AV_TIME_BASE;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        auto type = format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            facts.video_streams++;
            const AVStream* stream = format->streams[i];
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
                facts.video_duration = double(stream->duration) * av_q2d(stream->time_base);
        }
        if (type == AVMEDIA_TYPE_AUDIO) facts.audio_streams++;
    }
    facts.has_video = facts.video_streams > 0;
    if (facts.video_duration <= 0) facts.video_duration = facts.duration;
    avformat_close_input(&format);
    return facts;
}

}  // namespace quorvelle::capture
