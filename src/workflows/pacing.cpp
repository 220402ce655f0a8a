/*
 * Finds long silences in chosen audio clips and plans cuts that shorten them. prepare_pacing()
 * reads the parameters, takes one snapshot, picks the clips, gathers their sources' silences and
 * has plan_pacing() compute a PacingPlan, all without editing the project. PacingPlan::apply()
 * then sends batch() to the services, or answers with a fresh view when there is nothing to edit.
 * The project revision ties the two halves together: it is compared with the snapshot during
 * preparation, stored in the plan, and either sent with the batch or compared again in apply().
 */
#include "workflows/pacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include "json/describe.h"

namespace quorvelle::workflows {

namespace {

// The order matters: read_field() switches on a name's index, and the array form of the parameters
// is read by the same index. A name added or moved here needs the matching change in that switch
// and in the required positions of read_pacing_params().
constexpr auto field_names = std::to_array<std::string_view>(
    {"expectedRevision", "threshold", "keep", "clipIds", "audioIds", "dryRun", "cutVideo"});

constexpr std::string_view record_name = "struct PacingParams";

constexpr std::string_view stale = "Stale revision; inspect the project again.";

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + json::describe(value) + ", expected " + std::string(expected);
}

// Floating-point numbers are refused even when whole, so 3.0 is an invalid type, while -1 is an
// integer and gets the invalid value message instead.
Result<std::uint64_t> read_revision(const nlohmann::json& value) {
    // A value parsed from text holds non-negative integers as unsigned, but one built in
    // code may hold them signed.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
        return fail("invalid value: " + json::describe(value) + ", expected u64");
    }
    return fail(invalid_type(value, "u64"));
}

// Integers are accepted and widened, so 1 reads as 1.0. The permitted range is checked later, in
// prepare_pacing().
Result<double> read_seconds(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return fail(invalid_type(value, "f64"));
}

Result<bool> read_flag(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return fail(invalid_type(value, "a boolean"));
}

// Null and an empty array differ: null gives no list, meaning no filter, while an empty array
// gives a list with nothing in it, which select_audio() refuses. Duplicates are kept here.
Result<std::optional<std::vector<std::string>>> read_ids(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const nlohmann::json& id : value) {
        if (!id.is_string()) return fail(invalid_type(id, "a string"));
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// Reads the field at `position` of the table order into `params`.
Result<void> read_field(PacingParams& params, std::size_t position, const nlohmann::json& value) {
    // Both callers pass an index below the size of field_names, so the default case is reached for
    // position 6, cutVideo, alone.
    switch (position) {
        case 0: params.expected_revision = TRY(read_revision(value)); break;
        case 1: params.threshold = TRY(read_seconds(value)); break;
        case 2: params.keep = TRY(read_seconds(value)); break;
        case 3: params.clip_ids = TRY(read_ids(value)); break;
        case 4: params.audio_ids = TRY(read_ids(value)); break;
        case 5: params.dry_run = TRY(read_flag(value)); break;
        default: params.cut_video = TRY(read_flag(value)); break;
    }
    return {};
}

std::string unknown_field(std::string_view key) {
    std::string message = "unknown field `" + std::string(key) + "`, expected one of ";
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (i > 0) message += ", ";
        message += "`" + std::string(field_names[i]) + "`";
    }
    return message;
}

// The pointer refers into `project` and is valid only while that project lives and its source list
// is unchanged. With duplicate ids the first source wins.
const model::Source* first_source(const model::Project& project, const std::string& id) {
    for (const model::Source& source : project.sources) {
        if (source.id == id) return &source;
    }
    return nullptr;
}

// Covers `from` up to but not including `to`, so neighbouring chunks can share a boundary without
// repeating a range.
nlohmann::json ranges_json(const std::vector<audio::Range>& ranges, std::size_t from, std::size_t to) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = from; i < to; ++i) {
        list.push_back({{"start", ranges[i].start}, {"end", ranges[i].end}});
    }
    return list;
}

}  // namespace

