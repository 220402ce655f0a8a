#include "side_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "common/unique_fd.h"

namespace quorvelle::capture {

namespace {

constexpr AVRational camera_time_base{1, 90000};
std::atomic<long long> new_file_limit{0};
constexpr const char* cannot_encode = "Cannot encode selected device.";
constexpr const char* cannot_write = "Cannot write recording.";
constexpr const char* stopped_writing = "A recording device stopped writing.";

AVPixelFormat av_format(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::yuyv422: return AV_PIX_FMT_YUYV422;
        case PixelLayout::uyvy422: return AV_PIX_FMT_UYVY422;
        case PixelLayout::nv12: return AV_PIX_FMT_NV12;
        case PixelLayout::yuv420p: return AV_PIX_FMT_YUV420P;
        case PixelLayout::rgb24: return AV_PIX_FMT_RGB24;
        case PixelLayout::bgr24: return AV_PIX_FMT_BGR24;
        case PixelLayout::bgra: return AV_PIX_FMT_BGRA;
        case PixelLayout::mjpeg: return AV_PIX_FMT_NONE;
    }
    return AV_PIX_FMT_NONE;
}

// The planes of an uncompressed frame laid out one after the other, as a camera buffer
// holds them. False when the buffer is too short for its size.
bool frame_planes(const CameraFrame& f, const uint8_t* planes[4], int strides[4]) {
    const std::size_t luma = std::size_t(f.stride) * std::size_t(f.height);
    const std::size_t chroma_rows = std::size_t(f.height + 1) / 2;
    std::size_t needed = luma;
    planes[0] = f.data.data();
    strides[0] = f.stride;
    if (f.layout == PixelLayout::nv12) {
        planes[1] = f.data.data() + luma;
        strides[1] = f.stride;
        needed += std::size_t(f.stride) * chroma_rows;
    } else if (f.layout == PixelLayout::yuv420p) {
        const int half = f.stride / 2;
        planes[1] = f.data.data() + luma;
        planes[2] = planes[1] + std::size_t(half) * chroma_rows;
        strides[1] = strides[2] = half;
        needed += 2 * std::size_t(half) * chroma_rows;
    }
    return f.stride > 0 && f.data.size() >= needed;
}

}  // namespace

struct SideFileWriter::Impl {
    std::string path;
    bool created = false, finished = false;
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // The first frame's or buffer's pts: the file's time 0.
    std::optional<double> origin;
    // The bytes after which writes fail as on a full disk (tests only); 0: none.
    long long limit = 0;

    // Camera.
    SwsContext* sws = nullptr;
    AVCodecContext* jpeg = nullptr;
    AVFrame* decoded = nullptr;
    std::optional<int64_t> last_slot;
    int fps = 30;
    int64_t frame_ticks = 3000;

    // Microphone. `samples_placed` counts the samples put on the file's time line, silence
    // for gaps included.
    AVAudioFifo* fifo = nullptr;
    int channels = 1;
    int64_t samples_sent = 0;
    int64_t samples_placed = 0;

    ~Impl() {
        if (format && format->pb) avio_closep(&format->pb);
        if (format) avformat_free_context(format);
        avcodec_free_context(&encoder);
        avcodec_free_context(&jpeg);
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_frame_free(&decoded);
        sws_freeContext(sws);
        if (fifo) av_audio_fifo_free(fifo);
        if (created && !finished) ::unlink(path.c_str());
    }

