#include "media.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "frame/shown_stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace quorvelle::playback {
namespace {

using steady = std::chrono::steady_clock;

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The time by which the current open, seek or read must be done. libav asks it between
// steps through its interrupt callback; our file reader asks it while it waits for bytes.
struct Deadline {
    std::chrono::milliseconds limit;
    std::stop_token stop;
    steady::time_point until;

    void renew() { until = steady::now() + limit; }
    bool passed() const { return stop.stop_requested() || steady::now() >= until; }
};

// libav writes its messages ("Could not find codec parameters …") to the process's
// standard error, which is the host's terminal: they stay quiet unless the host asks for
// the preview's diagnostics. Failures reach the host as our own sentences either way.
void set_libav_log_level() {
    static std::atomic<bool> quieted{false};
    const char* asked = std::getenv("QUORVELLE_PREVIEW_DIAGNOSTICS");
    if (!asked || std::string_view(asked) != "1") {
        av_log_set_level(AV_LOG_QUIET);
        quieted = true;
    } else if (quieted.exchange(false)) {
        av_log_set_level(AV_LOG_INFO);  // libav's own default
    }
}

int interrupted(void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }

// The file under libav. It is opened without blocking, so a FIFO without a writer opens
// at once, and its reads wait in short polls that give up at the deadline: a pipe or
// device that never delivers cannot hold the reader.
struct FileReader {
    UniqueFd fd;
    bool regular = false;
    const Deadline* deadline = nullptr;

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<FileReader*>(opaque);
        for (;;) {
            const ssize_t n = ::read(self->fd.get(), buffer, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
            if (self->deadline->passed()) return AVERROR_EXIT;
            pollfd wait{self->fd.get(), POLLIN, 0};
            ::poll(&wait, 1, 100);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FileReader*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            if (!self->regular || ::fstat(self->fd.get(), &info) != 0) return -1;
            return info.st_size;
        }
        const off_t at = ::lseek(self->fd.get(), offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }
};

// One opened file: format context, its reader and the deadline they share.
class Input {
public:
    static Result<std::unique_ptr<Input>> open(const std::string& path, const ReadLimits& limits,
                                               std::stop_token stop) {
        set_libav_log_level();
        std::unique_ptr<Input> input(new Input(limits, std::move(stop)));
        input->deadline.renew();
        input->reader.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!input->reader.fd) {
            return fail(fmt::format("Could not open {}: {}.", path, std::system_category().message(errno)));
        }
        struct stat info {};
        input->reader.regular = ::fstat(input->reader.fd.get(), &info) == 0 && S_ISREG(info.st_mode);
        input->reader.deadline = &input->deadline;

        constexpr int buffer_size = 1 << 16;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
        input->io = avio_alloc_context(buffer, buffer_size, 0, &input->reader, &FileReader::read, nullptr,
                                       &FileReader::seek);
        if (!input->io) {
            av_free(buffer);
            return fail("Out of memory while opening " + path + ".");
        }
        input->io->seekable = input->reader.regular ? AVIO_SEEKABLE_NORMAL : 0;
        input->format = avformat_alloc_context();
        input->format->pb = input->io;
        input->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        input->format->interrupt_callback = {&interrupted, &input->deadline};
        int code = avformat_open_input(&input->format, path.c_str(), nullptr, nullptr);
        if (code >= 0) code = avformat_find_stream_info(input->format, nullptr);
        if (code < 0) return fail(input->failure(path, code));
        return input;
    }

    ~Input() {
        if (format) avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        // The reader's descriptor closes after them, with the reader.
    }

    std::string failure(const std::string& path, int code) const {
        if (deadline.stop.stop_requested()) return "The preview was cancelled.";
        if (code == AVERROR_EXIT || deadline.passed()) {
            return fmt::format("Reading {} took longer than {} seconds.", path, deadline.limit.count() / 1000.0);
        }
        return fmt::format("Could not read {}: {}.", path, av_text(code));
    }