Result<PacingParams> read_pacing_params(const nlohmann::json& value) {
    PacingParams params;
    if (value.is_object()) {
        bool has_revision = false;
        // nlohmann objects iterate in key order, the order the fields are read in.
        for (const auto& [key, member] : value.items()) {
            const auto found = std::find(field_names.begin(), field_names.end(), key);
            if (found == field_names.end()) return fail(unknown_field(key));
            const auto position = static_cast<std::size_t>(found - field_names.begin());
            // The first bad member ends the read. Because of the key order, a wrong audioIds is
            // reported before a wrong threshold, wherever the caller wrote them.
            if (auto r = read_field(params, position, member); !r) return std::unexpected(r.error());
            // Presence needs its own flag, since 0 is both the default and a revision a caller may
            // send.
            if (position == 0) has_revision = true;
        }
        if (!has_revision) return fail("missing field `expectedRevision`");
        return params;
    }
    if (value.is_array()) {
        for (std::size_t position = 0; position < field_names.size(); ++position) {
            // The id lists have no default in this form, though null is accepted for them. [7,
            // 1.0, 0.25] fails with length 3, while [7, 1.0, 0.25, null, null] passes with dryRun
            // false and cutVideo true.
            if (position < value.size()) {
                if (auto r = read_field(params, position, value[position]); !r) {
                    return std::unexpected(r.error());
                }
            } else if (position == 0 || position == 3 || position == 4) {
                return fail(json::invalid_length(position, record_name, field_names.size()));
            }
        }
        // Checked after the seven known positions, so a wrong value among them is reported before
        // the excess length.
        if (value.size() > field_names.size()) {
            return fail(json::too_many_elements(value.size()));
        }
        return params;
    }
    return fail(invalid_type(value, record_name));
}

// Ids are checked against the whole project first and audibility is applied afterwards. Naming a
// muted clip is therefore not an error by itself; it is left out, and the call fails only if no
// clip remains.
Result<std::vector<model::AudioClip>> select_audio(const model::Project& project,
                                                   const PacingParams& params) {
    constexpr std::string_view unknown_ids =
        "Use existing audioIds from audioTimeline for narration, or clipIds from timeline for "
        "linked video audio. No edits were made.";
    // Tests whether the lists were given, not whether they hold anything, so an empty list beside
    // a filled one is refused as well.
    if (params.clip_ids && params.audio_ids) {
        return fail("Select audioIds or clipIds, not both. audioIds identify narration; clipIds "
                    "identify videos with linked audio.");
    }
    // One unknown id refuses the whole request, so a mistyped id cannot quietly narrow the
    // selection. The set holds views of the project's own id strings, which outlive this call.
    const auto all_named = [](const std::vector<std::string>& ids, const auto& list) {
        // The limit of 1000 counts ids as sent, duplicates included.
        if (ids.empty() || ids.size() > 1000 || list.empty()) return false;
        std::unordered_set<std::string_view> known;
        for (const auto& item : list) known.insert(item.id);
        for (const std::string& id : ids) {
            if (!known.contains(id)) return false;
        }
        return true;
    };
    if (params.audio_ids && !all_named(*params.audio_ids, project.audio_clips)) {
        return fail(std::string(unknown_ids));
    }
    if (params.clip_ids && !all_named(*params.clip_ids, project.clips)) {
        return fail(std::string(unknown_ids));
    }

    std::vector<model::AudioClip> selected;
    // Sets make lookup cheap and absorb repeated ids. The loop below walks the project's clips,
    // not the ids, so a clip named twice is still selected once and the result keeps project
    // order.
    const std::set<std::string, std::less<>> audio_ids =
        params.audio_ids ? std::set<std::string, std::less<>>(params.audio_ids->begin(), params.audio_ids->end())
                         : std::set<std::string, std::less<>>();
    const std::set<std::string, std::less<>> clip_ids =
        params.clip_ids ? std::set<std::string, std::less<>>(params.clip_ids->begin(), params.clip_ids->end())
                        : std::set<std::string, std::less<>>();
    for (const model::AudioClip& clip : project.audio_clips) {
        // The negated form also leaves out a clip whose volume is NaN.
        if (!(clip.volume > 0)) continue;
        if (params.audio_ids && !audio_ids.contains(clip.id)) continue;
        // With clipIds given, detached audio drops out here because it has no linked clip.
        if (params.clip_ids && !(clip.linked_clip_id && clip_ids.contains(*clip.linked_clip_id))) continue;
        selected.push_back(clip);
    }
    // Also reached when every id is valid but the named videos have no audible linked audio.
    if (selected.empty()) {
        return fail("No audible audio selected. Use audioIds from audioTimeline for detached "
                    "narration; muted B-roll is not analyzed. No edits were made.");
    }
    return selected;
}