    // Reserves the path (never replacing a file that exists) and opens the container.
    Result<void> open_file(const char* muxer) {
        // Only the user reads the recordings; the muxer reopens this file as it is.
        if (!UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
            return fail(with_reason(cannot_write, errno));
        }
        created = true;
        limit = new_file_limit.load();
        if (avformat_alloc_output_context2(&format, nullptr, muxer, nullptr) < 0 || !format) return fail(cannot_write);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) return fail(cannot_encode);
        return {};
    }

    Result<void> add_stream_and_start() {
        stream = avformat_new_stream(format, nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, encoder) < 0) return fail(cannot_encode);
        stream->time_base = encoder->time_base;
        if (int rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0)
            return fail(with_reason(cannot_write, AVUNERROR(rc)));
        // Half-second fragments, each with its own index: what reached the disk plays even
        // when the file cannot be finished (a full disk, a killed recorder). Each one goes
        // to the file as soon as it is made, the header first: held in the output buffer,
        // a kill would lose it, and a file without its header plays nothing at all.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", "500000", 0);
        av_dict_set(&options, "flush_packets", "1", 0);
        int header = avformat_write_header(format, &options);
        av_dict_free(&options);
        if (header < 0) return fail(failure(cannot_write));
        return {};
    }

    // `sentence` with the system's reason: "A recording device stopped writing: No space
    // left on device."
    static std::string with_reason(std::string sentence, int code) {
        if (code <= 0) return sentence;
        if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
        return sentence + ": " + std::strerror(code) + ".";
    }

    // A write to the file that failed is what failed, whatever the step: the file's
    // name and the system's reason, else `sentence`.
    std::string failure(const char* sentence) const {
        if (format && format->pb && format->pb->error < 0) {
            const char* file = fifo ? "The microphone recording" : "The camera recording";
            return with_reason(std::string(file) + " could not be written.", AVUNERROR(format->pb->error));
        }
        return sentence;
    }

    bool drain(bool camera) {
        for (;;) {
            int rc = avcodec_receive_packet(encoder, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            // A camera frame lasts until the next one; the last one for one frame period.
            if (camera && packet->duration <= 0) packet->duration = frame_ticks;
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (limit > 0 && avio_tell(format->pb) >= limit) format->pb->error = AVERROR(ENOSPC);
            if (av_interleaved_write_frame(format, packet) < 0 || format->pb->error < 0) return false;
        }
    }

    bool send_audio(bool flush_partial) {
        while (av_audio_fifo_size(fifo) >= encoder->frame_size || (flush_partial && av_audio_fifo_size(fifo) > 0)) {
            int n = std::min(av_audio_fifo_size(fifo), encoder->frame_size);
            av_frame_unref(frame);
            frame->nb_samples = n;
            frame->format = encoder->sample_fmt;
            frame->sample_rate = encoder->sample_rate;
            if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0) return false;
            if (av_frame_get_buffer(frame, 0) < 0) return false;
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) < n) return false;
            frame->pts = samples_sent;
            samples_sent += n;
            if (avcodec_send_frame(encoder, frame) < 0 || !drain(false)) return false;
        }
        return true;
    }

    // The camera picture as the encoder's YUV 4:2:0.
    bool convert(const CameraFrame& f) {
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        AVPixelFormat source = av_format(f.layout);
        int width = f.width, height = f.height;
        if (f.layout == PixelLayout::mjpeg) {
            av_packet_unref(packet);
            if (av_new_packet(packet, static_cast<int>(f.data.size())) < 0) return false;
            std::copy(f.data.begin(), f.data.end(), packet->data);
            int sent = avcodec_send_packet(jpeg, packet);
            av_packet_unref(packet);
            if (sent < 0 || avcodec_receive_frame(jpeg, decoded) < 0) return false;
            for (int i = 0; i < 4; ++i) {
                planes[i] = decoded->data[i];
                strides[i] = decoded->linesize[i];
            }
            source = static_cast<AVPixelFormat>(decoded->format);
            width = decoded->width;
            height = decoded->height;
        } else if (!frame_planes(f, planes, strides)) {
            return false;
        }
        sws = sws_getCachedContext(sws, width, height, source, encoder->width, encoder->height, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws || av_frame_make_writable(frame) < 0) return false;
        sws_scale(sws, planes, strides, 0, height, frame->data, frame->linesize);
        return true;
    }
};

SideFileWriter::SideFileWriter() : impl_(std::make_unique<Impl>()) {}
SideFileWriter::~SideFileWriter() = default;

