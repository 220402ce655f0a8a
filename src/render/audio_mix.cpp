#include "render/audio_mix.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "audio/linked.h"
#include "process/arguments.h"
#include "render/try_void.h"
#include "render/video.h"

namespace quorvelle::render::video {
namespace {

constexpr std::int64_t sample_rate = 48000;
constexpr std::int64_t chunk_frames = 4096;
constexpr std::size_t frame_bytes = 8;  // two little-endian 32-bit floats

std::string integer_text(std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::int64_t sample_at(double seconds) {
    double rounded = std::round(seconds * sample_rate);
    if (!(rounded > 0)) return 0;
    return static_cast<std::int64_t>(std::min(rounded, 9.0e15));
}

struct Decoder {
    process::Child child;
    ErrorCapture errors;
    std::int64_t end = 0;
};

Result<Decoder> start_decoder(const model::Project& project, const model::AudioClip& clip, std::int64_t cursor,
                              std::int64_t end) {
    const model::Source* source = nullptr;
    for (const auto& candidate : project.sources) {
        if (candidate.id == clip.source_id) {
            source = &candidate;
            break;
        }
    }
    if (!source) return fail("Source " + clip.source_id + " does not exist");

    std::string filter = "aresample=48000:async=1:first_pts=0,asetpts=PTS-STARTPTS," + tempo_chain(clip.speed) +
                         ",aresample=48000,aformat=channel_layouts=stereo,volume=" + process::fixed(clip.volume, 9) +
                         ",apad,atrim=end_sample=" + integer_text(end - cursor);
    process::Command command = base();
    for (std::string arg : {std::string("-ss"), process::fixed(clip.in, 9), std::string("-t"),
                            process::fixed(clip.out - clip.in, 9), std::string("-i"), source->path,
                            std::string("-vn"), std::string("-af"), filter, std::string("-f"), std::string("f32le"),
                            std::string("-ar"), std::string("48000"), std::string("-ac"), std::string("2"),
                            std::string("pipe:1")}) {
        command.args.push_back(std::move(arg));
    }
    auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::pipe,
                                                 process::Child::Stdio::pipe});
    if (!child) return fail(child.error().detail);
    if (child->output_fd() < 0) return fail("Audio decoder output unavailable");
    ErrorCapture errors(*child);
    return Decoder{std::move(*child), std::move(errors), end};
}

Result<void> retire(Decoder& decoder, const std::atomic<bool>& cancel) {
    decoder.child.close_output();
    return finish(decoder.child, decoder.errors, cancel);
}

}  // namespace

std::string tempo_chain(double speed) {
    std::string chain;
    auto add = [&](const std::string& stage) {
        if (!chain.empty()) chain += ",";
        chain += stage;
    };
    double rest = speed;
    while (rest > 2) {
        add("atempo=2");
        rest /= 2;
    }
    while (rest < 0.5) {
        add("atempo=0.5");
        rest *= 2;
    }
    add(std::abs(rest - 1) <= 1e-9 ? std::string("anull") : "atempo=" + process::fixed(rest, 9));
    return chain;
}

Result<void> render_audio(const model::Project& project, const std::filesystem::path& output,
                          const std::atomic<bool>& cancel, std::atomic<double>* share) {
    model::Project copy = project;
    audio::sync_linked(copy);
    const std::int64_t total = sample_at(copy.duration());

    struct Pending {
        const model::AudioClip* clip;
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Pending> pending;
    for (const auto& clip : copy.audio_clips) {
        if (!(clip.volume > 0)) continue;
        pending.push_back({&clip, sample_at(clip.start), sample_at(clip.start + (clip.out - clip.in) / clip.speed)});
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return std::strong_order(a.clip->start, b.clip->start) < 0;
    });

    process::Command command = base();
    for (const char* arg : {"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:0", "-c:a", "aac", "-b:a", "192k"}) {
        command.args.emplace_back(arg);
    }
    command.args.push_back(output.string());
    auto encoder = process::Child::spawn(command, {process::Child::Stdio::pipe, process::Child::Stdio::null,
                                                   process::Child::Stdio::pipe});
    if (!encoder) return fail(encoder.error().detail);
    if (encoder->input_fd() < 0) return fail("Audio encoder input unavailable");
    ErrorCapture encoder_errors(*encoder);

    // A failed write usually means the encoder died: its own message says why.
    auto encoder_failure = [&](std::string write_error) -> Result<void> {
        if (write_error == "Export cancelled") return fail(std::move(write_error));
        encoder->close_input();
        auto ended = finish(*encoder, encoder_errors, cancel);
        if (!ended) return ended;
        return fail(std::move(write_error));
    };

    std::deque<Decoder> active;
    std::size_t next = 0;
    std::int64_t cursor = 0;
    std::vector<float> mix;
    std::vector<float> decoded;
    while (cursor < total) {
        for (auto it = active.begin(); it != active.end();) {
            if (it->end <= cursor) {
                TRY_VOID(retire(*it, cancel));
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        while (next < pending.size() && pending[next].start <= cursor) {
            const Pending& clip = pending[next++];
            if (clip.end <= cursor) continue;
            active.push_back(TRY(start_decoder(copy, *clip.clip, cursor, clip.end)));
        }

        std::int64_t chunk_end = std::min(total, cursor + chunk_frames);
        if (next < pending.size()) chunk_end = std::min(chunk_end, pending[next].start);
        for (const auto& decoder : active) chunk_end = std::min(chunk_end, decoder.end);
        const std::size_t frames = static_cast<std::size_t>(chunk_end - cursor);

        mix.assign(frames * 2, 0.0f);
        decoded.resize(frames * 2);
        for (auto& decoder : active) {
            TRY_VOID(read_exact(decoder.child.output_fd(), reinterpret_cast<char*>(decoded.data()), frames * frame_bytes,
                                cancel, "Audio decoder output ended early"));
            for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += decoded[i];
        }
        for (float& sample : mix) sample = std::clamp(sample, -1.0f, 1.0f);
        if (auto written = write_all(encoder->input_fd(), reinterpret_cast<const char*>(mix.data()),
                                     frames * frame_bytes, cancel);
            !written) {
            return encoder_failure(written.error());
        }
        cursor = chunk_end;
        if (share) share->store(double(cursor) / double(total));
    }
    for (auto& decoder : active) TRY_VOID(retire(decoder, cancel));
    active.clear();
    encoder->close_input();
    return finish(*encoder, encoder_errors, cancel);
}

}  // namespace quorvelle::render::video
