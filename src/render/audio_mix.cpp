#include "render/audio_mix.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "media/key_frames.h"
#include "model/linked_audio.h"
#include "process/arguments.h"
#include "process/process.h"
#include "render/stretch.h"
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
    // A sped-up or slowed-down clip: its decoder gives the clip's source at its own rate,
    // `source_left` frames more of it, which this stretches; `skip` output frames are
    // dropped first (the mix joined the clip part-way).
    std::unique_ptr<Stretch> stretch;
    std::int64_t source_left = 0;
    std::int64_t skip = 0;
    // Seconds of source read before the first output (a source read from its start,
    // see start_decoder), which the watch on the decoder allows for.
    double lead = 0;
};

// An audio clip placed on the output timeline.
struct Pending {
    const model::AudioClip* clip;
    std::int64_t start;
    std::int64_t end;
};

// Clips of one source that one decoder reads in a single pass: each starts on the
// timeline after the previous one ends and in the source after the previous one's `out`,
// so the decoder only ever moves forward. Its output runs from the first clip's start to
// the last clip's end, silent between the clips. A sped-up or slowed-down clip is a chain
// of its own: its stretch reads around its part of the source.
struct Chain {
    std::vector<Pending> clips;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// More clips than this in one decoder would make its filter graph unwieldy.
constexpr std::size_t clips_per_chain = 200;

// How much sound each decoder reads before its first clip and throws away: a decoder that
// starts cold after a seek gives silence or noise until it has its history (MP3's bit
// reservoir, the overlap of AAC, Vorbis and Opus frames, Opus's convergence).
constexpr double warm_up = 0.2;

bool retimed(const model::AudioClip& clip) { return std::abs(clip.speed - 1) > 1e-9; }

// The part of a clip's source that its decoder reads, in source seconds: the clip's own
// at its speed, and for a stretched clip what the stretch reads around it.
struct Read {
    double from = 0, to = 0;
};

Read read_of(const Pending& part) {
    const model::AudioClip& clip = *part.clip;
    if (!retimed(clip)) return {clip.in, clip.out};
    const double from = clip.in - double(Stretch::margin(clip.speed)) / sample_rate;
    return {from, from + double(Stretch::source_frames(clip.speed, part.end - part.start)) / sample_rate};
}

// The clip's samples at the source's own rate, from a part whose timestamps count from
// where its reading starts: 48 kHz stereo, its volume, `delay` samples of silence first
// (a stretched clip whose reading could not start as early as its stretch reads), padded
// with silence only where the source has ended and cut to exactly `samples`, then
// stamped by sample count.
std::string clip_filter(const model::AudioClip& clip, std::int64_t delay, std::int64_t samples) {
    std::string filter = "aresample=48000,aformat=channel_layouts=stereo,volume=" + process::fixed(clip.volume, 9);
    if (delay > 0) filter += ",adelay=delays=" + integer_text(delay) + "S:all=1";
    return filter + ",apad,atrim=end_sample=" + integer_text(samples) + ",asetpts=N/SR/TB";
}

// The decoded sound as one unbroken 48 kHz stream from the seek point: what comes before
// its first sample is silence rather than closed up, so a decoder's start delay (Opus
// pre-skip, an encoder's priming that the container does not cut, a first packet after
// the seek point) keeps the sound at its picture's time; from there on samples are
// counted, not taken from timestamps that a container rounds to the millisecond, and
// only a jump of more than a tenth of a second (sound missing from the source, or
// doubled) is filled or dropped. Where ffmpeg, counting from the seek point, would stamp
// the first sound frame at the seek point instead of where it starts (see
// media::sound_stamped_by_seek), the decoder keeps the file's own timestamps and the
// stream is counted from the seek point, `seek_sample` at 48 kHz, here; otherwise
// `seek_sample` is 0.
std::string continuous(std::int64_t seek_sample) {
    const std::string first = integer_text(seek_sample);
    return "aresample=48000:async=1:first_pts=" + first + ":min_comp=0.00001,asetpts=PTS-" + first;
}

Result<Decoder> start_decoder(const model::Project& project, const Chain& chain, std::int64_t cursor) {
    const model::AudioClip& first = *chain.clips.front().clip;
    const model::Source* source = nullptr;
    for (const auto& candidate : project.sources) {
        if (candidate.id == first.source_id) {
            source = &candidate;
            break;
        }
    }
    if (!source) return fail("Source " + first.source_id + " does not exist");

    // A source's seconds count as its pictures' do: in a container whose sound starts
    // before its first picture (an MPEG transport or program stream), from that picture.
    const double origin = media::seconds_origin(source->path);
    // Each clip's part of the source (see Read). The source is read from a little before the first part,
    // and every clip is cut from it by the sound's own timestamps (counted from the seek
    // point), never by where the first decoded sample happened to fall. The reading runs a
    // little past the last part so that a late first sample does not end it short.
    std::vector<Read> reads;
    for (const Pending& part : chain.clips) reads.push_back(read_of(part));
    // A file whose seek ffmpeg cannot stamp right is read from its start (see
    // media::sound_sought_by_count).
    const double seek = media::sound_sought_by_count(source->path) ? 0.0
                                                                    : std::max(0.0, reads.front().from + origin - warm_up);
    auto at = [&](double source_seconds) { return process::fixed(std::max(source_seconds + origin - seek, 0.0), 9); };
    // A part never reaches back before the reading's start (a stretched clip at the
    // source's start): silence stands in for what lies before it.
    const double wanted_from = reads.front().from;
    reads.front().from = std::max(reads.front().from, seek - origin);
    reads.front().to = std::max(reads.front().to, reads.front().from);
    // From the file's start no seek is asked for: a demuxer asked to seek to the start
    // can lose the start's own timing (Matroska's Opus lands a millisecond late).
    // Where the seek would misplace the first sound frame, timestamps count from the file's
    // start time, as without -copyts, but are not moved by the seek (see continuous).
    const bool own_stamps = seek > 0 && media::sound_stamped_by_seek(source->path);
    std::vector<std::string> args;
    if (own_stamps) args.insert(args.end(), {"-copyts", "-start_at_zero"});
    if (seek > 0) args.insert(args.end(), {"-ss", process::fixed(seek, 9)});
    args.insert(args.end(), {"-t", process::fixed(reads.back().to + origin - seek + warm_up, 9), "-i", source->path, "-vn"});
    // One pass over the source: each clip cuts its part from the decoded sound by its
    // timestamps, and the parts follow each other with the silence between them. The
    // decoded sound is handed to one clip after the other at the clips' bounds (what lies
    // before, between and after the clips to a sink), so nothing waits for a later clip
    // and each sample goes to one place only. The sound is unbroken from the seek point,
    // so its timestamps are its sample counts and the bounds fall on exact samples.
    const std::size_t n = chain.clips.size();
    std::string points, outputs, sinks, graph, parts;
    auto split = [&](double source_seconds, const std::string& output) {
        points += (points.empty() ? "" : "|") + at(source_seconds);
        outputs += "[" + output + "]";
    };
    // Bounds closer than the nine decimals they are written with are one bound.
    constexpr double apart = 1e-9;
    if (reads.front().from + origin - seek >= apart) {
        split(reads.front().from, "w");
        sinks += ";[w]anullsink";
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Pending& part = chain.clips[i];
        const std::string index = integer_text(static_cast<std::int64_t>(i));
        if (i > 0 && reads[i].from - reads[i - 1].to >= apart) {
            split(reads[i].from, "g" + index);
            sinks += ";[g" + index + "]anullsink";
        }
        split(reads[i].to, "s" + index);
        // The first clip may be joined part-way (the mix started later than it).
        const std::int64_t from = i == 0 ? cursor : part.start;
        const std::int64_t until = i + 1 < n ? chain.clips[i + 1].start : chain.end;
        const model::AudioClip& clip = *part.clip;
        const bool stretched = retimed(clip);
        const std::int64_t delay = stretched ? std::llround((reads[i].from - wanted_from) * sample_rate) : 0;
        const std::int64_t samples =
            stretched ? Stretch::source_frames(clip.speed, part.end - part.start) : part.end - from;
        graph += ";[s" + index + "]asetpts=PTS-" + at(reads[i].from) + "/TB," + clip_filter(clip, delay, samples);
        if (until > part.end) graph += ",apad=pad_len=" + integer_text(until - part.end);
        graph += "[p" + index + "]";
        parts += "[p" + index + "]";
    }
    const std::string count = integer_text(static_cast<std::int64_t>(n));
    graph = "[0:a]" + continuous(own_stamps ? sample_at(seek) : 0) + ",asegment=timestamps=" + points + outputs + "[tail]" + sinks +
            ";[tail]anullsink" + graph + ";" + parts + "concat=n=" + count + ":v=0:a=1[mix]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[mix]"});
    args.insert(args.end(), {"-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
    process::Command command = base();
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::pipe,
                                                 process::Child::Stdio::pipe});
    if (!child) return fail(child_failure(child.error()));
    if (child->output_fd() < 0) return fail("Audio decoder output unavailable");
    ErrorCapture errors(*child);
    Decoder decoder{std::move(*child), std::move(errors), chain.end, nullptr, 0, 0,
                    std::max(reads.front().from + origin - seek, 0.0)};
    // A stretched clip is a chain of its own (see render_audio).
    const Pending& only = chain.clips.front();
    if (retimed(*only.clip)) {
        decoder.stretch = std::make_unique<Stretch>(only.clip->speed, only.end - only.start);
        decoder.source_left = Stretch::source_frames(only.clip->speed, only.end - only.start);
        decoder.skip = std::max<std::int64_t>(cursor - only.start, 0);
    }
    return decoder;
}