// Results are keyed by source id, not clip id, because several clips may play parts of the same
// source. The first failure ends the load, so a table that comes back covers every selected source
// that has sound.
Result<SilenceTable> load_silences(
    const model::Project& project, const std::vector<model::AudioClip>& selected,
    const std::function<Result<nlohmann::json>(const model::Source&)>& analysis) {
    SilenceTable table;
    for (const model::AudioClip& clip : selected) {
        const model::Source* source = first_source(project, clip.source_id);
        if (!source) return fail("Source " + clip.source_id + " does not exist");
        // Comes before the analysis call, which may wait: silent sources never ask for one, and a
        // second clip of the same source reuses the entry.
        if (!source->has_audio || table.contains(source->id)) continue;
        const nlohmann::json record = TRY(analysis(*source));
        const nlohmann::json* audio = nullptr;
        if (record.is_object()) {
            const auto it = record.find("audio");
            if (it != record.end() && it->is_object()) audio = &*it;
        }
        // Without an audio object this iterator is only a placeholder; the test below checks
        // `audio` first and so never compares or reads it.
        const auto status = audio ? audio->find("status") : nlohmann::json::const_iterator{};
        if (!audio || status == audio->end() || *status != "ready") {
            return fail("Audio analysis is unavailable for " + source->name + ". No edits were made.");
        }
        const auto list = audio->find("silences");
        if (list == audio->end() || !list->is_array()) return fail("Silence analysis unavailable");
        std::vector<Silence> silences;
        silences.reserve(list->size());
        for (const nlohmann::json& item : *list) {
            // Gives null for a missing key, a value that is not a number or an item that is not an
            // object, so those all end in the same message. The pointer refers into `record`,
            // which lives until the end of this pass.
            const auto number = [&](const char* key) -> const nlohmann::json* {
                if (!item.is_object()) return nullptr;
                const auto it = item.find(key);
                return it != item.end() && it->is_number() ? &*it : nullptr;
            };
            const auto* start = number("start");
            if (!start) return fail("Invalid silence start");
            const auto* end = number("end");
            if (!end) return fail("Invalid silence end");
            silences.push_back({start->get<double>(), end->get<double>()});
        }
        // An empty list is stored too: a source analysed as having no pauses counts as usable and
        // leads to a plan without cuts.
        table.emplace(source->id, std::move(silences));
    }
    // The table is empty only when no selected clip's source has sound.
    if (table.empty()) return fail("No selected clip has usable audio analysis. No edits were made.");
    return table;
}

// Works on values alone and leaves `project` untouched, so the same inputs can be planned again.
// It does not check threshold and keep; prepare_pacing() does that before calling.
Result<PacingPlan> plan_pacing(const model::Project& project, const PacingParams& params,
                               const std::vector<model::AudioClip>& selected,
                               const SilenceTable& silences) {
    PacingPlan plan;
    plan.cuts = TRY(pause_ranges(params.threshold, params.keep, selected, silences));
    if (plan.cuts.size() > 10000) return fail("Too many pauses; select a smaller section.");
    for (const model::AudioClip& clip : selected) plan.analysis_audio_ids.push_back(clip.id);
    plan.revision = project.revision;
    plan.threshold = params.threshold;
    plan.keep = params.keep;
    plan.dry_run = params.dry_run;
    plan.cut_video = params.cut_video;
    plan.duration_before = project.duration();
    if (params.cut_video) {
        // A cut through all tracks shortens the timeline by its own length, so the sum is enough
        // as long as cuts do not overlap. A 60 s project with cuts 10–12 and 30–31.5 ends at 56.5
        // s.
        double removed = 0;
        for (const audio::Range& cut : plan.cuts) removed += cut.end - cut.start;
        plan.duration_after = plan.duration_before - removed;
    } else if (plan.cuts.empty()) {
        plan.duration_after = plan.duration_before;
    } else {
        // Cutting only some audio need not shorten the project, since other clips may reach
        // further. The cuts are therefore made on a copy, its duration is read, and the copy is
        // dropped.
        model::Project estimate = project;
        if (auto r = audio::cut_ranges(estimate, plan.analysis_audio_ids, plan.cuts); !r) {
            return std::unexpected(r.error());
        }
        plan.duration_after = estimate.duration();
    }
    return plan;
}