    // The index of the first stream of that kind, or -1.
    int first_stream(AVMediaType kind) const {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream* s = format->streams[i];
            if (s->codecpar->codec_type == kind && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    AVFormatContext* format = nullptr;
    Deadline deadline;

private:
    Input(const ReadLimits& limits, std::stop_token stop) : deadline{limits.time_limit, std::move(stop), {}} {}

    FileReader reader;
    AVIOContext* io = nullptr;
};

// The container's display matrix of a stream (nine 16.16 and 2.30 fixed-point values), if any.
const std::int32_t* container_matrix(const AVStream* stream) {
    std::size_t size = 0;
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    return matrix && size >= 9 * sizeof(std::int32_t) ? matrix : nullptr;
}

// Clockwise quarter turns (0 to 3) that show a picture upright under a display matrix;
// 0 for a matrix that turns it by anything else.
int clockwise_turns_of(const std::int32_t* matrix) {
    // The matrix turns counterclockwise; showing it upright takes as many turns the other way.
    const double degrees = av_display_rotation_get(matrix);
    if (!std::isfinite(degrees)) return 0;
    const long turns = std::lround(degrees / 90.0);
    if (std::abs(degrees - 90.0 * double(turns)) >= 1) return 0;
    return static_cast<int>(((-turns) % 4 + 4) % 4);
}

void turn_by(const std::int32_t* matrix, TrackInfo& info) {
    info.preferred = {matrix[0] / 65536.0, matrix[1] / 65536.0, matrix[3] / 65536.0,
                      matrix[4] / 65536.0, matrix[6] / 65536.0, matrix[7] / 65536.0};
    info.clockwise_turns = clockwise_turns_of(matrix);
}

// Whether a seek by time in a container of this name (libav's) may land between key frames:
// an MPEG transport or program stream has no index, and the packet nearest a time is not a
// key frame; the pictures up to the next one cannot be decoded. In those the key frame is
// found by reading the packets, as the core's stills and exports do.
bool seek_misses_key_frames(const AVFormatContext* format) {
    if (!format->iformat || !format->iformat->name) return false;
    const std::string_view name = format->iformat->name;
    return name == "mpegts" || name == "mpegtsraw" || name == "mpeg";
}

// Whether the packets of a container of this name (libav's) may carry no presentation
// time, which the decoder then guesses from their decoding order: an AVI with B-frames
// states only each packet's decoding time. A seek by time in one lands where the guesses
// of the pictures after it differ from those of a decode from the start (the first pictures
// near its start are lost). Its key frames are found by reading the packets instead, by
// their presentation time or else their decoding time, as the core's stills and exports do,
// and a start within the first key frame's span decodes from the file's start, as the
// export's does.
bool packets_may_lack_shown_times(const AVFormatContext* format) {
    return format->iformat && format->iformat->name && std::string_view(format->iformat->name) == "avi";
}

// Whether a packet the container marks as a key frame is one by its codec's own marking:
// an AVI's key marks come from an index its writer filled in, and a picture decoded from
// one that is not coded on its own lacks what it was predicted from. An MPEG-4 part 2
// picture is one when its first picture header says so; packets of other codecs are
// taken at the container's word.
bool codec_marks_key(const AVPacket* packet, AVCodecID codec) {
    if (!(packet->flags & AV_PKT_FLAG_KEY)) return false;
    if (codec != AV_CODEC_ID_MPEG4) return true;
    const std::uint8_t* data = packet->data;
    for (int i = 0; i + 4 < packet->size; ++i) {
        // A picture's start code, its coding type in the two bits after it (0: intra).
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            return (data[i + 4] >> 6) == 0;
        }
    }
    return false;
}

// The file's time origin in seconds of its streams' clocks: the container's start time (the
// earliest of its streams'), 0 when it states none. The core counts a source's seconds from
// it, in its probe, its stills and its exports: an MP4 written to start at 10 s, or a WebM
// whose sound starts 7 ms before 0, shows its first picture at source second 0 (or 0.014).
double origin_of(const AVFormatContext* format) {
    if (format->start_time == AV_NOPTS_VALUE) return 0;
    const double origin = static_cast<double>(format->start_time) / AV_TIME_BASE;
    return std::isfinite(origin) ? origin : 0;
}

// Source seconds (from the file's origin) of a time stamp of `stream`; NaN without one.
double source_seconds_of(std::int64_t stamp, const AVStream* stream, double origin) {
    if (stamp == AV_NOPTS_VALUE) return NAN;
    return static_cast<double>(stamp) * av_q2d(stream->time_base) - origin;
}

// Where the export counts a source's picture seconds from, in seconds of the streams'
// clocks: the file's origin, except in a container without an index (above), where the
// first picture of its first video stream is second 0, as for the same recording in an
// MP4 (whose edit list cuts away the sound's lead over the picture).
double picture_origin_of(const AVFormatContext* format, const AVStream* video) {
    const double origin = origin_of(format);
    if (!seek_misses_key_frames(format) || video->start_time == AV_NOPTS_VALUE) return origin;
    const double first = static_cast<double>(video->start_time) * av_q2d(video->time_base);
    return std::isfinite(first) ? std::max(first, origin) : origin;
}

// Where a source's sound seconds count from: where its pictures do, so that a sound and the
// picture stamped with the same time on the container's clock play together, as ffmpeg
// plays the file. In a transport or program stream the sound starts a little before the
// first picture; counted from the container's start instead, it would sound late by that
// lead. A file without pictures counts from its origin.
double sound_origin_of(const Input& input) {
    const int video = input.first_stream(AVMEDIA_TYPE_VIDEO);
    return video >= 0 ? picture_origin_of(input.format, input.format->streams[video]) : origin_of(input.format);
}

// A track's facts, its times in seconds from `origin` (on the streams' clocks).
TrackInfo track_info(const AVFormatContext* format, const AVStream* stream, double origin) {
    TrackInfo info;
    const double base = av_q2d(stream->time_base);
    info.start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time * base - origin : 0;
    if (stream->duration != AV_NOPTS_VALUE) {
        info.end = info.start + stream->duration * base;
    } else if (format->duration != AV_NOPTS_VALUE) {
        // The container's length counts from its start, not from this stream's.
        info.end = static_cast<double>(format->duration) / AV_TIME_BASE + origin_of(format) - origin;
    } else {
        info.end = info.start;
    }
    // A stream length that the container does not state is guessed from the last time
    // stamps found, which an MPEG program stream carries on a few packets only: its
    // pictures reach past the guess. The export reads every picture up to a clip's end,
    // so the track reaches at least as far as the file does.
    if (format->duration != AV_NOPTS_VALUE && format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM) {
        info.end = std::max(info.end, static_cast<double>(format->duration) / AV_TIME_BASE + origin_of(format) - origin);
    }
    AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    info.frame_rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    if (const std::int32_t* matrix = container_matrix(stream)) turn_by(matrix, info);
    return info;
}

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

Result<CodecPtr> open_codec(const AVStream* stream, int threads, const std::string& path) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return fail(fmt::format("Could not read {}: no decoder for its {}.", path,
                                        avcodec_get_name(stream->codecpar->codec_id)));
    CodecPtr context(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(context.get(), stream->codecpar);
    context->pkt_timebase = stream->time_base;
    context->thread_count = std::max(threads, 1);
    const int code = avcodec_open2(context.get(), codec, nullptr);
    if (code < 0) return fail(fmt::format("Could not read {}: {}.", path, av_text(code)));
    return context;
}

// Receives the next decoded frame of `stream`, reading packets as the decoder needs them;
// `seen`, when given, looks at each packet of the stream before the decoder has it.
// False at the end of the stream or when a read fails.
template <class Seen = std::nullptr_t>
bool next_frame(Input& input, AVCodecContext* codec, int stream, AVPacket* packet, AVFrame* frame, bool& draining,
                const Seen& seen = nullptr) {
    for (;;) {
        const int got = avcodec_receive_frame(codec, frame);
        if (got == 0) return true;
        if (got != AVERROR(EAGAIN)) return false;
        if (draining) return false;
        const int read = av_read_frame(input.format, packet);
        if (read < 0) {
            draining = true;
            avcodec_send_packet(codec, nullptr);
            continue;
        }
        if (packet->stream_index == stream) {
            if constexpr (!std::is_same_v<Seen, std::nullptr_t>) seen(packet);
            avcodec_send_packet(codec, packet);
        }
        av_packet_unref(packet);
    }
}

// A decoded frame's time stamp in its stream's time base, AV_NOPTS_VALUE without one.
std::int64_t frame_stamp(const AVFrame* frame) {
    return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
}

// Source seconds of a decoded frame; NaN without a time stamp.
double frame_seconds(const AVFrame* frame, const AVStream* stream, double origin) {
    return source_seconds_of(frame_stamp(frame), stream, origin);
}

// Seconds as whole microseconds, to the nearest.
std::int64_t microseconds(double seconds) { return std::llround(seconds * 1e6); }

// The turn that the stream's own orientation message (an H.264 or HEVC SEI) gives its
// first picture, for a track whose container names none: such a message shows only on
// decoded pictures. A track that cannot be decoded is left as it is; drawing it says why.
void turn_by_first_message(Input& input, int index, TrackInfo& info, int threads) {
    const AVStream* stream = input.format->streams[index];
    const AVCodecID codec_id = stream->codecpar->codec_id;
    if (container_matrix(stream) || (codec_id != AV_CODEC_ID_H264 && codec_id != AV_CODEC_ID_HEVC)) return;
    auto codec = open_codec(stream, threads, {});
    if (!codec) return;
    input.deadline.renew();
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    bool draining = false;
    if (!packet || !frame || !next_frame(input, codec->get(), index, packet.get(), frame.get(), draining)) return;
    const AVFrameSideData* data = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_DISPLAYMATRIX);
    if (data && data->size >= 9 * sizeof(std::int32_t)) turn_by(reinterpret_cast<const std::int32_t*>(data->data), info);
}

}  // namespace

