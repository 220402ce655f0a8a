// Records as JSON values (the form of every API answer), built by walking the records'
// field tables, the same tables the file writer, the readers and the answer text walk.
// Objects are nlohmann's sorted maps, so written values list their keys in byte order;
// only the project file keeps declaration order (model/file_format.cpp).
#include <cmath>

#include <nlohmann/json.hpp>

#include "model/project.h"
#include "model/record_writer.h"

namespace quorvelle::model {

namespace schema {

// The two records that only ever travel in answers, described for the answer text and
// the JSON values.
template <>
struct Record<ResolvedCue> {
    static constexpr auto fields = std::tuple{
        Field<ResolvedCue, std::string>{"audioId", &ResolvedCue::audio_id, N::required},
        Field<ResolvedCue, std::string>{"id", &ResolvedCue::id, N::required},
        Field<ResolvedCue, double>{"start", &ResolvedCue::start, N::required},
        Field<ResolvedCue, double>{"end", &ResolvedCue::end, N::required},
        Field<ResolvedCue, std::string>{"text", &ResolvedCue::text, N::required},
    };
};

template <>
struct Record<State> {
    static constexpr auto fields = std::tuple{
        Field<State, std::vector<ResolvedCue>>{"captionCues", &State::caption_cues, N::required},
        Field<State, Project>{"project", &State::project, N::required},
        Field<State, bool>{"canUndo", &State::can_undo, N::required},
        Field<State, bool>{"canRedo", &State::can_redo, N::required},
        Field<State, std::optional<std::string>>{"projectPath", &State::project_path, N::required},
        Field<State, std::optional<std::string>>{"savedFileNotice", &State::saved_file_notice, N::defaulted,
                                                 schema::Absent::omit},
    };
};

}  // namespace schema

namespace {

template <class T>
nlohmann::json value_of(const T& item);

template <class T>
nlohmann::json list(const std::vector<T>& items) {
    nlohmann::json value = nlohmann::json::array();
    auto& array = value.get_ref<nlohmann::json::array_t&>();
    array.reserve(items.size());
    for (const auto& item : items) array.push_back(value_of(item));
    return value;
}

// A record's object from its field table: every field under its key, an absent optional
// value as null or, where the table says so, left out.
template <class R>
nlohmann::json record(const R& item) {
    nlohmann::json value = nlohmann::json::object();
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    schema::for_each_field<R>([&](const auto& field, std::size_t) {
        const auto& member = item.*field.member;
        if constexpr (schema::IsOptional<std::decay_t<decltype(member)>>::value) {
            if (field.absent == schema::Absent::omit && !member) return;
        }
        members.emplace(field.key, value_of(member));
    });
    return value;
}

// Unsigned fields become integers, doubles stay doubles, a double that is not finite
// has no JSON number and becomes null.
template <class T>
nlohmann::json value_of(const T& item) {
    if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(item)) return nullptr;
        return item;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        return item;
    } else if constexpr (std::is_same_v<T, MediaKind>) {
        return std::string(to_string(item));
    } else if constexpr (schema::IsOptional<T>::value) {
        if (!item) return nullptr;
        return value_of(*item);
    } else if constexpr (std::is_same_v<T, CursorTrack>) {
        return list(item ? *item : *empty_cursor());
    } else if constexpr (schema::IsVector<T>::value) {
        return list(item);
    } else {
        return record(item);
    }
}

}  // namespace

nlohmann::json to_json(MediaKind kind) { return value_of(kind); }
nlohmann::json to_json(const RecordingTracks& recording) { return value_of(recording); }
nlohmann::json to_json(const CursorPoint& point) { return value_of(point); }
nlohmann::json to_json(const Source& source) { return value_of(source); }
nlohmann::json to_json(const WebcamStyle& webcam) { return value_of(webcam); }
nlohmann::json to_json(const Clip& clip) { return value_of(clip); }
nlohmann::json to_json(const AudioClip& audio_clip) { return value_of(audio_clip); }
nlohmann::json to_json(const Zoom& zoom) { return value_of(zoom); }
nlohmann::json to_json(const Style& style) { return value_of(style); }
nlohmann::json to_json(const Project& project) { return value_of(project); }
nlohmann::json to_json(const State& state) { return value_of(state); }
nlohmann::json to_json(const Word& word) { return value_of(word); }
nlohmann::json to_json(const Cue& cue) { return value_of(cue); }
nlohmann::json to_json(const CaptionStyle& style) { return value_of(style); }
nlohmann::json to_json(const ResolvedCue& resolved) { return value_of(resolved); }
nlohmann::json to_json(const std::vector<Cue>& cues) { return value_of(cues); }
nlohmann::json to_json(const std::vector<ResolvedCue>& resolved) { return value_of(resolved); }

std::string to_json_text(const State& state) {
    std::string out;
    std::size_t estimate = schema::text_estimate(state.project) + state.caption_cues.size() * 160;
    for (const auto& cue : state.caption_cues) estimate += cue.text.size();
    schema::RecordWriter<schema::Layout::answer>(out, estimate).value(state, 0);
    return out;
}

namespace {

std::size_t answer_estimate(const State& state) {
    std::size_t estimate = schema::text_estimate(state.project) + state.caption_cues.size() * 160;
    for (const auto& cue : state.caption_cues) estimate += cue.text.size();
    return estimate;
}

}  // namespace

std::string to_json_text(const State& state, WrittenRecords& written) {
    std::string out;
    schema::RecordWriter<schema::Layout::answer>(out, answer_estimate(state), &written.texts().answer).value(state, 0);
    return out;
}

}  // namespace quorvelle::model
