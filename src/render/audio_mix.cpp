#include "render/audio_mix.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "media/key_frames.h"
#include "model/linked_audio.h"
#include "process/arguments.h"
#include "process/process.h"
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

// An audio clip placed on the output timeline.
struct Pending {
    const model::AudioClip* clip;
    std::int64_t start;
    std::int64_t end;
};

// Clips of one source that one decoder reads in a single pass: each starts on the
// timeline after the previous one ends and in the source after the previous one's `out`,
// so the decoder only ever moves forward. Its output runs from the first clip's start to
// the last clip's end, silent between the clips.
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

// Where the tempo filter puts the sound it stretches: output seconds by which a sound
// comes out later than its input time divided by the speed (negative: earlier). The
// filter's windows leave a lag that depends on the speed in no simple way, and on the
// filter's build, so it is measured once per speed on bursts of a tone, with the filter
// itself, and kept for the life of the process. 0 at speed 1, or when the measuring run
// fails.
double tempo_lag(double speed) {
    if (std::abs(speed - 1) <= 1e-9 || !(speed > 0)) return 0;
    static std::mutex kept_mutex;
    static std::map<double, double> kept;
    {
        std::lock_guard lock(kept_mutex);
        if (auto found = kept.find(speed); found != kept.end()) return found->second;
    }
    // Bursts of 10 ms, the first past the filter's start-up, far enough apart at any speed
    // to stay apart in its output.
    constexpr int bursts = 6;
    constexpr double first = 0.5, length = 0.01;
    const double apart = 0.3 * std::max(1.0, speed);
    const double seconds = first + bursts * apart;
    const std::string source = "aevalsrc='if(between(t-" + process::fixed(first, 6) + "-" + process::fixed(apart, 6) +
                               "*floor((t-" + process::fixed(first, 6) + ")/" + process::fixed(apart, 6) + ")\\,0\\," +
                               process::fixed(length, 6) + ")*gte(t\\," + process::fixed(first, 6) +
                               ")\\,sin(2*PI*1000*t)\\,0)':s=48000:d=" + process::fixed(seconds, 6);
    process::Command command = base();
    for (std::string arg : {std::string("-f"), std::string("lavfi"), std::string("-i"), source, std::string("-af"),
                            tempo_chain(speed) + ",asetpts=N/SR/TB", std::string("-f"), std::string("f32le"),
                            std::string("-ac"), std::string("1"), std::string("pipe:1")}) {
        command.args.push_back(std::move(arg));
    }
    // A run that fails or is cut short (a busy machine) is not kept: the next export
    // measures again rather than carrying a lag of 0 for the life of the process.
    std::optional<double> lag;
    if (auto run = process::run(command, {.timeout = std::chrono::seconds(60)}); run && run->exit.success()) {
        const std::size_t count = run->out.size() / sizeof(float);
        std::vector<float> samples(count);
        if (count > 0) std::memcpy(samples.data(), run->out.data(), count * sizeof(float));
        // Each burst's centre of energy; bursts lie apart by far more than this silence.
        const auto quiet = static_cast<std::size_t>(apart / speed / 3 * sample_rate);
        std::vector<double> centres;
        double weighted = 0, energy = 0;
        std::size_t last_loud = 0;
        bool within = false;
        for (std::size_t i = 0; i < count; ++i) {
            const double v = samples[i];
            if (std::abs(v) > 0.02) {
                if (within && i - last_loud > quiet) {
                    centres.push_back(weighted / energy);
                    weighted = energy = 0;
                }
                within = true;
                last_loud = i;
            }
            if (within && i - last_loud <= quiet) {
                weighted += v * v * double(i);
                energy += v * v;
            }
        }
        if (within && energy > 0) centres.push_back(weighted / energy);
        if (centres.size() == bursts) {
            std::vector<double> lags;
            for (int k = 0; k < bursts; ++k) {
                lags.push_back(centres[k] / sample_rate - (first + k * apart + length / 2) / speed);
            }
            std::sort(lags.begin(), lags.end());
            lag = (lags[bursts / 2 - 1] + lags[bursts / 2]) / 2;
        }
    }
    if (!lag) return 0;
    std::lock_guard lock(kept_mutex);
    kept[speed] = *lag;
    return *lag;
}

// Rubber Band gives nothing at all for a piece shorter than its window (0.1 s of source
// at 16x), and for a piece not much longer a length that is not the stretch's, while
// silence padded after nothing carries no time, which the concat of a chain rejects. A
// clip shorter than this much source, a few output frames at most speeds, is stretched by
// atempo, which answers any length; its lag, a few milliseconds there, stays in place.
constexpr double shortest_stretched_whole = 0.2;

bool stretched_by_rubber_band(const model::AudioClip& clip) {
    return std::abs(clip.speed - 1) > 1e-9 && clip.out - clip.in >= shortest_stretched_whole;
}

