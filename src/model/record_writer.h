#pragma once
// Internal: JSON text written straight from the records by walking their field tables,
// in the two forms the core sends. The project file is pretty and keeps declaration
// order; an API answer is compact with every object's keys in byte order, the text that
// json::write gives of the records' JSON values (to_json), without building those values.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/write.h"
#include "model/project.h"
#include "model/schema.h"

namespace quorvelle::model::schema {

enum class Layout {
    file,    // two-space indentation, one member a line, keys in declaration order
    answer,  // no white space, keys in byte order
};

// The positions of a record's fields with their keys in byte order (std::string's
// order, which is the order of nlohmann's object maps).
template <class R>
constexpr auto sorted_field_order() {
    constexpr std::size_t count = field_count<R>;
    std::array<std::string_view, count> keys{};
    std::apply(
        [&](const auto&... field) {
            std::size_t index = 0;
            ((keys[index++] = field.key), ...);
        },
        Record<R>::fields);
    std::array<std::size_t, count> order{};
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

// Whether two values would be written as the same text: like ==, but doubles by their
// bits (0 and -0 are written differently; a NaN, written as null, never matches, which
// only costs a fresh write).
template <class T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, MediaKind>) {
        return a == b;
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        return !a || same(*a, *b);
    } else if constexpr (std::is_same_v<T, CursorTrack>) {
        if (a == b) return true;
        return same(a ? *a : *empty_cursor(), b ? *b : *empty_cursor());
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    } else {
        return std::apply([&](const auto&... field) { return (same(a.*field.member, b.*field.member) && ...); },
                          Record<T>::fields);
    }
}

// The records whose texts are kept between writes: the lists of a project, where an
// edit changes a few elements of thousands.
template <class T>
concept KeptText = std::is_same_v<T, Source> || std::is_same_v<T, Clip> || std::is_same_v<T, AudioClip> ||
                   std::is_same_v<T, Zoom>;

template <class T>
struct Written {
    T record;
    std::string text;
};

// The texts of one list's records in one layout, in the order they were last written.
template <class T>
struct WrittenList {
    std::vector<Written<T>> entries;
    int depth = -1;  // the file layout indents by depth; texts of another depth are dropped
};

template <Layout L>
struct WrittenTexts {
    WrittenList<Source> sources;
    WrittenList<Clip> clips;
    WrittenList<AudioClip> audio_clips;
    WrittenList<Zoom> zooms;

    template <class T>
    WrittenList<T>& of() {
        if constexpr (std::is_same_v<T, Source>) return sources;
        else if constexpr (std::is_same_v<T, Clip>) return clips;
        else if constexpr (std::is_same_v<T, AudioClip>) return audio_clips;
        else return zooms;
    }
};

// Writes through a cursor into the string's own buffer, so that each piece is a copy of
// a few bytes instead of a call that checks and grows the string; room is made in large
// steps. The string holds the text once the writer is gone.
template <Layout L>
class RecordWriter {
public:
    // With `kept`, the records of a project's lists are taken from the texts written
    // last time when they did not change, and `kept` then holds this time's texts.
    RecordWriter(std::string& out, std::size_t expected, WrittenTexts<L>* kept = nullptr)
        : out_(out), used_at_start_(out.size()), kept_(kept) {
        grow(expected);
    }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    ~RecordWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

    template <class T>
    void value(const T& item, int depth) {
        if constexpr (std::is_same_v<T, std::string>) {
            room(json::string_room(item));
            at_ = json::format_string(at_, item);
        } else if constexpr (std::is_same_v<T, bool>) {
            room(5);
            put(item ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<T, double>) {
            room(json::number_room);
            at_ = json::format_number(at_, item);
        } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
            room(24);
            at_ = std::to_chars(at_, at_ + 24, item).ptr;
        } else if constexpr (std::is_same_v<T, MediaKind>) {
            room(7);
            put(item == MediaKind::audio ? std::string_view("\"audio\"") : std::string_view("\"video\""));
        } else if constexpr (IsOptional<T>::value) {
            if (item) {
                value(*item, depth);
            } else {
                room(4);
                put("null");
            }
        } else if constexpr (std::is_same_v<T, CursorTrack>) {
            list(item ? *item : *empty_cursor(), depth);
        } else if constexpr (IsVector<T>::value) {
            list(item, depth);
        } else {
            record(item, depth);
        }
    }

private:
    // Room for the punctuation, indentation and key before a value at any depth a
    // project reaches.
    static constexpr std::size_t frame_room = 160;

