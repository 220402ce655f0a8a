/*
 * Walks a JSON text byte by byte, checking the grammar as it goes and throwing ParseError at the
 * first fault. pos_ is the one cursor the methods share: a caller uses peek() to skip white space
 * and see the next byte, then calls the method that fits it, which starts on that byte and leaves
 * pos_ just past what it read. next_element() and next_member() drive the loops over containers
 * and leave the closing bracket for the caller to take. After a throw, pos_ and the nesting depth
 * stay as the fault left them, so the scanner cannot carry on from there.
 */
#include "json/scanner.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quorvelle::json {

std::string position_suffix(std::string_view text, std::size_t count) {
    if (count > text.size()) count = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* base = text.data();
    const char* p = base;
    const char* end = base + count;
    while (true) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!found) break;
        ++line;
        p = static_cast<const char*>(found) + 1;
        line_start = static_cast<std::size_t>(p - base);
    }
    return fmt::format(" at line {} column {}", line, count - line_start);
}

void Scanner::fail_here(std::string message) const {
    throw ParseError{std::move(message), pos_ + 1 > text_.size() ? text_.size() : pos_ + 1};
}

void Scanner::fail_at(std::string message, std::size_t count) const {
    throw ParseError{std::move(message), count > text_.size() ? text_.size() : count};
}

void Scanner::fail_depth() const {
    throw ParseError{fmt::format("JSON nesting is deeper than {} levels", max_depth_),
                     pos_ + 1 > text_.size() ? text_.size() : pos_ + 1, FailureKind::too_deep};
}

void Scanner::literal(std::string_view word) {
    ++pos_;  // the first letter was seen by the caller
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
        // Only the word itself is checked: `nulx` fails here at its fourth byte, but `nullx`
        // passes and the x is left for the caller's next check.
        if (text_[pos_] != word[k]) fail_here("expected ident");
        ++pos_;
    }
}

void Scanner::check_utf8(std::size_t& i) {
    const utf8::Decoded decoded = utf8::decode_at(text_, i);
    if (decoded.value == utf8::invalid) {
        // The column of the first byte that does not fit, or the end when it is cut short.
        const std::size_t wrong = i + decoded.length;
        if (wrong >= text_.size()) fail_at("EOF while parsing a string", text_.size());
        fail_at("invalid unicode code point", wrong + 1);
    }
    i += decoded.length;
}

unsigned Scanner::hex4() {
    // With fewer than four bytes left the fault is the end of input, reported at the end, even if
    // one of those bytes is no hex digit.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail_here("EOF while parsing a string");
    }
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        char c = text_[pos_ + k];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else fail_at("invalid escape", pos_ + 4);
        value = value * 16 + digit;
    }
    pos_ += 4;
    return value;
}


// Standing just after a backslash.
void Scanner::escape(std::string& out) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return;
        case '\\': out.push_back('\\'); return;
        case '/': out.push_back('/'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        case 'n': out.push_back('\n'); return;
        case 'r': out.push_back('\r'); return;
        case 't': out.push_back('\t'); return;
        case 'u': break;
        default: fail_at("invalid escape", pos_);
    }
    unsigned code = hex4();
    if (code >= 0xdc00 && code <= 0xdfff) fail_at("lone leading surrogate in hex escape", pos_);
    if (code >= 0xd800 && code <= 0xdbff) {
        if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
        if (text_[pos_] != '\\') fail_at("unexpected end of hex escape", pos_ + 1);
        ++pos_;
        if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
        if (text_[pos_] != 'u') fail_at("unexpected end of hex escape", pos_ + 1);
        ++pos_;
        unsigned low = hex4();
        if (low < 0xdc00 || low > 0xdfff) fail_at("lone leading surrogate in hex escape", pos_);
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    utf8::append(out, code);
}