namespace {

// A Matroska or WebM file written as a stream states no length, neither for the file nor
// for its streams. The core imports one as long as its data reaches, read from the last
// key frame on (a seek past the end lands there): the track ends where its last packet
// does, so the preview plays what the core exports. Any other file keeps what it states.
void measure_unstated_end(Input& input, int index, TrackInfo& info) {
    const AVStream* stream = input.format->streams[index];
    if (stream->duration != AV_NOPTS_VALUE || input.format->duration != AV_NOPTS_VALUE) return;
    if (!input.format->iformat || std::string_view(input.format->iformat->name) != "matroska,webm") return;
    input.deadline.renew();
    constexpr std::int64_t past_any_end = std::int64_t{86400} * AV_TIME_BASE;
    if (avformat_seek_file(input.format, -1, INT64_MIN, past_any_end, INT64_MAX, 0) < 0) return;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    const double base = av_q2d(stream->time_base);
    const double origin = origin_of(input.format);
    std::optional<double> end;
    while (av_read_frame(input.format, packet.get()) >= 0) {
        if (packet->stream_index == index) {
            const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (at != AV_NOPTS_VALUE) {
                const double ends =
                    static_cast<double>(at + std::max<std::int64_t>(packet->duration, 0)) * base - origin;
                if (std::isfinite(ends) && (!end || ends > *end)) end = ends;
            }
        }
        av_packet_unref(packet.get());
    }
    if (end && *end > info.start) info.end = *end;
}

// An MPEG program stream states its length from the last packet that carries a time, and
// stamps only some packets: its last key frame, which states only its decoding time, is
// shown after the B-frames decoded after it, past that length. The core imports such a
// stream as long as its pictures counted one after another from its first key frame (or
// as far as a stated time reaches, where pictures were dropped), read from all its packets
// (media/lengths.h); the track reaches as far, so that the preview plays the pictures the
// core exports instead of holding one short of the last.
void measure_program_end(Input& input, int index, TrackInfo& info, double origin) {
    if (!input.format->iformat || std::string_view(input.format->iformat->name) != "mpeg") return;
    const AVStream* stream = input.format->streams[index];
    input.deadline.renew();
    if (av_seek_frame(input.format, -1, 0, AVSEEK_FLAG_BYTE) < 0) return;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return;
    std::optional<std::int64_t> first_shown, stated_end;
    std::int64_t counted = 0;
    bool from_key = false;
    while (av_read_frame(input.format, packet.get()) >= 0) {
        if (packet->stream_index == index) {
            const std::int64_t length = std::max<std::int64_t>(packet->duration, 0);
            from_key = from_key || (packet->flags & AV_PKT_FLAG_KEY);
            if (from_key) counted += length;
            if (packet->pts != AV_NOPTS_VALUE) {
                if (!first_shown || packet->pts < *first_shown) first_shown = packet->pts;
                if (!stated_end || packet->pts + length > *stated_end) stated_end = packet->pts + length;
            }
        }
        av_packet_unref(packet.get());
    }
    if (!first_shown) return;
    const double base = av_q2d(stream->time_base);
    const double end = static_cast<double>(std::max(*first_shown + counted, *stated_end)) * base - origin;
    if (std::isfinite(end) && end > info.end) info.end = end;
}

}  // namespace

