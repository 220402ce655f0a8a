/*
 * Ties each record type, at compile time, to a tuple describing its members, so that generic code
 * can read or write a struct without naming its fields. Such code picks Record<R>, starts a new
 * value from initial(), then walks the tuple with for_each_field or finds one entry with
 * with_field. The type traits tell it how to treat each member, and a member that is itself a
 * record leads to that record's own table. A tuple's order is part of the format: the file layout
 * writes keys in it, and an array form is matched by position.
 */
#pragma once
// Internal: the field tables of every record (key, member, what a missing key means),
// in declaration order. The project file writer, the answer writer, the JSON values
// (to_json), the file reader and the readers from JSON values all walk these tables, so a
// field is described once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/caption.h"
#include "model/project.h"

namespace quorvelle::model::schema {

// Matters to readers alone. RecordWriter never looks at it, so a defaulted field is still written
// when it holds its initial value: a clip without a gap still gets its "gapBefore" key.
enum class Need {
    defaulted,          // a missing key (or array element) takes the record's initial value
    required,           // a missing key fails with "missing field", a short array with "invalid length"
    required_in_array,  // missing in the object form is absent; the array form must hold it
};

// RecordWriter consults this for std::optional members only. On another type it has no effect: a
// null CursorTrack, for example, is still written as a list under its key.
enum class Absent {
    null,  // an absent optional value is written as null
    omit,  // an absent optional value leaves its key out
};

// One table entry. R and T are part of the type, so a visitor can choose its code for the member
// with if constexpr, and entries for different members usually have different types.
template <class R, class T>
struct Field {
    // RecordWriter copies the key between quotes without escaping it, within the fixed room it
    // sets aside for indentation and punctuation, so a new key must be short and need no escapes.
    std::string_view key;
    // Used as item.*field.member, which gives the member itself and so serves reading as well as
    // assigning.
    T R::*member;
    Need need;
    Absent absent = Absent::null;
    using Type = T;
};

// Declared without a body: using the table of a type that has no specialisation stops the build. A
// new record needs a specialisation with all three parts before another table's field can hold it.
template <class R>
struct Record;  // name, initial(), fields

// For a type without a specialisation the look-up of fields fails inside the requires expression,
// which makes the concept false instead of an error.
template <class T>
concept IsRecord = requires { Record<T>::fields; };

// Matches the exact type only. A const or reference type gives false, so a type taken with
// decltype has to go through std::decay_t first, as RecordWriter::record does.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The same exactness applies here, and a vector with an allocator of its own does not match
// either.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Calls f(field, index) for every field in declaration order.
template <class R, class F>
void for_each_field(F&& f) {
    // The entries differ in type, so f must be generic; it is instantiated once for each distinct
    // entry type.
    std::apply(
        [&](const auto&... field) {
            // A fold over the comma operator runs left to right, which is what makes index the
            // declaration position: in Clip, "gapBefore" gets 0, "webcam" 1 and "id" 2.
            std::size_t index = 0;
            (f(field, index++), ...);
        },
        Record<R>::fields);
}

// Calls f(field, index) for the field whose key is `key`; false when there is none.
template <class R, class F>
bool with_field(std::string_view key, F&& f) {
    // Set before f runs, so the result says only that the key exists. If f can fail, it has to
    // report that through something it captures.
    bool found = false;
    std::apply(
        [&](const auto&... field) {
            // The fold cannot stop early, so after a match the !found test skips the remaining
            // comparisons while index goes on counting. Looking up "id" in Clip passes index 2 to
            // f. The trailing zeros give both branches the type int, whatever f returns.
            std::size_t index = 0;
            ((!found && field.key == key ? (found = true, f(field, index), 0) : 0, ++index), ...);
        },
        Record<R>::fields);
    return found;
}

// A constant expression, so it can size arrays, as sorted_field_order does; it is 9 for Clip.
template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Record<R>::fields)>;

// What a field of type T needs, as the readers' messages say it.
template <class T>
constexpr std::string_view expected_text() {
    // An optional is described by what it holds, so std::optional<RecordingTracks> gives "struct
    // RecordingTracks". A list is described without its element type. What reaches the last branch
    // must have a Record specialisation, or the call does not compile.
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (IsOptional<T>::value) return expected_text<typename T::value_type>();
    else if constexpr (IsVector<T>::value || std::is_same_v<T, CursorTrack>) return "a sequence";
    else return Record<T>::name;
}

using N = Need;