// Reads from `start` (just after the opening quote) to the closing quote. Returns true
// when the string had escapes (its text is then in scratch).
bool Scanner::string_body(std::string& scratch, std::size_t start) {
    std::size_t i = start;
    bool escaped = false;
    // run marks the first byte not yet copied to scratch. In `a\tb` the backslash copies `a`,
    // escape() adds the tab and run moves to `b`, which the closing quote copies. Without escapes
    // nothing is copied at all.
    std::size_t run = start;
    const std::size_t size = text_.size();
    const char* data = text_.data();
    while (true) {
        // Plain ASCII runs are the common case.
        while (i < size) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        if (i >= size) fail_at("EOF while parsing a string", size);
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"') {
            if (escaped) scratch.append(data + run, i - run);
            pos_ = i + 1;
            return escaped;
        }
        if (c >= 0x80) {
            // Moves i but not run, so the checked bytes are copied with the run around them.
            check_utf8(i);
            continue;
        }
        if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
        // Backslash.
        if (!escaped) {
            // Cleared at the first escape only, so a scratch reused by the caller keeps its old
            // text when the string has no escapes; the return value tells whether scratch counts.
            scratch.clear();
            escaped = true;
        }
        scratch.append(data + run, i - run);
        // escape() reads through pos_, so the local index is handed over before the call and taken
        // back after it.
        pos_ = i + 1;
        escape(scratch);
        i = run = pos_;
    }
}

std::string_view Scanner::string_view(std::string& scratch) {
    std::size_t start = pos_ + 1;
    if (string_body(scratch, start)) return scratch;
    // pos_ is past the closing quote: `"abc"` at 0 gives start 1 and pos_ 5, hence 3 bytes.
    return text_.substr(start, pos_ - 1 - start);
}

void Scanner::string(std::string& out) {
    std::size_t start = pos_ + 1;
    std::string scratch;
    if (string_body(scratch, start)) {
        out = std::move(scratch);
    } else {
        out.assign(text_.data() + start, pos_ - 1 - start);
    }
}

Number Scanner::number() {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    const char* data = text_.data();
    bool negative = false;
    if (data[pos_] == '-') {
        negative = true;
        ++pos_;
        if (pos_ >= size) fail_here("EOF while parsing a value");
    }
    auto digit = [&](std::size_t k) { return k < size && data[k] >= '0' && data[k] <= '9'; };
    std::uint64_t significand = 0;
    bool overflow = false;
    if (data[pos_] == '0') {
        ++pos_;
        if (digit(pos_)) fail_here("invalid number");
    } else if (digit(pos_)) {
        while (digit(pos_)) {
            unsigned d = static_cast<unsigned>(data[pos_] - '0');
            // Tests before multiplying, which could wrap. At 1844674407370955161 a further 5 just
            // fits as UINT64_MAX, while a 6 sets overflow; significand is then stale and no longer
            // used, and the number is read as a double below.
            if (significand > (UINT64_MAX - d) / 10) overflow = true;
            else significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        fail_here("invalid number");
    }
    bool fraction = false;
    if (pos_ < size && data[pos_] == '.') {
        fraction = true;
        ++pos_;
        if (!digit(pos_)) {
            if (pos_ >= size) fail_here("EOF while parsing a value");
            fail_here("invalid number");
        }
        while (digit(pos_)) ++pos_;
    }
    if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
        fraction = true;
        ++pos_;
        if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
        if (!digit(pos_)) {
            if (pos_ >= size) fail_here("EOF while parsing a value");
            fail_here("invalid number");
        }
        while (digit(pos_)) ++pos_;
    }
    Number number;
    if (!fraction && !overflow) {
        if (!negative) {
            number.kind = Number::Kind::unsigned_integer;
            number.unsigned_value = significand;
            return number;
        }
        // Down to -2^63 the value fits a signed integer. Zero is left out so that `-0` becomes a
        // double, which keeps the sign.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            number.kind = Number::Kind::negative_integer;
            // Negated while unsigned, because the magnitude 2^63 has no positive std::int64_t
            // form; the cast then gives the negative value.
            number.signed_value = static_cast<std::int64_t>(0 - significand);
            return number;
        }
    }
    number.kind = Number::Kind::floating;
    double value = 0;
    // Parses the text again from its first byte, sign included, as the digits gathered above cover
    // neither fraction nor exponent.
    auto [end, ec] = std::from_chars(data + start, data + pos_, value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        // from_chars says "out of range" for both overflow and underflow; only a
        // magnitude too large for a double is a fault, a tiny one reads as zero.
        std::size_t k = start + (negative ? 1 : 0);
        long magnitude = 0;  // decimal position of the first non-zero digit
        bool seen = false;
        long integer_digits = 0;
        while (k < pos_ && data[k] >= '0' && data[k] <= '9') {
            if (data[k] != '0' || seen) {
                seen = true;
                ++integer_digits;
            }
            ++k;
        }
        // With the exponent added, the sign of the sum tells the two cases apart. `1e400` gives 1
        // + 400, which is a fault; `0.001e-400` gives -2 - 400, which reads as zero. A sum near
        // zero means an ordinary size that a double can hold, so a rough estimate is enough.
        magnitude = integer_digits;
        if (k < pos_ && data[k] == '.') {
            ++k;
            while (k < pos_ && data[k] >= '0' && data[k] <= '9') {
                if (!seen) {
                    if (data[k] != '0') seen = true;
                    else --magnitude;
                }
                ++k;
            }
        }
        long exponent = 0;
        if (k < pos_ && (data[k] == 'e' || data[k] == 'E')) {
            ++k;
            bool minus = false;
            if (data[k] == '+' || data[k] == '-') minus = data[k++] == '-';
            while (k < pos_) {
                // Stops growing once it reaches 100000, which keeps a long run of exponent digits
                // from overflowing the variable.
                if (exponent < 100000) exponent = exponent * 10 + (data[k] - '0');
                ++k;
            }
            if (minus) exponent = -exponent;
        }
        if (magnitude + exponent > 0) fail_at("number out of range", pos_);
        value = negative ? -0.0 : 0.0;
    }
    number.float_value = value;
    return number;
}