Result<std::unique_ptr<SideFileWriter>> SideFileWriter::camera(const std::string& path, const CameraFrame& first,
                                                               int fps) {
    av_log_set_level(AV_LOG_QUIET);
    std::unique_ptr<SideFileWriter> writer(new SideFileWriter());
    auto& m = *writer->impl_;
    m.path = path;
    TRY(m.open_file("mp4"));
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264 || !(m.encoder = avcodec_alloc_context3(x264))) return fail(cannot_encode);
    fps = std::max(fps, 1);
    // x264 needs even sizes; an odd camera size loses its last row or column.
    m.encoder->width = std::max(first.width & ~1, 2);
    m.encoder->height = std::max(first.height & ~1, 2);
    m.encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    m.encoder->time_base = camera_time_base;
    m.encoder->framerate = {fps, 1};
    m.encoder->gop_size = 2 * fps;
    m.encoder->max_b_frames = 0;
    if (m.format->oformat->flags & AVFMT_GLOBALHEADER) m.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Real time beside the screen's own encoder: the fastest preset at a quality that the
    // later alignment pass (which encodes again) does not make visibly worse.
    av_opt_set(m.encoder->priv_data, "preset", "ultrafast", 0);
    av_opt_set(m.encoder->priv_data, "tune", "zerolatency", 0);
    av_opt_set(m.encoder->priv_data, "crf", "18", 0);
    if (avcodec_open2(m.encoder, x264, nullptr) < 0) return fail(cannot_encode);
    if (first.layout == PixelLayout::mjpeg) {
        const AVCodec* mjpeg = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        m.decoded = av_frame_alloc();
        if (!mjpeg || !m.decoded || !(m.jpeg = avcodec_alloc_context3(mjpeg)) || avcodec_open2(m.jpeg, mjpeg, nullptr) < 0)
            return fail(cannot_encode);
    }
    m.frame->format = AV_PIX_FMT_YUV420P;
    m.frame->width = m.encoder->width;
    m.frame->height = m.encoder->height;
    if (av_frame_get_buffer(m.frame, 0) < 0) return fail(cannot_encode);
    m.fps = fps;
    m.frame_ticks = camera_time_base.den / fps;
    TRY(m.add_stream_and_start());
    m.stream->avg_frame_rate = {fps, 1};
    return writer;
}

Result<std::unique_ptr<SideFileWriter>> SideFileWriter::microphone(const std::string& path, int channels) {
    av_log_set_level(AV_LOG_QUIET);
    std::unique_ptr<SideFileWriter> writer(new SideFileWriter());
    auto& m = *writer->impl_;
    m.path = path;
    m.channels = channels >= 2 ? 2 : 1;
    TRY(m.open_file("ipod"));  // the M4A flavour of MP4
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac || !(m.encoder = avcodec_alloc_context3(aac))) return fail(cannot_encode);
    m.encoder->sample_rate = audio_rate;
    m.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&m.encoder->ch_layout, m.channels);
    m.encoder->bit_rate = 96000 * m.channels;
    m.encoder->time_base = {1, audio_rate};
    if (m.format->oformat->flags & AVFMT_GLOBALHEADER) m.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(m.encoder, aac, nullptr) < 0) return fail(cannot_encode);
    m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m.channels, audio_rate);
    if (!m.fifo) return fail(cannot_encode);
    TRY(m.add_stream_and_start());
    return writer;
}

Result<void> SideFileWriter::append(const CameraFrame& frame) {
    auto& m = *impl_;
    if (!m.encoder || m.finished || m.fifo) return fail(stopped_writing);
    if (!m.origin) m.origin = frame.pts;
    // Frames sit on the camera's frame grid, one to a slot: frames that arrive bunched (a
    // starved recorder reads several at once) would otherwise lie closer than a frame
    // period, and a player that counts in frame periods sees two at the same time.
    const int64_t slot = std::llround((frame.pts - *m.origin) * m.fps);
    if (m.last_slot && slot <= *m.last_slot) return {};
    if (!m.convert(frame)) return fail(stopped_writing);
    m.frame->pts = std::llround(double(slot) * camera_time_base.den / m.fps);
    if (avcodec_send_frame(m.encoder, m.frame) < 0 || !m.drain(true)) return fail(m.failure(stopped_writing));
    m.last_slot = slot;
    return {};
}