Result<std::optional<TrackInfo>> LibavCatalog::first_track(const std::string& path, MediaType type,
                                                           std::stop_token stop) {
    auto known = files_.find(path);
    if (known == files_.end()) {
        auto input = TRY(Input::open(path, limits_, stop));
        Tracks tracks;
        if (int v = input->first_stream(AVMEDIA_TYPE_VIDEO); v >= 0) {
            const AVStream* video = input->format->streams[v];
            tracks.video = track_info(input->format, video, picture_origin_of(input->format, video));
            turn_by_first_message(*input, v, *tracks.video, limits_.decoder_threads);
        }
        if (int a = input->first_stream(AVMEDIA_TYPE_AUDIO); a >= 0) {
            tracks.audio = track_info(input->format, input->format->streams[a], sound_origin_of(*input));
        }
        // Last, as it reads the file's end.
        if (int v = input->first_stream(AVMEDIA_TYPE_VIDEO); v >= 0) {
            measure_program_end(*input, v, *tracks.video, picture_origin_of(input->format, input->format->streams[v]));
            measure_unstated_end(*input, v, *tracks.video);
        }
        if (int a = input->first_stream(AVMEDIA_TYPE_AUDIO); a >= 0) measure_unstated_end(*input, a, *tracks.audio);
        known = files_.emplace(path, tracks).first;
    }
    return type == MediaType::video ? known->second.video : known->second.audio;
}

namespace {

// Whether the first packets of the stream include one that states no presentation time
// (an MPEG program stream stamps a picture only where a packet of the stream starts with
// it), so that libav guesses the times of some pictures, now and then a frame or more off,
// and gives others none. A decoding time alone is libav's guess too: an MPEG stream never
// states one without a presentation time. The export then times such a stream's pictures
// by counting them (media/key_frames.h), and so does the preview (PictureCount). The
// reader is left at the file's start.
bool packets_unstamped(Input& input, int index) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    bool unstamped = false;
    // Two seconds of pictures at any common rate hold several packets of the stream, as
    // the export looks.
    for (int seen = 0; seen < 120 && !unstamped && av_read_frame(input.format, packet.get()) >= 0;) {
        if (packet->stream_index == index) {
            ++seen;
            unstamped = packet->pts == AV_NOPTS_VALUE;
        }
        av_packet_unref(packet.get());
    }
    av_seek_frame(input.format, -1, 0, AVSEEK_FLAG_BYTE);
    return unstamped;
}

// The times of a stream's pictures by counting them from a key frame that states its own
// time, as the export counts them: each picture a frame after the one before it, skipping
// ahead by whole frames where pictures were dropped. The gaps are found from the times the
// packets state, in their decoding order (each packet that states its time is decoded a
// frame after the one before it, or whole frames later past a gap); a picture is past a
// gap once its own time, however guessed, lies nearer the count past the gap than before
// it. Stated times that do not fit (a time off the frames, a step back, a key frame shown
// otherwise than the first) end the count until the next seek: the pictures then keep
// their own times, as the export then keeps them.
class PictureCount {
public:
    PictureCount(const AVStream* stream, double origin, std::int64_t origin_us, double rate)
        : stream_(stream), origin_(origin), origin_us_(origin_us), frame_(1 / rate), rate_(rate) {}

    // Each packet of the stream, in the order read.
    void saw(const AVPacket* packet) {
        if (broken_) return;
        const double shown = source_seconds_of(packet->pts, stream_, origin_);
        const double decoded = source_seconds_of(packet->dts, stream_, origin_);
        if (packets_ < 0) {
            // The count starts at the first key frame read that states both its times: the
            // one sought to counts as key even when the reader, moved onto it by its byte
            // position, does not mark it (an MPEG-2 picture read before any sequence header).
            const bool key = (packet->flags & AV_PKT_FLAG_KEY) || (sought_key_ && shown == *sought_key_);
            if (!key || std::isnan(shown) || std::isnan(decoded)) return;
            from_ = shown;
            from_us_ = av_rescale_q(packet->pts, stream_->time_base, AV_TIME_BASE_Q) - origin_us_;
            anchor_decoded_ = decoded;
            lead_ = shown - decoded;
            packets_ = 0;
            held_ = Stated{0, shown, decoded, true};
            return;
        }
        ++packets_;
        // A time stated once may reach the packet before its own as well (a stream packet
        // that starts with the end of one picture and the start of the next): the later
        // packet holds it.
        if (held_ && !std::isnan(shown) && shown == held_->shown && decoded == held_->decoded) {
            held_ = Stated{packets_, shown, decoded, (packet->flags & AV_PKT_FLAG_KEY) != 0};
            return;
        }
        if (held_) check(*held_);
        held_.reset();
        if (std::isnan(shown)) return;
        if (std::isnan(decoded)) {
            broken_ = true;
            return;
        }
        held_ = Stated{packets_, shown, decoded, (packet->flags & AV_PKT_FLAG_KEY) != 0};
    }

    // The stated time (source seconds) of the key frame the reader was just moved to.
    void sought(double key_time) { sought_key_ = key_time; }

    // Whether the pictures are being counted.
    bool counting() const { return packets_ >= 0 && !broken_; }

    // The counted time of the next picture out of the decoder, in source seconds and whole
    // microseconds, given its own time (NaN without one); nothing for a picture decoded
    // before the key frame the count starts from (those a seek lands on, those an open
    // group of pictures shows before its key frame), which is passed over.
    std::optional<std::pair<double, std::int64_t>> time(double own) {
        if (pictures_ < 0) {
            // A millisecond short of the key frame's time, so that its own rounded time passes.
            if (std::isnan(own) || own < from_ - 0.001) return std::nullopt;
            pictures_ = 0;
        } else {
            ++pictures_;
        }
        while (applied_ < gaps_.size() && !std::isnan(own) &&
               (own - from_) * rate_ - double(pictures_) >= double(skipped_pictures_) + gaps_[applied_] / 2.0) {
            skipped_pictures_ += gaps_[applied_++];
        }
        const std::int64_t count = pictures_ + skipped_pictures_;
        return std::pair{from_ + double(count) * frame_, from_us_ + std::llround(double(count) * 1e6 / rate_)};
    }

private:
    struct Stated {
        std::int64_t index;
        double shown, decoded;
        bool key;
    };