// The order below is that of the project file. The answer layout sorts the same keys, so there
// "audioClips" comes first, then "captionStyle" and "clips", with "zooms" last.
template <>
struct Record<Project> {
    static constexpr std::string_view name = "struct Project";
    // The one initial() that sets a member itself. The other records return a value-initialised
    // struct, so their defaults are changed in the struct's definition, not here.
    static Project initial() {
        Project project;
        project.schema_version = 1;  // files from before the version key existed
        return project;
    }
    static constexpr auto fields = std::tuple{
        Field<Project, std::uint32_t>{"schemaVersion", &Project::schema_version, N::defaulted},
        Field<Project, std::string>{"id", &Project::id, N::required},
        Field<Project, std::string>{"name", &Project::name, N::required},
        Field<Project, std::uint64_t>{"revision", &Project::revision, N::required},
        Field<Project, std::vector<Source>>{"sources", &Project::sources, N::required},
        Field<Project, std::vector<Clip>>{"clips", &Project::clips, N::required},
        Field<Project, std::vector<AudioClip>>{"audioClips", &Project::audio_clips, N::defaulted},
        Field<Project, std::vector<Zoom>>{"zooms", &Project::zooms, N::required},
        Field<Project, Style>{"style", &Project::style, N::required},
        Field<Project, CaptionStyle>{"captionStyle", &Project::caption_style, N::defaulted},
    };
};

// "recording" and "thumbnail" vanish from the text when absent, while "cursor" is always written.
// The id member is also needed by RecordWriter::kept_list, which matches the elements of sources,
// clips, audio clips and zooms by it.
template <>
struct Record<Source> {
    static constexpr std::string_view name = "struct Source";
    static Source initial() { return Source{}; }
    static constexpr auto fields = std::tuple{
        Field<Source, MediaKind>{"kind", &Source::kind, N::defaulted},
        Field<Source, std::optional<RecordingTracks>>{"recording", &Source::recording, N::defaulted, Absent::omit},
        Field<Source, std::string>{"id", &Source::id, N::required},
        Field<Source, std::string>{"name", &Source::name, N::required},
        Field<Source, std::string>{"path", &Source::path, N::required},
        Field<Source, double>{"duration", &Source::duration, N::required},
        Field<Source, std::uint32_t>{"width", &Source::width, N::required},
        Field<Source, std::uint32_t>{"height", &Source::height, N::required},
        Field<Source, double>{"fps", &Source::fps, N::required},
        Field<Source, bool>{"hasAudio", &Source::has_audio, N::required},
        Field<Source, CursorTrack>{"cursor", &Source::cursor, N::defaulted},
        Field<Source, std::optional<std::string>>{"thumbnail", &Source::thumbnail, N::defaulted, Absent::omit},
    };
};

// Both fields keep Absent::null, so a recording without either track is written with both keys set
// to null rather than as an empty object.
template <>
struct Record<RecordingTracks> {
    static constexpr std::string_view name = "struct RecordingTracks";
    static RecordingTracks initial() { return RecordingTracks{}; }
    static constexpr auto fields = std::tuple{
        Field<RecordingTracks, std::optional<std::string>>{"microphone", &RecordingTracks::microphone, N::required_in_array},
        Field<RecordingTracks, std::optional<std::string>>{"webcam", &RecordingTracks::webcam, N::required_in_array},
    };
};

// With the only defaulted field last, an array of three numbers is enough: [1.5, 0.2, 0.7] sets t,
// x and y and leaves click at its initial value. A field added before click would shift the array
// form.
template <>
struct Record<CursorPoint> {
    static constexpr std::string_view name = "struct CursorPoint";
    static CursorPoint initial() { return CursorPoint{}; }
    static constexpr auto fields = std::tuple{
        Field<CursorPoint, double>{"t", &CursorPoint::t, N::required},
        Field<CursorPoint, double>{"x", &CursorPoint::x, N::required},
        Field<CursorPoint, double>{"y", &CursorPoint::y, N::required},
        Field<CursorPoint, bool>{"click", &CursorPoint::click, N::defaulted},
    };
};

// All fields are defaulted, so an object holding only "size" is accepted and the rest come from
// WebcamStyle{}. When a clip lacks the whole "webcam" key, the value comes from Clip{} instead.
template <>
struct Record<WebcamStyle> {
    static constexpr std::string_view name = "struct WebcamStyle";
    static WebcamStyle initial() { return WebcamStyle{}; }
    static constexpr auto fields = std::tuple{
        Field<WebcamStyle, bool>{"visible", &WebcamStyle::visible, N::defaulted},
        Field<WebcamStyle, bool>{"mirror", &WebcamStyle::mirror, N::defaulted},
        Field<WebcamStyle, double>{"size", &WebcamStyle::size, N::defaulted},
        Field<WebcamStyle, double>{"x", &WebcamStyle::x, N::defaulted},
        Field<WebcamStyle, double>{"y", &WebcamStyle::y, N::defaulted},
        Field<WebcamStyle, double>{"roundness", &WebcamStyle::roundness, N::defaulted},
    };
};

// Two defaulted fields stand ahead of the required ones, so the array form cannot leave them out:
// its first element is gapBefore, and id is the third.
template <>
struct Record<Clip> {
    static constexpr std::string_view name = "struct Clip";
    static Clip initial() { return Clip{}; }
    static constexpr auto fields = std::tuple{
        Field<Clip, double>{"gapBefore", &Clip::gap_before, N::defaulted},
        Field<Clip, WebcamStyle>{"webcam", &Clip::webcam, N::defaulted},
        Field<Clip, std::string>{"id", &Clip::id, N::required},
        Field<Clip, std::string>{"sourceId", &Clip::source_id, N::required},
        Field<Clip, std::string>{"name", &Clip::name, N::required},
        Field<Clip, double>{"in", &Clip::in, N::required},
        Field<Clip, double>{"out", &Clip::out, N::required},
        Field<Clip, double>{"speed", &Clip::speed, N::required},
        Field<Clip, bool>{"audio", &Clip::audio, N::defaulted},
    };
};

