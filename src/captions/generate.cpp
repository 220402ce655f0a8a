/*
 * Builds caption cues from transcripts and packages them as an edit batch. prepare checks the
 * request against one snapshot, fetches the analysis for each chosen clip and has from_transcript
 * turn it into cues, which become one operation in the Plan. Nothing in the project changes until
 * Plan::apply sends the batch, which carries the snapshot's project id and revision. apply then
 * reads the project back from the answer and adds the caption view to it.
 */
#include "captions/generate.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json/number.h"
#include "captions/inspect.h"
#include "captions/raster/font.h"
#include "common/utf8.h"

namespace quorvelle::captions {

namespace {

// The elements of audio[key] that read as words, with the recogniser's overshoot past the
// end of the source clamped away.
std::vector<model::Word> read_timed(const nlohmann::json& audio, const char* key, double source_duration) {
    std::vector<model::Word> out;
    if (!audio.is_object()) return out;
    const auto list = audio.find(key);
    if (list == audio.end() || !list->is_array()) return out;
    for (const nlohmann::json& element : *list) {
        auto word = model::read_word(element);
        if (!word) continue;
        // Dropping late starts before clamping ends keeps the clamp from putting an end before its
        // start. For a 10 s source, a word at 9.8 to 10.4 becomes 9.8 to 10.0 and one starting at
        // 10.1 goes. NaN times pass both comparisons, so callers filter them.
        if (word->start >= source_duration) continue;
        if (word->end > source_duration) word->end = source_duration;
        out.push_back(std::move(*word));
    }
    return out;
}

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

bool ends_sentence(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return false;
    // Comparing a single byte works for UTF-8, as these ASCII marks never occur inside a longer
    // character. A mark followed by a closing quote does not count as a sentence end.
    const char last = trimmed.back();
    return last == '.' || last == '?' || last == '!';
}

}  // namespace

// Filters the words first, then groups them in one pass, with flush closing a cue whenever a
// limit, a pause or a sentence end is met. Segments are a fallback, and the font check runs last
// over the cues from either path.
Result<std::vector<model::Cue>> from_transcript(const nlohmann::json& audio, const model::AudioClip& clip,
                                         double source_duration) {
    std::vector<model::Cue> cues;

    std::vector<model::Word> kept;
    for (model::Word& word : read_timed(audio, "words", source_duration)) {
        if (!std::isfinite(word.start) || !std::isfinite(word.end)) continue;
        if (!(0 <= word.start && word.start <= word.end)) continue;
        // The clip range is half-open, with an extra case for words of zero length. For a clip
        // from 5 to 8, a word at 4.9 to 5.1 touches and one at 4.5 to 5.0 does not, but a
        // zero-length word at 5.0 does.
        const bool touches = (word.end > clip.in || (word.start == word.end && word.start >= clip.in)) &&
                             word.start < clip.out;
        if (!touches || is_blank(word.text)) continue;
        kept.push_back(std::move(word));
    }

    std::vector<model::Word> group;
    std::size_t group_characters = 0;
    // Turns the pending group into one cue and resets the group; an empty group is left alone, so
    // calling it twice does no harm. Texts are joined without a separator, so spaces between words
    // must come from the words themselves. A lone word at 2.00 to 2.02 gets a cue ending at 2.08
    // if the clip and source reach that far.
    const auto flush = [&] {
        if (group.empty()) return;
        std::string joined;
        double start = group.front().start, end = group.front().end;
        for (const model::Word& w : group) {
            joined += w.text;
            // Takes the extremes over the group, because nothing here sorts the words by time.
            start = std::min(start, w.start);
            end = std::max(end, w.end);
        }
        const std::string text(utf8::trim(joined));
        if (!text.empty()) {
            model::Cue cue;
            cue.id = model::id();
            cue.text = text;
            cue.start = start;
            // At least 0.08 s unless the clip ends first; never past the source.
            cue.end = std::min(std::max(end, std::min(group.front().start + 0.08, clip.out)),
                               std::max(end, source_duration));
            // Moved only after the end time has been worked out, since that reads the group's
            // first word. The clear below gives the moved-from vector a known empty state.
            cue.words = std::move(group);
            cues.push_back(std::move(cue));
        }
        group.clear();
        group_characters = 0;
    };
    for (model::Word& word : kept) {
        const std::size_t characters = utf8::length(word.text);
        // Limits are tested before the word joins: 40 characters plus 5 would make 45, so the
        // group is flushed and the word starts a new one. A single word over a limit still becomes
        // a cue of its own, as an empty group is not tested.
        if (!group.empty() && (group_characters + characters > 42 ||
                               word.end - group.front().start > 3.5 ||
                               word.start - group.back().end > 0.6))
            flush();
        // Read before the word is moved into the group.
        const bool closes = ends_sentence(word.text);
        group_characters += characters;
        group.push_back(std::move(word));
        if (closes) flush();
    }
    // Emits the last group when the transcript does not finish on a sentence end.
    flush();

    // Moving words out of kept leaves its size unchanged, so this still tells whether a word
    // passed the filter.
    if (kept.empty()) {
        for (model::Word& segment : read_timed(audio, "segments", source_duration)) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) continue;
            // Unlike words, segments of zero length are refused.
            if (!(0 <= segment.start && segment.start < segment.end)) continue;
            if (!(segment.end > clip.in && segment.start < clip.out)) continue;
            if (is_blank(segment.text)) continue;
            // Measured on the untrimmed text, and one such segment fails the whole call rather
            // than being skipped.
            if (utf8::length(segment.text) > 240)
                return fail("Transcript segment is too long; use token-aligned transcription or add "
                            "shorter captions manually");
            model::Cue cue;
            cue.id = model::id();
            cue.text = std::string(utf8::trim(segment.text));
            cue.start = segment.start;
            cue.end = segment.end;
            cues.push_back(std::move(cue));
        }
    }
    if (cues.empty()) return fail("No transcribed speech overlaps the selected narration");
    for (const model::Cue& cue : cues) {
        if (auto covered = raster::validate_text(cue.text); !covered) return fail(std::move(covered.error()));
    }
    return cues;
}