    void check(const Stated& packet) {
        constexpr std::size_t most_gaps = 32;
        const double due = anchor_decoded_ + double(packet.index + skipped_packets_) * frame_;
        const double late = (packet.decoded - due) / frame_;
        if (std::abs(late) > 0.25) {
            const double whole = std::round(late);
            if (whole < 1 || std::abs(late - whole) > 0.25 || gaps_.size() == most_gaps) {
                broken_ = true;
                return;
            }
            gaps_.push_back(static_cast<int>(whole));
            skipped_packets_ += static_cast<std::int64_t>(whole);
        }
        if (packet.key && std::abs(packet.shown - packet.decoded - lead_) > frame_ / 4) broken_ = true;
    }

    const AVStream* stream_;
    double origin_;
    std::int64_t origin_us_;
    double frame_, rate_;
    double from_ = 0, anchor_decoded_ = 0, lead_ = 0;
    std::int64_t from_us_ = 0;
    std::int64_t packets_ = -1, pictures_ = -1;
    std::int64_t skipped_packets_ = 0, skipped_pictures_ = 0;
    std::optional<Stated> held_;
    std::vector<int> gaps_;
    std::size_t applied_ = 0;
    bool broken_ = false;
    std::optional<double> sought_key_;
};

}  // namespace

// A key frame of a video stream: its source second and where its packet starts in the file.
struct KeyFrame {
    double time = 0;
    std::int64_t position = 0;
    double decoded = 0;  // its decoding time, in source seconds
};

struct VideoDecoder::State {
    std::unique_ptr<Input> input;
    std::string path;
    ReadLimits limits;
    // Whether the reader returns to the file's start by opening it again: a container
    // whose reader keeps its own place (an AVI's) is lost after a seek by bytes.
    bool reopen_to_rewind = false;
    const AVStream* stream = nullptr;
    int index = -1;
    CodecPtr codec;
    PacketPtr packet{av_packet_alloc()};
    FramePtr current{av_frame_alloc()};
    FramePtr pending{av_frame_alloc()};
    // Times are source seconds: the stream's own time less where the export counts its
    // pictures from (picture_origin_of).
    double origin = 0;
    double first_picture = 0;
    // The same times in whole microseconds, the clock the export's timing compares them
    // on: which picture an instant shows is decided there, never on rounded seconds.
    std::int64_t origin_us = 0;
    std::int64_t current_us = 0, pending_us = 0;
    bool look_up_keys = false;
    // The pictures' rate where they are timed by counting them (packets_unstamped), else 0;
    // the count of the pictures read since the last seek.
    double counted_rate = 0;
    std::optional<PictureCount> count;
    // Seconds per picture at the stream's stated rate; 0 when it states none.
    double frame_length = 0;
    // After a seek to a key frame: pictures before it (those an open group of pictures
    // decodes after it) lack what they were predicted from, and are passed over.
    double earliest = -INFINITY;
    double current_time = 0, pending_time = 0;
    bool have_current = false, have_pending = false, draining = false, converted = false;
    // The decoder gave its last picture: a later time shows it without another seek.
    bool ended = false;
    PictureScaler scaler;
    Image picture;

    bool read_pending() {
        for (;;) {
            const auto seen = [this](const AVPacket* read) {
                if (count) count->saw(read);
            };
            if (!next_frame(*input, codec.get(), index, packet.get(), pending.get(), draining, seen)) {
                ended = draining && !input->deadline.passed();
                return false;
            }
            pending_time = frame_seconds(pending.get(), stream, origin);
            if (const std::int64_t stamp = frame_stamp(pending.get()); stamp != AV_NOPTS_VALUE) {
                pending_us = av_rescale_q(stamp, stream->time_base, AV_TIME_BASE_Q) - origin_us;
            }
            if (count && count->counting()) {
                const auto counted = count->time(pending_time);
                if (!counted) {
                    av_frame_unref(pending.get());
                    continue;
                }
                std::tie(pending_time, pending_us) = *counted;
            }
            if (std::isnan(pending_time)) {
                // A picture without a time (the last ones a decoder gives out at the end of
                // an AVI with B-frames) follows the one before it by a frame, as ffmpeg
                // times it for the export; on the previous one's time it would be shown a
                // frame early.
                if (have_current) {
                    pending_time = current_time + frame_length;
                    pending_us = current_us + std::llround(frame_length * 1e6);
                } else {
                    pending_time = std::isfinite(earliest) ? earliest : 0;
                    pending_us = microseconds(pending_time);
                }
            }
            if (pending_time >= earliest) break;
            av_frame_unref(pending.get());
        }
        have_pending = true;
        return true;
    }

    std::uint64_t serial = 0;

    // The turn the stream's own orientation message last gave a picture: the message
    // comes with some pictures only (a key frame's) and holds for those that follow.
    const std::int32_t* message_matrix() const {
        const AVFrameSideData* data = av_frame_get_side_data(pending.get(), AV_FRAME_DATA_DISPLAYMATRIX);
        return data && data->size >= 9 * sizeof(std::int32_t) ? reinterpret_cast<const std::int32_t*>(data->data)
                                                               : nullptr;
    }
    std::optional<std::array<std::int32_t, 9>> message;
    int assumed_turns = 0;

    void take_pending() {
        if (const std::int32_t* matrix = message_matrix()) {
            message.emplace();
            std::copy(matrix, matrix + 9, message->begin());
        }
        ++serial;
        std::swap(current, pending);
        av_frame_unref(pending.get());
        current_time = pending_time;
        current_us = pending_us;
        have_current = true;
        have_pending = false;
        converted = false;
    }

