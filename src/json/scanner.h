#pragma once
// The byte-level half of the strict JSON reader, shared by json::read and the project
// file decoder. It accepts RFC 8259 only (no comments, trailing commas, single quotes,
// leading "+" or zeros, NaN, raw control characters in strings; strings must be UTF-8)
// and reports faults with the reader's own texts ("expected value", "EOF while parsing
// a string", ...).
//
// Faults are thrown as json::ParseError and never leave the reader that uses the
// scanner: each entry point (json::read, model::Project::decode) catches it and returns
// the message with its position. The position of a fault is a byte count: the fault is
// reported at line 1 + (line feeds among the first `count` bytes), column = bytes after
// the last of those line feeds. fail_here() counts up to and including the byte about
// to be read (all bytes at the end of input).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvelle::json {

struct ParseError {
    std::string message;
    std::size_t count;  // bytes before the position (see above)
    FailureKind kind = FailureKind::failed;  // too_deep for nesting past the limit
};

// " at line L column C" for a fault after the first `count` bytes of text.
std::string position_suffix(std::string_view text, std::size_t count);

// A number as written: an integer without point or exponent that fits 64 bits keeps
// its kind; every other number (fractions, exponents, -0, integers beyond 64 bits) is
// a double.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating } kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
};

class Scanner {
public:
    Scanner(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

    // Skips space, tab, line feed and carriage return; returns the next byte or -1.
    int peek() {
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return -1;
    }
    void advance() { ++pos_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    std::string_view text() const { return text_; }

    [[noreturn]] void fail_here(std::string message) const;
    [[noreturn]] void fail_at(std::string message, std::size_t count) const;

    // Nesting: enter() when a bracket is taken, leave() after its closing one. Nesting
    // deeper than max_depth fails with one sentence instead of exhausting the stack.
    void enter() {
        if (++depth_ > max_depth_) fail_depth();
    }
    void leave() { --depth_; }

    // Standing on the opening quote: reads the string to its closing quote. The view
    // points into the input when the string has no escapes, else into scratch.
    std::string_view string_view(std::string& scratch);
    void string(std::string& out);
    // Standing on '-' or a digit.
    Number number();
    // Standing on the first letter of null, true or false: checks the rest.
    void literal(std::string_view word);
    // Standing on the first byte of any value: checks and skips it.
    void skip_value();

    // Between the elements of an array (`first` true before the first one): true when
    // another element follows and the scanner stands on it, false on the closing ']'
    // (not taken). A missing or trailing comma and the end of input fail.
    bool next_element(bool& first);
    // The same between the members of an object: true when another member follows and
    // the scanner stands on its key's opening quote, false on the closing '}'.
    bool next_member(bool& first);
    // After a member's key: takes the ':' before its value.
    void colon();

private:
    [[noreturn]] void fail_depth() const;
    bool string_body(std::string& scratch, std::size_t start);
    void escape(std::string& out);
    void check_utf8(std::size_t& i);
    unsigned hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    int max_depth_;
};

}  // namespace quorvelle::json
