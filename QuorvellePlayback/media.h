#pragma once
// Reading the sources with libav: the facts composition building needs of a track,
// pictures at a source time, and sound between two source times. Every read is bounded:
// a source that is a FIFO, a stalled pipe or a file that never delivers gives up after
// the time limit (or at a stop request) instead of blocking its caller forever.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "composition.h"
#include "cpu_compositor.h"

struct AVFrame;
struct SwsContext;

namespace quorvelle::playback {

struct ReadLimits {
    // How long one open, seek or read of a file may take: the time a load may take to
    // prepare its media.
    std::chrono::milliseconds time_limit{15000};
    int decoder_threads = 2;
};

// Composition building's view of the files on disk; each file is opened once.
class LibavCatalog : public MediaCatalog {
public:
    explicit LibavCatalog(ReadLimits limits = {}) : limits_(limits) {}
    Result<std::optional<TrackInfo>> first_track(const std::string& path, MediaType type,
                                                std::stop_token stop) override;

private:
    struct Tracks {
        std::optional<TrackInfo> video;
        std::optional<TrackInfo> audio;
    };
    ReadLimits limits_;
    std::map<std::string, Tracks> files_;
};

// A part of a decoded picture, in its pixels.
struct Crop {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Crop&) const = default;
};

// Converts decoded pictures to 8-bit pictures in one step: the part `crop` of the frame
// (whole frame when empty) scaled to the size of `out`. Keeps its scaling context while
// the sizes stay the same. The crop's corner is moved to the chroma grid of the frame's
// format (even pixels for 4:2:0), and the part actually taken is returned.
class PictureScaler {
public:
    PictureScaler() = default;
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    std::optional<Crop> convert(const AVFrame* frame, Crop crop, Image& out, PixelOrder order);

private:
    SwsContext* context_ = nullptr;
    class ScaleTarget* target_ = nullptr;
};

// Where libswscale writes a packed picture of 4 bytes a pixel before it is copied into an
// Image. Its SIMD paths write whole blocks of pixels, past the end of a row of exact size
// (the last row's end lies past the Image's memory); these rows are aligned and padded as
// libav allocates its own frames, whatever the picture's size and format.
class ScaleTarget {
public:
    ScaleTarget() = default;
    ~ScaleTarget();
    ScaleTarget(const ScaleTarget&) = delete;
    ScaleTarget& operator=(const ScaleTarget&) = delete;

    // Runs `context`, made for a target of `format` (a packed 4-byte format) at out's
    // size, over `rows` rows of the source planes, and copies the picture into `out`.
    // False when the memory cannot be had or the conversion gives nothing.
    bool scale(SwsContext* context, const std::uint8_t* const planes[], const int strides[], int rows, int format,
               Image& out);

    // As scale, for a packed picture of 4 bytes a pixel in `from_format` at `pixels`:
    // `width` x `height`, rows of exactly width x 4 bytes, nothing readable past its last
    // byte (an Image's memory). libswscale reads blocks of pixels past a source row's end
    // too (up to 32 bytes past a picture of one pixel) and mixes them into the picture's
    // edge, so the picture is first copied into rows aligned and padded as libav allocates
    // its own frames, each row's padding repeating its last pixel; `context` is made for
    // that source.
    bool scale_packed(SwsContext* context, const std::uint8_t* pixels, int width, int height, int from_format,
                      int format, Image& out);

private:
    AVFrame* frame_ = nullptr;
    AVFrame* source_ = nullptr;
};

// Pictures of one file's first video track, as RGBA. Reading forward from the last
// picture is cheap; going back or far ahead seeks.
class VideoDecoder {
public:
    static Result<std::unique_ptr<VideoDecoder>> open(const std::string& path, ReadLimits limits = {},
                                                      std::stop_token stop = {});
    ~VideoDecoder();

    // The picture shown at source time `t`: the last one whose time stamp is at most
    // `tolerance` seconds after it, compared in whole microseconds as the export compares
    // them (the first picture before the track's first one). Fails with "A video frame
    // could not be decoded." when none can be read.
    Result<const Image*> picture_at(double t, double tolerance = 0.001);

    // The decoded picture shown at source time `t`, not converted, as picture_at chooses
    // it; valid until the next call. `serial` changes whenever another picture is current.
    Result<const AVFrame*> frame_at(double t, double tolerance = 0.001);
    std::uint64_t serial() const;

    // Clockwise quarter turns (0 to 3) that show the current picture upright: the
    // container's display matrix, else the rotation the stream's own messages give the
    // picture. Pictures are delivered as coded; those who draw them turn them.
    int clockwise_turns() const;
    // The turn its pictures have while neither the container nor a message it has read
    // says one: what the stream's first message gave, for a decoder that starts past it.
    void assume_turns(int clockwise_turns);

private:
    VideoDecoder();
    struct State;
    std::unique_ptr<State> state_;
};

// Sound of one file's first audio track from `from` to `to` (source seconds), as
// interleaved stereo float samples at `rate`; sample 0 is at `start` seconds.
struct SoundBuffer {
    double start = 0;
    int rate = 48000;
    std::vector<float> stereo;
};
Result<SoundBuffer> read_sound(const std::string& path, double from, double to, int rate, ReadLimits limits = {},
                               std::stop_token stop = {});

}  // namespace quorvelle::playback
