#pragma once
// The command envelope of POST "/api": {"method": text, "params": any} or the array form
// ["method", params]. Reading it distinguishes malformed JSON (answered 400) from JSON that
// is not an envelope (answered 422), and names the path of the value where reading failed.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorvelle::server {

struct ApiRequest {
    std::string method;
    nlohmann::json params = nlohmann::json::object();  // an empty object when absent
};

// Limits of the envelope reader; nesting deeper than max_depth is refused as malformed.
struct EnvelopeLimits {
    std::size_t max_depth = 128;
};

enum class EnvelopeFailure {
    syntax,  // not well-formed JSON (or nested too deep)
    shape,   // well-formed JSON that is not an envelope, or `method`/`params` given twice
};

struct EnvelopeError {
    EnvelopeFailure kind;
    std::string message;  // "<path>: <complaint>", the path "." for the root
};

// Reads the body. Members other than `method` and `params` are ignored; `method` or
// `params` given twice in the envelope object is refused, as is an empty array or one of
// more than two elements. A key repeated in any other object keeps its last value.
std::variant<ApiRequest, EnvelopeError> read_envelope(std::string_view body, EnvelopeLimits limits = {});

// True for a Content-Type that names JSON: application/json or application/<x>+json, with
// or without parameters, in any letter case.
bool json_content_type(std::string_view content_type);

}  // namespace quorvelle::server