    // Moves the reader to the file's first byte.
    bool rewind() {
        if (!reopen_to_rewind) return av_seek_frame(input->format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
        auto reopened = Input::open(path, limits, input->deadline.stop);
        if (!reopened) return false;
        // The time the current read has left carries over to the file opened again.
        (*reopened)->deadline.until = input->deadline.until;
        input = std::move(*reopened);
        stream = input->format->streams[index];
        return true;
    }

    // Moves the reader to a key frame found by reading the packets.
    bool seek_to(const KeyFrame& key) {
        if (!reopen_to_rewind) return av_seek_frame(input->format, -1, key.position, AVSEEK_FLAG_BYTE) >= 0;
        // By the key frame's decoding time, which the container's index knows; the one at
        // the first picture is read from the start.
        if (key.decoded <= first_picture + 0.001) return rewind();
        const auto target = static_cast<std::int64_t>(std::llround((key.decoded + origin) / av_q2d(stream->time_base)));
        return av_seek_frame(input->format, index, target, AVSEEK_FLAG_BACKWARD) >= 0;
    }

    // The last key frame shown at most a millisecond past `t` (a key frame shown at t may
    // be stored a little late), found by reading the packets from a while before `t` to a
    // second past it (a key frame is decoded before every picture shown after it), reaching
    // further back until one is found. Nothing when there is none before `t`. Only key
    // frames before `before` count: one whose packet states its decoding time alone may be
    // shown after t, and the one before it is looked for then.
    std::optional<KeyFrame> key_frame_at_or_before(double t, double before = INFINITY) {
        const double wanted = std::min(t + 0.001, before - 0.0001);
        const double base = av_q2d(stream->time_base);
        for (double reach = 10;; reach *= 4) {
            const double from = t - reach;
            const bool from_start = from <= first_picture;
            if (from_start) {
                if (!rewind()) return std::nullopt;
            } else {
                const auto target = static_cast<std::int64_t>(std::floor((from + origin) / base));
                if (av_seek_frame(input->format, index, target, AVSEEK_FLAG_BACKWARD) < 0 && !rewind()) {
                    return std::nullopt;
                }
            }
            std::optional<KeyFrame> found;
            while (av_read_frame(input->format, packet.get()) >= 0) {
                if (packet->stream_index == index) {
                    const double decoded = source_seconds_of(packet->dts, stream, origin);
                    // A key packet of an AVI with B-frames states its decoding time alone.
                    const double stated = source_seconds_of(packet->pts, stream, origin);
                    const double shown = std::isnan(stated) && reopen_to_rewind ? decoded : stated;
                    if (codec_marks_key(packet.get(), stream->codecpar->codec_id) && packet->pos >= 0 &&
                        !std::isnan(shown) && shown <= wanted && (!found || shown > found->time)) {
                        found = KeyFrame{shown, packet->pos, std::isnan(decoded) ? shown : decoded};
                    }
                    const double order = std::isnan(decoded) ? shown : decoded;
                    if (!std::isnan(order) && order > t + 1) {
                        av_packet_unref(packet.get());
                        break;
                    }
                }
                av_packet_unref(packet.get());
            }
            if (found || from_start || input->deadline.passed()) return found;
        }
    }

    bool seek(double t, double before = INFINITY) {
        earliest = -INFINITY;
        count.reset();
        if (counted_rate > 0) count.emplace(stream, origin, origin_us, counted_rate);
        if (look_up_keys) {
            const auto key = key_frame_at_or_before(t, before);
            if (key) {
                if (!seek_to(*key)) return false;
                if (count) count->sought(key->time);
                // From the file's start nothing lacks what it was predicted from.
                if (!reopen_to_rewind || key->decoded > first_picture + 0.001) earliest = key->time;
            } else if (!rewind()) {
                return false;
            }
        } else {
            const std::int64_t target = static_cast<std::int64_t>(std::floor((t + origin) / av_q2d(stream->time_base)));
            if (av_seek_frame(input->format, index, target, AVSEEK_FLAG_BACKWARD) < 0) {
                if (av_seek_frame(input->format, index, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
            }
        }
        avcodec_flush_buffers(codec.get());
        have_current = have_pending = draining = ended = false;
        return true;
    }

    const Image* convert() {
        if (converted) return &picture;
        const AVFrame* f = current.get();
        if (f->width <= 0 || f->height <= 0) return nullptr;
        if (picture.width != f->width || picture.height != f->height) picture = Image(f->width, f->height);
        if (!scaler.convert(f, {}, picture, PixelOrder::rgba)) return nullptr;
        converted = true;
        return &picture;
    }
};

VideoDecoder::VideoDecoder() : state_(std::make_unique<State>()) {}
VideoDecoder::~VideoDecoder() = default;

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const std::string& path, ReadLimits limits,
                                                         std::stop_token stop) {
    std::unique_ptr<VideoDecoder> decoder(new VideoDecoder());
    State& s = *decoder->state_;
    s.input = TRY(Input::open(path, limits, std::move(stop)));
    s.path = path;
    s.limits = limits;
    s.index = s.input->first_stream(AVMEDIA_TYPE_VIDEO);
    if (s.index < 0) return fail("The source has no playable vide track.");
    s.stream = s.input->format->streams[s.index];
    s.codec = TRY(open_codec(s.stream, limits.decoder_threads, path));
    s.origin = picture_origin_of(s.input->format, s.stream);
    s.origin_us = microseconds(s.origin);
    s.first_picture = s.stream->start_time != AV_NOPTS_VALUE ? source_seconds_of(s.stream->start_time, s.stream, s.origin)
                                                              : 0;
    s.reopen_to_rewind = packets_may_lack_shown_times(s.input->format);
    s.look_up_keys = seek_misses_key_frames(s.input->format) || s.reopen_to_rewind;
    const AVRational rate = s.stream->avg_frame_rate.num > 0 ? s.stream->avg_frame_rate : s.stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) s.frame_length = 1 / av_q2d(rate);
    if (seek_misses_key_frames(s.input->format) && s.stream->avg_frame_rate.num > 0 &&
        s.stream->avg_frame_rate.den > 0 && packets_unstamped(*s.input, s.index)) {
        s.counted_rate = av_q2d(s.stream->avg_frame_rate);
    }
    return decoder;
}

Result<const Image*> VideoDecoder::picture_at(double t, double tolerance) {
    TRY(frame_at(t, tolerance));
    const Image* picture = state_->convert();
    if (!picture) return fail("A video frame could not be decoded.");
    return picture;
}

std::uint64_t VideoDecoder::serial() const { return state_->serial; }

int VideoDecoder::clockwise_turns() const {
    const State& s = *state_;
    const std::int32_t* matrix = container_matrix(s.stream);
    if (!matrix) matrix = s.message ? s.message->data() : nullptr;
    return matrix ? clockwise_turns_of(matrix) : s.assumed_turns;
}

void VideoDecoder::assume_turns(int clockwise_turns) { state_->assumed_turns = ((clockwise_turns % 4) + 4) % 4; }

Result<const AVFrame*> VideoDecoder::frame_at(double t, double tolerance) {
    State& s = *state_;
    s.input->deadline.renew();
    // The export shows at each instant the last picture at most `tolerance` after it (time
    // stamps are rounded to their clock), by the rule both keep (frame/shown_stamp.h). In
    // seconds, a picture stamped exactly a millisecond after the instant may read as a
    // hair more than that, and the one before it would be shown.
    const double slack = std::max(tolerance, 0.0);
    const std::int64_t due = frame::latest_shown_stamp(t + slack);
    const bool behind = s.have_current && due < s.current_us;
    // Far ahead, a seek costs less than decoding every picture up to the time; where key
    // frames are found by reading a span of packets, only past that span.
    const double far = s.look_up_keys ? 10.0 : 2.0;
    const bool far_ahead = s.have_current && !s.ended && t - s.current_time > far;
    const bool sought = !s.have_current || behind || far_ahead;
    if (sought && !s.seek(t)) return fail("A video frame could not be decoded.");
    // A key frame whose packet states its decoding time alone (an AVI's) may be shown after
    // t: then the one before it is decoded from, a few times at most, and else the file
    // from its start.
    for (int retry = 0;; ++retry) {
        for (;;) {
            if (!s.have_pending && !s.read_pending()) break;
            if (s.have_current && s.pending_us > due) break;
            s.take_pending();
            if (s.current_us > due) break;  // the track starts after t: its first picture stands in
        }
        if (!sought || s.input->deadline.passed()) break;
        if (s.have_current && s.current_us <= due) break;
        bool sought_again = false;
        if (s.have_current && s.reopen_to_rewind && std::isfinite(s.earliest)) {
            sought_again = retry < 3 ? s.seek(t, s.earliest) : s.seek(s.first_picture - 1);
        } else if (!s.look_up_keys && (!s.have_current || s.current_time > s.first_picture + 0.0005) && retry < 4) {
            // A seek by time in a file without an index (an FLV written to a pipe) may land
            // on a key frame past t, whose picture is not the one due, or past its last
            // picture, near its end, where it gives none: sought again from further back,
            // and at last from the file's start.
            sought_again = retry < 3 ? s.seek(t - std::pow(4.0, retry)) : s.seek(s.first_picture - 1);
        } else {
            break;
        }
        if (!sought_again) return fail("A video frame could not be decoded.");
    }
    // A read that gave up at its time limit leaves an earlier picture current: it is not
    // shown in place of the one due.
    if (s.input->deadline.passed()) return fail(s.input->failure(s.path, AVERROR_EXIT));
    if (!s.have_current) return fail("A video frame could not be decoded.");
    // Decoding from the key frame found at or before t gave only later pictures: the
    // picture at t cannot be decoded, and a later one is not shown in its place.
    if (sought && std::isfinite(s.earliest) && s.current_us > due) {
        s.have_current = s.have_pending = false;
        return fail(fmt::format("A video frame could not be decoded at {:.3f} s.", t));
    }
    return static_cast<const AVFrame*>(s.current.get());
}

PictureScaler::~PictureScaler() {
    sws_freeContext(context_);
    delete target_;
}

ScaleTarget::~ScaleTarget() {
    av_frame_free(&frame_);
    av_frame_free(&source_);
}

namespace {

// A frame of `format` and that size with rows aligned and padded for libswscale's SIMD
// reads and writes, reused while the size and format stay; null when the memory cannot be
// had.
AVFrame* padded_frame(AVFrame*& frame, int width, int height, int format) {
    if (frame && frame->width == width && frame->height == height && frame->format == format) return frame;
    av_frame_free(&frame);
    frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    // 64: the widest SIMD registers libswscale loads and stores.
    if (av_frame_get_buffer(frame, 64) < 0) av_frame_free(&frame);
    return frame;
}

}  // namespace

bool ScaleTarget::scale_packed(SwsContext* context, const std::uint8_t* pixels, int width, int height,
                               int from_format, int format, Image& out) {
    if (!context || !pixels || width <= 0 || height <= 0) return false;
    AVFrame* source = padded_frame(source_, width, height, from_format);
    if (!source) return false;
    av_image_copy_plane(source->data[0], source->linesize[0], pixels, width * 4, width * 4, height);
    // The pixels read past a row's end take part in its colours (a 3 x 3 picture scaled to
    // one pixel is washed out towards grey by its padding): they repeat the row's last one.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = source->data[0] + static_cast<std::size_t>(y) * source->linesize[0];
        for (std::size_t at = row_bytes; at + 4 <= static_cast<std::size_t>(source->linesize[0]); at += 4) {
            std::memcpy(row + at, row + row_bytes - 4, 4);
        }
    }
    return scale(context, source->data, source->linesize, height, format, out);
}

