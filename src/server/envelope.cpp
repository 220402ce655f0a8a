/*
 * Turns a request body into an ApiRequest or an error that carries the path of the offending
 * value. The JSON parser drives a Builder through its callbacks; the Builder grows the value tree
 * and, in step with it, a path, so each syntax or duplicate-member message can be prefixed with a
 * position. Any callback that returns false stops the parse with the error already stored. After
 * that the finished root is checked for the object or the array form, and its parts are moved out.
 * A separate helper decides from the Content-Type whether a body claims to be JSON.
 */
#include "server/envelope.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quorvelle::server {
namespace {

using json = nlohmann::json;

// Builds the value while it reads, keeping the path of the value being read so that a
// failure can say where it happened.
class Builder : public nlohmann::json_sax<json> {
public:
    // nlohmann's exception id for a number that overflows a double.
    static constexpr int number_overflow_id = 406;

    explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

    // Each scalar callback wraps its value and hands it to put, which accepts it at any position;
    // whether the root may be a scalar is decided later in read_envelope.
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail_syntax("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    // The path takes the key before the duplicate test, so a repeated method reads "method:
    // duplicate member `method`". The key is copied there and moved into pending_key_ last,
    // because the test and the message still need it.
    bool key(string_t& k) override {
        path_.back() = Segment{k, 0, true};
        // Only the envelope's own members may not repeat: which method or which params a
        // client meant would be a guess. Inside any other object, as in every JSON value
        // the core reads, a repeated key keeps its last value.
        if (stack_.size() == 1 && stack_.back()->is_object() && (k == "method" || k == "params") &&
            stack_.back()->contains(k)) {
            error_ = EnvelopeError{EnvelopeFailure::shape, fmt::format("{}: duplicate member `{}`", path(), k)};
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error_) return false;
        // A number too large for a double is said in the value reader's own words; the
        // library's code for it means nothing to the person who sent it.
        if (ex.id == number_overflow_id) return fail_syntax("number out of range");
        std::string what = ex.what();
        // Drop the library's "[json.exception...] " code and its "parse error at line L,
        // column C: " opening; the position is added again in the reader's own words.
        if (what.starts_with("[json.exception.")) {
            auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        auto colon = what.find(": ");
        std::string complaint = colon == std::string::npos ? what : what.substr(colon + 2);
        std::string where;
        auto at = what.find("at line ");
        // The position counts just when it stands before the first ": ", so an "at line" inside
        // the complaint itself is not taken for it.
        if (at != std::string::npos && at < colon) {
            where = what.substr(at, colon - at);
            auto comma = where.find(',');
            if (comma != std::string::npos) where.erase(comma, 1);
        }
        return fail_syntax(where.empty() ? complaint : complaint + " " + where);
    }

    // Moves the tree out, so it can be called once, after a parse that succeeded.
    json take() { return std::move(root_); }
    const std::optional<EnvelopeError>& error() const { return error_; }

private:
    struct Segment {
        std::string key;
        std::size_t index;
        bool is_key;
    };

    // Joins keys with dots and puts indexes in brackets: reading x in
    // {"params":{"items":[{"x":1}]}} gives "params.items[0].x". An empty result is written as ".",
    // the root.
    std::string path() const {
        if (path_.empty()) return ".";
        std::string out;
        for (const auto& s : path_) {
            if (s.is_key) {
                if (!out.empty()) out += '.';
                out += s.key;
            } else {
                out += fmt::format("[{}]", s.index);
            }
        }
        return out.empty() ? "." : out;
    }

    // Records the failure at the current path and returns false, which a callback passes on to
    // make the parser stop.
    bool fail_syntax(std::string complaint) {
        error_ = EnvelopeError{EnvelopeFailure::syntax, fmt::format("{}: {}", path(), complaint)};
        return false;
    }

    // Stores the value in the innermost open container, or as the root when none is open, and
    // returns its address. An object slot is chosen by pending_key_, so key must have run first.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_object()) {
            json& slot = parent[pending_key_];
            slot = std::move(value);  // a repeated key: the last value wins
            return &slot;
        }
        parent.push_back(std::move(value));
        path_.back().index = parent.size() - 1;
        return &parent.back();
    }