// The sound's children are watched as every child of an export (see Watch).
Watch decoding(const Decoder& decoder) {
    return {quiet_limit(0, decoder.lead), [] { return std::string("a sound decoder gave nothing"); },
            decoder.child.pid()};
}

// A stretched clip's next `frames` output frames into `into`, its source read from the
// decoder as the stretch needs it.
Result<void> stretched_read(Decoder& decoder, float* into, std::size_t frames, const std::atomic<bool>& cancel) {
    const Stretch::Feed feed = [&](float* source, std::size_t wanted) -> Result<std::size_t> {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(std::int64_t(wanted), decoder.source_left));
        if (count == 0) return std::size_t{0};
        TRY(sentence_only(read_exact(decoder.child.output_fd(), reinterpret_cast<char*>(source), count * frame_bytes,
                                     cancel, "Audio decoder output ended early", decoding(decoder))));
        decoder.source_left -= std::int64_t(count);
        return count;
    };
    std::vector<float> dropped;
    while (decoder.skip > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(decoder.skip, chunk_frames));
        dropped.resize(count * 2);
        TRY(decoder.stretch->next(dropped.data(), count, feed));
        decoder.skip -= std::int64_t(count);
    }
    return decoder.stretch->next(into, frames, feed);
}

Result<void> retire(Decoder& decoder, const std::atomic<bool>& cancel) {
    // What the stretch did not need of its source is read to the end, so that the decoder
    // finishes its output rather than failing on a closed pipe.
    std::vector<char> rest;
    while (decoder.source_left > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(decoder.source_left, chunk_frames));
        rest.resize(count * frame_bytes);
        TRY(sentence_only(read_exact(decoder.child.output_fd(), rest.data(), rest.size(), cancel,
                                     "Audio decoder output ended early", decoding(decoder))));
        decoder.source_left -= std::int64_t(count);
    }
    decoder.child.close_output();
    return sentence_only(finish(decoder.child, decoder.errors, cancel, decoding(decoder)));
}

}  // namespace

