/*
 * Builds a JSON tree by recursive descent: value() looks at the next byte and either takes a
 * scalar from the scanner or calls array() or object(), which call value() again for their
 * contents. They all share the scanner's one position, so each step must leave it just past what
 * it consumed. A fault is thrown as ParseError from whatever depth it occurs at, which drops the
 * partial tree, and read_with_kind() turns it into a returned failure.
 */
#include "json/read.h"

#include <fmt/format.h>

#include "json/scanner.h"

namespace quorvelle::json {

namespace {

class ValueReader {
public:
    ValueReader(std::string_view text, ReadLimits limits)
        : scanner_(text, limits.max_depth), keep_last_(limits.duplicate_keys == DuplicateKeys::keep_last) {}

    nlohmann::json document() {
        nlohmann::json root = value();
        if (scanner_.peek() != -1) scanner_.fail_here("trailing characters");
        return root;
    }

private:
    nlohmann::json value() {
        int c = scanner_.peek();
        switch (c) {
            case -1: scanner_.fail_here("EOF while parsing a value");
            case 'n': scanner_.literal("null"); return nullptr;
            case 't': scanner_.literal("true"); return true;
            case 'f': scanner_.literal("false"); return false;
            case '"': {
                std::string text;
                scanner_.string(text);
                return text;
            }
            case '[': return array();
            case '{': return object();
            default: break;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number number = scanner_.number();
            switch (number.kind) {
                case Number::Kind::unsigned_integer: return number.unsigned_value;
                case Number::Kind::negative_integer: return number.signed_value;
                case Number::Kind::floating: return number.float_value;
            }
        }
        scanner_.fail_here("expected value");
    }

    nlohmann::json array() {
        // enter() runs before the bracket is taken, so a nesting fault is reported at the bracket
        // that went too deep.
        scanner_.enter();
        scanner_.advance();
        nlohmann::json result = nlohmann::json::array();
        auto& elements = result.get_ref<nlohmann::json::array_t&>();
        bool first = true;
        while (scanner_.next_element(first)) elements.push_back(value());
        scanner_.advance();
        scanner_.leave();
        return result;
    }

    nlohmann::json object() {
        scanner_.enter();
        scanner_.advance();
        nlohmann::json result = nlohmann::json::object();
        auto& members = result.get_ref<nlohmann::json::object_t&>();
        bool first = true;
        while (scanner_.next_member(first)) {
            std::string key;
            scanner_.string(key);
            auto found = members.find(key);
            if (found != members.end() && !keep_last_) {
                // Moves past white space to the byte after the key, which sets the reported
                // position: the second `a` in `{"a":1,"a":2}` fails at column 11, its colon.
                scanner_.peek();
                scanner_.fail_here(fmt::format("duplicate field `{}`", key));
            }
            scanner_.colon();
            if (found != members.end()) {
                found->second = value();
            } else {
                // std::move is only a cast here, so key keeps its text until emplace runs, after
                // value() has returned.
                members.emplace(std::move(key), value());
            }
        }
        scanner_.advance();
        scanner_.leave();
        return result;
    }

    Scanner scanner_;
    bool keep_last_;
};

}  // namespace

Fallible<nlohmann::json> read_with_kind(std::string_view text, ReadLimits limits) {
    try {
        return ValueReader(text, limits).document();
    } catch (const ParseError& error) {
        // Line and column are worked out only now, from the byte count, so a text without faults
        // pays nothing for them.
        return fail(error.kind, error.message + position_suffix(text, error.count));
    } catch (const std::exception& error) {
        // Only allocation can throw here; keep it a sentence, not a crash.
        return fail(std::string("JSON could not be read: ") + error.what());
    }
}

Result<nlohmann::json> read(std::string_view text, ReadLimits limits) {
    return sentence_only(read_with_kind(text, limits));
}

}  // namespace quorvelle::json
