#pragma once
// Internal: JSON text written straight from the records by walking their field tables,
// in the two forms the core sends. The project file is pretty and keeps declaration
// order; an API answer is compact with every object's keys in byte order, the text that
// json::write gives of the records' JSON values (to_json), without building those values.

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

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

template <Layout L>
class RecordWriter {
public:
    explicit RecordWriter(std::string& out) : out_(out) {}

    template <class T>
    void value(const T& item, int depth) {
        if constexpr (std::is_same_v<T, std::string>) {
            json::append_string(out_, item);
        } else if constexpr (std::is_same_v<T, bool>) {
            out_ += item ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
            json::append_number(out_, item);
        } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
            char buffer[24];
            out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, item).ptr);
        } else if constexpr (std::is_same_v<T, MediaKind>) {
            out_ += item == MediaKind::audio ? "\"audio\"" : "\"video\"";
        } else if constexpr (IsOptional<T>::value) {
            if (item) value(*item, depth);
            else out_ += "null";
        } else if constexpr (std::is_same_v<T, CursorTrack>) {
            list(item ? *item : *empty_cursor(), depth);
        } else if constexpr (IsVector<T>::value) {
            list(item, depth);
        } else {
            record(item, depth);
        }
    }

private:
    void newline(int depth) {
        if constexpr (L == Layout::file) {
            out_.push_back('\n');
            out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        }
    }

    template <class T>
    void list(const std::vector<T>& items, int depth) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            value(item, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
    }

    template <class R>
    void record(const R& item, int depth) {
        out_.push_back('{');
        bool first = true;
        auto member = [&](const auto& field) {
            const auto& member = item.*field.member;
            if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                if (field.absent == Absent::omit && !member) return;
            }
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            out_.push_back('"');
            out_ += field.key;  // keys are plain ASCII
            out_ += L == Layout::file ? "\": " : "\":";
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
        newline(depth);
        out_.push_back('}');
    }

    std::string& out_;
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
