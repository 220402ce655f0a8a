// Readers of records from JSON values already in memory. The value is consumed: texts
// and arrays move into the record. Faults carry no position; objects are visited in
// key order (they are sorted maps), so of two faults the one under the smaller key wins.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/describe.h"
#include "model/project.h"
#include "model/schema.h"

namespace quorvelle::model {

namespace {

using namespace schema;
using Json = nlohmann::json;
using Type = Json::value_t;

// Thrown by the readers at any depth and caught in read_value, which turns it into a failed
// Result. The nested readers therefore pass no errors back by hand, and a new entry point must go
// through read_value too.
struct ReadFailure {
    std::string message;
};

[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
    throw ReadFailure{fmt::format("invalid type: {}, expected {}", json::describe(value), expected)};
}

// For a value of an accepted JSON type whose content is refused, such as a number out of range;
// invalid_type covers the wrong JSON type.
[[noreturn]] void invalid_value(const Json& value, std::string_view expected) {
    throw ReadFailure{fmt::format("invalid value: {}, expected {}", json::describe(value), expected)};
}

// Declared ahead because read and read_record call each other: a project holds sources, which hold
// recording tracks and cursor samples.
template <class T>
void read(Json& value, T& out);

template <class T>
T read_unsigned(Json& value) {
    constexpr std::string_view expected = expected_text<T>();
    switch (value.type()) {
        case Type::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            // For 32 bits, 4294967295 passes and 4294967296 is refused; for 64 bits this can never
            // be true.
            if (number > std::numeric_limits<T>::max()) invalid_value(value, expected);
            return static_cast<T>(number);
        }
        case Type::number_integer: {
            // Integers made by code rather than parsed may be signed but not negative.
            auto number = value.get<std::int64_t>();
            // The sign has to be tested before the cast: -1 would become 18446744073709551615,
            // which passes the 64-bit limit.
            if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
                invalid_value(value, expected);
            }
            return static_cast<T>(number);
        }
        // Floating-point numbers end here too, even whole ones such as 1920.0.
        default: invalid_type(value, expected);
    }
}

MediaKind variant(std::string_view name) {
    if (name == "video") return MediaKind::video;
    if (name == "audio") return MediaKind::audio;
    throw ReadFailure{fmt::format("unknown variant `{}`, expected `video` or `audio`", name)};
}

// Accepts the plain string "audio" or an object with that name as its single key and null as its
// value, {"audio": null}. An empty object is refused like one with two keys.
MediaKind read_kind(Json& value) {
    if (value.is_string()) return variant(value.get_ref<const std::string&>());
    if (!value.is_object()) invalid_type(value, "string or map");
    auto& members = value.get_ref<Json::object_t&>();
    if (members.size() != 1) invalid_value(value, "map with a single key");
    auto& [name, content] = *members.begin();
    // The name is checked before the content, so an unknown name is reported ahead of a content
    // that is not null.
    MediaKind kind = variant(name);
    if (!content.is_null()) invalid_type(content, "unit");
    return kind;
}

template <class R>
void read_record(Json& value, R& out) {
    // Starting from the initial record means a field whose key is absent, and not required, keeps
    // its initial value.
    out = Record<R>::initial();
    if (value.is_object()) {
        // One bit for each field index: after fields 0 and 2 are read, seen is 5. The 32 bits
        // limit a record to 32 fields, since shifting by 32 or more is undefined; a larger record
        // needs a wider type here and in the test below.
        std::uint32_t seen = 0;
        for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
            with_field<R>(key, [&](const auto& field, std::size_t index) {
                read(member, out.*field.member);
                seen |= 1u << index;
            });
        }
        // Runs once every member has been read, so a refused value is reported before a missing
        // key. Of several missing keys, the first in field order is named.
        for_each_field<R>([&](const auto& field, std::size_t index) {
            if (field.need == Need::required && !(seen & (1u << index))) {
                throw ReadFailure{fmt::format("missing field `{}`", field.key)};
            }
        });
    } else if (value.is_array()) {
        auto& elements = value.get_ref<Json::array_t&>();
        // The field count stands for "nothing missing". Otherwise this holds the index of the
        // first absent field that may not be left out: with two elements and a third field that is
        // not defaulted, it becomes 2. The array form is stricter than the object form, where only
        // a required field must be present.
        std::size_t short_at = field_count<R>;
        for_each_field<R>([&](const auto& field, std::size_t index) {
            if (index < elements.size()) {
                read(elements[index], out.*field.member);
            } else if (field.need != Need::defaulted && short_at == field_count<R>) {
                short_at = index;
            }
        });
        if (short_at != field_count<R>) {
            throw ReadFailure{json::invalid_length(short_at, Record<R>::name, field_count<R>)};
        }
        // Surplus elements are refused last, so a bad value among the expected ones is reported
        // first.
        if (elements.size() > field_count<R>) {
            throw ReadFailure{json::too_many_elements(elements.size())};
        }
    } else {
        invalid_type(value, Record<R>::name);
    }
}