bool ScaleTarget::scale(SwsContext* context, const std::uint8_t* const planes[], const int strides[], int rows,
                        int format, Image& out) {
    if (!context || out.width <= 0 || out.height <= 0) return false;
    if (!padded_frame(frame_, out.width, out.height, format)) return false;
    if (sws_scale(context, planes, strides, 0, rows, frame_->data, frame_->linesize) <= 0) return false;
    av_image_copy_plane(out.rgba.data(), out.width * 4, frame_->data[0], frame_->linesize[0], out.width * 4,
                        out.height);
    return true;
}

std::optional<Crop> PictureScaler::convert(const AVFrame* frame, Crop crop, Image& out, PixelOrder order) {
    if (!frame || frame->width <= 0 || frame->height <= 0 || out.width <= 0 || out.height <= 0) return std::nullopt;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc) return std::nullopt;
    // Formats whose rows cannot be entered at any pixel are taken whole.
    const bool croppable = !(desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL));
    if (crop.width <= 0 || crop.height <= 0 || !croppable) crop = {0, 0, frame->width, frame->height};
    const int align_x = 1 << desc->log2_chroma_w, align_y = 1 << desc->log2_chroma_h;
    crop.x = std::clamp(crop.x, 0, frame->width - 1) / align_x * align_x;
    crop.y = std::clamp(crop.y, 0, frame->height - 1) / align_y * align_y;
    crop.width = std::clamp(crop.width, 1, frame->width - crop.x);
    crop.height = std::clamp(crop.height, 1, frame->height - crop.y);

    const std::uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        const int row = chroma ? crop.y >> desc->log2_chroma_h : crop.y;
        // The bytes before the crop's first column; the chroma shift of the plane is
        // applied by libav.
        const int bytes = crop.x > 0 ? av_image_get_linesize(format, crop.x, p) : 0;
        if (bytes < 0) return std::nullopt;
        planes[p] = frame->data[p] + static_cast<std::ptrdiff_t>(row) * frame->linesize[p] + bytes;
        strides[p] = frame->linesize[p];
    }
    const AVPixelFormat target = order == PixelOrder::rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
    context_ = sws_getCachedContext(context_, crop.width, crop.height, format, out.width, out.height, target,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context_) return std::nullopt;
    const int matrix = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    sws_setColorspaceDetails(context_, sws_getCoefficients(matrix), frame->color_range == AVCOL_RANGE_JPEG,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    if (!target_) target_ = new ScaleTarget();
    if (!target_->scale(context_, planes, strides, crop.height, target, out)) return std::nullopt;
    return crop;
}