// Missing captions are accepted on reading, yet an empty list is still written, as []. An absent
// linkedClipId leaves no key behind.
template <>
struct Record<AudioClip> {
    static constexpr std::string_view name = "struct AudioClip";
    static AudioClip initial() { return AudioClip{}; }
    static constexpr auto fields = std::tuple{
        Field<AudioClip, std::vector<Cue>>{"captions", &AudioClip::captions, N::defaulted},
        Field<AudioClip, std::string>{"id", &AudioClip::id, N::required},
        Field<AudioClip, std::string>{"sourceId", &AudioClip::source_id, N::required},
        Field<AudioClip, std::string>{"name", &AudioClip::name, N::required},
        Field<AudioClip, double>{"start", &AudioClip::start, N::required},
        Field<AudioClip, double>{"in", &AudioClip::in, N::required},
        Field<AudioClip, double>{"out", &AudioClip::out, N::required},
        Field<AudioClip, double>{"speed", &AudioClip::speed, N::required},
        Field<AudioClip, double>{"volume", &AudioClip::volume, N::required},
        Field<AudioClip, std::optional<std::string>>{"linkedClipId", &AudioClip::linked_clip_id, N::defaulted, Absent::omit},
    };
};

// Nothing is defaulted here, so initial() only supplies an object to fill; a zoom without "follow"
// is refused.
template <>
struct Record<Zoom> {
    static constexpr std::string_view name = "struct Zoom";
    static Zoom initial() { return Zoom{}; }
    static constexpr auto fields = std::tuple{
        Field<Zoom, std::string>{"id", &Zoom::id, N::required},
        Field<Zoom, double>{"start", &Zoom::start, N::required},
        Field<Zoom, double>{"end", &Zoom::end, N::required},
        Field<Zoom, double>{"scale", &Zoom::scale, N::required},
        Field<Zoom, double>{"x", &Zoom::x, N::required},
        Field<Zoom, double>{"y", &Zoom::y, N::required},
        Field<Zoom, bool>{"follow", &Zoom::follow, N::required},
    };
};

template <>
struct Record<Style> {
    static constexpr std::string_view name = "struct Style";
    static Style initial() { return Style{}; }
    static constexpr auto fields = std::tuple{
        Field<Style, std::string>{"background", &Style::background, N::required},
        Field<Style, double>{"padding", &Style::padding, N::required},
        Field<Style, double>{"radius", &Style::radius, N::required},
        Field<Style, double>{"shadow", &Style::shadow, N::required},
        Field<Style, std::string>{"aspectRatio", &Style::aspect_ratio, N::required},
        Field<Style, double>{"cursorScale", &Style::cursor_scale, N::required},
    };
};

template <>
struct Record<Word> {
    static constexpr std::string_view name = "struct Word";
    static Word initial() { return Word{}; }
    static constexpr auto fields = std::tuple{
        Field<Word, double>{"start", &Word::start, N::required},
        Field<Word, double>{"end", &Word::end, N::required},
        Field<Word, std::string>{"text", &Word::text, N::required},
    };
};

// A cue may come without word timings: "words" can be missing, but each word that is present needs
// its start, end and text.
template <>
struct Record<Cue> {
    static constexpr std::string_view name = "struct Cue";
    static Cue initial() { return Cue{}; }
    static constexpr auto fields = std::tuple{
        Field<Cue, std::string>{"id", &Cue::id, N::required},
        Field<Cue, double>{"start", &Cue::start, N::required},
        Field<Cue, double>{"end", &Cue::end, N::required},
        Field<Cue, std::string>{"text", &Cue::text, N::required},
        Field<Cue, std::vector<Word>>{"words", &Cue::words, N::defaulted},
    };
};

// Unlike Style, which needs all its keys, this accepts a partial object or an empty one.
template <>
struct Record<CaptionStyle> {
    static constexpr std::string_view name = "struct Style";
    static CaptionStyle initial() { return CaptionStyle{}; }
    static constexpr auto fields = std::tuple{
        Field<CaptionStyle, bool>{"visible", &CaptionStyle::visible, N::defaulted},
        Field<CaptionStyle, double>{"size", &CaptionStyle::size, N::defaulted},
        Field<CaptionStyle, std::string>{"color", &CaptionStyle::color, N::defaulted},
        Field<CaptionStyle, std::string>{"background", &CaptionStyle::background, N::defaulted},
        Field<CaptionStyle, double>{"backgroundOpacity", &CaptionStyle::background_opacity, N::defaulted},
        Field<CaptionStyle, std::string>{"position", &CaptionStyle::position, N::defaulted},
    };
};

}  // namespace quorvelle::model::schema