Result<void> render_audio(const model::Project& project, const std::filesystem::path& output,
                          const std::atomic<bool>& cancel, std::atomic<double>* share) {
    model::Project copy = project;
    model::sync_linked(copy);
    const std::int64_t total = sample_at(copy.duration());

    std::vector<Pending> clips;
    for (const auto& clip : copy.audio_clips) {
        if (!(clip.volume > 0)) continue;
        clips.push_back({&clip, sample_at(clip.start), sample_at(clip.start + (clip.out - clip.in) / clip.speed)});
    }
    std::stable_sort(clips.begin(), clips.end(), [](const Pending& a, const Pending& b) {
        return std::strong_order(a.clip->start, b.clip->start) < 0;
    });
    // A clip that ends where it starts sounds nothing and is not decoded.
    std::erase_if(clips, [](const Pending& clip) { return clip.end <= clip.start; });
    std::vector<Chain> pending;
    for (const Pending& clip : clips) {
        Chain* joined = nullptr;
        for (auto& chain : pending) {
            const model::AudioClip& last = *chain.clips.back().clip;
            // A stretched clip has a decoder of its own.
            if (last.source_id == clip.clip->source_id && chain.end <= clip.start && !retimed(last) &&
                !retimed(*clip.clip) && last.out <= clip.clip->in &&
                chain.clips.size() < clips_per_chain) {
                joined = &chain;
                break;
            }
        }
        if (joined) {
            joined->clips.push_back(clip);
            joined->end = clip.end;
        } else {
            pending.push_back({{clip}, clip.start, clip.end});
        }
    }
    // Chains start in the order of their first clips, as the clips were sorted.

    process::Command command = base();
    for (const char* arg : {"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:0", "-c:a", "aac", "-b:a", "192k"}) {
        command.args.emplace_back(arg);
    }
    command.args.push_back(output.string());
    auto encoder = process::Child::spawn(command, {process::Child::Stdio::pipe, process::Child::Stdio::null,
                                                   process::Child::Stdio::pipe});
    if (!encoder) return fail(child_failure(encoder.error()));
    if (encoder->input_fd() < 0) return fail("Audio encoder input unavailable");
    ErrorCapture encoder_errors(*encoder);
    const Watch encoding{quiet_limit(0), [] { return std::string("the sound encoder took nothing"); }, encoder->pid()};

    // A failed write usually means the encoder died: its own message says why.
    auto encoder_failure = [&](Failure write_error) -> Result<void> {
        if (write_error.kind == FailureKind::cancelled || write_error.kind == FailureKind::stalled) {
            return fail(std::move(write_error.sentence));
        }
        encoder->close_input();
        auto ended = finish(*encoder, encoder_errors, cancel, encoding);
        if (!ended) return fail(std::move(ended.error().sentence));
        return fail(std::move(write_error.sentence));
    };

    std::deque<Decoder> active;
    std::size_t next = 0;
    std::int64_t cursor = 0;
    std::vector<float> mix;
    std::vector<float> decoded;
    while (cursor < total) {
        for (auto it = active.begin(); it != active.end();) {
            if (it->end <= cursor) {
                TRY(retire(*it, cancel));
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        while (next < pending.size() && pending[next].start <= cursor) {
            const Chain& chain = pending[next++];
            if (chain.end <= cursor) continue;
            active.push_back(TRY(start_decoder(copy, chain, cursor)));
        }

        std::int64_t chunk_end = std::min(total, cursor + chunk_frames);
        if (next < pending.size()) chunk_end = std::min(chunk_end, pending[next].start);
        for (const auto& decoder : active) chunk_end = std::min(chunk_end, decoder.end);
        const std::size_t frames = static_cast<std::size_t>(chunk_end - cursor);

        mix.assign(frames * 2, 0.0f);
        decoded.resize(frames * 2);
        for (auto& decoder : active) {
            if (decoder.stretch) {
                TRY(stretched_read(decoder, decoded.data(), frames, cancel));
                for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += decoded[i];
                continue;
            }
            TRY(sentence_only(read_exact(decoder.child.output_fd(), reinterpret_cast<char*>(decoded.data()),
                                         frames * frame_bytes, cancel, "Audio decoder output ended early",
                                         decoding(decoder))));
            for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += decoded[i];
        }
        for (float& sample : mix) sample = std::clamp(sample, -1.0f, 1.0f);
        if (auto written = write_all(encoder->input_fd(), reinterpret_cast<const char*>(mix.data()),
                                     frames * frame_bytes, cancel, encoding);
            !written) {
            return encoder_failure(std::move(written.error()));
        }
        cursor = chunk_end;
        if (share) share->store(double(cursor) / double(total));
    }
    for (auto& decoder : active) TRY(retire(decoder, cancel));
    active.clear();
    encoder->close_input();
    return sentence_only(finish(*encoder, encoder_errors, cancel, encoding));
}

}  // namespace quorvelle::render::video