Result<SoundBuffer> read_sound(const std::string& path, double from, double to, int rate, ReadLimits limits,
                               std::stop_token stop) {
    auto input = TRY(Input::open(path, limits, std::move(stop)));
    const int index = input->first_stream(AVMEDIA_TYPE_AUDIO);
    if (index < 0) return fail("The source has no playable soun track.");
    const AVStream* stream = input->format->streams[index];
    auto codec = TRY(open_codec(stream, 1, path));

    AVChannelLayout in_layout{};
    if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&in_layout, codec->ch_layout.nb_channels);
    } else {
        av_channel_layout_copy(&in_layout, &codec->ch_layout);
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    int code = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, rate, &in_layout, codec->sample_fmt,
                                   codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (code < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return fail(fmt::format("Could not read the sound of {}.", path));
    }
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> resampler(swr, [](SwrContext* s) { swr_free(&s); });

    const double origin = sound_origin_of(*input);
    if (from > 0.5) {
        const auto target = static_cast<std::int64_t>((from - 0.5 + origin) / av_q2d(stream->time_base));
        av_seek_frame(input->format, index, target, AVSEEK_FLAG_BACKWARD);
    }
    SoundBuffer sound;
    sound.rate = rate;
    bool draining = false;
    // Where the sound starts: the middle of the starts that the first few stamped frames
    // imply, each less the sound decoded before it. Right after a seek the first frames'
    // stamps may be off by part of a frame (a program stream's first frame cut from the
    // middle of a packet carries the next packet's time; an AVI's first sound chunk may
    // start inside a frame), so that one frame's stamp would put the whole read off.
    constexpr std::size_t stamps_weighed = 5;
    std::vector<double> starts;
    std::int64_t decoded = 0;  // samples at the source's rate before the frame at hand
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    auto append = [&](const std::uint8_t** data, int count) {
        const int room = swr_get_out_samples(swr, count);
        if (room <= 0) return;
        const std::size_t old = sound.stereo.size();
        sound.stereo.resize(old + static_cast<std::size_t>(room) * 2);
        std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(sound.stereo.data() + old)};
        const int made = swr_convert(swr, out, room, data, count);
        sound.stereo.resize(old + static_cast<std::size_t>(std::max(made, 0)) * 2);
    };
    while (next_frame(*input, codec.get(), index, packet.get(), frame.get(), draining)) {
        const double at = frame_seconds(frame.get(), stream, origin);
        if (!std::isnan(at) && starts.size() < stamps_weighed && frame->sample_rate > 0) {
            starts.push_back(at - static_cast<double>(decoded) / frame->sample_rate);
        }
        decoded += frame->nb_samples;
        append(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        av_frame_unref(frame.get());
        if (!std::isnan(at) && at > to + 0.1) break;
    }
    if (input->deadline.passed()) return fail(input->failure(path, AVERROR_EXIT));
    append(nullptr, 0);
    if (!starts.empty()) {
        std::nth_element(starts.begin(), starts.begin() + static_cast<long>(starts.size() / 2), starts.end());
        sound.start = starts[starts.size() / 2];
    }
    return sound;
}

}  // namespace quorvelle::playback