Result<Plan> prepare(const GenerationServices& services, const nlohmann::json& params) {
    const model::State view = services.snapshot();
    const model::Project& project = view.project;
    // A named null that outlives the lambdas below, which return references to it for absent keys;
    // returning a temporary there would dangle.
    const nlohmann::json none;
    const auto param = [&](const char* key) -> const nlohmann::json& {
        if (!params.is_object()) return none;
        const auto found = params.find(key);
        return found == params.end() ? none : *found;
    };

    const auto expected = json::whole_number(param("expectedRevision"));
    if (!expected || *expected != project.revision)
        return fail("Stale revision: inspect the project before generating captions");
    const nlohmann::json& audio_ids = param("audioIds");
    if (!audio_ids.is_array() || audio_ids.empty() || audio_ids.size() > 100)
        return fail("Select 1\u2013100 narration audioIds; overlapping/system audio is not selected "
                    "automatically");
    // Any value other than a boolean true, including a missing one, counts as false.
    const bool replace = param("replace").is_boolean() && param("replace").get<bool>();

    Plan plan;
    plan.project_id = project.id;
    plan.revision = project.revision;
    std::vector<std::string> seen;
    for (const nlohmann::json& element : audio_ids) {
        if (!element.is_string()) return fail("audioIds must contain text");
        const std::string& id = element.get_ref<const std::string&>();
        // A repeated id would otherwise produce two replace operations for the same clip.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return fail("Duplicate audioId");
        seen.push_back(id);
        const auto clip = std::find_if(project.audio_clips.begin(), project.audio_clips.end(),
                                       [&](const model::AudioClip& c) { return c.id == id; });
        if (clip == project.audio_clips.end()) return fail("Audio clip no longer exists");
        // Written as a negation so that a NaN volume is refused too.
        if (!(clip->volume > 0)) return fail("Selected narration is muted");
        if (!clip->captions.empty() && !replace)
            return fail("Captions already exist. Regenerate with replace:true only after confirming "
                        "that corrections may be replaced");
        const model::Source* source = TRY(project.source(clip->source_id));
        const nlohmann::json analysis = TRY(services.analysis(*source));
        // Points into analysis, so it is valid only within this pass of the loop.
        const nlohmann::json* audio = nullptr;
        if (analysis.is_object()) {
            const auto found = analysis.find("audio");
            if (found != analysis.end() && found->is_object()) audio = &*found;
        }
        const auto field = [&](const char* key) -> const nlohmann::json& {
            if (!audio) return none;
            const auto found = audio->find(key);
            return found == audio->end() ? none : *found;
        };
        // A missing audio object reads as a null status and stops here, so audio is non-null when
        // from_transcript receives it below.
        if (field("status") != "ready") {
            const nlohmann::json& reason = field("reason");
            return fail("Transcript unavailable: " +
                        (reason.is_string() ? reason.get<std::string>()
                                            : std::string("No local speech transcript. Configure local "
                                                          "Whisper and analyze the narration first.")));
        }
        const std::vector<model::Cue> cues = TRY(from_transcript(*audio, *clip, source->duration));
        plan.generated_count += cues.size();
        plan.operations.push_back(nlohmann::json{
            {"method", "captions.replace"},
            {"params", {{"audioId", clip->id}, {"cues", to_json(cues)}}},
        });
    }
    return plan;
}

nlohmann::json Plan::batch() const {
    return nlohmann::json{
        {"expectedProjectId", project_id},
        {"expectedRevision", revision},
        {"operations", operations},
    };
}

// The edit goes through first and the project is read back afterwards. An answer without a project
// hands null to the reader.
Result<nlohmann::json> Plan::apply(const GenerationServices& services) const {
    nlohmann::json answer = TRY(services.apply_batch(batch()));
    nlohmann::json project_value = nullptr;
    if (answer.is_object()) {
        // Copied rather than moved, so the answer still holds its project when returned.
        if (const auto found = answer.find("project"); found != answer.end()) project_value = *found;
    }
    const model::Project project = TRY(model::read_project(std::move(project_value)));
    nlohmann::json view = inspect(project);
    view["generatedCount"] = generated_count;
    answer["captions"] = std::move(view);
    return answer;
}

}  // namespace quorvelle::captions