Result<PacingPlan> prepare_pacing(const PacingServices& services, const nlohmann::json& value) {
    const PacingParams params = TRY(read_pacing_params(value));
    // The defaults, 1.0 and 0.25, pass. Equal values such as 0.4 and 0.4 fail, because keep must
    // be strictly less than the threshold.
    if (!(std::isfinite(params.threshold) && params.threshold >= 0.4 && params.threshold <= 30 &&
          std::isfinite(params.keep) && params.keep < params.threshold && params.keep >= 0.05 &&
          params.keep <= 5)) {
        return fail("Use a threshold of 0.4–30 seconds and keep 0.05–5 seconds, less than the threshold.");
    }
    const model::State view = services.snapshot();
    // A reference into `view`, so the snapshot has to stay alive until the plan, which holds its
    // own copies, is built.
    const model::Project& project = view.project;
    // Checked before the analysis is requested, so an outdated request fails at once rather than
    // after a wait.
    if (project.revision != params.expected_revision) return fail(std::string(stale));
    const std::vector<model::AudioClip> selected = TRY(select_audio(project, params));
    // The project may be edited while this waits. The plan still describes the snapshot, and its
    // stored revision lets apply() notice the difference.
    const SilenceTable silences = TRY(load_silences(project, selected, services.analysis));
    return plan_pacing(project, params, selected, silences);
}

nlohmann::json PacingPlan::batch() const {
    nlohmann::json operations = nlohmann::json::array();
    if (cut_video) {
        // Later cuts first, so every cut's times still refer to the timeline as planned.
        std::size_t end = cuts.size();
        while (end > 0) {
            // With 250 cuts the chunks are 150–249, 50–149 and 0–49, so only the last one can hold
            // fewer than 100. Without cuts the loop does not run and the operation list stays
            // empty.
            const std::size_t begin = end > 100 ? end - 100 : 0;
            operations.push_back({{"method", "timeline.cut_ranges"},
                                  {"params", {{"ranges", ranges_json(cuts, begin, end)}, {"rippleAudio", true}}}});
            end = begin;
        }
    } else {
        // The audio ids are those found at planning time, so the batch edits exactly the clips
        // that were analysed, even when the caller named none.
        operations.push_back({{"method", "audio.cut_ranges"},
                              {"params", {{"audioIds", analysis_audio_ids},
                                          {"ranges", ranges_json(cuts, 0, cuts.size())}}}});
    }
    return {{"expectedRevision", revision}, {"operations", std::move(operations)}};
}

// `applied` is passed in because dry_run alone does not decide it: a real run without cuts changes
// nothing either. removedSeconds adds up the cuts, so for audio-only cuts it can differ from the
// drop between durationBefore and durationAfter.
nlohmann::json PacingPlan::report(bool applied) const {
    double removed = 0;
    for (const audio::Range& cut : cuts) removed += cut.end - cut.start;
    return {
        {"threshold", threshold},
        {"keep", keep},
        {"dryRun", dry_run},
        {"applied", applied},
        {"scope", cut_video ? "allTracks" : "selectedAudio"},
        {"cutVideo", cut_video},
        {"analysisAudioIds", analysis_audio_ids},
        {"durationBefore", duration_before},
        {"durationAfter", duration_after},
        {"removedSeconds", removed},
        {"undoable", true},
        {"cuts", ranges_json(cuts, 0, cuts.size())},
    };
}

Result<nlohmann::json> PacingPlan::apply(const PacingServices& services) const {
    nlohmann::json answer;
    const bool applies = !dry_run && !cuts.empty();
    if (!applies) {
        const model::State view = services.snapshot();
        // Only this branch compares revisions itself, because it sends no batch to carry
        // expectedRevision. Without the test, a report could be paired with a project it was not
        // computed for.
        if (view.project.revision != revision) return fail(std::string(stale));
        answer = model::to_json(view);
    } else {
        // A failure returns from here, so no `pacing` object is added to a refused edit.
        answer = TRY(services.apply_batch(batch()));
    }
    answer["pacing"] = report(applies);
    return answer;
}

}  // namespace quorvelle::workflows