// atempo takes 0.5 to 2 in one stage; other speeds are stages of those.
std::string short_tempo_chain(double speed) {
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

// The clip's samples, from a part whose timestamps count from where its reading starts:
// retimed, 48 kHz stereo, its volume, padded with silence and cut to exactly `samples`,
// then stamped by sample count. A piece shorter than the tempo filter's window leaves it
// with no output of its own, and the silence padded in its place carries no usable time,
// which the concat of a chain rejects.
std::string clip_filter(const model::AudioClip& clip, std::int64_t samples) {
    const std::string tempo = stretched_by_rubber_band(clip) ? tempo_chain(clip.speed) : short_tempo_chain(clip.speed);
    return tempo + ",aresample=48000,aformat=channel_layouts=stereo,volume=" +
           process::fixed(clip.volume, 9) + ",apad,atrim=end_sample=" + integer_text(samples) + ",asetpts=N/SR/TB";
}

// The decoded sound as one unbroken 48 kHz stream from the seek point: what comes before
// its first sample is silence rather than closed up, so a decoder's start delay (Opus
// pre-skip, an encoder's priming that the container does not cut, a first packet after
// the seek point) keeps the sound at its picture's time; from there on samples are
// counted, not taken from timestamps that a container rounds to the millisecond, and
// only a jump of more than a tenth of a second (sound missing from the source, or
// doubled) is filled or dropped.
constexpr const char* continuous = "aresample=48000:async=1:first_pts=0:min_comp=0.00001";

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
    // The source is read from a little before the first clip, and every clip is cut from
    // it by the sound's own timestamps (counted from the seek point), never by where the
    // first decoded sample happened to fall. The reading runs a little past the last clip
    // so that a late first sample does not end it short.
    const double seek = std::max(0.0, first.in + origin - warm_up);
    auto at = [&](double source_seconds) { return process::fixed(std::max(source_seconds + origin - seek, 0.0), 9); };
    // Each clip's part of the source, moved by its tempo filter's lag: a filter that gives
    // its sound late is fed from a little later, one that gives it early from a little
    // earlier, so that the sound at `in` comes out at the clip's start. Parts never reach
    // back before the previous one's end, nor before the reading's start.
    struct Part {
        double from, to;
    };
    std::vector<Part> reads;
    for (const Pending& part : chain.clips) {
        const double shift = stretched_by_rubber_band(*part.clip) ? tempo_lag(part.clip->speed) * part.clip->speed : 0;
        const double earliest = reads.empty() ? seek - origin : reads.back().to;
        const double from = std::max(part.clip->in + shift, earliest);
        reads.push_back({from, std::max(part.clip->out + shift, from)});
    }
    // From the file's start no seek is asked for: a demuxer asked to seek to the start
    // can lose the start's own timing (Matroska's Opus lands a millisecond late).
    std::vector<std::string> args;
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
        graph += ";[s" + index + "]asetpts=PTS-" + at(reads[i].from) + "/TB," +
                 clip_filter(*part.clip, part.end - from);
        if (until > part.end) graph += ",apad=pad_len=" + integer_text(until - part.end);
        graph += "[p" + index + "]";
        parts += "[p" + index + "]";
    }
    const std::string count = integer_text(static_cast<std::int64_t>(n));
    graph = std::string("[0:a]") + continuous + ",asegment=timestamps=" + points + outputs + "[tail]" + sinks +
            ";[tail]anullsink" + graph + ";" + parts + "concat=n=" + count + ":v=0:a=1[mix]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[mix]"});
    args.insert(args.end(), {"-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"});
    process::Command command = base();
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto child = process::Child::spawn(command, {process::Child::Stdio::null, process::Child::Stdio::pipe,
                                                 process::Child::Stdio::pipe});
    if (!child) return fail(child.error().detail);
    if (child->output_fd() < 0) return fail("Audio decoder output unavailable");
    ErrorCapture errors(*child);
    return Decoder{std::move(*child), std::move(errors), chain.end};
}

// The sound's children are watched as every child of an export (see Watch).
Watch decoding(const process::Child& decoder) {
    return {quiet_limit(0), [] { return std::string("a sound decoder gave nothing"); }, decoder.pid()};
}

Result<void> retire(Decoder& decoder, const std::atomic<bool>& cancel) {
    decoder.child.close_output();
    return sentence_only(finish(decoder.child, decoder.errors, cancel, decoding(decoder.child)));
}

}  // namespace

std::string tempo_chain(double speed) {
    // Rubber Band stretches any speed in one stage, and its lag at a speed is the same for
    // every sound (atempo's, chained for speeds past 0.5..2, wanders with the sound by
    // several milliseconds), so the lag measured once places every clip.
    if (std::abs(speed - 1) <= 1e-9) return "anull";
    return "rubberband=tempo=" + process::fixed(speed, 9);
}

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
            if (last.source_id == clip.clip->source_id && chain.end <= clip.start && last.out <= clip.clip->in &&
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
    if (!encoder) return fail(encoder.error().detail);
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
            TRY(sentence_only(read_exact(decoder.child.output_fd(), reinterpret_cast<char*>(decoded.data()),
                                         frames * frame_bytes, cancel, "Audio decoder output ended early",
                                         decoding(decoder.child))));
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