    void room(std::size_t bytes) {
        if (static_cast<std::size_t>(end_ - at_) < bytes) grow(bytes);
    }
    void grow(std::size_t bytes) {
        const std::size_t used = at_ ? static_cast<std::size_t>(at_ - out_.data()) : used_at_start_;
        const std::size_t size = std::max(out_.size() * 2, used + bytes + frame_room);
        // The bytes past `used` are written before they are read; no need to clear them.
        out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void newline(int depth) {
        if constexpr (L == Layout::file) {
            *at_++ = '\n';
            std::memset(at_, ' ', static_cast<std::size_t>(depth) * 2);
            at_ += depth * 2;
        }
    }

    template <class T>
    void list(const std::vector<T>& items, int depth) {
        if constexpr (KeptText<T>) {
            if (kept_) {
                kept_list(items, depth, kept_->template of<T>());
                return;
            }
        }
        room(frame_room);
        if (items.empty()) {
            put("[]");
            return;
        }
        *at_++ = '[';
        bool first = true;
        for (const auto& item : items) {
            room(frame_room);
            if (!first) *at_++ = ',';
            first = false;
            newline(depth + 1);
            value(item, depth + 1);
        }
        room(frame_room);
        newline(depth);
        *at_++ = ']';
    }

    // A list whose elements are written from their texts of the last write where they
    // did not change. An element is looked for at its own position first, then, after an
    // insertion or removal moved it, by its id.
    template <class T>
    void kept_list(const std::vector<T>& items, int depth, WrittenList<T>& kept) {
        room(frame_room);
        if (items.empty()) {
            kept.entries.clear();
            put("[]");
            return;
        }
        if (kept.depth != depth + 1) {
            kept.entries.clear();
            kept.depth = depth + 1;
        }
        std::vector<Written<T>> earlier = std::move(kept.entries);
        std::vector<Written<T>>& now = kept.entries;
        now.clear();
        now.reserve(items.size());
        // Keys view the ids of `earlier`; an entry moved out keeps its (moved) bytes alive
        // or an empty id, and every match is checked against the record itself.
        std::unordered_map<std::string_view, std::size_t> by_id;
        *at_++ = '[';
        bool first = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const T& item = items[i];
            Written<T>* found = nullptr;
            if (i < earlier.size() && earlier[i].record.id == item.id) {
                found = &earlier[i];
            } else if (!earlier.empty()) {
                if (by_id.empty()) {
                    by_id.reserve(earlier.size());
                    for (std::size_t j = 0; j < earlier.size(); ++j) by_id.emplace(earlier[j].record.id, j);
                }
                auto at = by_id.find(item.id);
                if (at != by_id.end() && earlier[at->second].record.id == item.id) found = &earlier[at->second];
            }
            if (found && !found->text.empty() && same(found->record, item)) {
                now.push_back(std::move(*found));
                found->text.clear();  // taken: a second record with this id writes its own
            } else {
                Written<T> fresh{item, {}};
                RecordWriter<L>(fresh.text, 512).value(item, depth + 1);
                now.push_back(std::move(fresh));
            }
            const std::string& text = now.back().text;
            room(frame_room + text.size());
            if (!first) *at_++ = ',';
            first = false;
            newline(depth + 1);
            put(text);
        }
        room(frame_room);
        newline(depth);
        *at_++ = ']';
    }

    template <class R>
    void record(const R& item, int depth) {
        room(frame_room);
        *at_++ = '{';
        bool first = true;
        auto member = [&](const auto& field) {
            const auto& member = item.*field.member;
            if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                if (field.absent == Absent::omit && !member) return;
            }
            room(frame_room);
            if (!first) *at_++ = ',';
            first = false;
            newline(depth + 1);
            *at_++ = '"';
            put(field.key);  // keys are plain ASCII, at most 64 bytes
            put(L == Layout::file ? std::string_view("\": ") : std::string_view("\":"));
            value(member, depth + 1);
        };
        if constexpr (L == Layout::file) {
            std::apply([&](const auto&... field) { (member(field), ...); }, Record<R>::fields);
        } else {
            static constexpr auto order = sorted_field_order<R>();
            [&]<std::size_t... P>(std::index_sequence<P...>) {
                (member(std::get<order[P]>(Record<R>::fields)), ...);
            }(std::make_index_sequence<order.size()>{});
        }
        room(frame_room);
        newline(depth);
        *at_++ = '}';
    }

    std::string& out_;
    std::size_t used_at_start_;
    WrittenTexts<L>* kept_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// Room for the text of a project in either form, so that writing it seldom reallocates.
inline std::size_t text_estimate(const Project& project) {
    std::size_t estimate = 4096 + project.clips.size() * 512 + project.zooms.size() * 256;
    for (const auto& source : project.sources) estimate += 512 + (source.cursor ? source.cursor->size() * 128 : 0);
    for (const auto& audio_clip : project.audio_clips) {
        estimate += 512;
        for (const auto& cue : audio_clip.captions) estimate += 256 + cue.text.size() + cue.words.size() * 128;
    }
    return estimate;
}

}  // namespace quorvelle::model::schema

namespace quorvelle::model {

struct WrittenRecords::Texts {
    schema::WrittenTexts<schema::Layout::file> file;
    schema::WrittenTexts<schema::Layout::answer> answer;
};

}  // namespace quorvelle::model