Result<void> SideFileWriter::append(const AudioBuffer& buffer) {
    auto& m = *impl_;
    if (!m.fifo || m.finished || buffer.channels != m.channels) return fail(stopped_writing);
    const int frames = buffer.frames();
    if (frames <= 0) return {};
    // Each buffer goes where its time stamp puts it: a gap (a source that paused) becomes
    // silence and an overlap is cut, so nothing after a pause moves. Within a millisecond
    // the buffer simply follows the previous one.
    if (!m.origin) m.origin = buffer.pts;
    const int64_t start = std::llround((buffer.pts - *m.origin) * audio_rate);
    constexpr int64_t slack = audio_rate / 1000;
    int64_t skip = 0;
    if (start > m.samples_placed + slack) {
        std::vector<float> silence(static_cast<std::size_t>(audio_rate / 10), 0.0f);
        void* planes[2] = {silence.data(), silence.data()};
        for (int64_t gap = start - m.samples_placed; gap > 0;) {
            const int n = static_cast<int>(std::min<int64_t>(gap, audio_rate / 10));
            if (av_audio_fifo_write(m.fifo, planes, n) < n || !m.send_audio(false))
                return fail(m.failure(stopped_writing));
            gap -= n;
            m.samples_placed += n;
        }
    } else if (start < m.samples_placed - slack) {
        skip = m.samples_placed - start;
    }
    if (skip >= frames) return {};
    const int n = frames - static_cast<int>(skip);
    std::vector<float> planes_data(static_cast<std::size_t>(n) * m.channels);
    void* planes[2] = {planes_data.data(), planes_data.data() + n};
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m.channels; ++c)
            planes_data[static_cast<std::size_t>(c) * n + i] =
                buffer.samples[static_cast<std::size_t>(skip + i) * m.channels + c];
    if (av_audio_fifo_write(m.fifo, planes, n) < n || !m.send_audio(false)) return fail(m.failure(stopped_writing));
    m.samples_placed += n;
    return {};
}

Result<void> SideFileWriter::finish() {
    auto& m = *impl_;
    const char* could_not_finish = "Device recording could not finish.";
    if (!m.encoder || m.finished) return fail(could_not_finish);
    bool camera = m.fifo == nullptr;
    if (!camera && !m.send_audio(true)) return fail(m.failure(could_not_finish));
    if (avcodec_send_frame(m.encoder, nullptr) < 0 || !m.drain(camera)) return fail(m.failure(could_not_finish));
    if (av_interleaved_write_frame(m.format, nullptr) < 0 || av_write_trailer(m.format) < 0)
        return fail(m.failure(could_not_finish));
    if (int rc = avio_closep(&m.format->pb); rc < 0) return fail(Impl::with_reason(could_not_finish, AVUNERROR(rc)));
    m.finished = true;
    return {};
}

double SideFileWriter::lead_in() const {
    const auto& m = *impl_;
    if (!m.fifo || !m.encoder) return 0;
    return double(m.encoder->initial_padding) / m.encoder->sample_rate;
}

void SideFileWriter::close_keeping() {
    auto& m = *impl_;
    if (m.format && m.format->pb) avio_closep(&m.format->pb);
    m.created = false;
}

void SideFileWriter::cancel() {
    auto& m = *impl_;
    if (m.format && m.format->pb) avio_closep(&m.format->pb);
    if (m.created && !m.finished) ::unlink(m.path.c_str());
    m.created = false;
}

void SideFileWriter::fail_new_files_after(long long bytes) { new_file_limit = bytes; }

}  // namespace quorvelle::capture
