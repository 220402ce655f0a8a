/*
 * Serialises nlohmann::json values by appending to one std::string that is passed down the
 * recursion. The compact and the pretty walker deal with objects and arrays themselves and hand
 * every other value to append_scalar, which sends doubles to format_number and strings to
 * format_string. Those two write through a raw pointer without checking bounds, so their callers
 * first provide the worst-case room and then keep only the part up to the returned end. Doubles
 * and strings therefore look the same whether written alone or inside a document.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace quorvelle::json {

// Writes no terminator; the returned pointer is the only sign of the length. The longest results
// take 24 characters, such as a sign, "0.", four zeros and 17 digits, which fits number_room.
char* format_number(char* out, double value) {
    auto put = [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    if (!std::isfinite(value)) {
        put("null");
        return out;
    }
    // Must come before the whole-number branch, where the cast to an integer would lose the sign
    // of negative zero.
    if (value == 0) {
        put(std::signbit(value) ? "-0.0" : "0.0");
        return out;
    }
    // Whole numbers below 2^53 are their own shortest digits (every integer there is a
    // double, so no shorter text reads back as this one), all in fixed notation.
    if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
        out = std::to_chars(out, out + 24, static_cast<std::int64_t>(value)).ptr;
        put(".0");
        return out;
    }
    // Scientific to_chars without a precision gives the shortest digits that read back
    // as the same double (the nearest when several are equally short); the layout is
    // then ours.
    char buffer[40];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    const char* p = buffer;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // Collects the significant digits without the point, at most 17 for a double. 1.25e-03 gives
    // "125", n = 3 and exponent -3, the point belonging after the first digit.
    char digits[24];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;

    auto zeros = [&](int count) {
        std::memset(out, '0', static_cast<std::size_t>(count));
        out += count;
    };
    auto some = [&](int from, int count) { put({digits + from, static_cast<std::size_t>(count)}); };
    if (exponent >= -5 && exponent <= 15) {
        // Smaller whole numbers have already returned, so this takes those from 2^53 up to below
        // 1e16: 9.5e15 has n = 2 and exponent 15, giving "95", 14 zeros and ".0".
        if (exponent >= n - 1) {
            some(0, n);
            zeros(exponent - n + 1);
            put(".0");
        } else if (exponent >= 0) {
            // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so "12",
            // the point, then "5".
            some(0, exponent + 1);
            *out++ = '.';
            some(exponent + 1, n - exponent - 1);
        } else {
            // 0.00125 has digits "125" and exponent -3, so two zeros stand between "0." and the
            // digits.
            put("0.");
            zeros(-exponent - 1);
            some(0, n);
        }
        return out;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        some(1, n - 1);
    }
    *out++ = 'e';
    *out++ = negative_exponent ? '-' : '+';
    // Printing the exponent anew drops the zero padding of the scientific form: "1e-07" becomes
    // "1e-7".
    return std::to_chars(out, out + 8, negative_exponent ? -exponent : exponent).ptr;
}

void append_number(std::string& out, double value) {
    char buffer[number_room];
    out.append(buffer, format_number(buffer, value));
}

std::string write_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

// Bytes that need no change are not copied one by one: they gather between run and i and are
// copied in one piece when an escape, a bad byte or the end is reached. A control character grows
// to six bytes, the factor string_room reckons with.
char* format_string(char* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    auto put = [&](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    };
    auto copy = [&](std::size_t from, std::size_t to) { put(text.substr(from, to - from)); };
    *out++ = '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A valid sequence stays in the pending run and is stepped over whole.
            if (const utf8::Decoded decoded = utf8::decode_at(text, i); decoded.value != utf8::invalid) {
                i += decoded.length;
                continue;
            }
            copy(run, i);
            put("\xef\xbf\xbd");
            // Only one byte is skipped before decoding resumes, so each byte that fails to decode
            // gets its own U+FFFD.
            run = ++i;
            continue;
        }
        copy(run, i);
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\f': put("\\f"); break;
            case '\r': put("\\r"); break;
            default:
                put("\\u00");
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0x0f];
        }
        run = ++i;
    }
    copy(run, text.size());
    *out++ = '"';
    return out;
}

// Grows the string to the worst case, writes behind the existing text and cuts it to the length
// used. Growing may move the buffer, so text must not view into out.
void append_string(std::string& out, std::string_view text) {
    const std::size_t used = out.size();
    out.resize_and_overwrite(used + string_room(text), [&](char* data, std::size_t) {
        return static_cast<std::size_t>(format_string(data + used, text) - data);
    });
}

namespace {

// Expects no object or array: the default case would write one as null. The 24-byte buffers hold
// the longest 64-bit integers, which take 20 characters.
void append_scalar(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; break;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Type::number_integer: {
            char buffer[24];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>()).ptr;
            out.append(buffer, end);
            break;
        }
        case Type::number_unsigned: {
            char buffer[24];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>()).ptr;
            out.append(buffer, end);
            break;
        }
        case Type::number_float: append_number(out, value.get<double>()); break;
        case Type::string: append_string(out, value.get_ref<const std::string&>()); break;
        default: out += "null"; break;  // binary and discarded values have no JSON text
    }
}

void append_compact(std::string& out, const nlohmann::json& value) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, key);
            out.push_back(':');
            append_compact(out, member);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, element);
        }
        out.push_back(']');
    } else {
        append_scalar(out, value);
    }
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// depth is the level of the line the value starts on, whose indentation the caller has already
// written. Children go one level deeper and the closing bracket returns to depth: in {"a":[1]} the
// key gets two spaces, the 1 four and the "]" two.
void append_pretty(std::string& out, const nlohmann::json& value, int depth) {
    if (value.is_object()) {
        const auto& object = value.get_ref<const nlohmann::json::object_t&>();
        // Without this early return, the line break before the closing bracket would split an
        // empty object over two lines.
        if (object.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : object) {
            if (!first) out.push_back(',');
            first = false;
            newline(out, depth + 1);
            append_string(out, key);
            out += ": ";
            append_pretty(out, member, depth + 1);
        }
        newline(out, depth);
        out.push_back('}');
    } else if (value.is_array()) {
        const auto& array = value.get_ref<const nlohmann::json::array_t&>();
        if (array.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) out.push_back(',');
            first = false;
            newline(out, depth + 1);
            append_pretty(out, element, depth + 1);
        }
        newline(out, depth);
        out.push_back(']');
    } else {
        append_scalar(out, value);
    }
}

}  // namespace

std::string write(const nlohmann::json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string write_pretty(const nlohmann::json& value) {
    std::string out;
    append_pretty(out, value, 0);
    return out;
}

}  // namespace quorvelle::json