// After the first element or member, a comma must separate it from the next one, which
// may not be the closing bracket.
static void separator(Scanner& scanner, char close, const char* expected) {
    if (scanner.peek() != ',') scanner.fail_here(expected);
    scanner.advance();
    int c = scanner.peek();
    if (c == close) scanner.fail_here("trailing comma");
    if (c == -1) scanner.fail_here("EOF while parsing a value");
}

bool Scanner::next_element(bool& first) {
    int c = peek();
    if (c == -1) fail_here("EOF while parsing a list");
    if (c == ']') return false;
    // The first element needs no comma, so `[,` returns true here and fails when the caller finds
    // no value at the comma.
    if (!first) separator(*this, ']', "expected `,` or `]`");
    first = false;
    return true;
}

bool Scanner::next_member(bool& first) {
    int c = peek();
    if (c == -1) fail_here("EOF while parsing an object");
    if (c == '}') return false;
    if (!first) separator(*this, '}', "expected `,` or `}`");
    first = false;
    // Checks the first key as well as those after a comma, since callers go on to read a string
    // without looking.
    if (peek() != '"') fail_here("key must be a string");
    return true;
}

void Scanner::colon() {
    int c = peek();
    if (c == -1) fail_here("EOF while parsing an object");
    if (c != ':') fail_here("expected `:`");
    advance();
}

// Follows the same grammar and depth limit as a reader that builds values, but keeps nothing and
// does not compare keys, so a repeated key passes unnoticed.
void Scanner::skip_value() {
    int c = peek();
    switch (c) {
        case -1: fail_here("EOF while parsing a value");
        case 'n': literal("null"); return;
        case 't': literal("true"); return;
        case 'f': literal("false"); return;
        case '"': {
            std::string scratch;
            string_view(scratch);
            return;
        }
        case '[': {
            enter();
            advance();
            bool first = true;
            while (next_element(first)) skip_value();
            advance();
            leave();
            return;
        }
        case '{': {
            enter();
            advance();
            bool first = true;
            std::string scratch;
            while (next_member(first)) {
                string_view(scratch);
                colon();
                skip_value();
            }
            advance();
            leave();
            return;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                number();
                return;
            }
            fail_here("expected value");
    }
}

}  // namespace quorvelle::json