// Picks the reader at compile time from the field's type. A type without a branch of its own is
// taken for a record and needs a Record description, so a new scalar type must get its branch
// before the final else.
template <class T>
void read(Json& value, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) invalid_type(value, expected_text<T>());
        // Moves the text out of the JSON value, which must not be read again afterwards.
        out = std::move(value.get_ref<std::string&>());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) invalid_type(value, expected_text<T>());
        out = value.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        // Whole numbers are accepted for a double field; beyond 2^53 the conversion may round
        // them.
        switch (value.type()) {
            case Type::number_unsigned: out = static_cast<double>(value.get<std::uint64_t>()); break;
            case Type::number_integer: out = static_cast<double>(value.get<std::int64_t>()); break;
            case Type::number_float: out = value.get<double>(); break;
            default: invalid_type(value, expected_text<T>());
        }
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        out = read_unsigned<T>(value);
    } else if constexpr (std::is_same_v<T, MediaKind>) {
        out = read_kind(value);
    } else if constexpr (IsOptional<T>::value) {
        // Null makes the field absent. Otherwise an empty value is created first and filled in
        // place, by whichever branch fits the inner type.
        if (value.is_null()) {
            out.reset();
        } else {
            out.emplace();
            read(value, *out);
        }
    } else if constexpr (std::is_same_v<T, CursorTrack>) {
        // A track is immutable once made, so the samples are gathered in a plain vector before
        // being wrapped. An empty list gives the shared empty track.
        std::vector<CursorPoint> samples;
        read(value, samples);
        out = make_cursor(std::move(samples));
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) invalid_type(value, "a sequence");
        auto& elements = value.get_ref<Json::array_t&>();
        out.clear();
        // Creates default elements to be filled in place; the first refused element ends the whole
        // read.
        out.resize(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) read(elements[i], out[i]);
    } else {
        read_record(value, out);
    }
}

// The boundary between exceptions and Results. After a failure the half-filled record is dropped
// and only the message is returned; exceptions of other types, such as a failed allocation, pass
// through.
template <class T>
Result<T> read_value(Json& value) {
    T out{};
    try {
        read(value, out);
    } catch (ReadFailure& failure) {
        return fail(std::move(failure.message));
    }
    return out;
}

}  // namespace

Result<Project> read_project(nlohmann::json value) { return read_value<Project>(value); }
Result<Source> read_source(nlohmann::json value) { return read_value<Source>(value); }
Result<RecordingTracks> read_recording_tracks(nlohmann::json value) { return read_value<RecordingTracks>(value); }
Result<CursorPoint> read_cursor_point(nlohmann::json value) { return read_value<CursorPoint>(value); }

Result<std::vector<CursorPoint>> read_cursor_points(nlohmann::json value) {
    // Checked here to give this list its own message instead of the general "a sequence" one. Null
    // is refused as well, while an empty list succeeds with no samples.
    if (!value.is_array()) return fail("expected a list of cursor samples");
    std::vector<CursorPoint> samples;
    samples.reserve(value.size());
    // Each sample passes through its own read_value, and TRY returns the first failure at once,
    // discarding the samples read so far.
    for (auto& item : value) samples.push_back(TRY(read_cursor_point(std::move(item))));
    return samples;
}
Result<Clip> read_clip(nlohmann::json value) { return read_value<Clip>(value); }
Result<WebcamStyle> read_webcam_style(nlohmann::json value) { return read_value<WebcamStyle>(value); }
Result<AudioClip> read_audio_clip(nlohmann::json value) { return read_value<AudioClip>(value); }
Result<Zoom> read_zoom(nlohmann::json value) { return read_value<Zoom>(value); }
Result<Style> read_style(nlohmann::json value) { return read_value<Style>(value); }
Result<MediaKind> read_media_kind(nlohmann::json value) { return read_value<MediaKind>(value); }

Result<Word> read_word(nlohmann::json value) { return read_value<Word>(value); }
Result<Cue> read_cue(nlohmann::json value) { return read_value<Cue>(value); }
// Uses the general vector branch, so a value that is not a list fails with "expected a sequence"
// wording.
Result<std::vector<Cue>> read_cues(nlohmann::json value) { return read_value<std::vector<Cue>>(value); }
Result<CaptionStyle> read_caption_style(nlohmann::json value) { return read_value<CaptionStyle>(value); }

}  // namespace quorvelle::model