    // In an array the current size is the index the new value will get, so the path moves on
    // before the value is stored. In an object key has already set the path.
    bool put(json value) {
        if (!stack_.empty() && stack_.back()->is_array()) path_.back() = Segment{{}, stack_.back()->size(), false};
        place(std::move(value));
        return true;
    }

    // Opens a container one level down. The limit counts open containers: with max_depth 128, the
    // 128th is accepted and the 129th refused. The new path segment is pushed after place, because
    // place writes the parent's segment through path_.back().
    bool open(json value) {
        if (stack_.size() >= max_depth_) return fail_syntax("recursion limit exceeded");
        if (!stack_.empty() && stack_.back()->is_array()) path_.back() = Segment{{}, stack_.back()->size(), false};
        stack_.push_back(place(std::move(value)));
        path_.push_back(Segment{{}, 0, stack_.back()->is_object()});
        return true;
    }

    // Both stacks shrink together; the parent's segment then still names the container just
    // closed, until the next key or element replaces it.
    bool close() {
        stack_.pop_back();
        path_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    json root_;
    // The open containers, outermost first, as pointers into root_. They stay valid because a
    // container gets no new member while a child of it is open, so no array on the stack
    // reallocates under its open child.
    std::vector<json*> stack_;
    // One segment for each entry of stack_, telling which member or element of that container is
    // being read.
    std::vector<Segment> path_;
    std::string pending_key_;
    std::optional<EnvelopeError> error_;
};

// Names the kind of a value for the "found ..." part of a message; integers, unsigned values and
// floats all fall to the default.
std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a number";
    }
}

EnvelopeError shape(std::string message) { return EnvelopeError{EnvelopeFailure::shape, std::move(message)}; }

}  // namespace

std::variant<ApiRequest, EnvelopeError> read_envelope(std::string_view body, EnvelopeLimits limits) {
    Builder builder(limits.max_depth);
    bool ok = false;
    try {
        // Strict parsing makes anything but whitespace after the root value a syntax error.
        // Malformed input comes back as false through parse_error; the catch below turns an
        // exception thrown while building into a syntax error at the root.
        ok = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& e) {
        return EnvelopeError{EnvelopeFailure::syntax, fmt::format(".: {}", e.what())};
    }
    if (!ok || builder.error()) {
        if (builder.error()) return *builder.error();
        return EnvelopeError{EnvelopeFailure::syntax, ".: malformed JSON"};
    }
    json root = builder.take();

    ApiRequest request;
    if (root.is_object()) {
        auto method = root.find("method");
        if (method == root.end()) return shape(".: missing member `method`");
        if (!method->is_string()) return shape(fmt::format("method: expected a string, found {}", type_name(*method)));
        request.method = method->get<std::string>();
        auto params = root.find("params");
        // Any JSON value is taken as it is, so an explicit null stays null, while an absent member
        // leaves the default empty object.
        if (params != root.end()) request.params = std::move(*params);
        return request;
    }
    if (root.is_array()) {
        // The size is checked before root[0] is read, since indexing an empty array would be out
        // of bounds.
        if (root.empty()) return shape(".: expected an array of the method and the params, found an empty array");
        if (root.size() > 2) return shape(fmt::format(".: expected at most 2 elements, found {}", root.size()));
        if (!root[0].is_string()) return shape(fmt::format("[0]: expected a string, found {}", type_name(root[0])));
        request.method = root[0].get<std::string>();
        if (root.size() == 2) request.params = std::move(root[1]);
        return request;
    }
    return shape(fmt::format(".: expected an API request object, found {}", type_name(root)));
}

// Compares the lowercased media type without its parameters: "Application/JSON; charset=utf-8" is
// reduced to "application/json". With no semicolon, find gives npos and substr keeps the whole
// text.
bool json_content_type(std::string_view content_type) {
    std::string lower(content_type);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto end = lower.find(';');
    std::string mime = lower.substr(0, end);
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
    constexpr std::string_view prefix = "application/";
    if (mime.rfind(prefix, 0) != 0) return false;
    std::string_view subtype = std::string_view(mime).substr(prefix.size());
    if (subtype == "json") return true;
    // The length test demands something before the suffix: "application/problem+json" passes,
    // "application/+json" does not.
    return subtype.size() > 5 && subtype.ends_with("+json");
}

}  // namespace quorvelle::server
